// The turn journal as the page reads it and moves a run's record on: the records of a
// Journey, the run's own record, the outcome it settled with, and the phase step.
import { invoke, isObject } from "../bridge";
import { turnAuthorityFields, type SettlementAuthority } from "../record";
import { updateTurn } from "../store";
import type { JournalEntry } from "./state";
import { type Json } from "./events";

export interface JournalRecord {
  authority: Json;
  phase: string;
  terminalOutcome: string | null;
  terminalEvidence: { piExecution?: PiExecution | null; providerFailure?: { message: string; truncated: boolean } | null } | null;
  revision: number;
  createdAt: string;
  updatedAt: string;
}

export interface PiExecution {
  userEntryId: string;
  assistantEntryId: string;
  leafEntryId: string;
  entryCount: number;
  assistantText: string;
  assistantTextTruncated: boolean;
  startedAt: string;
  committedAt: string;
}

export async function listJournal(journeyId: string): Promise<JournalRecord[]> {
  const answer = await invoke("list_turn_journal", { journeyId });
  if (!isObject(answer) || !Array.isArray(answer.records)) throw new Error("turn_journal_invalid");
  const records = answer.records.filter(
    (record): record is JournalRecord =>
      isObject(record) && isObject(record.authority) && typeof record.phase === "string" && typeof record.revision === "number",
  );
  const entries: JournalEntry[] = records.map((record) => {
    const failure = record.terminalEvidence?.providerFailure;
    return {
      runId: String(record.authority.runId),
      threadId: String(record.authority.threadId),
      phase: record.phase,
      terminalOutcome: typeof record.terminalOutcome === "string" ? record.terminalOutcome : null,
      providerFailure: isObject(failure) && typeof failure.message === "string" ? { message: failure.message, truncated: failure.truncated } : null,
      updatedAt: typeof record.updatedAt === "string" ? record.updatedAt : "",
    };
  });
  updateTurn((state) => ({ ...state, journals: { ...state.journals, [journeyId]: entries } }));
  return records;
}

// The run's record, or undefined; one that names the run with another identity is refused.
export function recordOfRun(records: JournalRecord[], run: SettlementAuthority): JournalRecord | undefined {
  const record = records.find((candidate) => candidate.authority.runId === run.runId);
  if (record !== undefined && !turnAuthorityFields.every((field) => record.authority[field] === run[field])) {
    throw new Error("turn_journal_authority_mismatch");
  }
  return record;
}

const durablePhases = ["terminal_durable", "projected", "outbox_enqueued", "settled", "interrupted"];

export type JournalOutcome = "completed" | "cancelled" | "failed";

export function outcomeOf(record: JournalRecord): JournalOutcome {
  if (!durablePhases.includes(record.phase) || (record.terminalOutcome as string | null | undefined) == null) {
    throw new Error("turn_journal_terminal_not_durable");
  }
  if (record.terminalOutcome === "completed") {
    if (!isObject(record.terminalEvidence?.piExecution)) throw new Error("turn_journal_completed_evidence_missing");
    return "completed";
  }
  return record.terminalOutcome === "cancelled" ? "cancelled" : "failed";
}

const dispositions: Record<string, string | null> = {
  projected: "resume_outbox",
  outbox_enqueued: "complete",
  settled: "complete",
  interrupted: "interrupted",
};

// Moves the run's record to the next phase from one of the accepted ones; a record
// already there is left alone and nothing is sent.
export async function advanceJournal(run: SettlementAuthority, nextPhase: string, accepted: string[]): Promise<void> {
  const record = recordOfRun(await listJournal(run.journeyId), run);
  if (record === undefined) throw new Error("turn_journal_authority_mismatch");
  if (record.phase === nextPhase) return;
  if (!accepted.includes(record.phase)) {
    throw new Error(`turn_journal_shadow_divergence:${record.phase}:${accepted.join("|")}`);
  }
  await invoke("transition_turn_journal", {
    runAuthority: run.runAuthority,
    request: {
      expectedRevision: record.revision,
      expectedPhase: record.phase,
      nextPhase,
      receiptId: `${nextPhase}-${run.runId}`,
      terminalOutcome: null,
      cancellationIntent: null,
      recoveryDisposition: dispositions[nextPhase] ?? null,
    },
  });
}
