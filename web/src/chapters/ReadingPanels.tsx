// The panels of the reading tools, each while it is open (the search and the navigator
// only while the conversation has messages): the search in a band above the rows, and
// the chapter index and the turn navigator in a column beside them. Neither takes height
// from the rows.
import { useEffect } from "react";

import { panelOpened } from "../modal";
import { useRoot, type RootState } from "../store";
import { t } from "../texts";
import type { TranscriptSources, TranscriptThread } from "../transcript";
import { ChapterIndex } from "./ChapterIndex";
import { SearchPanel } from "./SearchPanel";
import { TurnNavigator } from "./TurnNavigator";

export interface ReadingPanelsProps {
  thread: TranscriptThread;
  sources: TranscriptSources;
  agentWorkRunning: boolean;
}

const hasMessagesOf = (state: RootState) => (state.transcript.loaded?.conversation.messages.length ?? 0) > 0;

// A panel that opens hides the tooltip of the button it was opened from, which the window
// would otherwise keep over the panel while the pointer rests.
function useHidesTooltipsWhenOpened(open: boolean): void {
  useEffect(() => {
    if (open) panelOpened();
  }, [open]);
}

export function SearchBand({ thread, sources, agentWorkRunning }: ReadingPanelsProps) {
  const searchOpen = useRoot((state) => state.chapters.searchOpen);
  const hasMessages = useRoot(hasMessagesOf);
  useHidesTooltipsWhenOpened(searchOpen && hasMessages);
  if (!searchOpen || !hasMessages) return null;
  return <SearchPanel thread={thread} sources={sources} agentWorkRunning={agentWorkRunning} />;
}

export function SidePanels({ thread, sources, agentWorkRunning }: ReadingPanelsProps) {
  const indexOpen = useRoot((state) => state.chapters.indexOpen);
  const navigatorOpen = useRoot((state) => state.chapters.navigatorOpen);
  const hasMessages = useRoot(hasMessagesOf);
  const navigator = navigatorOpen && hasMessages;
  useHidesTooltipsWhenOpened(indexOpen);
  useHidesTooltipsWhenOpened(navigator);
  if (!indexOpen && !navigator) return null;
  return (
    <aside className="reading-panels" aria-label={t("Reading tools")} data-testid="reading-panels">
      {indexOpen && <ChapterIndex thread={thread} sources={sources} agentWorkRunning={agentWorkRunning} />}
      {navigator && <TurnNavigator thread={thread} sources={sources} agentWorkRunning={agentWorkRunning} />}
    </aside>
  );
}
