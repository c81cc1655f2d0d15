// The panels of the reading tools above the transcript's rows, in their order: the
// search, the chapter index and the turn navigator, each while it is open (the search and
// the navigator only while the conversation has messages).
import { useRoot } from "../store";
import type { TranscriptSources, TranscriptThread } from "../transcript";
import { ChapterIndex } from "./ChapterIndex";
import { SearchPanel } from "./SearchPanel";
import { TurnNavigator } from "./TurnNavigator";

export interface ReadingPanelsProps {
  thread: TranscriptThread;
  sources: TranscriptSources;
  agentWorkRunning: boolean;
}

export function ReadingPanels({ thread, sources, agentWorkRunning }: ReadingPanelsProps) {
  const searchOpen = useRoot((state) => state.chapters.searchOpen);
  const indexOpen = useRoot((state) => state.chapters.indexOpen);
  const navigatorOpen = useRoot((state) => state.chapters.navigatorOpen);
  const hasMessages = useRoot((state) => (state.transcript.loaded?.conversation.messages.length ?? 0) > 0);
  const search = searchOpen && hasMessages;
  const navigator = navigatorOpen && hasMessages;
  if (!search && !indexOpen && !navigator) return null;
  // The panels share a bounded part of the column, so the rows always keep room.
  return (
    <div className="reading-panels" data-testid="reading-panels">
      {search && <SearchPanel thread={thread} sources={sources} agentWorkRunning={agentWorkRunning} />}
      {indexOpen && <ChapterIndex thread={thread} sources={sources} agentWorkRunning={agentWorkRunning} />}
      {navigator && <TurnNavigator />}
    </div>
  );
}
