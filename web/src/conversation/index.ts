// The open conversation: the transcript, the composer and the turn wired together, and
// the long-lived work that keeps them in step with the record and the sidebar.
import "./conversation.css";

export { ConversationBar } from "./ConversationBar";
export { ConversationSurface } from "./ConversationSurface";
export { startSteering } from "./steering";
export { openConversationOf, sendContextOf } from "./open";
export { startConversation } from "./follow";
export { conversationHooks, quitPorts, turnPorts, turns } from "./wiring";
export { startConversationRepair } from "./repair";
export { startConversationCompaction } from "./compaction";
export { startConversationContext } from "./context";
export { startConversationChapters } from "./chapters";
