// The page's one road to the back end: commands, events, and the window shell.
export { decode, decodeOrDrop, DecodeError, isObject, isPngDataUrl, maxPngDataUrlLength } from "./decode";
export { RequestSequence, settleIfCurrent, type Ticket } from "./currency";
export { errorText, invoke, type CommandArgs } from "./invoke";
export { missingShellMessage, type EventHandler } from "./ipc";
export { afterNextFrame, nextTask } from "./nextTask";
export { cutAtCharacter } from "./text";
export { listen, subscribe, type Release, type Subscription } from "./listen";
export {
  appVersion,
  checkForUpdateWithin,
  downloadAndInstallUpdate,
  focusWindow,
  hideTooltips,
  hideWindow,
  homeFolder,
  restartApp,
  showWindow,
  unminimizeWindow,
  updateProgressEvent,
  writeClipboardText,
} from "./shell";
