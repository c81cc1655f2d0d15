// The conversation record as a turn reads and changes it: its messages, its live identity
// and, per turn, whether the turn is committed on each side (this page, Pi, the companion).
// Keys this area does not know travel through unchanged.

export type CommitState = "unknown" | "pending" | "committed" | "failed";

export interface SideCommit {
  state: CommitState;
  userMessageId?: string;
  assistantMessageId?: string;
  userEntryId?: string;
  assistantEntryId?: string;
  leafEntryId?: string;
  sessionFile?: string;
  committedAt?: string;
  failureCode?: string;
  [key: string]: unknown;
}

export interface LedgerTurn {
  turnId: string;
  runId?: string;
  origin: "tesselin";
  startedAt: string;
  harness: SideCommit;
  pi: SideCommit;
  ostrel: SideCommit;
}

export interface OstrelCheckpoint {
  conversationId: string;
  lastMessageId: string;
  messageCount: number;
  updatedAt: string;
}

export interface Ledger {
  schemaVersion: "0.1.0";
  authority: Record<string, unknown>;
  checkpoints: {
    harness?: { lastMessageId: string; lastTurnId: string; messageCount: number; committedTurnCount: number };
    pi?: { leafEntryId: string; entryCount: number; sessionFile: string };
    ostrel?: OstrelCheckpoint;
  };
  turns: LedgerTurn[];
  classification: string;
  classifiedAt: string;
  reasonCodes: string[];
  [key: string]: unknown;
}

export interface ConversationMessage {
  id: string;
  role: "user" | "assistant";
  content: string;
  createdAt: string;
  attachments?: unknown[];
}

export interface LiveIdentity {
  schemaVersion: "0.1.0";
  journeyId: string;
  harnessConversationId: string;
  piSessionId: string;
  piSessionFile?: string;
  ostrelConversationId: string;
  activationReceiptActivatedAt: string;
  generation: number;
  origin: "new";
}

export interface TurnConversation {
  id: string;
  journeyId: string;
  createdAt: string;
  messages: ConversationMessage[];
  liveIdentity: LiveIdentity;
  reconciliation: Ledger;
  terminalAgentActionEvidence?: Record<string, unknown>;
  [key: string]: unknown;
}

type Side = "harness" | "pi" | "ostrel";

function sortedJson(value: unknown): string {
  return JSON.stringify(value, (_key, inner: unknown) =>
    typeof inner === "object" && inner !== null && !Array.isArray(inner)
      ? Object.fromEntries(Object.entries(inner as Record<string, unknown>).sort(([a], [b]) => a.localeCompare(b)))
      : inner,
  );
}

function classify(ledger: Ledger): string {
  const codes = ledger.reasonCodes;
  if (codes.includes("turn_identity_mismatch") || codes.includes("ostrel_conversation_mismatch")) return "conflicted";
  const states = ledger.turns.flatMap((turn) => [turn.harness.state, turn.pi.state, turn.ostrel.state]);
  if (states.includes("failed")) return "commit_failed";
  if (states.includes("pending") || states.includes("unknown")) return "commit_pending";
  return ledger.turns.length > 0 ? "in_sync" : "uninitialized";
}

function withLedger(conversation: TurnConversation, ledger: Ledger): TurnConversation {
  return { ...conversation, reconciliation: { ...ledger, classification: classify(ledger) } };
}

function addCode(ledger: Ledger, code: string, at: string): Ledger {
  return ledger.reasonCodes.includes(code)
    ? { ...ledger, classifiedAt: at }
    : { ...ledger, reasonCodes: [...ledger.reasonCodes, code], classifiedAt: at };
}

export function ledgerTurn(conversation: TurnConversation, turnId: string): LedgerTurn | undefined {
  return conversation.reconciliation.turns.find((turn) => turn.turnId === turnId);
}

// Appends the turn's two messages and begins its ledger turn with every side pending.
export function appendTurn(
  conversation: TurnConversation,
  user: ConversationMessage,
  assistant: ConversationMessage,
  ids: { turnId: string; runId: string },
): TurnConversation {
  const ledger = conversation.reconciliation;
  const existing = ledgerTurn(conversation, ids.turnId);
  const messages = [...conversation.messages, user, assistant];
  if (existing !== undefined) {
    const next = existing.runId === ids.runId ? ledger : addCode(ledger, "turn_identity_mismatch", user.createdAt);
    return withLedger({ ...conversation, messages }, next);
  }
  const turn: LedgerTurn = {
    turnId: ids.turnId,
    runId: ids.runId,
    origin: "tesselin",
    startedAt: user.createdAt,
    harness: { state: "pending", userMessageId: user.id, assistantMessageId: assistant.id },
    pi: { state: "pending" },
    ostrel: { state: "pending" },
  };
  return withLedger({ ...conversation, messages }, { ...ledger, turns: [...ledger.turns, turn], classifiedAt: user.createdAt });
}

