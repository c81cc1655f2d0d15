// The steering requests of a turn as pure rules: the authority of a run over a
// conversation, staging a request, the allowed status changes, Pi's queue, the session's
// user entries and the end of a turn. Every change answers a new list or throws a
// "steering_" code; nothing here talks to the back end.
import { cutAtCharacter } from "../bridge";
import type { DedicatedConversation, RunAuthority, SteeringRequest, SteeringStatus } from "../record";

export const codes = {
  authorityMismatch: "steering_authority_mismatch",
  textInvalid: "steering_text_invalid",
  queueFull: "steering_queue_full",
  requestMissing: "steering_request_missing",
  transitionInvalid: "steering_transition_invalid",
  evidenceRequired: "steering_application_evidence_required",
} as const;

export const maxRequestsPerTurn = 8;
export const maxTextLength = 16_384;
export const maxRejectionLength = 2_000;

const allowed: Record<SteeringStatus, readonly SteeringStatus[]> = {
  pending: ["accepted", "delivered", "applied", "rejected", "terminally_unconsumed"],
  accepted: ["delivered", "applied", "rejected", "terminally_unconsumed"],
  delivered: ["applied", "terminally_unconsumed"],
  terminally_unconsumed: ["applied"],
  applied: [],
  rejected: [],
};

export function transitionAllowed(from: SteeringStatus, to: SteeringStatus): boolean {
  return allowed[from].includes(to);
}

const liveStatuses: readonly SteeringStatus[] = ["pending", "accepted", "delivered", "terminally_unconsumed"];

export function isLive(request: SteeringRequest): boolean {
  return liveStatuses.includes(request.status);
}

export type TerminalReason = NonNullable<SteeringRequest["terminalReason"]>;

// The run still speaks for the conversation: same Journey, thread and live generation,
// session and Ostrel conversation, and the ledger holds the run's turn with its ids.
export function checkAuthority(conversation: DedicatedConversation, run: RunAuthority): void {
  const live = conversation.liveIdentity;
  const turn = conversation.reconciliation.turns.find((each) => each.turnId === run.turnId);
  const holds =
    conversation.journeyId === run.journeyId &&
    conversation.id === run.threadId &&
    live.journeyId === run.journeyId &&
    live.generation === run.generation &&
    live.piSessionId === run.piSessionId &&
    live.ostrelConversationId === run.ostrelConversationId &&
    turn !== undefined &&
    turn.runId === run.runId &&
    turn.harness.userMessageId === run.harnessUserMessageId &&
    turn.harness.assistantMessageId === run.harnessAssistantMessageId;
  if (!holds) throw new Error(codes.authorityMismatch);
}

// The turn a change is made for; the authority check above is made before it.
export type RunRef = Pick<RunAuthority, "runId" | "turnId">;

function ofRun(request: SteeringRequest, run: RunRef): boolean {
  return request.runId === run.runId && request.turnId === run.turnId;
}

// A new pending request of the run, added to its list.
export function stageRequest(
  list: readonly SteeringRequest[],
  conversation: DedicatedConversation,
  run: RunAuthority,
  text: string,
  now: string,
): { list: SteeringRequest[]; request: SteeringRequest } {
  checkAuthority(conversation, run);
  if (text.length < 1 || text.length > maxTextLength) throw new Error(codes.textInvalid);
  const turns = list.filter((request) => ofRun(request, run));
  if (turns.length >= maxRequestsPerTurn) throw new Error(codes.queueFull);
  const sequence = Math.max(0, ...turns.map((request) => request.sequence)) + 1;
  const request: SteeringRequest = {
    schemaVersion: "0.1.0",
    requestId: `steer-${run.runId}-${String(sequence)}`,
    sequence,
    journeyId: run.journeyId,
    generation: run.generation,
    runId: run.runId,
    turnId: run.turnId,
    assistantMessageId: run.harnessAssistantMessageId,
    text,
    status: "pending",
    createdAt: now,
    updatedAt: now,
  };
  return { list: [...list, request], request };
}

export interface StatusChange {
  to: SteeringStatus;
  at: string;
  piUserEntryId?: string;
  terminalReason?: TerminalReason;
  rejectionReason?: string;
}

