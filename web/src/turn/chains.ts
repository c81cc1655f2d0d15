// The two per-Journey orderings of settlement: operations one after another, and the
// writes that move a turn across the delivery frontier in a chain of their own. Every
// operation is bounded, so one that never answers cannot hold the Journey's later work.

export const operationBoundMs = 120_000;

export function abandonedText(operation: string): string {
  return `persistence_operation_abandoned:${operation}:${String(operationBoundMs)}`;
}

// The waiter fails once the bound passes; the operation itself goes on, and what it
// answers late is dropped.
export function bounded<T>(operation: string, work: () => Promise<T>): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    let waiting = true;
    const timer = setTimeout(() => {
      waiting = false;
      reject(new Error(abandonedText(operation)));
    }, operationBoundMs);
    let started: Promise<T>;
    try {
      started = work();
    } catch (error: unknown) {
      started = Promise.reject(error instanceof Error ? error : new Error(String(error)));
    }
    started.then(
      (value) => {
        if (waiting) {
          clearTimeout(timer);
          resolve(value);
        }
      },
      (error: unknown) => {
        if (waiting) {
          clearTimeout(timer);
          reject(error instanceof Error ? error : new Error(String(error)));
        }
      },
    );
  });
}

// The runs whose settlement work is waiting or under way in a chain, however far it got:
// what the quit counts as work in flight besides the busy runs.
export class OpenWork {
  private readonly open = new Map<symbol, string>();
  private readonly listeners = new Set<() => void>();

  // Counts the run's operation from now until `until` settles.
  hold(runId: string, until: Promise<unknown>): void {
    const token = Symbol(runId);
    this.open.set(token, runId);
    this.changed();
    const done = () => {
      this.open.delete(token);
      this.changed();
    };
    until.then(done, done);
  }

  runIds(): string[] {
    return [...new Set(this.open.values())].sort();
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  private changed(): void {
    for (const listener of [...this.listeners]) listener();
  }
}

// The run an operation of a chain works for.
export interface ChainSubject {
  journeyId: string;
  runId: string;
}

// One queue per Journey: each operation waits for the Journey's previous one to end,
// whatever its result.
export class JourneyChain {
  private readonly tails = new Map<string, Promise<unknown>>();

  constructor(private readonly openWork: OpenWork) {}

  run<T>(subject: ChainSubject, operation: string, work: () => Promise<T>): Promise<T> {
    const journeyId = subject.journeyId;
    const previous = this.tails.get(journeyId) ?? Promise.resolve();
    const next = previous.then(
      () => bounded(operation, work),
      () => bounded(operation, work),
    );
    this.openWork.hold(subject.runId, next);
    const tail = next.then(
      () => undefined,
      () => undefined,
    );
    this.tails.set(journeyId, tail);
    void tail.then(() => {
      if (this.tails.get(journeyId) === tail) this.tails.delete(journeyId);
    });
    return next;
  }
}

export type FrontierPhase = "pre_frontier" | "post_frontier" | "interrupted";

export interface PendingFrontierWrite {
  journeyId: string;
  runId: string;
  turnId: string;
  phase: FrontierPhase;
}

// The frontier chain: ordered per Journey, and a second request for the same Journey,
// run, turn, phase and operation while one is pending joins it instead of writing twice.
// The operation is part of the key: the turn's admitted save and its settled save share a
// phase, and the settled one must never be answered by the admitted one still pending.
export class FrontierChain {
  private readonly chain: JourneyChain;
  private readonly pending = new Map<string, { write: PendingFrontierWrite; promise: Promise<unknown> }>();

  constructor(openWork: OpenWork) {
    this.chain = new JourneyChain(openWork);
  }

  run<T>(write: PendingFrontierWrite, operation: string, work: () => Promise<T>): Promise<T> {
    const key = JSON.stringify([write.journeyId, write.runId, write.turnId, write.phase, operation]);
    const joined = this.pending.get(key);
    if (joined !== undefined) return joined.promise as Promise<T>;
    const promise = this.chain.run(write, operation, work);
    this.pending.set(key, { write, promise });
    const forget = () => {
      if (this.pending.get(key)?.promise === promise) this.pending.delete(key);
    };
    promise.then(forget, forget);
    return promise;
  }

  list(): PendingFrontierWrite[] {
    return [...this.pending.values()]
      .map((entry) => entry.write)
      .sort(
        (a, b) =>
          a.journeyId.localeCompare(b.journeyId) || a.runId.localeCompare(b.runId) || a.phase.localeCompare(b.phase),
      );
  }
}
