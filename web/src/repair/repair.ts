// Repairing a Journey's synchronization: every delivery its outbox still owes is completed
// from what is already durable (the journal's evidence, the saved conversation), without
// running the agent again. An item leaves the outbox only through an acknowledgement that
// follows an accepted receipt of this very repair, so a turn the companion never took is
// never dropped because the page's own files say it was delivered.
import { errorText, invoke } from "../bridge";
import {
  addTurnMessages,
  buildRunAuthority,
  buildSettlementAuthority,
  commitHarnessTurn,
  commitOstrel,
  commitPi,
  conversationForThread,
  isActiveLease,
  loadStoredConversation,
  markOstrelPending,
  readCapacitySnapshot,
  saveConversation,
  updateLedger,
  type ActiveGeneration,
  type DedicatedConversation,
  type SettlementAuthority,
  type TurnCorrelation,
} from "../record";
import { rootStore, updateRepair, type RootState } from "../store";
import type { SimpleKey } from "../texts";
import { inspectWholeSession, type PiTranscriptEntry } from "../transcript";
import { advanceJournal, isBusy, type Settlement } from "../turn";
import { activeLeaseCode, applyLedgerEvent, attentionOf, clearLedger, type Attention, type LedgerEvent, type SyncLedger } from "./ledger";
import type { ExactError, OwedItem, RefusalReason, RepairOutcome } from "./state";
import { RecoveryTimer } from "./timing";

// What the repair takes from the other areas; wired where the turn runner is built.
export interface RepairPorts {
  // The window's one settlement: its frontier chain orders the repair's writes with the
  // live turns' writes, and its lease release re-inspects the occupancy.
  settlement: Pick<Settlement, "coordinator" | "frontier" | "releaseLease" | "exactSettlement">;
  // The open conversation shows a repaired turn (same Journey, conversation, generation).
  showConversation(conversation: DedicatedConversation): void;
  // A generation of the thread as its record holds it, or null; for a turn whose
  // conversation was never saved.
  readGeneration(journeyId: string, threadId: string, generation: number): Promise<ActiveGeneration | null>;
}

export const piBackedSchema = "1.1.0";
export const partialPrefix = "synchronization_convergence_partial:";

// ---- The ledger and the exact errors ----

export function exactErrorKey(journeyId: string, runId: string, turnId: string): string {
  return JSON.stringify([journeyId, runId, turnId]);
}

function changeLedger(journeyId: string, event: LedgerEvent): void {
  updateRepair((state) => {
    const before = state.ledgers[journeyId] ?? clearLedger;
    const after = applyLedgerEvent(before, event);
    return after === before ? state : { ...state, ledgers: { ...state.ledgers, [journeyId]: after } };
  });
}

export function ledgerOf(state: RootState, journeyId: string): SyncLedger {
  return state.repair.ledgers[journeyId] ?? clearLedger;
}

// A live settlement's end, for the Journey's ledger (the turn area's ports).
export function ledgerSettled(journeyId: string): void {
  changeLedger(journeyId, { type: "succeeded" });
}

export function ledgerFailed(journeyId: string, message: string, deferral: boolean): void {
  changeLedger(journeyId, deferral ? { type: "deferred" } : { type: "failed", reason: message, at: Date.now() });
}

// The ledger's part of a turn, as the turn run's ports take it.
export const ledgerTurnPorts = { ledgerSettled, ledgerFailed };

function setExactError(error: ExactError): void {
  const key = exactErrorKey(error.journeyId, error.runId, error.turnId);
  updateRepair((state) => ({ ...state, exactErrors: { ...state.exactErrors, [key]: error } }));
}

function clearExactError(journeyId: string, runId: string, turnId: string): void {
  const key = exactErrorKey(journeyId, runId, turnId);
  updateRepair((state) => {
    if (!Object.hasOwn(state.exactErrors, key)) return state;
    const exactErrors = { ...state.exactErrors };
    // eslint-disable-next-line @typescript-eslint/no-dynamic-delete
    delete exactErrors[key];
    return { ...state, exactErrors };
  });
}

function clearJourneyExactErrors(journeyId: string): void {
  updateRepair((state) => {
    const kept = Object.entries(state.exactErrors).filter(([, error]) => error.journeyId !== journeyId);
    return kept.length === Object.keys(state.exactErrors).length ? state : { ...state, exactErrors: Object.fromEntries(kept) };
  });
}

