// The ways out of a turn that stays "finishing": releasing a turn whose Pi process has
// already exited, stopping the wait for a slow settlement, and telling a turn the window
// never heard end. Pure rules first; the one command they send last.
import { invoke } from "../bridge";
import type { SimpleKey } from "../texts";
import { inspectOccupancy, isActiveLease, type OccupancyView, type PiLeaseRecord, type RunWorkspace } from "../record";
import { listRecords, type JournalRecordReading } from "./readings";

function sameWorkspace(entry: PiLeaseRecord, workspace: RunWorkspace): boolean {
  return entry.authority.journeyId === workspace.journeyId && entry.authority.threadId === workspace.threadId;
}

// The conversation's lease whose process has exited while the lease is still held, when
// the occupancy is known; a running, absent or unmeasured child offers nothing.
export function exitedLeaseOf(view: OccupancyView, workspace: RunWorkspace): PiLeaseRecord | null {
  if (view.status !== "known") return null;
  return view.entries.find((entry) => sameWorkspace(entry, workspace) && isActiveLease(entry) && entry.childLiveness === "exited") ?? null;
}

// Releases the turn of an exited process through the same finish every turn runs. What
// the back end declines is only written to the console; the occupancy is read again.
export async function releaseExitedTurn(lease: { journeyId: string; runId: string }, afterwards: () => Promise<unknown>): Promise<void> {
  const where = `${lease.journeyId}/${lease.runId}`;
  try {
    const answer = await invoke("reap_exited_pi_child", { journeyId: lease.journeyId, runId: lease.runId });
    const status = typeof answer === "object" && answer !== null ? (answer as { status?: unknown }).status : undefined;
    if (status !== "reaped") console.warn(`dead child release declined for ${where}: ${String(status)}`);
  } catch (error: unknown) {
    console.warn(`dead child release failed for ${where}: ${error instanceof Error ? error.message : String(error)}`);
  }
  await inspectOccupancy();
  try {
    await afterwards();
  } catch {
    // The journal is read again by the next settlement or repair.
  }
}

export const stopWaitingAfterMs = 60_000;

export type StopWaitingOffer =
  | { kind: "none" }
  | { kind: "offer"; seconds: number }
  | { kind: "refused"; why: "executing" | "unknown"; seconds: number };

// Whether the user may stop waiting for the conversation's settlement: only once it has
// finished for more than a minute with no live Pi process left in its workspace.
export function stopWaitingOffer(finishingSince: number | null, view: OccupancyView, workspace: RunWorkspace, now: number): StopWaitingOffer {
  if (finishingSince === null) return { kind: "none" };
  const lasted = now - finishingSince;
  if (lasted <= stopWaitingAfterMs) return { kind: "none" };
  const seconds = Math.floor(lasted / 1000);
  if (view.status !== "known") return { kind: "refused", why: "unknown", seconds };
  if (view.entries.some((entry) => sameWorkspace(entry, workspace) && isActiveLease(entry))) {
    return { kind: "refused", why: "executing", seconds };
  }
  return { kind: "offer", seconds };
}

export const strandedAfterMs = 10_000;

const terminalPhases = ["terminal_durable", "projected", "outbox_enqueued", "settled", "interrupted"];

export interface BelievedRecord {
  phase: string;
  terminalOutcome: string | null;
  createdAt: string;
  updatedAt: string;
}

// The last entry of the Pi session, as "inspect_pi_session_leaf" reads it.
export interface SessionLeaf {
  role: string;
  stopReason: string | null;
  timestamp: string;
}

export type Stranded = { kind: "none" } | { kind: "stranded"; recordOpen: boolean; completed: boolean };

// A turn the window believes live or finishing while its record says it ended: a record
// in a terminal phase for 10 seconds, or one still open whose session's last answer
// stopped 10 seconds ago.
export function strandedOf(record: BelievedRecord | null, leaf: SessionLeaf | null, now: number): Stranded {
  if (record === null) return { kind: "none" };
  if (terminalPhases.includes(record.phase)) {
    const since = Date.parse(record.updatedAt);
    if (Number.isNaN(since) || now - since < strandedAfterMs) return { kind: "none" };
    return { kind: "stranded", recordOpen: false, completed: record.terminalOutcome === "completed" };
  }
  if ((record.phase === "admitted" || record.phase === "running") && leaf !== null) {
    const at = Date.parse(leaf.timestamp);
    const answered = leaf.role === "assistant" && (leaf.stopReason === "stop" || leaf.stopReason === "length");
    if (!answered || Number.isNaN(at) || at < Date.parse(record.createdAt) || now - at < strandedAfterMs) return { kind: "none" };
    return { kind: "stranded", recordOpen: true, completed: true };
  }
  return { kind: "none" };
}

