// The timing record of one settlement: every step in start order with its depth, time
// and outcome, and what failed. Stored with the Journey's settlement timings.
import { cutAtCharacter } from "../bridge";
import { t, type SimpleKey } from "../texts";

export interface TimedPhase {
  phase: string;
  depth: number;
  startedAt: string;
  elapsedMs: number;
  outcome: "completed" | "failed";
}

export interface TimingSubject {
  journeyId: string;
  runId: string;
  turnId: string;
  generation: number;
  [field: string]: unknown;
}

export interface TimingRecord extends TimingSubject {
  schemaVersion: "0.1.0";
  startedAt: string;
  finishedAt: string;
  totalMs: number;
  outcome: "settled" | "failed";
  phases: TimedPhase[];
  failure?: { reason: string; phase?: string; afterPhase?: string };
  diagnostics?: { phase: string; reason: string }[];
  recovery?: { route: "legacy_outbox" | "pi_backed_outbox" | "projected_resume" };
}

const reasonLimit = 512;

export function cutReason(text: string): string {
  return text.length <= reasonLimit ? text : `${cutAtCharacter(text, reasonLimit - 1)}…`;
}

const stepLabels: Record<string, SimpleKey> = {
  load_journal: "reading the turn record",
  load_active_evidence: "checking the Journey",
  save_projection: "saving the conversation",
  save_durable_projection: "saving the conversation",
  load_segments: "reading chapters",
  refresh_segments: "reading the session",
  publish_segments: "publishing chapters",
  reconcile_catalog: "updating the catalog",
  enqueue_outbox_item: "queueing for Ostrel",
  cleanup_lease: "releasing the run",
  deliver_outbox_item: "sending to Ostrel",
  load_persisted_projection: "re-reading the conversation",
  save_post_frontier_projection: "saving the receipt",
  advance_journal: "recording the turn",
  acknowledge_outbox_item: "confirming delivery",
  create_outbox_item: "preparing the Ostrel update",
  notify_lease_released: "updating the surface",
};

export function stepLabel(step: string): string {
  const label = stepLabels[step];
  return label === undefined ? t("finishing the turn") : t(label);
}

export class SettlementTimer {
  readonly phases: TimedPhase[] = [];
  readonly diagnostics: { phase: string; reason: string }[] = [];
  private open = 0;
  private readonly started: number;
  private finished: TimingRecord | null = null;

  constructor(
    readonly subject: TimingSubject,
    private readonly clock: () => number = Date.now,
    // Hears each step as it starts and (with null) when it ends.
    private readonly onStep: (step: string | null) => void = () => undefined,
  ) {
    this.started = clock();
  }

  get isFinished(): boolean {
    return this.finished !== null;
  }

  async step<T>(phase: string, work: () => Promise<T>): Promise<T> {
    const start = this.clock();
    const entry: TimedPhase = { phase, depth: this.open, startedAt: new Date(start).toISOString(), elapsedMs: 0, outcome: "failed" };
    this.phases.push(entry);
    this.open += 1;
    this.onStep(phase);
    try {
      const value = await work();
      entry.outcome = "completed";
      return value;
    } finally {
      entry.elapsedMs = this.clock() - start;
      this.open -= 1;
      this.onStep(null);
    }
  }

  note(phase: string, reason: string): void {
    this.diagnostics.push({ phase, reason: cutReason(reason) });
  }

  // Finishes the record once; a second finish answers the first one's record.
  finish(outcome: "settled" | "failed", failure?: string): TimingRecord {
    if (this.finished !== null) return this.finished;
    const end = this.clock();
    const record: TimingRecord = {
      ...this.subject,
      schemaVersion: "0.1.0",
      startedAt: new Date(this.started).toISOString(),
      finishedAt: new Date(end).toISOString(),
      totalMs: end - this.started,
      outcome,
      phases: this.phases.map((phase) => ({ ...phase })),
    };
    if (outcome === "failed") {
      const failed = [...this.phases].reverse().find((phase) => phase.outcome === "failed");
      const completed = [...this.phases].reverse().find((phase) => phase.outcome === "completed");
      record.failure = { reason: cutReason(failure ?? "") };
      if (failed !== undefined) record.failure.phase = failed.phase;
      else if (completed !== undefined) record.failure.afterPhase = completed.phase;
    }
    if (this.diagnostics.length > 0) record.diagnostics = [...this.diagnostics];
    this.finished = record;
    return record;
  }
}
