// Saves of a whole document, one at a time: while one is in flight only the newest
// document waits, so an older document is never written after a newer one.

export interface SaveChain {
  // Queues the document; it replaces any document still waiting.
  save(document: string): void;
  // Drops what is waiting (the page is going away); the save in flight completes.
  dispose(): void;
  // Settles once nothing is in flight or waiting.
  idle(): Promise<void>;
}

export function createSaveChain(send: (document: string) => Promise<void>): SaveChain {
  let waiting: string | undefined;
  let inFlight: Promise<void> | undefined;
  let disposed = false;

  const pump = (): void => {
    if (inFlight !== undefined || waiting === undefined || disposed) {
      return;
    }
    const document = waiting;
    waiting = undefined;
    // A failed save is not reported: the next change sends the whole document again.
    inFlight = send(document)
      .catch(() => undefined)
      .finally(() => {
        inFlight = undefined;
        pump();
      });
  };

  return {
    save(document) {
      if (disposed) {
        return;
      }
      waiting = document;
      pump();
    },
    dispose() {
      disposed = true;
      waiting = undefined;
    },
    async idle() {
      while (inFlight !== undefined) {
        await inFlight;
      }
    },
  };
}
