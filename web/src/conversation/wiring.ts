// The one wiring place of the page: the ports each area exports, put together for the
// window's turn runner, steering, the transcript's loading, the quit and the sidebar's
// conversation hooks. Each port type lists every member as required, so a port left out
// here fails the type check; the long-lived work that keeps the areas in step starts in
// `startConversation` (transcript, sidebar feed, lifecycle saves, rehydration).
import { cutAtCharacter, type Release } from "../bridge";
import { queueTurnPorts } from "../compaction";
import {
  clearDraftIfEqual,
  clearPending,
  composerTurnPorts,
  pendingFiles,
  promptText,
  putOpeningMessage,
  setAttachmentProblem,
  setupMessage,
  type FileAttachment,
  type PromptPacket as ComposerPacket,
} from "../composer";
import { setContextState } from "../context";
import { registryIndex, sidebarTurnPorts, type ConversationHooks } from "../journeys";
import type { QuitEndedTurn } from "../preferences";
import type { QuitPorts } from "../quit";
import {
  admission,
  admissionNotice,
  conversationForThread,
  isSetAside,
  occupancyTurnPorts,
  openThread,
  saveConversation,
  saveLifecycle,
  turnThreadOf,
  type DedicatedConversation,
  type RunAuthority,
} from "../record";
import { ledgerTurnPorts } from "../repair";
import { settlementTone } from "../settings";
import { Steering, withHeldSteering, withRunSteering, type OpenView } from "../steering";
import { rootStore, type RootState } from "../store";
import {
  inspectTranscript,
  mergePiTranscript,
  recordTranscriptMarks,
  setLoadedConversation,
  type Conversation,
  type TranscriptSources,
  type TranscriptThread,
} from "../transcript";
import {
  clearAttempt,
  isBusy,
  piEvents,
  recordAttempt,
  resetRuntime,
  TurnRunner,
  workInFlight,
  workspaceKey,
  type AgentEvent,
  type TurnPorts,
} from "../turn";
import {
  asRecord,
  asTranscript,
  lifecycleConditions,
  openConversationOf,
  sendContextOf,
  transcriptThreadOfConversation,
} from "./open";
import { type SimpleKey, t } from "../texts";

type RunEndConsumer = (authority: RunAuthority, outcome: "completed" | "cancelled" | "failed") => Promise<void>;
const runEndConsumers = new Set<RunEndConsumer>();

// Each area that closes its part of a run once the run's outcome is known (steering's
// requests) subscribes here; the runner waits for them before the turn's last saves.
export function consumeRunEnds(consumer: RunEndConsumer): Release {
  runEndConsumers.add(consumer);
  return () => {
    runEndConsumers.delete(consumer);
  };
}

type AgentEventConsumer = (authority: RunAuthority, event: AgentEvent) => void;
const agentEventConsumers = new Set<AgentEventConsumer>();

// Each area that follows a run's agent events (steering's queue, the context reading's
// usage) subscribes here; the runner has the one port.
export function consumeAgentEvents(consumer: AgentEventConsumer): Release {
  agentEventConsumers.add(consumer);
  return () => {
    agentEventConsumers.delete(consumer);
  };
}

// Pi's session of the conversation's generation merged into it; a failed inspection
// throws its words, so the run refuses with them.
async function mergeTranscript(conversation: DedicatedConversation): Promise<DedicatedConversation> {
  const thread = transcriptThreadOfConversation(conversation);
  if (thread.piSessionFile === null) return conversation;
  const transcript = await inspectTranscript(thread, rootStore.get().transcript.scope);
  const merged = asRecord(mergePiTranscript(asTranscript(conversation), transcript));
  // Pi may have compacted during the turn: the view's chapter counts follow the session.
  recordTranscriptMarks(thread, transcript);
  return merged;
}

function threadOfRun(authority: RunAuthority): TranscriptThread {
  return {
    journeyId: authority.journeyId,
    threadId: authority.threadId,
    generation: authority.generation,
    piSessionId: authority.piSessionId,
    piSessionFile: authority.piSessionFile,
    ostrelConversationId: authority.ostrelConversationId,
    activatedAt: authority.activationReceiptActivatedAt,
  };
}

// After a failed turn, its transcript tells whether Pi began the turn and never answered
// it, with the provider's words.
function readAttemptAfterFailure(authority: RunAuthority): void {
  const thread = threadOfRun(authority);
  inspectTranscript(thread, "current_segment").then(
    (transcript) => {
      recordAttempt(thread, transcript);
    },
    (failure: unknown) => {
      console.warn("Could not read the interrupted attempt of the failed turn.", failure);
    },
  );
}

export function turnPorts(): TurnPorts<FileAttachment> {
  return {
    ...composerTurnPorts,
    ...queueTurnPorts,
    ...sidebarTurnPorts,
    ...occupancyTurnPorts,
    ...ledgerTurnPorts,
    sendContext: () => sendContextOf(rootStore.get()),
    mergeTranscript,
    // The two areas name the packet's messages apart; the value is the same.
    promptText: (packet, mode) => promptText(packet as unknown as ComposerPacket, mode),
    showConversation: (conversation) => {
      setLoadedConversation(asTranscript(withHeldSteering(conversation)));
    },
    clearProviderFailure: clearAttempt,
    afterFailure: readAttemptAfterFailure,
    onAgentEvent: (authority, event) => {
      for (const consumer of agentEventConsumers) consumer(authority, event);
    },
    layOverRun: (authority, conversation) => withRunSteering(conversation, authority.runId),
    onRunEnd: async (authority, outcome) => {
      for (const consumer of [...runEndConsumers]) await consumer(authority, outcome);
    },
    settlementTone,
  };
}

