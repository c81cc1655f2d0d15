// What the reading tools do: their three panels (independent switches that stay open until
// closed by their own buttons), the search's query and current match, and the requests
// that bring a message into view.
import { rootStore, updateChapters, type RootState } from "../store";
import { loadEarlierHistory, markEarlierHistory, type TranscriptSources, type TranscriptThread } from "../transcript";
import { chaptersOf, type Chapter } from "./chapters";
import type { RevealRequest } from "./state";
import { searchMessages, type SearchMatch, type SearchResult } from "./search";

let requests = 0;

export function revealMessage(messageId: string, mark: number | null = null): void {
  requests += 1;
  const reveal = { messageId, mark, request: requests };
  updateChapters((slice) => ({ ...slice, reveal }));
}

// Opening or closing a panel from the header also brings the view back to its end.
export function toggleSearch(): void {
  updateChapters((slice) => ({ ...slice, searchOpen: !slice.searchOpen, endRequests: slice.endRequests + 1 }));
}

export function toggleNavigator(): void {
  updateChapters((slice) => ({ ...slice, navigatorOpen: !slice.navigatorOpen, endRequests: slice.endRequests + 1 }));
}

export function openChapterIndex(): void {
  updateChapters((slice) => (slice.indexOpen ? slice : { ...slice, indexOpen: true }));
}

export function closeSearch(): void {
  updateChapters((slice) => ({ ...slice, searchOpen: false }));
}

export function closeNavigator(): void {
  updateChapters((slice) => ({ ...slice, navigatorOpen: false }));
}

export function closeChapterIndex(): void {
  updateChapters((slice) => ({ ...slice, indexOpen: false }));
}

const NO_MESSAGES: readonly never[] = [];

// The search over the loaded conversation of the state.
export function searchOf(state: RootState): SearchResult {
  return searchMessages(state.transcript.loaded?.conversation.messages ?? NO_MESSAGES, state.chapters.query);
}

export function currentMatch(state: RootState): SearchMatch | null {
  const found = searchOf(state);
  if (found.count === 0) return null;
  return found.at(Math.min(state.chapters.current, found.count - 1));
}

function revealCurrent(): void {
  const match = currentMatch(rootStore.get());
  if (match !== null) revealMessage(match.messageId, match.inMessage);
}

// A new query makes its first match current, and brings it into view unless the view
// already went to that occurrence (typing on often keeps the same first match).
export function setQuery(query: string): void {
  updateChapters((slice) => (slice.query === query ? slice : { ...slice, query, current: 0 }));
  const match = currentMatch(rootStore.get());
  const shown = rootStore.get().chapters.reveal;
  if (match !== null && (shown?.messageId !== match.messageId || shown.mark !== match.inMessage)) revealMessage(match.messageId, match.inMessage);
}

// "Previous" and "Next" wrap around the matches.
export function stepMatch(step: 1 | -1): void {
  const state = rootStore.get();
  const found = searchOf(state);
  if (found.count === 0) return;
  const current = Math.min(state.chapters.current, found.count - 1);
  const next = (current + step + found.count) % found.count;
  updateChapters((slice) => ({ ...slice, current: next }));
  revealCurrent();
}

// The earlier chapters (from `fromChapter` on, or all), read into the loaded conversation;
// `then` runs once they are there, in the same task, so that the view draws them once,
// already where `then` moves it.
function loadEarlier(thread: TranscriptThread, sources: TranscriptSources, then: () => void, fromChapter?: number): Promise<void> {
  return loadEarlierHistory(thread, sources, fromChapter, (reached) => {
    if (reached && (fromChapter !== undefined || rootStore.get().transcript.earlierNotLoaded === 0)) then();
  });
}

// From the search panel: the search then covers every chapter, from its first match.
export function searchEarlierHistory(thread: TranscriptThread, sources: TranscriptSources): Promise<void> {
  return loadEarlier(thread, sources, () => {
    updateChapters((slice) => ({ ...slice, current: 0 }));
    revealCurrent();
  });
}

// A chapter of the index: its opening message, once loaded.
export function goToChapter(chapter: Chapter, thread: TranscriptThread, sources: TranscriptSources): Promise<void> {
  if (chapter.openingMessageId !== null) {
    revealMessage(chapter.openingMessageId);
    return Promise.resolve();
  }
  // Only the chapters from this one on are read: the ones before it stay where they are.
  return loadEarlier(
    thread,
    sources,
    () => {
      const opening = chaptersOf(rootStore.get()).find((each) => each.segmentId === chapter.segmentId)?.openingMessageId ?? null;
      if (opening !== null) revealMessage(opening);
      markEarlierHistory("revealed");
    },
    chapter.number,
  );
}

export interface TranscriptSearchView {
  query: string;
  currentMessageId: string | null;
}

export interface TranscriptReadingView {
  search: TranscriptSearchView | null;
  reveal: RevealRequest | null;
}

let reading: TranscriptReadingView = { search: null, reveal: null };

// What the transcript highlights while the search is open, and the message it brings into
// view: the same object for as long as the query, its current match and the request stay.
export function transcriptReadingOf(state: RootState): TranscriptReadingView {
  const { searchOpen, query, reveal } = state.chapters;
  const currentMessageId = searchOpen ? (currentMatch(state)?.messageId ?? null) : null;
  const search = reading.search;
  const sameSearch = searchOpen ? search !== null && search.query === query && search.currentMessageId === currentMessageId : search === null;
  if (sameSearch && reading.reveal === reveal) return reading;
  reading = { search: sameSearch ? search : searchOpen ? { query, currentMessageId } : null, reveal };
  return reading;
}
