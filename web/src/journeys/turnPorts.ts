// What a turn tells the sidebar (its start, its work in a conversation, its end) and what
// its settlement reads of the Journeys (a turn's thread) and hands back (the reconciled
// catalog entry), as the turn run's ports take them.
import { rootStore } from "../store";
import { recordWork, reportAttention } from "./activity";
import { putReconciledEntry, readTurnThread } from "./conversations";

export const sidebarTurnPorts = {
  reportStarted: (journeyId: string) => {
    reportAttention({ kind: "run_started", journeyId });
  },
  reportWorked: (journeyId: string, threadId: string, at: string) => {
    const entry = rootStore.get().journeys.lists[journeyId]?.entries.find((candidate) => candidate.threadId === threadId);
    recordWork(journeyId, new Date(at), entry === undefined ? undefined : { threadId, title: entry.title });
  },
  reportFinished: (owner: { journeyId: string; threadId: string; generation: number; ostrelConversationId: string }, at: string) => {
    reportAttention({
      kind: "run_finished",
      journeyId: owner.journeyId,
      wasActive: rootStore.get().frame.activeJourneyId === owner.journeyId,
      time: Date.parse(at),
      owner: { journeyId: owner.journeyId, threadId: owner.threadId, generation: owner.generation, conversationId: owner.ostrelConversationId },
    });
  },
  putCatalogEntry: putReconciledEntry,
  readThread: readTurnThread,
};
