// Reading a Pi session's transcript page by page: the current chapter in one answer and
// each earlier chapter in one of its own, newest first, so that no answer grows with the
// session and each costs the back end only its own chapter's bytes.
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

// The current chapter, with the cursor of the one before it.
export async function inspectCurrentChapter(session: TranscriptSession): Promise<PiTranscript> {
  return readPiTranscript(await invoke("inspect_dedicated_pi_transcript", { ...argumentsOf(session), scope: "current_segment" }));
}

interface Page {
  entries: PiTranscriptEntry[];
  earlierCursor: string | null;
}

// What lies before a page's first entry never changes while Pi appends to its session,
// so each earlier page is read once: kept for the one session read last.
let kept: { session: string; pages: Map<string, Page> } = { session: "", pages: new Map() };

function sessionKey(session: TranscriptSession): string {
  return JSON.stringify([session.journeyId, session.threadId, session.generation, session.piSessionId, session.piSessionFile]);
}

async function earlierPage(session: TranscriptSession, cursor: string): Promise<Page> {
  const key = sessionKey(session);
  if (kept.session !== key) kept = { session: key, pages: new Map() };
  const known = kept.pages.get(cursor);
  if (known !== undefined) return known;
  const answer = readPiTranscript(
    await invoke("inspect_dedicated_pi_transcript", { ...argumentsOf(session), scope: "complete", before: cursor }),
  );
  const page = { entries: answer.entries, earlierCursor: answer.earlierCursor };
  kept.pages.set(cursor, page);
  return page;
}

// The current chapter and the earlier ones back to where `enough` says, put together
// root first; `enough` is asked with the entries read so far (newest pages first) and the
// number of earlier chapters read. What is left before them is counted as not loaded.
async function inspectBack(
  session: TranscriptSession,
  enough: (entries: readonly PiTranscriptEntry[], earlier: number, current: PiTranscript) => boolean,
): Promise<PiTranscript> {
  const current = await inspectCurrentChapter(session);
  const pages: PiTranscriptEntry[][] = [current.entries];
  // The entries read so far, newest page first, grown a page at a time: a session of
  // hundreds of chapters is not copied again at every page.
  const read: PiTranscriptEntry[] = [...current.entries];
  let cursor = current.earlierCursor;
  while (cursor !== null && !enough(read, pages.length - 1, current)) {
    const page = await earlierPage(session, cursor);
    pages.push(page.entries);
    for (const entry of page.entries) read.push(entry);
    cursor = page.earlierCursor;
  }
  const earlier = pages.length - 1;
  return {
    ...current,
    entries: pages.reverse().flat(),
    omittedChapterCount: cursor === null ? 0 : Math.max(0, current.omittedChapterCount - earlier),
    earlierCursor: cursor,
    earlierChaptersRead: earlier,
  };
}

// The whole session: the current chapter, then each earlier one, put together root first.
// With `enough`, the reading stops as soon as the entries read so far (newest pages) hold
// what the caller looks for.
export function inspectWholeSession(
  session: TranscriptSession,
  enough: (entries: readonly PiTranscriptEntry[]) => boolean = () => false,
): Promise<PiTranscript> {
  return inspectBack(session, (entries) => enough(entries));
}

// The session from chapter `chapter` (numbered from 1, the current chapter last) to its
// end: only the chapters after it are read, from the end.
export function inspectFromChapter(session: TranscriptSession, chapter: number): Promise<PiTranscript> {
  return inspectBack(session, (_entries, earlier, current) => current.omittedChapterCount + 1 - earlier <= chapter);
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
