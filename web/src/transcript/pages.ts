// Reading a Pi session's transcript page by page: the current chapter in one answer, and
// the earlier chapters in as few answers as their size allows (the back end reads them in
// one walk from the end, and bounds each answer), so that no answer grows with the session
// and each costs the back end only its own chapters' bytes.
import { z } from "zod";

import { decode, invoke } from "../bridge";
import { readPiTranscript, type PiTranscript, type PiTranscriptEntry } from "./piTranscript";

// The generation whose session is read, as the inspection authority names it.
export interface TranscriptSession {
  journeyId: string;
  threadId: string;
  generation: number;
  piSessionId: string;
  piSessionFile: string | null;
  // The repair reads a generation a reset has left behind.
  allowInactiveGeneration?: boolean;
}

// Asks for every chapter there is: the back end answers as many as one answer holds.
const ALL_CHAPTERS = 1_000_000;

function argumentsOf(session: TranscriptSession): Record<string, unknown> {
  return {
    journeyId: session.journeyId,
    threadId: session.threadId,
    generation: session.generation,
    sessionId: session.piSessionId,
    sessionFile: session.piSessionFile,
    allowInactiveGeneration: session.allowInactiveGeneration ?? false,
    // Only what the view reads: a long session's tool output would otherwise be most of
    // the answer, carried and parsed for nothing.
    detail: "view",
    paged: true,
  };
}

// The current chapter (and, with `chapters`, that many chapters back from the end in the
// same answer), with the cursor of the chapter before them.
async function inspectChapters(session: TranscriptSession, chapters: number): Promise<Answered> {
  const value = await invoke("inspect_dedicated_pi_transcript", {
    ...argumentsOf(session),
    scope: "current_segment",
    ...(chapters > 1 ? { chapters } : {}),
  });
  return { transcript: readPiTranscript(value), window: windowOf(value) };
}

export async function inspectCurrentChapter(session: TranscriptSession): Promise<PiTranscript> {
  return (await inspectChapters(session, 1)).transcript;
}

// One or more earlier chapters read back from a cursor, root first.
interface Page {
  entries: PiTranscriptEntry[];
  earlierCursor: string | null;
  chapters: number;
}

interface Answered {
  transcript: PiTranscript;
  window: PagedWindow;
}

// What a paged answer says of the chapters it holds. An answer that does not say holds one.
interface PagedWindow {
  chapters: number;
  // Where the current chapter starts, and how many of the entries (the last ones) are its
  // own, when the answer reaches further back than it.
  currentCursor: string | null;
  currentEntryCount: number;
}

function windowOf(value: unknown): PagedWindow {
  const window = (value as { window?: Record<string, unknown> } | null)?.window ?? {};
  const whole = (raw: unknown, otherwise: number) => (typeof raw === "number" && Number.isInteger(raw) && raw >= 0 ? raw : otherwise);
  return {
    chapters: whole(window.chapterCount, 1),
    currentCursor: typeof window.currentCursor === "string" ? window.currentCursor : null,
    currentEntryCount: whole(window.currentEntryCount, 0),
  };
}

// What lies before a cursor never changes while Pi appends to its session, so each earlier
// page is read once: kept for the one session read last, by the cursor it was read from.
let kept: { session: string; pages: Map<string, Page> } = { session: "", pages: new Map() };

function sessionKey(session: TranscriptSession): string {
  return JSON.stringify([session.journeyId, session.threadId, session.generation, session.piSessionId, session.piSessionFile]);
}

function keptPages(session: TranscriptSession): Map<string, Page> {
  const key = sessionKey(session);
  if (kept.session !== key) kept = { session: key, pages: new Map() };
  return kept.pages;
}

