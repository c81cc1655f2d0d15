// The Journeys sidebar and what it opens: the Journey tree and activity views, each
// Journey's thread and its Desktop Conversations.
export { JourneysSidebar } from "./JourneysSidebar";
export { ThreadPanel } from "./ThreadPanel";
export { ConversationDialogs } from "./ConversationDialogs";
export { startJourneys, selectJourney, replaceRegistry } from "./sidebar";
export {
  currentSelection,
  loadConversationList,
  openCreateDialog,
  openDeleteDialog,
  openRenameDialog,
  openThread,
  selectConversation,
  selectRoot,
} from "./conversations";
export { registryIndex } from "./registryIndex";
export { statusWords, type JourneyAgentStatus } from "./model";
export { initialJourneysState, type JourneysState } from "./state";
