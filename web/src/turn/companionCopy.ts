// The companion's copy of a turn: the outbox item built from the saved conversation, the
// companion's receipt and acknowledgement read strictly, and the commits a receipt brings
// into the conversation's messages.
import { isObject } from "../bridge";
import {
  commitOstrel,
  markOstrelPending,
  updateLedger,
  type DedicatedConversation as TurnConversation,
  type OutboxSummary,
  type ReconciliationTurn,
  type SettlementAuthority,
} from "../record";
import { type Json } from "./events";
import type { PiExecution } from "./journalRecords";

export function isRunsConversation(conversation: TurnConversation, run: SettlementAuthority): boolean {
  const identity = conversation.liveIdentity;
  return (
    conversation.journeyId === run.journeyId &&
    conversation.id === run.threadId &&
    identity.journeyId === run.journeyId &&
    identity.harnessConversationId === run.threadId &&
    identity.generation === run.generation &&
    identity.piSessionId === run.piSessionId &&
    identity.piSessionFile === run.piSessionFile &&
    identity.ostrelConversationId === run.ostrelConversationId
  );
}

export function ledgerTurn(conversation: TurnConversation, turnId: string): ReconciliationTurn | undefined {
  return conversation.reconciliation.turns.find((turn) => turn.turnId === turnId);
}

// The answer the settled turn shows: the journal's, unless the journal kept only the
// start of a long answer and the streamed one is that answer whole (the page would
// otherwise show the answer cut until the transcript is read again, as a new reading of
// the conversation does).
export function settledAnswerText(conversation: TurnConversation, messageId: string, evidence: Pick<PiExecution, "assistantText" | "assistantTextTruncated">): string {
  if (!evidence.assistantTextTruncated) return evidence.assistantText;
  const streamed = (messageContentOf(conversation, messageId) ?? "").trim();
  const kept = evidence.assistantText.trim();
  return streamed.length > kept.length && streamed.startsWith(kept) ? streamed : evidence.assistantText;
}

// A streamed answer changes its message at every piece, in a conversation that can hold
// thousands: the message is looked for from the end, where the answer is.
function lastIndexOfMessage(conversation: TurnConversation, messageId: string): number {
  let index = conversation.messages.length - 1;
  while (index >= 0 && conversation.messages[index]?.id !== messageId) index--;
  return index;
}

export function messageContentOf(conversation: TurnConversation, messageId: string): string | undefined {
  return conversation.messages[lastIndexOfMessage(conversation, messageId)]?.content;
}

export function setMessageContent(conversation: TurnConversation, messageId: string, content: string): TurnConversation {
  const messages = conversation.messages.slice();
  const index = lastIndexOfMessage(conversation, messageId);
  const message = messages[index];
  if (message !== undefined) messages[index] = { ...message, content };
  return { ...conversation, messages };
}

export function runsTurn(conversation: TurnConversation, run: SettlementAuthority): ReconciliationTurn | undefined {
  const turn = ledgerTurn(conversation, run.turnId);
  return turn !== undefined &&
    turn.runId === run.runId &&
    turn.harness.userMessageId === run.harnessUserMessageId &&
    turn.harness.assistantMessageId === run.harnessAssistantMessageId
    ? turn
    : undefined;
}

export function buildOutboxItem(conversation: TurnConversation, run: SettlementAuthority): Json {
  const correlation = run.runAuthority.correlation;
  const turn = runsTurn(conversation, run);
  const user = conversation.messages.find((message) => message.id === run.harnessUserMessageId);
  const assistant = conversation.messages.find((message) => message.id === run.harnessAssistantMessageId);
  const valid =
    (correlation.schemaVersion as string) === "0.2.0" &&
    correlation.journeyId === run.journeyId &&
    correlation.runId === run.runId &&
    correlation.turnId === run.turnId &&
    isRunsConversation(conversation, run) &&
    turn !== undefined &&
    turn.pi.state === "committed" &&
    typeof turn.pi.committedAt === "string" &&
    turn.harness.state === "committed" &&
    (conversation.liveIdentity.ostrelConversationId ?? "") !== "" &&
    user?.role === "user" &&
    user.content !== "" &&
    assistant?.role === "assistant" &&
    assistant.content !== "";
  if (!valid) throw new Error("ostrel_append_item_authority_invalid");
  const metadata = { sourceTurnId: run.turnId, generation: run.generation };
  const message = (m: NonNullable<typeof user>) => ({ id: m.id, role: m.role, content: m.content, createdAt: m.createdAt, metadata });
  return {
    schemaVersion: "1.0.0",
    itemId: run.turnId,
    journeyId: run.journeyId,
    threadId: run.threadId,
    generation: run.generation,
    conversationId: run.ostrelConversationId,
    sourceInterface: "tesselin-harness",
    createdAt: turn.pi.committedAt,
    messages: [message(user), message(assistant)],
  };
}

export function summaryMatches(summary: OutboxSummary, run: SettlementAuthority): boolean {
  return (
    summary.itemId === run.turnId &&
    summary.journeyId === run.journeyId &&
    summary.threadId === run.threadId &&
    summary.generation === run.generation &&
    summary.conversationId === run.ostrelConversationId
  );
}

