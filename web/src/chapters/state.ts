// The reading tools' slice of the root store: the segment manifest kept for the loaded
// thread generation, which of the three panels are open, the search text and its current
// match, and the requests the transcript follows (a message to bring into view, the end).

// A segment as the chapter index reads it from an accepted manifest.
export interface ManifestSegment {
  segment: number;
  segmentId: string;
  status: "current" | "closed";
  summaryHead?: string;
  openedAt?: string;
  closedAt?: string;
  turnCount?: number;
}

// The manifest of one thread generation.
export interface KeptManifest {
  journeyId: string;
  threadId: string;
  generation: number;
  segments: readonly ManifestSegment[];
}

// The transcript brings this message to the middle of its view; a new `request` number
// asks again.
export interface RevealRequest {
  messageId: string;
  mark: number | null;
  request: number;
}

export interface ChaptersState {
  manifest: KeptManifest | null;
  searchOpen: boolean;
  indexOpen: boolean;
  navigatorOpen: boolean;
  query: string;
  // The position of the current match among the matches of the query.
  current: number;
  reveal: RevealRequest | null;
  // Each press of a tool's button asks the transcript to follow its end again.
  endRequests: number;
}

export const initialChaptersState: ChaptersState = {
  manifest: null,
  searchOpen: false,
  indexOpen: false,
  navigatorOpen: false,
  query: "",
  current: 0,
  reveal: null,
  endRequests: 0,
};