// ---- Reading the outbox and the journal ----

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function readOwedItem(value: unknown): OwedItem | null {
  if (!isObject(value)) return null;
  const { schemaVersion, itemId, journeyId, threadId, generation, conversationId, createdAt } = value;
  if (
    typeof schemaVersion !== "string" ||
    typeof itemId !== "string" ||
    itemId === "" ||
    typeof journeyId !== "string" ||
    typeof threadId !== "string" ||
    typeof generation !== "number" ||
    !Number.isInteger(generation) ||
    generation < 0 ||
    typeof conversationId !== "string" ||
    typeof createdAt !== "string"
  ) {
    return null;
  }
  return { schemaVersion, itemId, journeyId, threadId, generation, conversationId, createdAt };
}

// An outbox listing: the Journey's items, oldest first; another Journey's entries and
// entries that do not read are left out.
export function readOwedItems(value: unknown, journeyId: string): OwedItem[] {
  if (!Array.isArray(value)) throw new Error("ostrel_append_outbox_invalid");
  return value
    .map(readOwedItem)
    .filter((item): item is OwedItem => item !== null && item.journeyId === journeyId)
    .sort((a, b) => (a.createdAt < b.createdAt ? -1 : a.createdAt > b.createdAt ? 1 : 0));
}

function keepOutbox(journeyId: string, items: OwedItem[]): void {
  updateRepair((state) => ({ ...state, outboxes: { ...state.outboxes, [journeyId]: items } }));
}

// Lists the Journey's outbox (a conversation opened); a failure is a ledger failure whose
// evidence could not be read.
export async function listOwed(journeyId: string): Promise<OwedItem[] | null> {
  try {
    const items = readOwedItems(await invoke("list_ostrel_append_outbox", { journeyId }), journeyId);
    keepOutbox(journeyId, items);
    return items;
  } catch (error: unknown) {
    changeLedger(journeyId, { type: "failed", reason: errorText(error), at: Date.now(), evidenceUnavailable: true });
    return null;
  }
}

interface Evidence {
  userEntryId: string;
  assistantEntryId: string;
  leafEntryId: string;
  entryCount: number;
  assistantText: string;
  committedAt: string;
}

interface Record_ {
  authority: {
    journeyId: string;
    runId: string;
    turnId: string;
    threadId: string;
    generation: number;
    piSessionId: string;
    ostrelConversationId: string;
    harnessUserMessageId: string;
    harnessAssistantMessageId: string;
  };
  phase: string;
  revision: number;
  terminalOutcome: string | null;
  evidence: Evidence | null;
  createdAt: string;
  updatedAt: string;
}

const authorityTexts = [
  "journeyId",
  "runId",
  "turnId",
  "threadId",
  "piSessionId",
  "ostrelConversationId",
  "harnessUserMessageId",
  "harnessAssistantMessageId",
] as const;

function readEvidence(value: unknown): Evidence | null {
  if (!isObject(value) || !isObject(value.piExecution)) return null;
  const e = value.piExecution;
  if (
    typeof e.userEntryId !== "string" ||
    typeof e.assistantEntryId !== "string" ||
    typeof e.leafEntryId !== "string" ||
    typeof e.entryCount !== "number" ||
    typeof e.assistantText !== "string" ||
    typeof e.committedAt !== "string"
  ) {
    return null;
  }
  return {
    userEntryId: e.userEntryId,
    assistantEntryId: e.assistantEntryId,
    leafEntryId: e.leafEntryId,
    entryCount: e.entryCount,
    assistantText: e.assistantText,
    committedAt: e.committedAt,
  };
}

function readRecord(value: unknown): Record_ | null {
  if (!isObject(value) || !isObject(value.authority)) return null;
  const authority = value.authority;
  if (!authorityTexts.every((field) => typeof authority[field] === "string") || typeof authority.generation !== "number") {
    return null;
  }
  if (typeof value.phase !== "string" || typeof value.revision !== "number") return null;
  return {
    authority: authority as Record_["authority"],
    phase: value.phase,
    revision: value.revision,
    terminalOutcome: typeof value.terminalOutcome === "string" ? value.terminalOutcome : null,
    evidence: readEvidence(value.terminalEvidence),
    createdAt: typeof value.createdAt === "string" ? value.createdAt : "",
    updatedAt: typeof value.updatedAt === "string" ? value.updatedAt : "",
  };
}

