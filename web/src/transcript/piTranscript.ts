// The answer of the Pi transcript inspection, checked before anything merges it.

export interface PiTranscriptEntry {
  entryId: string;
  role: string;
  visibleText: string;
  timestamp: string;
  nativeContent: unknown;
  toolCallId: string | null;
  isError: boolean;
  provider: string | null;
  model: string | null;
  ostrelPersona: string | null;
  ostrelPersonaNone: boolean;
  // How an assistant entry stopped ("stop", "length", "error", …) and the provider's words
  // when it stopped on an error.
  stopReason: string | null;
  errorMessage: string | null;
}

export interface ChapterClosure {
  firstKeptEntryId: string | null;
  summaryHead: string | null;
  closedAt: string | null;
}

export interface PiTranscript {
  entries: PiTranscriptEntry[];
  chapterClosures: ChapterClosure[];
  leafIsCompaction: boolean;
  compactionCount: number;
  omittedChapterCount: number;
  // The cursor of the chapter before these entries, when the answer was asked for page by
  // page and one lies before them; null otherwise.
  earlierCursor: string | null;
  // How many earlier chapters a read page by page added to the current one.
  earlierChaptersRead?: number;
  // The session's leaf, and a user entry Pi began and never answered (within the window).
  leafEntryId: string | null;
  incompleteUserEntryId: string | null;
  // The damaged lines of the session file that were passed over (a crash cut them short).
  damagedLineCount: number;
}

export const INSPECTION_INVALID = "pi_surface_inspection_invalid";

function text(value: unknown): string | null {
  return typeof value === "string" ? value : null;
}

function count(value: unknown): number {
  return typeof value === "number" && Number.isInteger(value) && value >= 0 ? value : 0;
}

// The chapters wholly before the window: those whose closure kept an entry at or before the
// window's first one (its first entry, or one the window does not show). Pi writes a
// compaction after the entries it keeps, so the window's own count (the compaction entries
// before its first entry) always leaves the last chapter out, and after a first compaction
// nothing would tell that an earlier chapter can be loaded.
function chaptersBefore(window: Record<string, unknown>, closures: ChapterClosure[], entries: PiTranscriptEntry[]): number {
  const counted = count(window.omittedChapterCount);
  const from = text(window.fromEntryId);
  if (from === null) return counted;
  const shown = new Set(entries.map((entry) => entry.entryId));
  const before = closures.filter((closure) => closure.firstKeptEntryId !== null && (closure.firstKeptEntryId === from || !shown.has(closure.firstKeptEntryId)));
  return Math.max(counted, before.length);
}

export function readPiTranscript(value: unknown): PiTranscript {
  if (typeof value !== "object" || value === null) throw new Error(INSPECTION_INVALID);
  const summary = value as Record<string, unknown>;
  if (summary.schemaVersion !== "0.1.0" || !Array.isArray(summary.entries)) throw new Error(INSPECTION_INVALID);
  const seen = new Set<string>();
  const entries = (summary.entries as unknown[]).map((raw): PiTranscriptEntry => {
    if (typeof raw !== "object" || raw === null) throw new Error(INSPECTION_INVALID);
    const entry = raw as Record<string, unknown>;
    const entryId = text(entry.entryId);
    const role = text(entry.role);
    const visibleText = text(entry.visibleText);
    const timestamp = text(entry.timestamp);
    if (entryId === null || entryId === "" || seen.has(entryId) || role === null || visibleText === null || timestamp === null) {
      throw new Error(INSPECTION_INVALID);
    }
    seen.add(entryId);
    return {
      entryId,
      role,
      visibleText,
      timestamp,
      nativeContent: entry.nativeContent ?? null,
      toolCallId: text(entry.toolCallId),
      isError: entry.isError === true,
      provider: text(entry.provider),
      model: text(entry.model),
      ostrelPersona: text(entry.ostrelPersona),
      ostrelPersonaNone: entry.ostrelPersonaNone === true,
      stopReason: text(entry.stopReason),
      errorMessage: text(entry.errorMessage),
    };
  });
  const closures = Array.isArray(summary.chapterClosures) ? (summary.chapterClosures as unknown[]) : [];
  const window = typeof summary.window === "object" && summary.window !== null ? (summary.window as Record<string, unknown>) : {};
  const chapterClosures = closures
    .filter((raw): raw is Record<string, unknown> => typeof raw === "object" && raw !== null)
    .map((closure) => ({
      firstKeptEntryId: text(closure.firstKeptEntryId),
      summaryHead: text(closure.summaryHead),
      closedAt: text(closure.closedAt),
    }));
  return {
    entries,
    chapterClosures,
    leafIsCompaction: summary.leafIsCompaction === true,
    compactionCount: count(summary.compactionCount),
    omittedChapterCount: chaptersBefore(window, chapterClosures, entries),
    earlierCursor: text(window.earlierCursor),
    leafEntryId: text(summary.leafEntryId),
    incompleteUserEntryId: text(summary.incompleteUserEntryId),
    damagedLineCount: count(summary.damagedLineCount),
  };
}
