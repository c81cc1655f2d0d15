// The window-shell operations the page uses, typed. Each result is checked like any
// command result.
import { z } from "zod";

import { decode } from "./decode";
import { invoke } from "./invoke";

// The page lives in the one window there is.
const mainWindow = { label: "main" };

export async function showWindow(): Promise<void> {
  await invoke("plugin:window|show", mainWindow);
}

export async function hideWindow(): Promise<void> {
  await invoke("plugin:window|hide", mainWindow);
}

export async function unminimizeWindow(): Promise<void> {
  await invoke("plugin:window|unminimize", mainWindow);
}

export async function focusWindow(): Promise<void> {
  await invoke("plugin:window|set_focus", mainWindow);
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
