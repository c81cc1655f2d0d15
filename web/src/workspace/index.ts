// The Journey workspace: the active Journey's header and surfaces, its Agentic Field with
// the briefing, its memory panel, and the readiness its briefing gives the composer.
import "./workspace.css";

export { JourneyWorkspace, WorkingInLine, type SurfaceViews } from "./JourneyWorkspace";
export { readinessCardOf, readJourneyBriefing, setupOfferOf } from "./briefings";
export { navigateToDocument, requestDocument } from "./field";
export { Markdown } from "./Markdown";
export { MemoryMenuItem } from "./MemoryPanel";
export { fieldIsOn, openDocumentInField, showConversation, startWorkspace } from "./surfaces";
export type { WorkspaceState } from "./state";
