// What the sidebar knows of the work under way, as the turn and occupancy areas hand it
// over (`setRunInputs`), and the pure readings the rows draw from it: each Journey's
// running phase, who owns the work and where, what it does now and its conversations'
// work marks.
import { doingText } from "./model";
import type { LiveRun, OccupancyEntry, RunInputs } from "./state";
import { t } from "../texts";

export type { LiveRun, OccupancyEntry, RunInputs, ToolOperation } from "./state";

export type RunPhase = "running" | "finalizing" | null;

export interface JourneyWork {
  phase: RunPhase;
  compacting: boolean;
  ownerThreadId: string | null;
  locus: "here" | "inside" | "unknown" | null;
  startedAt: number | null;
  doing: string | null;
}

export function isBusy(run: LiveRun): boolean {
  return run.streaming || run.finalizing || run.running;
}

function isReservedOrRunning(entry: OccupancyEntry): boolean {
  return (
    (entry.leasePhase === "reserved" || entry.leasePhase === "running") &&
    (entry.processCapacityState === "reserved" || entry.processCapacityState === "running")
  );
}

function entryPhase(entry: OccupancyEntry): RunPhase {
  if (isReservedOrRunning(entry)) return "running";
  return entry.leasePhase === "finalizing" ? "finalizing" : null;
}

// The running phase, owner and activity of one Journey. The page's own runs win over the
// occupancy snapshot.
export function journeyWork(journeyId: string, inputs: RunInputs, rootThreadId: string | null): JourneyWork {
  const compacting = inputs.compacting.includes(journeyId);
  const runs = inputs.runs.filter((run) => run.journeyId === journeyId);
  const finalizing = runs.find((run) => run.finalizing);
  const running = runs.find((run) => run.streaming || run.running);
  const live = finalizing ?? running;
  let phase: RunPhase = finalizing !== undefined ? "finalizing" : running !== undefined ? "running" : null;
  let ownerThreadId = live?.threadId ?? null;
  if (phase === null) {
    const open = inputs.occupancy.entries.filter((entry) => entry.journeyId === journeyId && entry.terminalState === "open");
    const entry = open.find((candidate) => candidate.threadId === rootThreadId) ?? open[0];
    if (entry !== undefined) {
      phase = entryPhase(entry);
      ownerThreadId = phase === null ? null : entry.threadId;
    }
  }
  const locus =
    ownerThreadId === null ? null : rootThreadId === null ? "unknown" : ownerThreadId === rootThreadId ? "here" : "inside";
  let doing: string | null = null;
  if (compacting) {
    doing = t("Compacting the conversation");
  } else if (live !== undefined) {
    const operation = [...live.operations].reverse().find((op) => op.status === "running" || op.status === "preparing");
    doing = operation === undefined ? null : doingText({ name: operation.name, args: { ...operation.args } });
  }
  return { phase, compacting, ownerThreadId, locus, startedAt: live?.startedAt ?? null, doing };
}

export type WorkMark = "working" | "finishing";

// The work mark of each thread of a Journey, from its leases.
export function workMarks(journeyId: string, entries: readonly OccupancyEntry[]): Map<string, WorkMark> {
  const marks = new Map<string, WorkMark>();
  for (const entry of entries) {
    if (entry.journeyId !== journeyId) continue;
    const working = entry.terminalState === "open" && isReservedOrRunning(entry);
    if (working) marks.set(entry.threadId, "working");
    else if (!marks.has(entry.threadId)) marks.set(entry.threadId, "finishing");
  }
  return marks;
}

// A count of conversations, with how many of them are working when any are.
export function withWorking(text: string, working: number): string {
  return working === 0 ? text : t("{text} · {count} working", { text, count: working });
}

// An active lease: open, reserved or running.
export function hasActiveLease(entries: readonly OccupancyEntry[], journeyId?: string, threadId?: string): boolean {
  return entries.some(
    (entry) =>
      entry.terminalState === "open" &&
      isReservedOrRunning(entry) &&
      (journeyId === undefined || entry.journeyId === journeyId) &&
      (threadId === undefined || entry.threadId === threadId),
  );
}
