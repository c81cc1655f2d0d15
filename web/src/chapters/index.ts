// The reading tools of a conversation: the segment manifest kept per thread generation
// and the chapter index built from it, the search of the loaded conversation and the
// navigator over the user's turns, with the header's buttons and menu.
import "./chapters.css";

export {
  closeChapterIndex,
  closeNavigator,
  closeSearch,
  currentMatch,
  goToChapter,
  openChapterIndex,
  revealMessage,
  searchEarlierHistory,
  searchOf,
  setQuery,
  stepMatch,
  toggleNavigator,
  toggleSearch,
  transcriptReadingOf,
  type TranscriptReadingView,
  type TranscriptSearchView,
} from "./actions";
export { chapterList, chaptersOf, CURRENT_CHAPTER, openingMessages, type Chapter } from "./chapters";
export { chapterMeta, ChapterIndex, INDEX_INTRODUCTION } from "./ChapterIndex";
export { ConversationTools, NO_CHAPTERS_NOTE, type ConversationToolsProps } from "./ConversationTools";
export { forgetRefreshes_for_testing, startChapters, type ChapterConversation, type ChapterInputs, type ChaptersPorts } from "./keeping";
export { SearchBand, SidePanels, type ReadingPanelsProps } from "./ReadingPanels";
export { normalizedQuery, searchMessages, type SearchMatch, type SearchResult } from "./search";
export { searchWords } from "./SearchPanel";
export { EMPTY_MESSAGE, messageSnippet } from "./snippet";
export { turnItemsOf, type TurnItem } from "./TurnNavigator";
export { initialChaptersState, type ChaptersState, type KeptManifest, type ManifestSegment, type RevealRequest } from "./state";