async function earlierPage(session: TranscriptSession, cursor: string, chapters: number): Promise<Page> {
  const pages = keptPages(session);
  const known = pages.get(cursor);
  if (known !== undefined) return known;
  const value = await invoke("inspect_dedicated_pi_transcript", {
    ...argumentsOf(session),
    scope: "complete",
    before: cursor,
    ...(chapters > 1 ? { chapters } : {}),
  });
  const answer = readPiTranscript(value);
  const page = { entries: answer.entries, earlierCursor: answer.earlierCursor, chapters: Math.max(1, windowOf(value).chapters) };
  pages.set(cursor, page);
  return page;
}

// The current chapter and the earlier ones back to where `enough` says, put together
// root first: `wanted` earlier chapters are asked for in the same answer as the current
// one, and then, while `enough` asks for more, pages of the rest (as many chapters as are
// still wanted, else more with each page). `enough` is asked with the entries read so far
// (newest pages first) and the number of earlier chapters read. What is left before them
// is counted as not loaded.
async function inspectBack(
  session: TranscriptSession,
  wanted: number,
  enough: (entries: readonly PiTranscriptEntry[], earlier: number, current: PiTranscript) => boolean,
  fresh?: PiTranscript,
): Promise<PiTranscript> {
  const pages = keptPages(session);
  // Once earlier chapters are kept, only the current chapter is read again: they are what
  // lies before it, unless a compaction has moved its start since. A current chapter just
  // read (`fresh`) is not read again.
  const { transcript: answered, window } =
    fresh !== undefined ? { transcript: fresh, window: windowOf(null) } : await inspectChapters(session, pages.size > 0 ? 1 : 1 + wanted);
  let current = answered;
  if (window.chapters > 1 && window.currentCursor !== null && window.currentEntryCount <= answered.entries.length) {
    // The chapters before the current one are kept as the page of its cursor, and read
    // from there below like any page.
    const split = answered.entries.length - window.currentEntryCount;
    pages.set(window.currentCursor, { entries: answered.entries.slice(0, split), earlierCursor: answered.earlierCursor, chapters: window.chapters - 1 });
    current = {
      ...answered,
      entries: answered.entries.slice(split),
      earlierCursor: window.currentCursor,
      omittedChapterCount: answered.omittedChapterCount + window.chapters - 1,
    };
  }
  const read: PiTranscriptEntry[][] = [current.entries];
  // The entries read so far, newest page first, grown a page at a time: a session of
  // hundreds of chapters is not copied again at every page.
  const newestFirst: PiTranscriptEntry[] = [...current.entries];
  let earlier = 0;
  let cursor = current.earlierCursor;
  while (cursor !== null && !enough(newestFirst, earlier, current)) {
    const page = await earlierPage(session, cursor, wanted > earlier ? wanted - earlier : Math.max(1, earlier));
    read.push(page.entries);
    for (const entry of page.entries) newestFirst.push(entry);
    earlier += page.chapters;
    cursor = page.earlierCursor;
  }
  return {
    ...current,
    entries: read.reverse().flat(),
    omittedChapterCount: cursor === null ? 0 : Math.max(0, current.omittedChapterCount - earlier),
    earlierCursor: cursor,
    earlierChaptersRead: earlier,
  };
}

// The whole session: the current chapter with every earlier one, put together root first.
// With `enough`, the reading stops as soon as the entries read so far (newest pages first)
// hold what the caller looks for: the current chapter is read alone first, then the
// earlier ones a few at a time, more with each answer.
export function inspectWholeSession(session: TranscriptSession, enough?: (entries: readonly PiTranscriptEntry[]) => boolean): Promise<PiTranscript> {
  if (enough === undefined) return inspectBack(session, ALL_CHAPTERS, () => false);
  return inspectBack(session, 0, (entries) => enough(entries));
}

// The session from chapter `chapter` (numbered from 1, the current chapter last) to its
// end: only the chapters after it are read, from the end, in one answer when the view
// knows how many chapters lie before the current one (`earlierKnown`).
export function inspectFromChapter(session: TranscriptSession, chapter: number, earlierKnown: number): Promise<PiTranscript> {
  return inspectBack(session, Math.max(1, earlierKnown + 1 - chapter), reaches(chapter));
}

