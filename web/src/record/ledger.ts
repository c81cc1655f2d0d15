// The per-turn reconciliation ledger: whether each turn is committed in this record, in
// Pi's session file and in the companion home. Operations never throw: a conflict becomes
// a reason code and the classification shows it. Every operation answers a new ledger.
import type {
  Classification,
  DedicatedConversation,
  HarnessCommit,
  LedgerSide,
  LiveIdentity,
  OstrelCommit,
  PiCommit,
  ReasonCode,
  ReconciliationLedger,
  ReconciliationTurn,
} from "./types";

export function emptyLedger(live: LiveIdentity, at: string): ReconciliationLedger {
  return {
    schemaVersion: "0.1.0",
    authority: {
      journeyId: live.journeyId,
      harnessConversationId: live.harnessConversationId,
      piSessionId: live.piSessionId,
      generation: live.generation,
      ...(live.ostrelConversationId !== undefined ? { ostrelConversationId: live.ostrelConversationId } : {}),
    },
    checkpoints: {},
    turns: [],
    classification: "uninitialized",
    classifiedAt: at,
    reasonCodes: [],
  };
}

export function classify(ledger: Pick<ReconciliationLedger, "turns" | "reasonCodes">): Classification {
  if (ledger.reasonCodes.includes("turn_identity_mismatch") || ledger.reasonCodes.includes("ostrel_conversation_mismatch")) {
    return "conflicted";
  }
  const states = ledger.turns.flatMap((turn) => [turn.harness.state, turn.pi.state, turn.ostrel.state]);
  if (states.includes("failed")) return "commit_failed";
  if (states.includes("pending") || states.includes("unknown")) return "commit_pending";
  return ledger.turns.length > 0 ? "in_sync" : "uninitialized";
}

function settle(ledger: ReconciliationLedger): ReconciliationLedger {
  const classification = classify(ledger);
  return classification === ledger.classification ? ledger : { ...ledger, classification };
}

function withCode(ledger: ReconciliationLedger, code: ReasonCode, at: string): ReconciliationLedger {
  const reasonCodes = ledger.reasonCodes.includes(code) ? ledger.reasonCodes : [...ledger.reasonCodes, code];
  return settle({ ...ledger, reasonCodes, classifiedAt: at });
}

function findTurn(ledger: ReconciliationLedger, turnId: string): ReconciliationTurn | undefined {
  return ledger.turns.find((turn) => turn.turnId === turnId);
}

function replaceTurn(ledger: ReconciliationLedger, turn: ReconciliationTurn): ReconciliationLedger {
  return { ...ledger, turns: ledger.turns.map((old) => (old.turnId === turn.turnId ? turn : old)) };
}

function blank(value: string | undefined): boolean {
  return value === undefined || value.trim() === "";
}

// JSON with its keys sorted at every level: two commits are the same evidence when these agree.
export function canonicalJson(value: unknown): string {
  if (Array.isArray(value)) return `[${value.map(canonicalJson).join(",")}]`;
  if (typeof value === "object" && value !== null) {
    const entries = Object.entries(value as Record<string, unknown>)
      .filter(([, item]) => item !== undefined)
      .sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0));
    return `{${entries.map(([key, item]) => `${JSON.stringify(key)}:${canonicalJson(item)}`).join(",")}}`;
  }
  return value === undefined ? "null" : JSON.stringify(value);
}

function countValid(count: number, floor: number | undefined): boolean {
  return Number.isInteger(count) && count >= 0 && (floor === undefined || count >= floor);
}

export interface BeginTurn {
  turnId: string;
  runId: string;
  startedAt: string;
  userMessageId: string;
  assistantMessageId: string;
}

export function beginTurn(ledger: ReconciliationLedger, begin: BeginTurn): ReconciliationLedger {
  const existing = findTurn(ledger, begin.turnId);
  if (existing !== undefined) {
    return existing.runId === begin.runId ? ledger : withCode(ledger, "turn_identity_mismatch", begin.startedAt);
  }
  const turn: ReconciliationTurn = {
    turnId: begin.turnId,
    runId: begin.runId,
    origin: "tesselin",
    startedAt: begin.startedAt,
    harness: { state: "pending", userMessageId: begin.userMessageId, assistantMessageId: begin.assistantMessageId },
    pi: { state: "pending" },
    ostrel: { state: "pending" },
  };
  return settle({ ...ledger, turns: [...ledger.turns, turn], classifiedAt: begin.startedAt });
}