export type JournalRecordReading = Record_;

export async function listRecords(journeyId: string): Promise<Record_[]> {
  const answer = await invoke("list_turn_journal", { journeyId });
  if (!isObject(answer) || !Array.isArray(answer.records)) throw new Error("turn_journal_invalid");
  return answer.records.map(readRecord).filter((record): record is Record_ => record !== null);
}

// ---- Delivery and acknowledgement ----

export interface DeliveryReceipt {
  messages: { id: string; state: "inserted" | "existing" }[];
}

// The companion's receipt of the two messages of `run`, checked whole; anything else is
// no receipt at all.
export function readDeliveryReceipt(value: unknown, run: SettlementAuthority): DeliveryReceipt {
  const invalid = new Error("ostrel_append_invalid_receipt");
  if (!isObject(value) || value.schemaVersion !== "1.0.0" || value.status !== "accepted") throw invalid;
  if (value.journeyId !== run.journeyId || value.conversationId !== run.ostrelConversationId) throw invalid;
  const messages = value.messages;
  if (!Array.isArray(messages) || messages.length !== 2) throw invalid;
  const read = messages.map((m: unknown): DeliveryReceipt["messages"][number] | null =>
    isObject(m) && typeof m.id === "string" && (m.state === "inserted" || m.state === "existing") ? { id: m.id, state: m.state } : null,
  );
  const [user, assistant] = read;
  if (user?.id !== run.harnessUserMessageId || assistant?.id !== run.harnessAssistantMessageId) throw invalid;
  const inserted = read.filter((m) => m?.state === "inserted").length;
  if (value.insertedCount !== inserted || value.existingCount !== 2 - inserted) throw invalid;
  return { messages: [user, assistant] };
}

async function deliver(item: OwedItem, run: SettlementAuthority): Promise<DeliveryReceipt> {
  return readDeliveryReceipt(await invoke("deliver_pi_backed_ostrel_outbox_item", { itemId: item.itemId, journeyId: item.journeyId }), run);
}

async function acknowledge(item: OwedItem, run: SettlementAuthority): Promise<void> {
  const answer = await invoke("acknowledge_ostrel_append_item", {
    itemId: item.itemId,
    conversationId: item.conversationId,
    runAuthority: run.runAuthority,
  });
  if (!isObject(answer) || (answer.status !== "acknowledged" && answer.status !== "already_acknowledged")) {
    throw new Error("ostrel_append_acknowledgement_invalid");
  }
}

function ostrelCommitted(conversation: DedicatedConversation, run: SettlementAuthority): boolean {
  const turn = conversation.reconciliation.turns.find((candidate) => candidate.turnId === run.turnId);
  return (
    turn?.ostrel.state === "committed" &&
    turn.ostrel.userMessageId === run.harnessUserMessageId &&
    turn.ostrel.assistantMessageId === run.harnessAssistantMessageId
  );
}

function withReceipt(conversation: DedicatedConversation, run: SettlementAuthority, now: string): DedicatedConversation {
  return updateLedger(conversation, (ledger) => {
    const pending = markOstrelPending(ledger, { turnId: run.turnId, userMessageId: run.harnessUserMessageId, at: now });
    return commitOstrel(pending, {
      turnId: run.turnId,
      userMessageId: run.harnessUserMessageId,
      assistantMessageId: run.harnessAssistantMessageId,
      messageCount: (pending.checkpoints.ostrel?.messageCount ?? 0) + 2,
      updatedAt: now,
      committedAt: now,
    });
  });
}

// ---- One owed Pi-backed item ----

const projectionMissing = "ostrel_append_complete_durable_projection_missing";
const evidenceMissing = "ostrel_append_complete_durable_evidence_missing";

function matchesItem(record: Record_, item: OwedItem): boolean {
  const a = record.authority;
  return (
    a.turnId === item.itemId &&
    a.journeyId === item.journeyId &&
    a.threadId === item.threadId &&
    a.generation === item.generation &&
    a.ostrelConversationId === item.conversationId
  );
}

