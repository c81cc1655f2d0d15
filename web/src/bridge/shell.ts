// The window-shell operations the page uses, typed. Each result is checked like any
// command result.
import { z } from "zod";

import { decode } from "./decode";
import { invoke } from "./invoke";

// The window operations act on the calling window and take no arguments.
export async function showWindow(): Promise<void> {
  await invoke("plugin:window|show");
}

export async function hideWindow(): Promise<void> {
  await invoke("plugin:window|hide");
}

export async function unminimizeWindow(): Promise<void> {
  await invoke("plugin:window|unminimize");
}

export async function focusWindow(): Promise<void> {
  await invoke("plugin:window|set_focus");
}

// The tooltip the window shows is hidden, and none shows until the pointer moves.
export async function hideTooltips(): Promise<void> {
  await invoke("plugin:window|hide_tooltips");
}

export async function appVersion(): Promise<string> {
  return decode(
    z.string().min(1),
    await invoke("plugin:app|version"),
    // eslint-disable-next-line texts/from-tables -- in English, as the bridge's failures are; shown through shownError()
    "The window shell answered without the application version.",
  );
}

export async function writeClipboardText(text: string): Promise<void> {
  await invoke("plugin:clipboard-manager|write_text", { text });
}

// The user's home folder, for showing folder paths with "~".
export async function homeFolder(): Promise<string> {
  return decode(
    z.string().min(1),
    await invoke("plugin:path|resolve_directory", { directory: "home" }),
    // eslint-disable-next-line texts/from-tables -- in English, as the bridge's failures are; shown through shownError()
    "The window shell answered without the home folder.",
  );
}

// Ends the program and starts it again as installed; rejects with the back end's sentence
// (for example while Pi runs are active).
export async function restartApp(): Promise<void> {
  await invoke("plugin:process|restart");
}

// The self-updater. The check answers null or the offer, which the updates area reads;
// the install reports its progress as `updateProgressEvent` events.
export const updateProgressEvent = "tesselin-update-progress";

export async function checkForUpdateWithin(timeoutMs: number): Promise<unknown> {
  return invoke("plugin:updater|check", { timeout: timeoutMs });
}

export async function downloadAndInstallUpdate(rid: number): Promise<void> {
  await invoke("plugin:updater|download_and_install", { rid });
}