function reaches(chapter: number) {
  return (_entries: readonly PiTranscriptEntry[], earlier: number, current: PiTranscript) => current.omittedChapterCount + 1 - earlier <= chapter;
}

// A chapter far up read first, alone: the current chapter with chapter `chapter` put
// before it (`skipped` chapters between them not read), and then `between`, which reads
// the session from that chapter to its end as `inspectFromChapter` does, the chapter
// itself and the current one not read again. Nothing when the chapter lies right before
// the current one, when earlier chapters are kept already (they are read the usual way),
// or when the back end cannot pass over the chapters between.
export interface ChapterFirst {
  first: PiTranscript;
  skipped: number;
  between: () => Promise<PiTranscript>;
}

export async function inspectChapterFirst(session: TranscriptSession, chapter: number, earlierKnown: number): Promise<ChapterFirst | null> {
  const back = earlierKnown + 1 - chapter;
  const pages = keptPages(session);
  if (back < 2 || pages.size > 0) return null;
  const { transcript: current } = await inspectChapters(session, 1);
  const cursor = current.earlierCursor;
  // A compaction since the chapters were counted moves every number: read the usual way.
  if (cursor === null || current.omittedChapterCount !== earlierKnown) return null;
  const value = await invoke("inspect_dedicated_pi_transcript", { ...argumentsOf(session), scope: "complete", before: cursor, skip: back - 1 });
  const answer = readPiTranscript(value);
  const window = (value as { window?: Record<string, unknown> }).window ?? {};
  const below = window.belowCursor;
  if (windowOf(value).chapters !== 1 || typeof below !== "string") return null;
  // Kept as its own page would be, the chapters between end where it begins.
  pages.set(below, { entries: answer.entries, earlierCursor: answer.earlierCursor, chapters: 1 });
  return {
    first: {
      ...current,
      entries: [...answer.entries, ...current.entries],
      omittedChapterCount: answer.earlierCursor === null ? 0 : Math.max(0, current.omittedChapterCount - back),
      earlierCursor: answer.earlierCursor,
      earlierChaptersRead: 1,
    },
    skipped: back - 1,
    between: () => inspectBack(session, back - 1, reaches(chapter), current),
  };
}

// Forgets the pages kept (the selection moved on to another thread).
export function forgetEarlierPages(): void {
  kept = { session: "", pages: new Map() };
}

const userEntry = z.object({ userEntryId: z.string(), userText: z.string(), recordedAt: z.string() });
export type PiUserEntry = z.infer<typeof userEntry>;
const userEntriesPage = z.object({ userEntries: z.array(userEntry), earlierCursor: z.string().nullable() });

// The session's user entries that may be recorded at `since` or later (a time in ms), root
// first: the newest page, then each earlier one while its oldest entry is not older than
// `since`. A page that fails its shape is `invalid`.
export async function readUserEntriesSince(session: TranscriptSession, since: number, invalid: string): Promise<PiUserEntry[]> {
  const args = {
    journeyId: session.journeyId,
    threadId: session.threadId,
    generation: session.generation,
    sessionId: session.piSessionId,
    sessionFile: session.piSessionFile,
  };
  const read = async (before: string | null) =>
    decode(userEntriesPage, await invoke("load_dedicated_pi_user_entries", before === null ? { ...args, paged: true } : { ...args, before }), invalid);
  const from = Number.isNaN(since) ? Number.NEGATIVE_INFINITY : since;
  const reachesBack = (entries: PiUserEntry[]) => {
    const times = entries.map((entry) => Date.parse(entry.recordedAt)).filter((time) => !Number.isNaN(time));
    return times.length === 0 || Math.min(...times) >= from;
  };
  let page = await read(null);
  const pages = [page.userEntries];
  while (page.earlierCursor !== null && reachesBack(page.userEntries)) {
    page = await read(page.earlierCursor);
    pages.unshift(page.userEntries);
  }
  return pages.flat();
}
