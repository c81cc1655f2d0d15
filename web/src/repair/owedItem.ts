// One owed item completed from what is already durable: a Pi-backed item from the journal's
// evidence and the session, a legacy item from its saved conversation, and a projected turn
// that was never queued.
import { errorText, invoke } from "../bridge";
import {
  addTurnMessages,
  buildRunAuthority,
  buildSettlementAuthority,
  commitHarnessTurn,
  commitPi,
  conversationForThread,
  isActiveLease,
  loadStoredConversation,
  readCapacitySnapshot,
  saveConversation,
  updateLedger,
  type DedicatedConversation,
  type SettlementAuthority,
  type TurnCorrelation,
} from "../record";
import { inspectWholeSession, type PiTranscriptEntry } from "../transcript";
import { advanceJournal } from "../turn";
import { acknowledge, deliver, ostrelCommitted, withReceipt } from "./delivery";
import { activeLeaseCode } from "./ledger";
import { clearExactError, setExactError } from "./ledgerSlice";
import type { RepairPorts } from "./ports";
import type { Evidence, Record_ } from "./readings";
import type { OwedItem } from "./state";
import { RecoveryTimer } from "./timing";

const projectionMissing = "ostrel_append_complete_durable_projection_missing";
const evidenceMissing = "ostrel_append_complete_durable_evidence_missing";

export function matchesItem(record: Record_, item: OwedItem): boolean {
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

export async function convergePiBacked(item: OwedItem, records: Record_[], ports: RepairPorts): Promise<ItemResult> {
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
export async function convergeLegacy(item: OwedItem, records: Record_[], ports: RepairPorts): Promise<void> {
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
export async function resumeProjected(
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