// The window's one turn runner.
export const turns = new TurnRunner<FileAttachment>(turnPorts(), piEvents);

// The open conversation and the configuration a send from it would run with.
export function openViewOf(state: RootState): OpenView | null {
  const open = openConversationOf(state);
  const context = open === null ? null : sendContextOf(state);
  if (open === null || context === null) return null;
  return { journeyId: open.journeyId, threadId: open.thread.threadId, config: context.config };
}

// The window's one steering of running turns.
export const steering = new Steering({
  openView: () => openViewOf(rootStore.get()),
  pendingFileCount: () => pendingFiles(rootStore.get()).length,
  showConversation: (conversation) => {
    setLoadedConversation(asTranscript(withHeldSteering(conversation)));
  },
  clearComposer: clearDraftIfEqual,
  setAttachmentProblem,
  saveLifecycle: (conversation) => saveConversation(conversation, { mode: "lifecycle" }),
});

function runtimeConversation(thread: TranscriptThread): Conversation | null {
  const entry = rootStore.get().turn.entries[workspaceKey(thread.journeyId, thread.threadId)];
  const snapshot = entry?.conversationSnapshot ?? null;
  if (snapshot === null || !isBusy(entry) || snapshot.liveIdentity.generation !== thread.generation) return null;
  return asTranscript(withHeldSteering(snapshot));
}

export const transcriptSources: TranscriptSources = {
  runtimeConversation,
  readStoredConversation: async (thread) => {
    const open = openConversationOf(rootStore.get());
    const turnThread =
      open !== null && open.thread.threadId === thread.threadId
        ? open.thread
        : ({ ready: false, journeyId: thread.journeyId, threadId: thread.threadId } as const);
    const opened = await openThread(turnThread, { journeyThread: open?.conversationId === null });
    return asTranscript(opened.conversation);
  },
  reapplySteering: async (conversation) => {
    const changed = await steering.reapplyOnOpen(asRecord(conversation));
    return changed === null ? null : asTranscript(changed);
  },
  readProviderFailure: (transcript, thread) => {
    recordAttempt(thread, transcript);
  },
};

// The quit counts every busy run and every run whose settlement is still open.
// The turns a quit would end: each busy run's own question, the user message before the
// answer it writes.
function turnsInFlight(state: RootState): QuitEndedTurn[] {
  const turns: QuitEndedTurn[] = [];
  for (const entry of Object.values(state.turn.entries)) {
    if (!isBusy(entry)) continue;
    const messages = entry.conversationSnapshot?.messages ?? [];
    const answerAt = messages.findIndex((message) => message.id === entry.runtimeProjectionMessageId);
    const question = messages.slice(0, answerAt === -1 ? messages.length : answerAt).filter((message) => message.role === "user").at(-1);
    if (question !== undefined && question.content.trim() !== "") {
      turns.push({ journeyId: entry.workspace.journeyId, threadId: entry.workspace.threadId, userMessageId: question.id, text: cutAtCharacter(question.content.trim(), 600) });
    }
  }
  return turns;
}

export const quitPorts: QuitPorts = {
  workInFlight: (state) => workInFlight(state.turn),
  turnsInFlight,
};

// The page's own admission check of a Journey's start: the sentence of the occupancy
// view's refusal, or null when a run in the Journey would be admitted.
const checkingBeforeStart: SimpleKey = "Tesselin is checking what is running before it starts.";

function startAdmissionRefusal(journeyId: string): string | null {
  const occupancy = rootStore.get().record.occupancy;
  const admitted = admission(occupancy, { journeyId, threadId: null });
  if (admitted.allowed) return null;
  if (admitted.reason === "inspection_unknown") return t(checkingBeforeStart);
  const notice = admissionNotice(admitted.reason, occupancy, journeyId, {
    rootThreadId: rootStore.get().journeys.lists[journeyId]?.rootThreadId ?? null,
  });
  return notice === null ? t(checkingBeforeStart) : (notice.detail ?? notice.text);
}

// "Start and set up": the setup message in the composer of the Journey's own
// conversation, written for the user to read, change and send.
function offerSetupMessage(journeyId: string): void {
  const state = rootStore.get();
  const entry = registryIndex(state.frame.registry).byId.get(journeyId);
  if (entry === undefined) return;
  const text = setupMessage({
    journeyId,
    name: entry.journey.name,
    ancestors: entry.breadcrumb.slice(0, -1),
    description: entry.journey.description ?? "",
    folder: state.journeys.workspaces[journeyId]?.path ?? "",
    language: state.preferences.journeyLanguageById[journeyId] ?? null,
  });
  const refusal = putOpeningMessage(journeyId, text);
  if (refusal !== null) console.warn("Could not put the setup message into the composer.", refusal);
}

export const conversationHooks: ConversationHooks = {
  // A new generation (a start or a reset) begins with its empty record, saved once, and
  // the context reading of a conversation Pi has not begun yet.
  openEmptyConversation: (thread, active) => {
    const turnThread = turnThreadOf(thread.journeyId, { kind: "ready", thread, active });
    if (turnThread.ready && !isSetAside(thread.journeyId, thread.threadId, active.generation)) {
      saveLifecycle(conversationForThread(turnThread), lifecycleConditions(rootStore.get()));
    }
    setContextState("not_initialized");
    return Promise.resolve();
  },
  // A reset leaves nothing of the destination's last turn behind: the files chosen for
  // the next message, the attachment error and the file limit, and the runtime state.
  resetDestination: (journeyId, threadId) => {
    clearPending();
    resetRuntime(journeyId, threadId);
  },
  offerSetupMessage,
  startAdmissionRefusal,
};