function checkpointFor(side: Side, ledger: Ledger, turn: LedgerTurn, commit: SideCommit, count: number): Ledger["checkpoints"] {
  const checkpoints = { ...ledger.checkpoints };
  if (side === "harness") {
    const committed = ledger.turns.filter((other) => other.turnId === turn.turnId || other.harness.state === "committed").length;
    checkpoints.harness = {
      lastMessageId: commit.assistantMessageId ?? "",
      lastTurnId: turn.turnId,
      messageCount: count,
      committedTurnCount: committed,
    };
  } else if (side === "pi") {
    checkpoints.pi = { leafEntryId: commit.leafEntryId ?? "", entryCount: count, sessionFile: commit.sessionFile ?? "" };
  } else {
    checkpoints.ostrel = {
      conversationId: typeof ledger.authority.ostrelConversationId === "string" ? ledger.authority.ostrelConversationId : "",
      lastMessageId: commit.assistantMessageId ?? "",
      messageCount: count,
      updatedAt: commit.committedAt ?? "",
    };
  }
  return checkpoints;
}

function previousCount(side: Side, ledger: Ledger): number | undefined {
  if (side === "harness") return ledger.checkpoints.harness?.messageCount;
  if (side === "pi") return ledger.checkpoints.pi?.entryCount;
  return ledger.checkpoints.ostrel?.messageCount;
}

// Commits one side of a turn; an equal commit again changes nothing, another one is a
// conflict kept as a reason code, and a count that goes back keeps the old checkpoint.
export function commitSide(
  conversation: TurnConversation,
  side: Side,
  turnId: string,
  commit: Omit<SideCommit, "state">,
  count: number,
): TurnConversation {
  const ledger = conversation.reconciliation;
  const at = typeof commit.committedAt === "string" ? commit.committedAt : new Date().toISOString();
  const turn = ledgerTurn(conversation, turnId);
  if (turn === undefined) return withLedger(conversation, addCode(ledger, "turn_identity_mismatch", at));
  if (side === "ostrel" && (ledger.authority.ostrelConversationId ?? "") === "") {
    return withLedger(conversation, addCode(ledger, "ostrel_conversation_mismatch", at));
  }
  const next: SideCommit = { ...commit, state: "committed" };
  if (turn[side].state === "committed") {
    return sortedJson(turn[side]) === sortedJson(next)
      ? conversation
      : withLedger(conversation, addCode(ledger, "native_id_mismatch", at));
  }
  const turns = ledger.turns.map((other) => (other.turnId === turnId ? { ...other, [side]: next } : other));
  const previous = previousCount(side, ledger);
  let updated: Ledger = { ...ledger, turns };
  if (!Number.isInteger(count) || count < 0 || (previous !== undefined && count < previous)) {
    updated = addCode(updated, "checkpoint_regression", at);
  } else {
    updated = { ...updated, checkpoints: checkpointFor(side, ledger, turn, next, count) };
  }
  return withLedger(conversation, updated);
}

export function markOstrelPending(conversation: TurnConversation, turnId: string, userMessageId: string, at: string): TurnConversation {
  const ledger = conversation.reconciliation;
  const turn = ledgerTurn(conversation, turnId);
  if (turn === undefined || userMessageId.trim() === "") {
    return withLedger(conversation, addCode(ledger, "turn_identity_mismatch", at));
  }
  const named = turn.ostrel.userMessageId;
  if (named !== undefined && named !== userMessageId) return withLedger(conversation, addCode(ledger, "native_id_mismatch", at));
  if (turn.ostrel.state === "pending" && named === userMessageId) return conversation;
  const turns = ledger.turns.map((other) =>
    other.turnId === turnId ? { ...other, ostrel: { ...other.ostrel, state: "pending" as const, userMessageId } } : other,
  );
  return withLedger(conversation, { ...ledger, turns });
}

export function failSide(conversation: TurnConversation, turnId: string, side: Side, failureCode: string, at: string): TurnConversation {
  const ledger = conversation.reconciliation;
  if (ledgerTurn(conversation, turnId) === undefined) {
    return withLedger(conversation, addCode(ledger, "turn_identity_mismatch", at));
  }
  const turns = ledger.turns.map((turn) =>
    turn.turnId === turnId ? { ...turn, [side]: { ...turn[side], state: "failed" as const, failureCode } } : turn,
  );
  return withLedger(conversation, { ...ledger, turns });
}

export function setMessageContent(conversation: TurnConversation, messageId: string, content: string): TurnConversation {
  return {
    ...conversation,
    messages: conversation.messages.map((message) => (message.id === messageId ? { ...message, content } : message)),
  };
}

// The stored form: the presentation maps are rebuilt from Pi's transcript, never stored.
const presentationKeys = [
  "reconstructedAgentActions",
  "responseModels",
  "responsePersonas",
  "chapterDividers",
  "agentCommentRoles",
  "interruptedFragments",
  "correctionAnchors",
  "declinedPiEvidenceTurnIds",
];

export function storedDocument(conversation: TurnConversation, savedAt: string): string {
  const kept = Object.fromEntries(Object.entries(conversation).filter(([key]) => !presentationKeys.includes(key)));
  return JSON.stringify({ schemaVersion: "0.9.0", conversation: kept, savedAt });
}