// The settlement authority of the record's run, from its stored conversation.
function authorityOf(record: Record_, conversation: DedicatedConversation): SettlementAuthority {
  const live = conversation.liveIdentity;
  const a = record.authority;
  const activatedAt = live.activationReceiptActivatedAt;
  if (
    live.piSessionId !== a.piSessionId ||
    live.ostrelConversationId !== a.ostrelConversationId ||
    live.generation !== a.generation ||
    (live.piSessionFile ?? "") === "" ||
    activatedAt === undefined ||
    activatedAt === ""
  ) {
    throw new Error(projectionMissing);
  }
  const correlation: TurnCorrelation = {
    schemaVersion: "0.2.0",
    journeyId: a.journeyId,
    threadId: a.threadId,
    harnessConversationId: a.threadId,
    piSessionId: a.piSessionId,
    ostrelConversationId: a.ostrelConversationId,
    generation: a.generation,
    activationReceiptActivatedAt: activatedAt,
    turnId: a.turnId,
    runId: a.runId,
    harnessUserMessageId: a.harnessUserMessageId,
    harnessAssistantMessageId: a.harnessAssistantMessageId,
  };
  return buildSettlementAuthority(buildRunAuthority(correlation, live));
}

// The conversation with the turn's Pi and harness sides committed from the journal's
// evidence; the turn and both its messages must already be in it.
function fromEvidence(conversation: DedicatedConversation, run: SettlementAuthority, evidence: Evidence): DedicatedConversation {
  const turn = conversation.reconciliation.turns.find((candidate) => candidate.turnId === run.turnId);
  const user = conversation.messages.find((m) => m.id === run.harnessUserMessageId && m.role === "user");
  const answer = conversation.messages.find((m) => m.id === run.harnessAssistantMessageId && m.role === "assistant");
  if (turn?.runId !== run.runId || user === undefined || answer === undefined) throw new Error(evidenceMissing);
  let current = conversation;
  if (answer.content.trim() === "" && evidence.assistantText !== "") {
    current = {
      ...current,
      messages: current.messages.map((m) => (m.id === answer.id ? { ...m, content: evidence.assistantText } : m)),
    };
  }
  if (turn.pi.state !== "committed") {
    current = updateLedger(current, (ledger) =>
      commitPi(ledger, {
        turnId: run.turnId,
        userEntryId: evidence.userEntryId,
        assistantEntryId: evidence.assistantEntryId,
        leafEntryId: evidence.leafEntryId,
        entryCount: evidence.entryCount,
        sessionFile: run.piSessionFile,
        committedAt: evidence.committedAt,
      }),
    );
  }
  if (turn.harness.state !== "committed") current = commitHarnessTurn(current, run.turnId, evidence.committedAt);
  return current;
}

// A lease of exactly this run that the process already gave back is let go.
async function releaseFinishedLease(run: SettlementAuthority, ports: RepairPorts): Promise<void> {
  const snapshot = readCapacitySnapshot(await invoke("inspect_pi_invocations", {}));
  if (snapshot === null) throw new Error("ostrel_outbox_native_lease_inspection_invalid");
  const lease = snapshot.entries.find((entry) => entry.authority.journeyId === run.journeyId && entry.authority.runId === run.runId);
  if (lease === undefined) return;
  if (isActiveLease(lease)) throw new Error(activeLeaseCode);
  if (lease.leasePhase === "finalizing" && lease.processCapacityState === "released") {
    await ports.settlement.releaseLease({ journeyId: run.journeyId, runId: run.runId });
  }
}

// The session of the turn's generation, inactive generations allowed (the turn may have
// been left behind by a reset since), read from its newest chapter back until it holds
// the entries `wanted` names.
async function sessionEntries(run: SettlementAuthority, wanted: readonly string[]): Promise<PiTranscriptEntry[]> {
  const session = {
    journeyId: run.journeyId,
    threadId: run.threadId,
    generation: run.generation,
    piSessionId: run.piSessionId,
    piSessionFile: run.piSessionFile,
    allowInactiveGeneration: true,
  };
  const holds = (entries: readonly PiTranscriptEntry[]) => wanted.every((id) => entries.some((entry) => entry.entryId === id));
  return (await inspectWholeSession(session, holds)).entries;
}

