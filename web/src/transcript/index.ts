// The transcript: the chat column of a ready conversation, the merge of Pi's session
// into the conversation record, the turn's activity projection and message text.
export { ActivityView } from "./ActivityView";
export { AttachmentList } from "./AttachmentList";
export { activeModeSign, deriveCertifiedMode, lastModeChange, type CertifiedMode } from "./certifiedMode";
export { cleanMessageText, findSurfaces, personaFromText, removeSurfaces } from "./cleaning";
export { CopyButton, MESSAGE_COPY_LABELS, type CopyLabels } from "./CopyButton";
export {
  abandonTranscriptLoad,
  belongsToThread,
  emptyConversation,
  inspectTranscript,
  loadEarlierHistory,
  loadTranscript,
  markEarlierHistory,
  openTranscriptLocalPath,
  PERSIST_FAILED,
  recordTranscriptMarks,
  setLoadedConversation,
  startTranscriptSaving,
  transcriptScope,
  type TranscriptSources,
  type TranscriptThread,
} from "./loading";
export { chapterTitle, cutText, UNTITLED_CHAPTER } from "./chapterTitle";
export { mergePiTranscript, METADATA_CONFLICT, type AssistantTextReader } from "./merge";
export { inspectWholeSession, readUserEntriesSince, type PiUserEntry, type TranscriptSession } from "./pages";
export { findOccurrences, MessageText, ReferenceScopeProvider, type MessageTextProps, type ReferenceScope } from "./MessageText";
export { openChatLocalPath, openExternalUrl, openLocalReference, type ChatReferenceClass, type LocalPathRoute } from "./opening";
export { INSPECTION_INVALID, readPiTranscript, type PiTranscript, type PiTranscriptEntry } from "./piTranscript";
export {
  applyAgentEvent,
  evidenceIsValid,
  groupProjection,
  initialProjection,
  settleProjection,
  type ActionGroup,
} from "./projection";
export {
  AgentContextMark,
  ConversationHeader,
  EarlierHistory,
  TranscriptView,
  FOLLOW_DISTANCE,
  type RevealRequest,
  type TranscriptSearch,
  type TranscriptViewProps,
} from "./TranscriptView";
export type { TranscriptState } from "./state";
export type * from "./types";
