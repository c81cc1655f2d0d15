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

export async function appVersion(): Promise<string> {
  return decode(
    z.string().min(1),
    await invoke("plugin:app|version"),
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
    "The window shell answered without the home folder.",
  );
}

// Rejects with the shell's sentence where the build cannot restart itself.
export async function restartApp(): Promise<void> {
  await invoke("plugin:process|restart");
}
