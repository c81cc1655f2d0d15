// The one quit path: the close button, the menu's quit item and the system's exit
// request all end here, and it asks before ending agent work.
import { z } from "zod";

import { rootStore, updateQuit, type RootState } from "../store";
import {
  decode,
  focusWindow,
  hideWindow,
  invoke,
  RequestSequence,
  settleIfCurrent,
  showWindow,
  subscribe,
  unminimizeWindow,
  type Release,
} from "../bridge";
import { flushDrafts } from "../drafts";
import { shownError, t } from "../texts";
import { preferencesStored, type QuitEndedTurn } from "../preferences";
import { sendWaitingLifecycleSaves } from "../record";
import { restoreQuitEndedTurns, writeQuitEndedTurns } from "./ended";

export const quitRequestedEvent = "ostrel-desktop-quit-requested";
// The window's close request as the window shell hands it to the page. The shell never
// closes the window itself; the page decides between quitting and hiding.
export const closeRequestEvent = "tesselin-window-close-requested";

// eslint-disable-next-line texts/from-tables -- a line for the console
export const closeSettingWarning = "Could not read whether closing the window quits; it keeps hiding it.";
// eslint-disable-next-line texts/from-tables -- a line for the console
export const closeBoundaryWarning = "Could not install the Composer draft close boundary.";
// eslint-disable-next-line texts/from-tables -- a line for the console
export const quitBoundaryWarning = "Could not install the quit confirmation boundary.";
// eslint-disable-next-line texts/from-tables -- a line for the console
export const revealWarning = "Could not reveal the window for the quit confirmation.";
// eslint-disable-next-line texts/from-tables -- a line for the console
export const hideWarning = "Could not hide the window after flushing Composer drafts.";
// eslint-disable-next-line texts/from-tables -- a line for the console
export const quitWarning = "Could not quit the app after flushing Composer drafts.";
// eslint-disable-next-line texts/from-tables -- a line for the console
export const withdrawWarning = "Could not withdraw the quit request.";

// eslint-disable-next-line texts/from-tables -- a line for the console
const closeSettingShape = "desktop_close_quits_app answered in a form Tesselin does not know.";

// What the quit takes from the rest of the page: the agent work in flight, which it asks
// about before ending the program (every busy run and every open settlement), and the
// turns of it that a quit would end, which the next start tells of.
export interface QuitPorts {
  workInFlight(state: RootState): number;
  turnsInFlight(state: RootState): QuitEndedTurn[];
}

let ports: QuitPorts | null = null;

// The number of agent operations the confirmation counts.
export function workInFlightNow(state: RootState): number {
  // eslint-disable-next-line texts/from-tables -- a fault of the page's wiring, for developers
  if (ports === null) throw new Error("The quit protocol is not started.");
  return ports.workInFlight(state);
}

// While the window is being revealed for the dialog, further requests wait for it.
let revealing = false;

async function revealWindow(): Promise<void> {
  try {
    await showWindow();
    await unminimizeWindow();
    await focusWindow();
  } catch (rejection) {
    console.warn(revealWarning, rejection);
  }
}

// Quits at once when no agent is working, otherwise asks. A request while the dialog is
// open (or a quit is under way) changes nothing.
export async function requestQuit(): Promise<void> {
  const quit = rootStore.get().quit;
  if (quit.dialogOpen || quit.quitting || revealing) {
    return;
  }
  if (workInFlightNow(rootStore.get()) === 0) {
    await quitNow();
    return;
  }
  revealing = true;
  try {
    await revealWindow();
  } finally {
    revealing = false;
  }
  // Whichever way the program ends from here, the next start says which turns it ended.
  const state = rootStore.get();
  if (ports !== null) writeQuitEndedTurns(ports.turnsInFlight(state));
  updateQuit((quit) => ({ ...quit, error: null, dialogOpen: true }));
}

// The dialog's "Quit anyway", and a quit with nothing in flight: the drafts are stored
// before the back end is allowed to exit.
export async function quitNow(): Promise<void> {
  updateQuit((quit) => ({ ...quit, quitting: true, error: null }));
  sendWaitingLifecycleSaves();
  try {
    await flushDrafts();
    // The turns this quit ends are stored with the preferences before the program goes.
    await preferencesStored();
    await invoke("confirm_desktop_quit");
  } catch (rejection) {
    console.warn(quitWarning, rejection);
    updateQuit((quit) => ({ ...quit, quitting: false, error: t("Could not quit Tesselin: {cause}", { cause: shownError(rejection) }) }));
  }
}

// The dialog's "Cancel", its "×" and its backdrop: the app keeps running.
export async function cancelQuit(): Promise<void> {
  if (rootStore.get().quit.quitting) {
    return;
  }
  updateQuit((quit) => ({ ...quit, dialogOpen: false }));
  writeQuitEndedTurns([]);
  try {
    await invoke("cancel_desktop_quit");
  } catch (rejection) {
    console.warn(withdrawWarning, rejection);
  }
}

// The close button: the quit path when closing quits, otherwise the window hides once
// the drafts are stored (and stays when that fails).
export async function closeRequested(): Promise<void> {
  if (rootStore.get().quit.closeQuitsApp) {
    await requestQuit();
    return;
  }
  try {
    await flushDrafts();
    await hideWindow();
  } catch (rejection) {
    console.warn(hideWarning, rejection);
  }
}

// Step 13 of the start-up. The handlers read the store when an event arrives, so a later
// change of the close setting or of the work in flight is honoured.
export function startQuitProtocol(given: QuitPorts): Release {
  ports = given;
  revealing = false;
  const sequence = new RequestSequence();
  void settleIfCurrent(
    sequence.begin(),
    invoke("desktop_close_quits_app").then((value) => decode(z.boolean(), value, closeSettingShape)),
    (quits) => {
      updateQuit((quit) => ({ ...quit, closeQuitsApp: quits }));
    },
    (rejection) => {
      console.warn(closeSettingWarning, rejection);
    },
  );
  const close = subscribe(
    closeRequestEvent,
    () => void closeRequested(),
    (rejection) => {
      console.warn(closeBoundaryWarning, rejection);
    },
  );
  const restoring = restoreQuitEndedTurns();
  const quit = subscribe(
    quitRequestedEvent,
    () => void requestQuit(),
    (rejection) => {
      console.warn(quitBoundaryWarning, rejection);
    },
  );
  return () => {
    sequence.invalidate();
    close.release();
    quit.release();
    restoring();
    if (ports === given) ports = null;
  };
}
