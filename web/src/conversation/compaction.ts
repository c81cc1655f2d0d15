// The manual compaction of the open conversation and the messages that wait for it:
// "Compact now" with the conversation's own configuration, the waiting queue sent through
// the window's turn runner, and what a compaction tells the sidebar and the context
// reading.
import type { Release } from "../bridge";
import {
  compactNow,
  composerQueueState,
  conversationTurnStarted,
  isCompacting,
  startCompaction,
  type CompactionAreaPorts,
  type QueueConditions,
} from "../compaction";
import { rereadContext, setContextState } from "../context";
import { waitingQueue } from "../drafts";
import { recordWork, reportAttention, setRunInputs } from "../journeys";
import { rootStore, type RootState } from "../store";
import { isBusy, notSent } from "../turn";
import { draftKeyOf, openConversationOf, openReadiness, sendContextOf, type OpenConversation } from "./open";
import { turns } from "./wiring";

export { draftKeyOf };

// What the composer's status takes of the compaction: whether it runs, and its queue.
export function compactionStatusOf(state: RootState, open: OpenConversation): { compacting: boolean; queue: "none" | "waiting" | "held" } {
  const key = draftKeyOf(open);
  return {
    compacting: isCompacting(state, open.journeyId, open.thread.threadId),
    queue: key === null ? "none" : composerQueueState(waitingQueue(state, key)),
  };
}

// "Compact now" of the context window actions and the prompt cache notice.
export function compactOpenConversation(): void {
  const state = rootStore.get();
  const open = openConversationOf(state);
  const context = sendContextOf(state);
  const key = open === null ? null : draftKeyOf(open);
  if (open === null || context === null || key === null) return;
  compactNow({
    thread: open.transcriptThread,
    threadReady: context.threadReady,
    canSend: context.canSend,
    config: context.config,
    providerLabel: context.providerLabel,
    draftKey: key,
  }).catch((failure: unknown) => {
    console.warn("The compaction ended on an unexpected failure.", failure);
  });
}

function queueConditions(): QueueConditions | null {
  const state = rootStore.get();
  const open = openConversationOf(state);
  const key = open === null ? null : draftKeyOf(open);
  if (open === null || key === null) return null;
  return {
    journeyId: open.journeyId,
    threadId: open.thread.threadId,
    draftKey: key,
    canSend: openReadiness(state, open).send,
    startPending: state.turn.starting || state.turn.preparing,
    preparingAttachments: state.composer.attaching,
  };
}

export const compactionPorts: CompactionAreaPorts = {
  recordWork: (journeyId, at) => {
    recordWork(journeyId, at);
  },
  reportStarted: (journeyId) => {
    reportAttention({ kind: "run_started", journeyId });
  },
  reportFinished: (owner, wasActive, at) => {
    reportAttention({
      kind: "run_finished",
      journeyId: owner.journeyId,
      wasActive,
      time: at,
      owner: { journeyId: owner.journeyId, threadId: owner.threadId, generation: owner.generation, conversationId: owner.ostrelConversationId },
    });
  },
  contextCompacted: () => {
    setContextState("unknown_after_compaction");
    rereadContext();
  },
  // The queue's joined text goes as one message of its own: the composer's pending files
  // stay with the composer.
  send: (key, text) =>
    turns.send({
      text: "",
      pendingFiles: [],
      attachmentProblem: null,
      preparingAttachments: false,
      fileLimit: rootStore.get().composer.fileLimit,
      queue: { key, text },
    }),
  showNotSent: notSent,
  queueConditions,
  compactingChanged: (journeyIds) => {
    setRunInputs({ compacting: journeyIds });
  },
};

// The compaction area's work for the window, and the start of each run of a workspace
// (a completed compaction's notice lasts until then, and the session no longer ends in
// a compaction).
export function startConversationCompaction(): Release {
  const releaseArea = startCompaction(compactionPorts);
  const seen = new Set<string>();
  const follow = () => {
    for (const entry of Object.values(rootStore.get().turn.entries)) {
      if (entry.identity.mode !== "live" || !isBusy(entry)) continue;
      const { runId } = entry.identity.authority;
      if (seen.has(runId)) continue;
      seen.add(runId);
      if (seen.size > 64) seen.delete(seen.values().next().value ?? "");
      conversationTurnStarted(entry.workspace.journeyId, entry.workspace.threadId);
    }
  };
  const unsubscribe = rootStore.subscribe(follow);
  follow();
  return () => {
    unsubscribe();
    releaseArea();
  };
}
