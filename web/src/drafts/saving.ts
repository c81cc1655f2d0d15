// The page's one save chain for the drafts document: changes are saved 750 ms after the
// last of them, flushes save at once, and saves never overlap.
import { rootStore } from "../store";
import { invoke } from "../bridge";
import { buildDocument, type DraftsSnapshot } from "./document";
import type { DraftsState } from "./state";

export const saveIdleMs = 750;
// eslint-disable-next-line texts/from-tables -- a line for the console
export const persistWarning = "Could not persist Composer drafts.";

function snapshotOf(state: DraftsState): DraftsSnapshot {
  return {
    drafts: state.drafts,
    queued: Object.fromEntries(Object.entries(state.queues).map(([key, queue]) => [key, queue.items])),
  };
}

// Saving may replace the stored file only once the restore has read it, and not while
// the page holds back an unread file (see DraftsState.holdingUnreadFile).
function maySave(state: DraftsState): boolean {
  return state.restored && !state.holdingUnreadFile;
}

const ignore = () => undefined;

export class DraftSaver {
  private timer: ReturnType<typeof setTimeout> | undefined;
  // Changes are numbered; `stored` is the newest one a successful save carried.
  private version = 0;
  private stored = 0;
  private running: { version: number; done: Promise<void> } | undefined;
  // The save waiting for the running one; it reads the drafts when it starts, so the
  // newest state is what goes next, and an older document never follows a newer one.
  private queued: Promise<void> | undefined;
  private tail: Promise<void> = Promise.resolve();

  // A change of the drafts or the queues: (re)starts the idle timer.
  changed(): void {
    this.version += 1;
    this.stopTimer();
    if (!maySave(rootStore.get().drafts)) {
      return;
    }
    this.timer = setTimeout(() => {
      this.timer = undefined;
      this.request().catch((rejection: unknown) => {
        console.warn(persistWarning, rejection);
      });
    }, saveIdleMs);
  }

  // Resolves once every change made so far is stored (waiting for a save under way when
  // nothing is pending); rejects with the failure of the save it had to run.
  async flush(): Promise<void> {
    this.stopTimer();
    const target = this.version;
    if (this.stored >= target || !maySave(rootStore.get().drafts)) {
      await this.tail;
      return;
    }
    const running = this.running;
    if (running !== undefined && running.version >= target) {
      await running.done.catch(ignore);
      if (this.stored >= target) {
        return;
      }
    }
    // A failed save leaves the changes unstored; this saves the whole set again.
    await this.request();
  }

  // The root view went away: the pending change is dropped; saves already asked for by
  // a flush still run.
  dispose(): void {
    this.stopTimer();
  }

  private stopTimer(): void {
    if (this.timer !== undefined) {
      clearTimeout(this.timer);
      this.timer = undefined;
    }
  }

  private request(): Promise<void> {
    if (this.queued !== undefined) {
      return this.queued;
    }
    const run = this.tail.then(() => {
      this.queued = undefined;
      return this.saveNow();
    });
    this.queued = run;
    this.tail = run.then(ignore, ignore);
    return run;
  }

  private async saveNow(): Promise<void> {
    const state = rootStore.get().drafts;
    if (!maySave(state)) {
      return;
    }
    const version = this.version;
    const payload = buildDocument(snapshotOf(state), new Date());
    const done = invoke("save_composer_drafts", { payload }).then(() => {
      this.stored = Math.max(this.stored, version);
    });
    this.running = { version, done };
    try {
      await done;
    } finally {
      this.running = undefined;
    }
  }
}
