// What other areas of the page do for the sidebar's conversations, installed while the
// sidebar runs.
import type { ThreadGeneration, ThreadRecord } from "./state";
import { t } from "../texts";

// What other areas do when a conversation's generation begins (a start or a reset): the
// record area saves and loads the new, empty conversation record (mode "lifecycle"); the
// composer, turn and context areas clear the destination's pending files, runtime state
// and context reading; the composer puts the setup message in for "Start and set up".
// And the turn admission the page checks before it asks the back end to start a Journey.
export interface ConversationHooks {
  openEmptyConversation: (thread: ThreadRecord, active: ThreadGeneration, reason: "start" | "reset") => Promise<void>;
  resetDestination: (journeyId: string, threadId: string) => void;
  offerSetupMessage: (journeyId: string) => void;
  // Why the occupancy view refuses a run in this Journey now (its words), or null.
  startAdmissionRefusal: (journeyId: string) => string | null;
}

let hooks: ConversationHooks | null = null;

// Installed by the sidebar's start for as long as it runs.
export function installConversationHooks(given: ConversationHooks): () => void {
  hooks = given;
  return () => {
    if (hooks === given) hooks = null;
  };
}

export function requireHooks(): ConversationHooks {
  if (hooks === null) throw new Error(t("The conversation hooks are not installed."));
  return hooks;
}
