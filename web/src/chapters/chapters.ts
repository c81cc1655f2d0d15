// The chapter index: one chapter per segment of the kept manifest (none for a manifest of
// a single segment), each with the loaded message where it starts when that is known.
import type { RootState } from "../store";
import { t, type SimpleKey } from "../texts";
import { chapterTitle, type Conversation } from "../transcript";
import type { KeptManifest, ManifestSegment } from "./state";

export const CURRENT_CHAPTER: SimpleKey = "Current chapter";

export interface Chapter {
  segmentId: string;
  number: number;
  status: "current" | "closed";
  title: string;
  openedAt: string | null;
  closedAt: string | null;
  turnCount: number;
  // The loaded message the chapter starts at, when known.
  openingMessageId: string | null;
}

// The loaded messages where chapters start: the first one, and every later one that
// carries a chapter divider.
export function openingMessages(conversation: Pick<Conversation, "messages" | "chapterDividers">): string[] {
  const dividers = conversation.chapterDividers ?? {};
  return conversation.messages.filter((message, index) => index === 0 || message.id in dividers).map((message) => message.id);
}

function chapterOf(segment: ManifestSegment, openingMessageId: string | null): Chapter {
  return {
    segmentId: segment.segmentId,
    number: segment.segment,
    status: segment.status,
    title: segment.status === "current" ? t(CURRENT_CHAPTER) : chapterTitle(segment.summaryHead ?? null),
    openedAt: segment.openedAt ?? null,
    closedAt: segment.closedAt ?? null,
    turnCount: segment.turnCount ?? 0,
    openingMessageId,
  };
}

// The openings count for the chapters when there is one per segment. While `notLoaded`
// earlier chapters are left out of the loaded messages, the openings that are loaded are
// those of the last chapters, when they and the ones left out make up every segment: the
// chapters already on screen (the current one at least) can be reached without loading
// the rest. `skipped` of those left out lie right after the first chapter loaded (one
// read first, before the chapters between it and the rest).
export function chapterList(
  manifest: KeptManifest | null,
  conversation: Pick<Conversation, "messages" | "chapterDividers"> | null,
  notLoaded: number,
  skipped = 0,
): Chapter[] {
  if (manifest === null || manifest.segments.length < 2) return [];
  const openings = conversation === null ? [] : openingMessages(conversation);
  const segments = manifest.segments;
  let offset: number | null = null;
  if (openings.length === segments.length) offset = 0;
  else if (notLoaded > 0 && openings.length > 0 && openings.length + notLoaded === segments.length) offset = notLoaded;
  const gap = offset !== null && offset > 0 && skipped > 0 && skipped <= offset && openings.length > 1 ? skipped : 0;
  // With a gap the first opening belongs to the chapter before the ones skipped.
  const first = offset === null ? 0 : offset - gap;
  return segments.map((segment, index) => {
    if (offset === null || index < first) return chapterOf(segment, null);
    if (gap > 0 && index === first) return chapterOf(segment, openings[0] ?? null);
    if (gap > 0 && index <= offset) return chapterOf(segment, null);
    return chapterOf(segment, openings[index - offset] ?? null);
  });
}

const NO_CHAPTERS: Chapter[] = [];
let drawn: { manifest: KeptManifest | null; conversation: Conversation | null; notLoaded: number; skipped: number; chapters: Chapter[] } | null =
  null;

// The chapters of the loaded conversation, from the manifest kept for its generation.
export function chaptersOf(state: RootState): Chapter[] {
  const manifest = state.chapters.manifest;
  const loaded = state.transcript.loaded;
  if (
    manifest === null ||
    loaded?.journeyId !== manifest.journeyId ||
    loaded.threadId !== manifest.threadId ||
    loaded.generation !== manifest.generation
  ) {
    return NO_CHAPTERS;
  }
  const notLoaded = state.transcript.earlierNotLoaded;
  const skipped = state.transcript.earlierSkipped;
  if (drawn?.manifest === manifest && drawn.conversation === loaded.conversation && drawn.notLoaded === notLoaded && drawn.skipped === skipped) {
    return drawn.chapters;
  }
  const chapters = chapterList(manifest, loaded.conversation, notLoaded, skipped);
  drawn = { manifest, conversation: loaded.conversation, notLoaded, skipped, chapters };
  return chapters;
}
