// Quitting: the close setting, the close request, the quit request and the confirmation.
export {
  cancelQuit,
  closeRequestEvent,
  closeRequested,
  quitFailurePrefix,
  quitNow,
  quitRequestedEvent,
  requestQuit,
  setBusyOperations,
  startQuitProtocol,
} from "./protocol";
export { QuitDialog } from "./QuitDialog";
export { busyOperationCount, initialQuitState, type QuitState } from "./state";
