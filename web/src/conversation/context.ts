// The context reading of the open conversation: what it reads from the other areas
// (the loaded conversation, its run, the readiness, the selected model and its window),
// the run's usage events it takes, and the statistics it hands back to the loaded record.
import { catalogPending, configLabel } from "../agent";
import type { Release } from "../bridge";
import { isCompacting, leafIsCompaction } from "../compaction";
import {
  contextConversationOf,
  contextRunStarting,
  lastAnswerAt,
  setContextInputs,
  startContext,
  takeRunUsage,
  type ContextConversation,
  type ContextInputs,
  type ContextStats,
} from "../context";
import type { DedicatedConversation } from "../record";
import { rootStore, type RootState } from "../store";
import { setLoadedConversation, type Conversation } from "../transcript";
import { isBusy, knownContextWindow } from "../turn";
import { loadedConversation, openConversationOf, openReadiness, runtimeEntryOf, sendContextOf } from "./open";
import { consumeAgentEvents } from "./wiring";

export function contextInputsOf(state: RootState): ContextInputs {
  const open = openConversationOf(state);
  const record = open === null ? null : loadedConversation(state, open);
  const entry = runtimeEntryOf(state, open);
  const busy = isBusy(entry);
  const config = sendContextOf(state)?.config ?? null;
  const label = config === null ? null : configLabel(config);
  const row = label === null ? undefined : state.agent.catalogRows.find((candidate) => `${candidate.provider}/${candidate.model}` === label);
  const knownWindow = label === null ? null : knownContextWindow(label);
  let conversation: ContextConversation | null = null;
  if (open !== null && record !== null) {
    // The answer a running turn writes is not the last answer before it.
    conversation = contextConversationOf(record, open.thread.threadId, busy ? entry?.runtimeProjectionMessageId : undefined);
  }
  return {
    conversation,
    surfaceReady: conversation !== null,
    streaming: busy && entry?.isStreaming === true,
    runActive: busy,
    compacting: open !== null && isCompacting(state, open.journeyId, open.thread.threadId),
    canSend: openReadiness(state, open).send,
    leafIsCompaction: open !== null && leafIsCompaction(state, open.journeyId, open.thread.threadId),
    safeTestMode: config?.safeTestMode ?? false,
    selectedLabel: label,
    catalogWindow: row?.contextWindow ?? null,
    knownWindow,
    windowPending: row?.contextWindow == null && knownWindow === null && catalogPending(state),
  };
}

function sameStats(held: unknown, expected: ContextStats | null): boolean {
  return JSON.stringify(held ?? null) === JSON.stringify(expected);
}

// The statistics the reading measured go into the loaded record (which the lifecycle save
// keeps), only while it still holds the ones the reading began with.
export function replaceLoadedStats(conversation: ContextConversation, expected: ContextStats | null, next: ContextStats | null): void {
  const loaded = rootStore.get().transcript.loaded;
  if (loaded?.journeyId !== conversation.journeyId || loaded.threadId !== conversation.threadId) return;
  if (loaded.generation !== conversation.generation) return;
  const record = loaded.conversation as unknown as DedicatedConversation;
  if (record.liveIdentity.piSessionId !== conversation.piSessionId) return;
  if (!sameStats(record.authoritativeContextStats, expected)) return;
  const changed: DedicatedConversation = { ...record };
  if (next === null) delete changed.authoritativeContextStats;
  else changed.authoritativeContextStats = next as unknown as NonNullable<DedicatedConversation["authoritativeContextStats"]>;
  setLoadedConversation(changed as unknown as Conversation);
}

// Hands the reading its inputs at every change, tells it when a run of the open
// conversation starts, and passes each usage event of a run on.
export function startConversationContext(): Release {
  const releaseContext = startContext({ replaceStats: replaceLoadedStats });
  let handed: string | null = null;
  // Each run's previous answer, taken when the run is first seen.
  const runs = new Map<string, { threadId: string; previousAnswerAt: string | null }>();

  const follow = () => {
    const state = rootStore.get();
    for (const entry of Object.values(state.turn.entries)) {
      if (entry.identity.mode !== "live" || !isBusy(entry)) continue;
      const { runId } = entry.identity.authority;
      if (runs.has(runId)) continue;
      const snapshot = entry.conversationSnapshot;
      runs.set(runId, {
        threadId: entry.workspace.threadId,
        previousAnswerAt: snapshot === null ? null : lastAnswerAt(snapshot.messages, entry.runtimeProjectionMessageId),
      });
      if (runs.size > 64) runs.delete(runs.keys().next().value ?? "");
      contextRunStarting(entry.workspace.threadId, entry.providerModel);
    }
    const inputs = contextInputsOf(rootStore.get());
    const text = JSON.stringify(inputs);
    if (text === handed) return;
    handed = text;
    setContextInputs(inputs);
  };

  const releaseEvents = consumeAgentEvents((authority, event) => {
    if (event.type !== "context_usage") return;
    const run = runs.get(authority.runId) ?? { threadId: authority.threadId, previousAnswerAt: null };
    takeRunUsage({ runId: authority.runId, threadId: run.threadId, previousAnswerAt: run.previousAnswerAt }, event.usage);
  });
  const unsubscribe = rootStore.subscribe(follow);
  follow();
  return () => {
    unsubscribe();
    releaseEvents();
    releaseContext();
  };
}