// A turn the saved conversation lacks: its two messages rebuilt from the session entries
// the journal's evidence names, the answer's text from the evidence itself.
async function withTurnFromSession(conversation: DedicatedConversation, run: SettlementAuthority, evidence: Evidence): Promise<DedicatedConversation> {
  if (conversation.reconciliation.turns.some((candidate) => candidate.turnId === run.turnId)) return conversation;
  const entries = await sessionEntries(run, [evidence.userEntryId, evidence.assistantEntryId]);
  const user = entries.find((entry) => entry.entryId === evidence.userEntryId && entry.role === "user");
  const answer = entries.find((entry) => entry.entryId === evidence.assistantEntryId && entry.role === "assistant");
  if (user === undefined || answer === undefined || evidence.assistantText === "") throw new Error(evidenceMissing);
  return addTurnMessages(conversation, {
    turnId: run.turnId,
    runId: run.runId,
    user: { id: run.harnessUserMessageId, role: "user", content: user.visibleText, createdAt: user.timestamp },
    assistant: { id: run.harnessAssistantMessageId, role: "assistant", content: evidence.assistantText, createdAt: answer.timestamp },
  });
}

// The conversation of a turn whose generation was never saved: an empty one of the
// thread's record, with that generation made the ready one.
async function emptyOfThread(item: OwedItem, record: Record_, ports: RepairPorts): Promise<DedicatedConversation> {
  const generation = await ports.readGeneration(item.journeyId, item.threadId, item.generation);
  if (
    generation === null ||
    generation.generation !== item.generation ||
    generation.piSessionId !== record.authority.piSessionId ||
    generation.ostrelConversationId !== item.conversationId ||
    (generation.piSessionFile ?? "") === "" ||
    (generation.activationReceiptActivatedAt ?? "") === ""
  ) {
    throw new Error(projectionMissing);
  }
  const thread = { ready: true as const, journeyId: item.journeyId, threadId: item.threadId, active: { ...generation, status: "ready" } };
  return conversationForThread(thread, new Date(generation.activationReceiptActivatedAt ?? Date.now()));
}

type ItemResult = "converged" | "nothing";

async function convergePiBacked(item: OwedItem, records: Record_[], ports: RepairPorts): Promise<ItemResult> {
  const record = records.find((candidate) => matchesItem(candidate, item));
  if (record === undefined) throw new Error("ostrel_append_pi_backed_journal_authority_missing");
  const read = await loadStoredConversation({ journeyId: item.journeyId, threadId: item.threadId, generation: item.generation });
  if (read.kind === "damaged") throw new Error(projectionMissing);
  const stored = read.kind === "accepted" ? read.document.conversation : await emptyOfThread(item, record, ports);
  const run = authorityOf(record, stored);
  const write = { journeyId: run.journeyId, runId: run.runId, turnId: run.turnId, phase: "post_frontier" as const };
  if (record.phase === "settled") {
    // Settled, yet still queued: the program stopped between the journal and the
    // acknowledgement. The companion answers a repeat "existing", and that receipt is
    // what lets the item go.
    await ports.settlement.frontier.run(write, "repair_acknowledge_settled", async () => {
      await deliver(item, run);
      await acknowledge(item, run);
    });
    clearExactError(run.journeyId, run.runId, run.turnId);
    return "converged";
  }
  if (record.terminalOutcome !== "completed" || record.evidence === null) throw new Error(evidenceMissing);
  const evidence = record.evidence;
  const timer = new RecoveryTimer(run, "pi_backed_outbox");
  const settled = await ports.settlement.frontier.run(write, "repair_delivery", async () => {
    const current = fromEvidence(
      await timer.step("inspect_transcript", () => withTurnFromSession(stored, run, evidence)),
      run,
      evidence,
    );
    await timer.step("inspect_occupancy", () => releaseFinishedLease(run, ports));
    await timer.step("deliver_outbox", () => deliver(item, run));
    let received = current;
    if (!ostrelCommitted(current, run) || current !== stored) {
      received = withReceipt(current, run, new Date().toISOString());
      await timer.step("save_projection", () =>
        saveConversation(received, {
          mode: "generation_scoped_post_frontier",
          runAuthority: run.runAuthority,
          outboxItemId: item.itemId,
          outboxConversationId: item.conversationId,
        }),
      );
    }
    await timer.step("advance_journal", async () => {
      if (record.phase === "terminal_durable" || record.phase === "projected") {
        await advanceJournal(run, "outbox_enqueued", ["terminal_durable", "projected"]);
      }
      await advanceJournal(run, "settled", ["outbox_enqueued"]);
    });
    await timer.step("acknowledge_outbox", () => acknowledge(item, run));
    return received;
  });
  await timer.store();
  ports.showConversation(settled);
  clearExactError(run.journeyId, run.runId, run.turnId);
  return "converged";
}

