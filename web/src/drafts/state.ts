// The drafts slice of the root store: every composer's unsent text and every waiting
// queue's messages, keyed by draft key, and how far the restore at start got.

export type WaitingQueueState = "waiting" | "sending" | "held";

export interface WaitingQueue {
  // The messages in the order they were queued; never empty while the queue exists.
  items: readonly string[];
  state: WaitingQueueState;
  // Why a held queue is not sent, shown to the user.
  reason?: string;
}

export interface DraftsState {
  // Draft key -> text; a key with an empty text is removed, never kept as "".
  drafts: Readonly<Record<string, string>>;
  queues: Readonly<Record<string, WaitingQueue>>;
  // The restore at start has finished (whatever it found); nothing is saved before.
  restored: boolean;
  // The stored file could not be read or was refused. Until the user types, saving is
  // held back so that the unread file is not replaced by an empty document.
  holdingUnreadFile: boolean;
}

export const initialDraftsState: DraftsState = {
  drafts: {},
  queues: {},
  restored: false,
  holdingUnreadFile: false,
};