export interface OstrelPending {
  turnId: string;
  userMessageId: string;
  at: string;
}

export function markOstrelPending(ledger: ReconciliationLedger, pending: OstrelPending): ReconciliationLedger {
  const turn = findTurn(ledger, pending.turnId);
  if (turn === undefined || blank(pending.userMessageId)) return withCode(ledger, "turn_identity_mismatch", pending.at);
  const named = turn.ostrel.userMessageId;
  if (named !== undefined && named !== pending.userMessageId) return withCode(ledger, "native_id_mismatch", pending.at);
  // Already pending with this id, or past it: a receipt applied twice does not undo its commit.
  if ((turn.ostrel.state === "pending" || turn.ostrel.state === "committed") && named === pending.userMessageId) return ledger;
  return settle(replaceTurn(ledger, { ...turn, ostrel: { state: "pending", userMessageId: pending.userMessageId } }));
}

export interface HarnessCommitInput {
  turnId: string;
  userMessageId: string;
  assistantMessageId: string;
  messageCount: number;
  committedAt: string;
}

export interface PiCommitInput {
  turnId: string;
  userEntryId: string;
  assistantEntryId: string;
  leafEntryId: string;
  entryCount: number;
  sessionFile?: string;
  committedAt: string;
}

export interface OstrelCommitInput {
  turnId: string;
  userMessageId: string;
  assistantMessageId: string;
  messageCount: number;
  updatedAt?: string;
  committedAt: string;
}

// The shared steps of a side's commit: an unknown turn, an equal repeat, a different
// commit over a committed side, and a count that would move the checkpoint back.
function commitSide<S extends LedgerSide>(
  ledger: ReconciliationLedger,
  side: S,
  turnId: string,
  commit: ReconciliationTurn[S],
  at: string,
  checkpoint: (ledger: ReconciliationLedger) => { valid: boolean; apply: (ledger: ReconciliationLedger) => ReconciliationLedger },
): ReconciliationLedger {
  const turn = findTurn(ledger, turnId);
  if (turn === undefined) return withCode(ledger, "turn_identity_mismatch", at);
  const current = turn[side];
  if (current.state === "committed") {
    return canonicalJson(current) === canonicalJson(commit) ? ledger : withCode(ledger, "native_id_mismatch", at);
  }
  const committed = replaceTurn(ledger, { ...turn, [side]: commit });
  const moved = checkpoint(committed);
  return moved.valid ? settle(moved.apply(committed)) : withCode(committed, "checkpoint_regression", at);
}

export function commitHarness(ledger: ReconciliationLedger, input: HarnessCommitInput): ReconciliationLedger {
  const commit: HarnessCommit = {
    state: "committed",
    userMessageId: input.userMessageId,
    assistantMessageId: input.assistantMessageId,
    committedAt: input.committedAt,
  };
  return commitSide(ledger, "harness", input.turnId, commit, input.committedAt, (next) => ({
    valid: countValid(input.messageCount, next.checkpoints.harness?.messageCount),
    apply: (applied) => ({
      ...applied,
      checkpoints: {
        ...applied.checkpoints,
        harness: {
          lastMessageId: input.assistantMessageId,
          lastTurnId: input.turnId,
          messageCount: input.messageCount,
          committedTurnCount: applied.turns.filter((turn) => turn.harness.state === "committed").length,
        },
      },
    }),
  }));
}

export function commitPi(ledger: ReconciliationLedger, input: PiCommitInput): ReconciliationLedger {
  const commit: PiCommit = {
    state: "committed",
    userEntryId: input.userEntryId,
    assistantEntryId: input.assistantEntryId,
    leafEntryId: input.leafEntryId,
    ...(input.sessionFile !== undefined ? { sessionFile: input.sessionFile } : {}),
    committedAt: input.committedAt,
  };
  return commitSide(ledger, "pi", input.turnId, commit, input.committedAt, (next) => ({
    valid: countValid(input.entryCount, next.checkpoints.pi?.entryCount),
    apply: (applied) => ({
      ...applied,
      checkpoints: {
        ...applied.checkpoints,
        pi: {
          leafEntryId: input.leafEntryId,
          entryCount: input.entryCount,
          ...(input.sessionFile !== undefined ? { sessionFile: input.sessionFile } : {}),
        },
      },
    }),
  }));
}

