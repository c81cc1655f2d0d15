// The transcript's slice of the root store: the loaded conversation of the selected
// thread and what the view knows of its chapters.
import type { Conversation } from "./types";

export interface LoadedTranscript {
  journeyId: string;
  threadId: string;
  generation: number;
  conversation: Conversation;
}

export type TranscriptScope = "current_segment" | "complete" | { fromChapter: number };

export interface TranscriptState {
  loaded: LoadedTranscript | null;
  // The last load's failure ("pi_surface_inspection_invalid" and the like).
  loadError: string | null;
  // The current chapter, the whole session, or the chapters from one on (a chapter opened
  // from the index reads back only to itself).
  scope: TranscriptScope;
  earlierNotLoaded: number;
  earlierLoaded: number;
  // Of the chapters not loaded, those between the first chapter loaded and the rest (a
  // chapter read first, before the ones between it and the current one).
  earlierSkipped: number;
  earlier: "idle" | "loading" | "error";
  compactionCount: number;
  leafIsCompaction: { journeyId: string; threadId: string; leafIsCompaction: boolean } | null;
  // The damaged lines Pi's session file of the loaded conversation holds, passed over.
  damagedLines: number;
  // "File could not be opened" and its reason, shown for eight seconds.
  notice: { title: string; message: string } | null;
}

export const initialTranscriptState: TranscriptState = {
  loaded: null,
  loadError: null,
  scope: "current_segment",
  earlierNotLoaded: 0,
  earlierLoaded: 0,
  earlierSkipped: 0,
  earlier: "idle",
  compactionCount: 0,
  leafIsCompaction: null,
  damagedLines: 0,
  notice: null,
};
