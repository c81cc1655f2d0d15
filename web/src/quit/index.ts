// Quitting: the close setting, the close request, the quit request and the confirmation.
export {
  cancelQuit,
  closeRequestEvent,
  closeRequested,
  quitNow,
  quitRequestedEvent,
  requestQuit,
  startQuitProtocol,
  workInFlightNow,
  type QuitPorts,
} from "./protocol";
export { QuitDialog } from "./QuitDialog";
export { quitEndedText, quitEndedTitle, quitEndedTurnOf } from "./ended";
export { initialQuitState, type QuitState } from "./state";