export function changeStatus(list: readonly SteeringRequest[], requestId: string, run: RunRef, change: StatusChange): SteeringRequest[] {
  const at = list.findIndex((request) => request.requestId === requestId);
  const request = list[at];
  if (request === undefined) throw new Error(codes.requestMissing);
  if (!ofRun(request, run) || !transitionAllowed(request.status, change.to)) throw new Error(codes.transitionInvalid);
  const entryId = change.piUserEntryId ?? "";
  if (change.to === "applied" && entryId === "") throw new Error(codes.evidenceRequired);
  const next: SteeringRequest = { ...request, status: change.to, updatedAt: change.at };
  if (change.to === "applied") {
    next.piUserEntryId = entryId;
    delete next.terminalReason;
  }
  if (change.terminalReason !== undefined) next.terminalReason = change.terminalReason;
  if (change.to === "rejected" && change.rejectionReason !== undefined) {
    next.rejectionReason = cutAtCharacter(change.rejectionReason, maxRejectionLength);
  }
  const changed = [...list];
  changed[at] = next;
  return changed;
}

// Pi's queue still holds these texts: the run's pending and accepted requests whose text
// is no longer waiting have reached Pi. Newest first, so of two requests with the same
// text and one waiting copy, the newer one is the one still waiting.
export function applyQueue(list: readonly SteeringRequest[], run: RunRef, queued: readonly string[], at: string): SteeringRequest[] {
  const waiting = new Map<string, number>();
  for (const text of queued) waiting.set(text, (waiting.get(text) ?? 0) + 1);
  const candidates = list
    .filter((request) => ofRun(request, run) && (request.status === "pending" || request.status === "accepted"))
    .sort((a, b) => b.sequence - a.sequence);
  let next = [...list];
  for (const request of candidates) {
    const left = waiting.get(request.text) ?? 0;
    if (left > 0) {
      waiting.set(request.text, left - 1);
      continue;
    }
    next = changeStatus(next, request.requestId, run, { to: "delivered", at });
  }
  return next;
}

export interface PiUserEntry {
  userEntryId: string;
  userText: string;
  recordedAt: string;
}

// The session shows what the agent received: each live request of the run, in sequence
// order, takes the first unused user entry with its text recorded at or after it was made.
// `heldIds` are entry ids that requests outside `list` already hold.
export function applyUserEntries(
  list: readonly SteeringRequest[],
  run: RunRef,
  entries: readonly PiUserEntry[],
  heldIds: Iterable<string> = [],
): SteeringRequest[] {
  const used = new Set<string>(heldIds);
  for (const request of list) if (request.piUserEntryId !== undefined) used.add(request.piUserEntryId);
  const live = list.filter((request) => ofRun(request, run) && isLive(request)).sort((a, b) => a.sequence - b.sequence);
  let next = [...list];
  for (const request of live) {
    const made = Date.parse(request.createdAt);
    const entry = entries.find(
      (each) => each.userText === request.text && Date.parse(each.recordedAt) >= made && !used.has(each.userEntryId),
    );
    if (entry === undefined) continue;
    used.add(entry.userEntryId);
    next = changeStatus(next, request.requestId, run, { to: "applied", at: entry.recordedAt, piUserEntryId: entry.userEntryId });
  }
  return next;
}

// The turn ended: what the agent did not take is closed with the turn's reason.
export function closeUnconsumed(list: readonly SteeringRequest[], run: RunRef, reason: TerminalReason, at: string): SteeringRequest[] {
  let next = [...list];
  for (const request of list) {
    if (!ofRun(request, run)) continue;
    if (request.status === "pending" || request.status === "accepted" || request.status === "delivered") {
      next = changeStatus(next, request.requestId, run, { to: "terminally_unconsumed", at, terminalReason: reason });
    }
  }
  return next;
}

// The conversation with the run's requests replaced by the run's current list.
export function layOver(conversation: DedicatedConversation, runId: string, list: readonly SteeringRequest[] | undefined): DedicatedConversation {
  if (list === undefined) return conversation;
  const others = (conversation.steeringEvidence ?? []).filter((request) => request.runId !== runId);
  return { ...conversation, steeringEvidence: [...others, ...list.filter((request) => request.runId === runId)] };
}

export function runRequests(conversation: DedicatedConversation, runId: string): SteeringRequest[] {
  return (conversation.steeringEvidence ?? []).filter((request) => request.runId === runId);
}
