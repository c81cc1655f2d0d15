// The reading tools of the open conversation: the manifest keeper's inputs (the thread
// generation while it is ready, its compaction count, the context refresh counter and
// whether a turn or a compaction writes its session), read from the other areas.
import { startChapters, type ChapterInputs } from "../chapters";
import type { Release } from "../bridge";
import { compactionMarks, isCompacting } from "../compaction";
import type { RootState } from "../store";
import { isBusy } from "../turn";
import { openConversationOf, runtimeEntryOf } from "./open";

export function chapterInputsOf(state: RootState): ChapterInputs {
  const open = openConversationOf(state);
  const thread = open?.transcriptThread ?? null;
  const loaded = state.transcript.loaded;
  // The count the last compaction found, while the transcript has not read the session
  // again; else the transcript's own, once it holds this generation.
  const marks = open === null ? undefined : compactionMarks(state, open.journeyId, open.thread.threadId);
  // The chapters are those of the generation the transcript holds, once it holds it.
  const holds =
    loaded !== null && thread !== null && loaded.journeyId === thread.journeyId && loaded.threadId === thread.threadId && loaded.generation === thread.generation;
  return {
    shown: thread === null ? null : `${thread.journeyId}|${thread.threadId}|${String(thread.generation)}`,
    conversation:
      thread === null || !holds
        ? null
        : {
            journeyId: thread.journeyId,
            threadId: thread.threadId,
            generation: thread.generation,
            piSessionId: thread.piSessionId,
            piSessionFile: thread.piSessionFile,
          },
    compactionCount: marks?.compactionCount ?? state.transcript.compactionCount,
    contextRefresh: state.context.refresh,
    turnWorking: isBusy(runtimeEntryOf(state, open)),
    compacting: open !== null && isCompacting(state, open.journeyId, open.thread.threadId),
  };
}

export function startConversationChapters(): Release {
  return startChapters({ inputsOf: chapterInputsOf });
}
