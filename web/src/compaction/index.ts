// Manual compaction of a conversation and the messages that wait for it: the request,
// its notice, the compacting state, and the waiting queue kept with the drafts.
import "./compaction.css";

export {
  compactingJourneys,
  compactionAvailability,
  compactionKey,
  compactionMarks,
  compactionNotice,
  compactNow,
  conversationTurnStarted,
  dismissCompactionNotice,
  isCompacting,
  journeyCompacting,
  leafIsCompaction,
  noticeDismissible,
  sentences,
  transientNoticeMs,
  type Availability,
  type CompactionConfig,
  type CompactionPorts,
  type CompactionRequest,
} from "./compaction";
export {
  addToQueue,
  backToComposer,
  composerQueueState,
  holdQueue,
  joinedText,
  queueMessage,
  queueSentences,
  queueTurnPorts,
  removeQueue,
  removeQueueItem,
  sendHeldQueue,
  sendQueueNow,
  type QueuePorts,
  type QueueSend,
} from "./queue";
export { readCompactionResult, resultSentences, type CompactionResult } from "./result";
export { queueMayGo, startCompaction, type CompactionAreaPorts, type QueueConditions } from "./start";
export { CompactionNoticeView } from "./CompactionNotice";
export { queueWords, WaitingQueueView, type WaitingQueueProps } from "./WaitingQueue";
export { initialCompactionState, type CompactionNotice, type CompactionState, type CompactionWorkspace, type SessionMarks } from "./state";
