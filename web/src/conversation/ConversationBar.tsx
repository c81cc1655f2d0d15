// The ready conversation's heading, one band above the transcript: its title (for a
// Desktop Conversation, its header with what is loaded of it), the thread generation it
// runs in, and the reading tools with the conversation menu at its end.
import { ConversationTools } from "../chapters";
import { isCompacting } from "../compaction";
import { registryIndex, ResetContextItem } from "../journeys";
import { useRoot, type RootState } from "../store";
import { useLanguage } from "../texts";
import { AgentContextMark, ConversationHeader } from "../transcript";
import { MemoryMenuItem } from "../workspace";
import { loadedConversation, openConversationOf } from "./open";

// What the bar shows of the open conversation, as fields a selector answers unchanged.
const journeyOf = (state: RootState) => openConversationOf(state)?.journeyId ?? null;
const conversationOf = (state: RootState) => openConversationOf(state)?.conversationId ?? null;
const threadOf = (state: RootState) => openConversationOf(state)?.thread.threadId ?? null;
const generationOf = (state: RootState) => openConversationOf(state)?.thread.active.generation ?? null;
const messagesOf = (state: RootState) => {
  const open = openConversationOf(state);
  return (open === null ? null : loadedConversation(state, open))?.messages.length ?? 0;
};

// `projectionsLoading`: the Journey's projections are being read; the reading tools wait.
export function ConversationBar({ projectionsLoading }: { projectionsLoading: boolean }) {
  // Drawn again in the language the person chooses.
  useLanguage();
  const journeyId = useRoot(journeyOf);
  const conversationId = useRoot(conversationOf);
  const threadId = useRoot(threadOf);
  const generation = useRoot(generationOf);
  const messages = useRoot(messagesOf);
  const resetRunning = useRoot((state) => state.journeys.resetRunning);
  const compacting = useRoot((state) => journeyId !== null && threadId !== null && isCompacting(state, journeyId, threadId));
  const name = useRoot((state) => (journeyId === null ? null : (registryIndex(state.frame.registry).byId.get(journeyId)?.journey.name ?? journeyId)));
  const desktop = useRoot((state) =>
    journeyId === null || conversationId === null
      ? null
      : (state.journeys.lists[journeyId]?.entries.find((entry) => entry.conversationId === conversationId) ?? null),
  );
  if (journeyId === null || generation === null) return null;
  return (
    <div className="conversation-bar" data-testid="conversation-bar">
      {desktop !== null && messages > 0 ? (
        <ConversationHeader title={desktop.title} updatedAt={desktop.updatedAt} messages={messages} generation={generation} />
      ) : (
        <div className="conversation-name">
          <h2>{desktop?.title ?? name}</h2>
          <AgentContextMark generation={generation} />
        </div>
      )}
      <ConversationTools
        // The bar is drawn for a ready thread only.
        threadReady
        hasMessages={messages > 0}
        resetRunning={resetRunning}
        projectionsLoading={projectionsLoading}
        compacting={compacting}
        memoryItem={<MemoryMenuItem />}
        resetItem={<ResetContextItem />}
      />
    </div>
  );
}
