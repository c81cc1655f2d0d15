// Composer drafts: restoring them, keeping them and saving them through one chain.
export {
  appendTranscription,
  composerBlurred,
  destinationChanged,
  destinationFlushWarning,
  draftText,
  flushDrafts,
  flushWarning,
  keptReason,
  loadComposerDrafts,
  putDraft,
  removeDrafts,
  removeSentText,
  restoreWarning,
  setWaitingQueue,
  startDrafts,
  typeDraft,
  waitingQueue,
  waitingQueueRefusal,
} from "./drafts";
export { DraftKeyError, draftKey, invalidConversationId, invalidJourneyId, keyBelongsToJourney } from "./keys";
export { persistWarning, saveIdleMs } from "./saving";
export { initialDraftsState, type DraftsState, type WaitingQueue, type WaitingQueueState } from "./state";
