// The Journeys sidebar and what it opens: the Journey tree and activity views, each
// Journey's thread and its Desktop Conversations.
export { JourneysSidebar } from "./JourneysSidebar";
export {
  chooseJourneyCustomImage,
  forgetJourneyImage,
  importJourneyPicture,
  journeyImageInvalid,
  setJourneyAppearance,
  setJourneySystemAppearance,
} from "./appearance";
export { ResetContextItem, ResetStatusLine, ThreadPanel } from "./ThreadPanel";
export { ConversationDialogs } from "./ConversationDialogs";
export {
  cacheJourneyImage,
  refreshRegistry,
  replaceRegistry,
  selectCreatedJourney,
  selectJourney,
  setStatusLine,
  startJourneys,
} from "./sidebar";
export {
  currentSelection,
  loadConversationList,
  openThread,
  selectConversation,
  reconciledInvalid,
  selectRoot,
} from "./conversations";
export { type ConversationHooks } from "./conversationHooks";
export { openCreateDialog, openDeleteDialog, openRenameDialog, setActionMessage } from "./conversationLifecycle";
export { openResetDialog } from "./conversationReset";
export {
  recordWork,
  reportAttention,
  deletionGate,
  setRunInputs,
  setSetupOffer,
  workingJourneys,
  type AdministrationMode,
  type AdministrationPorts,
  type AttentionEvent,
  type MoveOutcome,
} from "./activity";
export type { LiveRun, LoadedConversation, OccupancyEntry, RunInputs, SetupOffer, ToolOperation, WorkspacePreview } from "./state";
export { registryIndex } from "./registryIndex";
export { sidebarTurnPorts } from "./turnPorts";
export { readWorkspacePreview, workspaceFolderOf } from "./workspace";
export { folderText, statusWords, type JourneyAgentStatus } from "./model";
export { JourneyAppearanceMark, StatusBadge, systemIcons } from "./rows";
export { useStatusOf } from "./sidebarHooks";
export { initialJourneysState, TITLE_MESSAGES, type JourneysState } from "./state";
