// The Journeys sidebar and what it opens: the Journey tree and activity views, each
// Journey's thread and its Desktop Conversations.
export { JourneysSidebar } from "./JourneysSidebar";
export { chooseJourneyCustomImage, forgetJourneyImage, journeyImageInvalid, setJourneySystemAppearance } from "./appearance";
export { ResetContextItem, ResetStatusLine, ThreadPanel } from "./ThreadPanel";
export { ConversationDialogs } from "./ConversationDialogs";
export { startJourneys, selectJourney, replaceRegistry } from "./sidebar";
export {
  currentSelection,
  loadConversationList,
  openCreateDialog,
  openDeleteDialog,
  openRenameDialog,
  openResetDialog,
  openThread,
  selectConversation,
  reconciledInvalid,
  selectRoot,
  setActionMessage,
  type ConversationHooks,
} from "./conversations";
export {
  recordWork,
  reportAttention,
  setAdministrationOpener,
  setRunInputs,
  setSetupOffer,
  type AdministrationMode,
  type AdministrationOpener,
  type AttentionEvent,
} from "./activity";
export type { LiveRun, LoadedConversation, OccupancyEntry, RunInputs, SetupOffer, ToolOperation, WorkspacePreview } from "./state";
export { registryIndex } from "./registryIndex";
export { sidebarTurnPorts } from "./turnPorts";
export { readWorkspacePreview, workspaceFolderOf } from "./workspace";
export { folderText, statusWords, type JourneyAgentStatus } from "./model";
export { JourneyAppearanceMark, StatusBadge } from "./rows";
export { useStatusOf } from "./sidebarHooks";
export { initialJourneysState, TITLE_MESSAGES, type JourneysState } from "./state";
