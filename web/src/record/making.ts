// Making the conversation record of a thread: a new empty one for its ready active
// generation, a placeholder for a Journey without a ready thread, or the stored one when
// it is exactly this generation's.
import { emptyLedger } from "./ledger";
import type { ConversationMessage, DedicatedConversation, LiveIdentity, StoredConversationRead, TurnThread } from "./types";

// eslint-disable-next-line texts/from-tables -- why a stored record is set aside, kept with it, never shown
export const foreignStoredRecord = "The stored conversation belongs to another session of this thread generation.";

// Never passes the checks a stored document must pass (its generation is 0), so it is
// never read back.
export function placeholderConversation(
  journeyId: string,
  now: Date = new Date(),
  initialMessages: ConversationMessage[] = [],
): DedicatedConversation {
  const at = now.toISOString();
  const id = `journey-conversation-${journeyId}-${at}`;
  const live: LiveIdentity = {
    schemaVersion: "0.1.0",
    journeyId,
    harnessConversationId: id,
    piSessionId: `tesselin-${journeyId}`,
    generation: 0,
    origin: "new",
  };
  return { id, journeyId, createdAt: at, messages: [...initialMessages], liveIdentity: live, reconciliation: emptyLedger(live, at) };
}

// A new, empty record of the thread's active generation (a placeholder when it is not ready).
export function conversationForThread(thread: TurnThread, now: Date = new Date()): DedicatedConversation {
  if (!thread.ready || thread.active.status !== "ready") return placeholderConversation(thread.journeyId, now);
  const at = now.toISOString();
  const { active } = thread;
  const live: LiveIdentity = {
    schemaVersion: "0.1.0",
    journeyId: thread.journeyId,
    harnessConversationId: thread.threadId,
    piSessionId: active.piSessionId,
    ...(active.piSessionFile !== undefined ? { piSessionFile: active.piSessionFile } : {}),
    ostrelConversationId: active.ostrelConversationId,
    ...(active.activationReceiptActivatedAt !== undefined
      ? { activationReceiptActivatedAt: active.activationReceiptActivatedAt }
      : {}),
    generation: active.generation,
    origin: "new",
  };
  return {
    id: thread.threadId,
    journeyId: thread.journeyId,
    createdAt: at,
    messages: [],
    liveIdentity: live,
    reconciliation: emptyLedger(live, at),
  };
}

export interface OpenedConversation {
  conversation: DedicatedConversation;
  // Why the stored record was not used although one is there; it is kept as it is.
  damaged: string | null;
}

// Opening a thread: the stored record when it is exactly the active generation's, else a
// new empty one. A stored record that is there but not usable is reported, not replaced.
export function openThreadConversation(
  thread: TurnThread,
  stored: StoredConversationRead,
  now: Date = new Date(),
): OpenedConversation {
  const fresh = conversationForThread(thread, now);
  if (stored.kind === "absent") return { conversation: fresh, damaged: null };
  if (stored.kind === "damaged") return { conversation: fresh, damaged: stored.reason };
  if (!thread.ready || thread.active.status !== "ready") return { conversation: fresh, damaged: null };
  const conversation = stored.document.conversation;
  const live = conversation.liveIdentity;
  const { active } = thread;
  const same =
    conversation.journeyId === thread.journeyId &&
    conversation.id === thread.threadId &&
    live.generation === active.generation &&
    live.piSessionId === active.piSessionId &&
    live.piSessionFile === active.piSessionFile &&
    live.ostrelConversationId === active.ostrelConversationId &&
    live.activationReceiptActivatedAt === active.activationReceiptActivatedAt;
  return same ? { conversation, damaged: null } : { conversation: fresh, damaged: foreignStoredRecord };
}
