// The timing record of a turn the repair completed, stored with the Journey's settlement
// timings like a live settlement's, with the route it took.
import { errorText, invoke } from "../bridge";

export type RecoveryRoute = "legacy_outbox" | "pi_backed_outbox" | "projected_resume";

export interface RecoveryPhase {
  phase: string;
  depth: number;
  startedAt: string;
  elapsedMs: number;
  outcome: "completed" | "failed";
}

export class RecoveryTimer {
  private readonly phases: RecoveryPhase[] = [];
  private readonly started: number;
  private readonly subject: { journeyId: string; runId: string; turnId: string; generation: number };

  constructor(
    run: { journeyId: string; runId: string; turnId: string; generation: number },
    private readonly route: RecoveryRoute,
    private readonly clock: () => number = Date.now,
  ) {
    this.subject = { journeyId: run.journeyId, runId: run.runId, turnId: run.turnId, generation: run.generation };
    this.started = clock();
  }

  async step<T>(phase: string, work: () => Promise<T>): Promise<T> {
    const start = this.clock();
    const entry: RecoveryPhase = { phase, depth: 0, startedAt: new Date(start).toISOString(), elapsedMs: 0, outcome: "failed" };
    this.phases.push(entry);
    try {
      const value = await work();
      entry.outcome = "completed";
      return value;
    } finally {
      entry.elapsedMs = this.clock() - start;
    }
  }

  // Stores the record of a settled recovery; a failure to store is only told to the console.
  async store(): Promise<void> {
    const end = this.clock();
    const record = {
      ...this.subject,
      schemaVersion: "0.1.0",
      startedAt: new Date(this.started).toISOString(),
      finishedAt: new Date(end).toISOString(),
      totalMs: end - this.started,
      outcome: "settled",
      phases: this.phases.map((phase) => ({ ...phase })),
      recovery: { route: this.route },
    };
    try {
      await invoke("append_settlement_timing", { journeyId: this.subject.journeyId, record });
    } catch (error: unknown) {
      console.warn(`recovered settlement timing not recorded for ${this.subject.journeyId} (${this.route}): ${errorText(error)}`);
    }
  }
}
