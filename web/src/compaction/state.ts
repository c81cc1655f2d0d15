// The compaction slice of the root store: the conversations whose manual compaction is
// under way, the notice each one shows, and what the last inspection after a compaction
// said of the Pi session's end. None of it is kept across a reload: the waiting
// messages themselves live with the composer drafts, which are.

export interface CompactionWorkspace {
  journeyId: string;
  threadId: string;
}

export type CompactionStatus = "running" | "completed" | "failed";

// Shaped like an operation of a turn's activity, so that it reads like one.
export interface CompactionOperation {
  id: "manual-compaction";
  kind: "compaction";
  name: "Context compaction";
  status: CompactionStatus;
  arguments: { reason: "manual" };
  output: string;
  isError: boolean;
}

// How long a notice stays: eight seconds, until the conversation's next turn starts, or
// until the user dismisses it.
export type NoticeLifetime = "transient" | "until_next_turn" | "sticky";

export interface CompactionNotice {
  journeyId: string;
  threadId: string;
  operation: CompactionOperation;
  nothingToDo: boolean;
  lifetime: NoticeLifetime;
  // Each notice shown gets its own number, so a timer never removes a newer one.
  serial: number;
}

// What an inspection made for a compaction (or a turn's start) says of the session. It
// stands until the transcript area reads the session again: `basis` is the transcript
// slice's own marker as it was when this was written.
export interface SessionMarks {
  leafIsCompaction: boolean;
  compactionCount: number;
  omittedChapterCount: number;
  basis: unknown;
}

export interface CompactionState {
  inFlight: readonly CompactionWorkspace[];
  // By workspace key ("journeyId|threadId").
  notices: Readonly<Record<string, CompactionNotice>>;
  marks: Readonly<Record<string, SessionMarks>>;
}

export const initialCompactionState: CompactionState = {
  inFlight: [],
  notices: {},
  marks: {},
};