// An item queued before items carried their Pi evidence: delivered under the authority of
// its turn in the saved conversation, through the live settlement's append and
// acknowledgement (the companion answers a turn it already holds "existing").
async function convergeLegacy(item: OwedItem, records: Record_[], ports: RepairPorts): Promise<void> {
  const read = await loadStoredConversation({ journeyId: item.journeyId, threadId: item.threadId, generation: item.generation });
  if (read.kind !== "accepted") throw new Error("settlement_recovery_evidence_missing");
  const conversation = read.document.conversation;
  const live = conversation.liveIdentity;
  const turn = conversation.reconciliation.turns
    .filter(
      (candidate) =>
        candidate.turnId === item.itemId &&
        candidate.runId !== undefined &&
        candidate.harness.state === "committed" &&
        candidate.pi.state === "committed",
    )
    .at(-1);
  const userId = turn?.harness.userMessageId;
  const assistantId = turn?.harness.assistantMessageId;
  const activatedAt = live.activationReceiptActivatedAt;
  if (turn?.runId === undefined || userId === undefined || assistantId === undefined || activatedAt === undefined) {
    throw new Error("settlement_recovery_evidence_missing");
  }
  if (
    live.journeyId !== item.journeyId ||
    conversation.id !== item.threadId ||
    live.generation !== item.generation ||
    live.ostrelConversationId !== item.conversationId
  ) {
    throw new Error("settlement_authority_mismatch");
  }
  const correlation: TurnCorrelation = {
    schemaVersion: "0.2.0",
    journeyId: item.journeyId,
    threadId: item.threadId,
    harnessConversationId: item.threadId,
    piSessionId: live.piSessionId,
    ostrelConversationId: item.conversationId,
    generation: item.generation,
    activationReceiptActivatedAt: activatedAt,
    turnId: turn.turnId,
    runId: turn.runId,
    harnessUserMessageId: userId,
    harnessAssistantMessageId: assistantId,
  };
  const run = buildSettlementAuthority(buildRunAuthority(correlation, live));
  const record = records.find((candidate) => candidate.authority.runId === run.runId);
  const timer = new RecoveryTimer(run, "legacy_outbox");
  const step = <T,>(phase: string, work: () => Promise<T>) => timer.step(phase, work);
  const settled = await ports.settlement.coordinator.run(run, "repair_legacy_outbox", async () => {
    if (record !== undefined && (record.phase === "projected" || record.phase === "outbox_enqueued")) {
      await advanceJournal(run, "outbox_enqueued", ["projected", "outbox_enqueued"]);
    }
    await releaseFinishedLease(run, ports);
    return ports.settlement.exactSettlement(run, conversation, { journeyId: run.journeyId, runId: run.runId }, step, {
      summary: { ...item, schemaVersion: "1.0.0" },
    });
  });
  await timer.store();
  ports.showConversation(settled);
  clearExactError(run.journeyId, run.runId, run.turnId);
}

