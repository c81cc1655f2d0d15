// The message composer: its text per destination, the files of the next message, the
// prompt text of a turn, and the first-message helpers of an empty conversation.
import "./composer.css";

export {
  Composer,
  dragDropEvent,
  openingLine,
  type ComposerProps,
  type ComposerSubmission,
  type SendTurn,
} from "./Composer";
export {
  addAnswer,
  attachPaths,
  chooseFiles,
  clearAttachmentError,
  clearPending,
  limitMessage,
  notNow,
  notPastable,
  pastedImageTooLarge,
  pasteFiles,
  pendingFiles,
  removePending,
  showAttachmentError,
  startComposer,
  type AttachGate,
} from "./attaching";
export { clearComposer, clearDraftIfEqual, composerTurnPorts, restoreFiles, returnText, setAttachmentProblem } from "./handover";
export { promptText, isSynthesisRequest, type InvocationMode, type PacketMessage, type PromptPacket } from "./prompt";
export { readSelection, type AttachmentSelection } from "./selection";
export { idleConversation, type ConversationStatus } from "./sending";
export { defaultFileLimit, initialComposerState, type ComposerState, type FileAttachment } from "./state";
export { clearOpeningPlacement, focusComposer, putComposerText, putOpeningMessage, type PutOptions } from "./text";
export { Arrival, type ArrivalProps, type ReadinessCardProps } from "./Arrival";
export type { RunPhase } from "./RunStatusLine";
export {
  journeyReadiness,
  readinessLines,
  setupMessage,
  suggestions,
  type BriefingCheck,
  type JourneyReadiness,
  type ReadinessFacts,
  type SetupFacts,
} from "./opening";