export function commitOstrel(ledger: ReconciliationLedger, input: OstrelCommitInput): ReconciliationLedger {
  if (findTurn(ledger, input.turnId) === undefined) return withCode(ledger, "turn_identity_mismatch", input.committedAt);
  const conversationId = ledger.authority.ostrelConversationId;
  if (blank(conversationId)) return withCode(ledger, "ostrel_conversation_mismatch", input.committedAt);
  const commit: OstrelCommit = {
    state: "committed",
    userMessageId: input.userMessageId,
    assistantMessageId: input.assistantMessageId,
    committedAt: input.committedAt,
  };
  return commitSide(ledger, "ostrel", input.turnId, commit, input.committedAt, (next) => ({
    valid: countValid(input.messageCount, next.checkpoints.ostrel?.messageCount),
    apply: (applied) => ({
      ...applied,
      checkpoints: {
        ...applied.checkpoints,
        ostrel: {
          ...(conversationId !== undefined ? { conversationId } : {}),
          lastMessageId: input.assistantMessageId,
          messageCount: input.messageCount,
          ...(input.updatedAt !== undefined ? { updatedAt: input.updatedAt } : {}),
        },
      },
    }),
  }));
}

export interface FailSide {
  turnId: string;
  side: LedgerSide;
  failureCode: string;
  at: string;
}

export function failSide(ledger: ReconciliationLedger, failure: FailSide): ReconciliationLedger {
  const turn = findTurn(ledger, failure.turnId);
  if (turn === undefined) return withCode(ledger, "turn_identity_mismatch", failure.at);
  const kept = turn[failure.side];
  const failed = { ...kept, state: "failed" as const, failureCode: failure.failureCode };
  return settle(replaceTurn(ledger, { ...turn, [failure.side]: failed }));
}

// ---------------------------------------------------------------------------------------
// The same operations on a whole conversation.

function withLedger(conversation: DedicatedConversation, ledger: ReconciliationLedger): DedicatedConversation {
  return ledger === conversation.reconciliation ? conversation : { ...conversation, reconciliation: ledger };
}

export interface TurnMessages {
  turnId: string;
  runId: string;
  user: DedicatedConversation["messages"][number];
  assistant: DedicatedConversation["messages"][number];
}

// A send's two messages, and its turn begun at the user message's time.
export function addTurnMessages(conversation: DedicatedConversation, turn: TurnMessages): DedicatedConversation {
  const ledger = beginTurn(conversation.reconciliation, {
    turnId: turn.turnId,
    runId: turn.runId,
    startedAt: turn.user.createdAt,
    userMessageId: turn.user.id,
    assistantMessageId: turn.assistant.id,
  });
  return { ...conversation, messages: [...conversation.messages, turn.user, turn.assistant], reconciliation: ledger };
}

// The harness side of a turn commits only once its answer has text; the count is the
// conversation's messages.
export function commitHarnessTurn(conversation: DedicatedConversation, turnId: string, committedAt: string): DedicatedConversation {
  const turn = findTurn(conversation.reconciliation, turnId);
  const userId = turn?.harness.userMessageId;
  const assistantId = turn?.harness.assistantMessageId;
  if (turn === undefined || userId === undefined || assistantId === undefined) {
    return withLedger(conversation, withCode(conversation.reconciliation, "turn_identity_mismatch", committedAt));
  }
  const answer = conversation.messages.find((message) => message.id === assistantId && message.role === "assistant");
  if (answer === undefined || answer.content.trim() === "") return conversation;
  return withLedger(
    conversation,
    commitHarness(conversation.reconciliation, {
      turnId,
      userMessageId: userId,
      assistantMessageId: assistantId,
      messageCount: conversation.messages.length,
      committedAt,
    }),
  );
}

export function updateLedger(
  conversation: DedicatedConversation,
  change: (ledger: ReconciliationLedger) => ReconciliationLedger,
): DedicatedConversation {
  return withLedger(conversation, change(conversation.reconciliation));
}