// The newest completed turn the journal holds as projected, never queued: the settlement
// stopped between saving it and queueing it. It is settled again from its saved
// conversation, which the live settlement's own steps queue, deliver and acknowledge.
async function resumeProjected(
  journeyId: string,
  records: Record_[],
  owed: Set<string>,
  ports: RepairPorts,
  failures: string[],
): Promise<boolean> {
  const record = records
    .filter((candidate) => candidate.phase === "projected" && candidate.terminalOutcome === "completed" && candidate.evidence !== null)
    .filter((candidate) => candidate.authority.journeyId === journeyId && !owed.has(candidate.authority.turnId))
    .at(-1);
  if (record?.evidence === undefined || record.evidence === null) return false;
  const evidence = record.evidence;
  const { runId, turnId, threadId, generation } = record.authority;
  try {
    const read = await loadStoredConversation({ journeyId, threadId, generation });
    if (read.kind !== "accepted") throw new Error(projectionMissing);
    const stored = read.document.conversation;
    const run = authorityOf(record, stored);
    const current = fromEvidence(stored, run, evidence);
    const timer = new RecoveryTimer(run, "projected_resume");
    const settled = await ports.settlement.coordinator.run(run, "resume_projected", async () => {
      await releaseFinishedLease(run, ports);
      return ports.settlement.exactSettlement(run, current, { journeyId, runId }, (phase, work) => timer.step(phase, work), { durable: true });
    });
    await timer.store();
    ports.showConversation(settled);
    clearExactError(journeyId, runId, turnId);
    return true;
  } catch (error: unknown) {
    const message = errorText(error);
    failures.push(`${turnId}:${message}`);
    setExactError({ journeyId, runId, turnId, text: message });
    return false;
  }
}

// ---- The repair of one Journey ----

// Completes every owed delivery of the Journey, oldest first; a failed item does not stop
// the next. Answers whether anything converged, or fails with every item's failure.
export async function convergeDelivery(journeyId: string, ports: RepairPorts): Promise<boolean> {
  const items = readOwedItems(await invoke("reconcile_pi_backed_ostrel_delivery_debt", { journeyId }), journeyId);
  keepOutbox(journeyId, items);
  const failures: string[] = [];
  let converged = false;
  const piBacked = items.filter((item) => item.schemaVersion === piBackedSchema);
  const records = await listRecords(journeyId);
  for (const item of items.filter((owedItem) => owedItem.schemaVersion !== piBackedSchema)) {
    try {
      await convergeLegacy(item, records, ports);
      converged = true;
    } catch (error: unknown) {
      failures.push(`${item.itemId}:${errorText(error)}`);
    }
  }
  if (piBacked.length > 0) {
    for (const item of piBacked) {
      const record = records.find((candidate) => matchesItem(candidate, item));
      try {
        if ((await convergePiBacked(item, records, ports)) === "converged") converged = true;
      } catch (error: unknown) {
        const message = errorText(error);
        if (message === "ostrel_append_item_missing" && record?.phase === "settled") {
          clearExactError(journeyId, record.authority.runId, record.authority.turnId);
          continue;
        }
        failures.push(`${item.itemId}:${message}`);
        if (record !== undefined) {
          setExactError({ journeyId, runId: record.authority.runId, turnId: record.authority.turnId, text: message });
        }
      }
    }
  }
  // The listing above still serves: the turns it saw owed are left out.
  const resumed = await resumeProjected(journeyId, records, new Set(items.map((owedItem) => owedItem.itemId)), ports, failures);
  converged ||= resumed;
  try {
    keepOutbox(journeyId, readOwedItems(await invoke("list_ostrel_append_outbox", { journeyId }), journeyId));
  } catch {
    // The next listing tells; the repair's answer stands.
  }
  if (failures.length > 0) throw new Error(`${partialPrefix}${failures.join(",")}`);
  return converged;
}

// Why the repair cannot run now, checked in this order, or null.
export function refusalOf(state: RootState, journeyId: string): RefusalReason | null {
  if (state.repair.repairing !== null) return "recovery_in_flight";
  const occupancy = state.record.occupancy;
  if (occupancy.status !== "known") return "occupancy_unknown";
  if (occupancy.entries.some((entry) => entry.authority.journeyId === journeyId && isActiveLease(entry))) {
    return "native_execution_active";
  }
  if (Object.values(state.turn.entries).some((entry) => entry.journeyId === journeyId && isBusy(entry))) return "renderer_streaming";
  return null;
}

function setOutcome(journeyId: string, outcome: RepairOutcome): void {
  updateRepair((state) => ({ ...state, outcomes: { ...state.outcomes, [journeyId]: outcome } }));
}