// The notices' words, shown through t() in the page's language.
export const finishingTexts = {
  exitedTitle: "This turn's process has already ended",
  exitedText:
    "Pi finished for this conversation, but its turn was never released, so the conversation still reads as working. Releasing it runs the same finish every turn runs. Nothing still running elsewhere is touched, and nothing is deleted.",
  release: "Release this turn",
  releaseQuestion: "Release this turn?",
  eyebrow: "Finishing",
  releaseText: "Pi has already exited for this conversation. Releasing runs the same finish every turn runs, and then the conversation stops reading as working.",
  releaseAssurances: [
    "The answer and your message stay exactly as they are.",
    "The app checks again that the process has ended before releasing; a process still running is left alone.",
    "Nothing running in another conversation is touched.",
  ],
  notNow: "Not now",
  slowLabel: "Finishing is taking unusually long",
  slowOffer:
    "Your answer is saved. You can stop waiting and send a new message — anything still owed to Ostrel is completed in the background.",
  slowExecuting:
    "The application still records the agent as executing, so stopping the wait is not offered: that would abandon a turn that may be running. Anything the agent already produced is kept in its session.",
  slowUnknown:
    "The application cannot tell whether the agent is still executing, so stopping the wait is not offered. Anything the agent already produced is kept in its session.",
  stopWaiting: "Stop waiting",
  stopQuestion: "Stop waiting for this turn?",
  stopText:
    "This releases the composer so you can send a new message. It does not undo anything that was already saved, and it does not stop work that is still running.",
  stopAssurances: [
    "The answer and your message are already stored and stay exactly as they are.",
    "If this turn still owes Ostrel an update, recovery completes it in the background.",
    "This turn will be recorded as one that did not finish settling, so the delay leaves a trace.",
  ],
  keepWaiting: "Keep waiting",
  strandedOpenTitle: "This turn has already finished",
  strandedOpenText:
    "The agent finished this turn and the answer is in its session, but the turn's own record never heard it end, so this conversation never received it. Nothing is lost. Recovering brings the answer back into the conversation.",
  strandedCompleted:
    "The agent finished this turn and the answer is saved, but this conversation never received it. Nothing is lost. Recovering brings the answer back into the conversation.",
  strandedStopped:
    "The agent stopped this turn and the record is saved, but this conversation never received it. Nothing is lost. Recovering brings the answer back into the conversation.",
  recover: "Recover this turn",
  stillOpen:
    "Recovery ran, but this turn's record is still open: its answer could not be matched to it. The reason is recorded in ostrel-append-recovery-skips.jsonl.",
} as const satisfies Record<string, SimpleKey | readonly SimpleKey[]>;

// The reason a stop of the wait leaves in the Journey's timing record.
export const waitAbandonedReason = "settlement_wait_abandoned_by_navigator";

export const strandedPollMs = 15_000;

export interface StrandedWatch {
  journeyId: string;
  threadId: string;
  generation: number;
  piSessionId: string;
  piSessionFile: string;
  // The live run's id while it streams; null while the conversation only finishes.
  liveRunId: () => string | null;
  onChange: (stranded: Stranded) => void;
}

function readLeaf(value: unknown): SessionLeaf | null {
  if (typeof value !== "object" || value === null) return null;
  const leaf = value as Record<string, unknown>;
  if (typeof leaf.role !== "string" || typeof leaf.timestamp !== "string") return null;
  return { role: leaf.role, stopReason: typeof leaf.stopReason === "string" ? leaf.stopReason : null, timestamp: leaf.timestamp };
}

// While a run of the open conversation streams or finishes: the journal every 15
// seconds, and the session's leaf while the believed run's record is still open.
export function startStrandedWatch(
  watch: StrandedWatch,
  list: (journeyId: string) => Promise<JournalRecordReading[]> = listRecords,
): () => void {
  let stopped = false;
  const look = async () => {
    let records: JournalRecordReading[];
    try {
      records = await list(watch.journeyId);
    } catch {
      return;
    }
    const own = records.filter((r) => r.authority.threadId === watch.threadId && r.authority.generation === watch.generation);
    const newest = own.at(-1);
    const runId = watch.liveRunId() ?? (newest !== undefined && ["admitted", "running"].includes(newest.phase) ? newest.authority.runId : null);
    const record = runId === null ? undefined : own.find((r) => r.authority.runId === runId);
    let leaf: SessionLeaf | null = null;
    if (record !== undefined && (record.phase === "admitted" || record.phase === "running")) {
      try {
        leaf = readLeaf(
          await invoke("inspect_pi_session_leaf", {
            journeyId: watch.journeyId,
            threadId: watch.threadId,
            generation: watch.generation,
            sessionId: watch.piSessionId,
            sessionFile: watch.piSessionFile,
          }),
        );
      } catch {
        // An unreadable leaf leaves the turn as it is believed.
      }
    }
    if (!stopped) watch.onChange(strandedOf(record ?? null, leaf, Date.now()));
  };
  void look();
  const timer = setInterval(() => {
    void look();
  }, strandedPollMs);
  return () => {
    stopped = true;
    clearInterval(timer);
  };
}
