// A Pi turn in the page: the one listener of Pi's process events, the run from Send to
// its end, and its settlement.
import type { Release } from "../bridge";
import { PiEventRouter } from "./router";

export {
  CancelRunButton,
  InterruptedTurnAlert,
  interruptedTurn,
  NotSentNotice,
  runStatus,
  type InterruptedTurn,
  type RunStatusLine,
} from "./TurnStatus";
export {
  notSent,
  promptPacket,
  sentences,
  TurnRunner,
  type PendingFile,
  type PromptPacket,
  type SendContext,
  type TurnIds,
  type TurnPorts,
  type TurnSubmission,
} from "./run";
export { PiEventRouter, piProcessEventName, type QuarantinedEvent } from "./router";
export { createTranslator, knownContextWindow, sameEventAuthority, workspaceKey, type AgentEvent, type EventAuthority } from "./events";
export { advanceJournal, listJournal } from "./journalRecords";
export { Settlement, type SettlementNotice, type SettlementPorts } from "./settlement";
export { stepLabel } from "./timing";
export { isBusy, resetRuntime, workInFlight } from "./runtime";
export {
  attemptNotice,
  clearAttempt,
  heldAttemptNotice,
  interruptedAttempt,
  recordAttempt,
  type AttemptNotice,
  type AttemptThread,
  type InterruptedAttempt,
} from "./attempt";
export { initialTurnState, type RuntimeEntry, type TurnState } from "./state";

// The window's one router of Pi's process events.
export const piEvents = new PiEventRouter();

// Attaches the one listener when the page starts; the release detaches it and closes
// every route.
export function startTurnEvents(): Release {
  let released = false;
  piEvents.mount().then(
    // A listener given up because the page let go of it first is no failure to listen.
    (attached) => {
      if (!attached && !released) console.warn("Could not listen for Pi process events.");
    },
    () => undefined,
  );
  return () => {
    released = true;
    piEvents.dispose();
  };
}