// The entry point of every repair: the buttons and the automatic triggers.
export async function repairSynchronization(journeyId: string, ports: RepairPorts): Promise<RepairOutcome> {
  const reason = refusalOf(rootStore.get(), journeyId);
  if (reason !== null) {
    const refused: RepairOutcome = { kind: "refused", reason };
    setOutcome(journeyId, refused);
    return refused;
  }
  updateRepair((state) => ({ ...state, repairing: journeyId }));
  changeLedger(journeyId, { type: "started" });
  let outcome: RepairOutcome;
  try {
    const anything = await convergeDelivery(journeyId, ports);
    changeLedger(journeyId, { type: "succeeded" });
    clearJourneyExactErrors(journeyId);
    outcome = { kind: "converged", anything };
  } catch (error: unknown) {
    const message = errorText(error);
    changeLedger(
      journeyId,
      message.includes(activeLeaseCode) ? { type: "deferred" } : { type: "failed", reason: message, at: Date.now() },
    );
    outcome = { kind: "failed", message };
  }
  updateRepair((state) => ({ ...state, repairing: null }));
  setOutcome(journeyId, outcome);
  return outcome;
}

// A conversation opened: the Journey's outbox is listed, and the repair runs by itself
// when nothing of the Journey is running and the occupancy is known.
export async function repairWhenOpened(journeyId: string, ports: RepairPorts): Promise<RepairOutcome | null> {
  if ((await listOwed(journeyId)) === null) return null;
  if (refusalOf(rootStore.get(), journeyId) !== null) return null;
  return repairSynchronization(journeyId, ports);
}

// Kept as the conversation's preparation error in English, and shown in the language of the day.
export const automaticPreparationFailed: SimpleKey = "Ostrel couldn’t prepare the previous attempt automatically. Your data is preserved.";

// Turns whose repair already ran by itself while their Journey stayed selected.
const triedTurns = new Set<string>();

// Another Journey was selected: its turns may be tried again by themselves.
export function forgetTriedTurns(): void {
  triedTurns.clear();
}

// A conversation of a ready thread opened (once the occupancy has been known): when its
// newest projected turn already reads as delivered here while the journal never moved it
// on, the repair runs once for that turn. Answers the preparation error, if any.
export async function repairAfterOpening(
  conversation: DedicatedConversation,
  ports: RepairPorts,
): Promise<string | null> {
  const { journeyId } = conversation;
  const threadId = conversation.id;
  const generation = conversation.liveIdentity.generation;
  let records: Record_[];
  try {
    records = await listRecords(journeyId);
  } catch {
    return automaticPreparationFailed;
  }
  const own = records.filter((record) => record.authority.threadId === threadId && record.authority.generation === generation);
  if (own.some((record) => record.phase === "admitted" || record.phase === "running")) return null;
  const projected = own.filter((record) => record.phase === "projected").at(-1);
  if (projected === undefined) return null;
  const turn = conversation.reconciliation.turns.find((candidate) => candidate.turnId === projected.authority.turnId);
  if (turn?.ostrel.state !== "committed") return null;
  const key = exactErrorKey(journeyId, projected.authority.runId, projected.authority.turnId);
  if (triedTurns.has(key)) return null;
  triedTurns.add(key);
  await repairSynchronization(journeyId, ports);
  return null;
}

// Keeps each Journey's outbox listing current: whenever a settlement says the Journey's
// durable evidence changed, its outbox is listed again (a failure to list is a ledger
// failure whose evidence could not be read).
export function startRepair(settlement: Pick<Settlement, "subscribe">): () => void {
  return settlement.subscribe((notice) => {
    if (notice.type === "durable_evidence_changed") void listOwed(notice.journeyId);
  });
}

// ---- Attention ----

// The Journey owes durable delivery: an outbox item, or a completed record the journal
// holds in phase projected or outbox_enqueued.
export function owesDelivery(state: RootState, journeyId: string): boolean {
  if ((state.repair.outboxes[journeyId]?.length ?? 0) > 0) return true;
  return (state.turn.journals[journeyId] ?? []).some(
    (entry) => entry.terminalOutcome === "completed" && (entry.phase === "projected" || entry.phase === "outbox_enqueued"),
  );
}

export function journeyAttention(state: RootState, journeyId: string, now: number): Attention {
  return attentionOf({
    ledger: ledgerOf(state, journeyId),
    owesDelivery: owesDelivery(state, journeyId),
    exactErrors: Object.values(state.repair.exactErrors)
      .filter((error) => error.journeyId === journeyId)
      .map((error) => error.text),
    now,
  });
}