export interface Receipt {
  schemaVersion: "1.0.0";
  status: "accepted";
  conversationId: string;
  journeyId: string;
  insertedCount: number;
  existingCount: number;
  messages: { id: string; state: "inserted" | "existing" }[];
}

const invalidReceipt = "ostrel_append_invalid_receipt";

function count(value: unknown): value is number {
  return typeof value === "number" && Number.isInteger(value) && value >= 0;
}

// The companion's answer to a delivery; for a live turn it names the run's conversation
// and lists the user's message before the answer.
export function readReceipt(value: unknown, expect: { journeyId: string; conversationId?: string; messageIds?: [string, string] }): Receipt {
  if (
    !isObject(value) ||
    value.schemaVersion !== "1.0.0" ||
    value.status !== "accepted" ||
    typeof value.conversationId !== "string" ||
    typeof value.journeyId !== "string" ||
    !count(value.insertedCount) ||
    !count(value.existingCount) ||
    value.insertedCount + value.existingCount !== 2 ||
    !Array.isArray(value.messages) ||
    value.messages.length !== 2
  ) {
    throw new Error(invalidReceipt);
  }
  const messages = value.messages as unknown[];
  if (!messages.every((m) => isObject(m) && typeof m.id === "string" && (m.state === "inserted" || m.state === "existing"))) {
    throw new Error(invalidReceipt);
  }
  const states = (messages as { state: string }[]).map((m) => m.state);
  if (states.filter((s) => s === "inserted").length !== value.insertedCount) throw new Error(invalidReceipt);
  if (value.journeyId !== expect.journeyId) throw new Error(invalidReceipt);
  if (expect.conversationId !== undefined && value.conversationId !== expect.conversationId) throw new Error(invalidReceipt);
  const ids = (messages as { id: string }[]).map((m) => m.id);
  if (expect.messageIds !== undefined && (ids[0] !== expect.messageIds[0] || ids[1] !== expect.messageIds[1])) {
    throw new Error(invalidReceipt);
  }
  return value as unknown as Receipt;
}

export function readAcknowledgement(value: unknown): "acknowledged" | "already_acknowledged" {
  if (isObject(value) && (value.status === "acknowledged" || value.status === "already_acknowledged")) return value.status;
  throw new Error("ostrel_append_acknowledgement_invalid");
}

export function applyReceipt(conversation: TurnConversation, run: SettlementAuthority, receipt: Receipt, now: string): TurnConversation {
  if (
    !isRunsConversation(conversation, run) ||
    runsTurn(conversation, run) === undefined ||
    receipt.conversationId !== run.ostrelConversationId ||
    receipt.journeyId !== run.journeyId ||
    receipt.messages[0]?.id !== run.harnessUserMessageId ||
    receipt.messages[1]?.id !== run.harnessAssistantMessageId
  ) {
    throw new Error("ostrel_append_receipt_authority_mismatch");
  }
  const turn = ledgerTurn(conversation, run.turnId);
  if (
    turn?.ostrel.state === "committed" &&
    turn.ostrel.userMessageId === run.harnessUserMessageId &&
    turn.ostrel.assistantMessageId === run.harnessAssistantMessageId
  ) {
    return conversation;
  }
  return updateLedger(conversation, (ledger) => {
    const pending = markOstrelPending(ledger, { turnId: run.turnId, userMessageId: run.harnessUserMessageId, at: now });
    const previous = pending.checkpoints.ostrel?.messageCount ?? 0;
    return commitOstrel(pending, {
      turnId: run.turnId,
      userMessageId: run.harnessUserMessageId,
      assistantMessageId: run.harnessAssistantMessageId,
      messageCount: previous + 2,
      updatedAt: now,
      committedAt: now,
    });
  });
}

// Takes the companion's commits another copy of the same conversation already holds.
export function mergeOstrelCommits(into: TurnConversation, from: TurnConversation): TurnConversation {
  if (
    into.journeyId !== from.journeyId ||
    into.id !== from.id ||
    into.liveIdentity.generation !== from.liveIdentity.generation
  ) {
    return into;
  }
  const taken: string[] = [];
  const turns = into.reconciliation.turns.map((turn) => {
    if (turn.ostrel.state === "committed") return turn;
    const other = from.reconciliation.turns.find(
      (candidate) =>
        candidate.turnId === turn.turnId &&
        candidate.runId === turn.runId &&
        candidate.harness.userMessageId === turn.harness.userMessageId &&
        candidate.harness.assistantMessageId === turn.harness.assistantMessageId &&
        candidate.ostrel.state === "committed",
    );
    if (other === undefined) return turn;
    taken.push(turn.turnId);
    return { ...turn, ostrel: other.ostrel };
  });
  const held = into.reconciliation.checkpoints.ostrel;
  const offered = from.reconciliation.checkpoints.ostrel;
  const checkpoints =
    offered !== undefined && (held === undefined || offered.messageCount > held.messageCount)
      ? { ...into.reconciliation.checkpoints, ostrel: offered }
      : into.reconciliation.checkpoints;
  if (taken.length === 0 && checkpoints === into.reconciliation.checkpoints) return into;
  return { ...into, reconciliation: { ...into.reconciliation, turns, checkpoints } };
}
