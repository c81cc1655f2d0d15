// Installing Pi and Claude Code. Each install listens to its progress before it calls
// the command and stops listening once the command settled; the page never retries one
// by itself.
import { z } from "zod";

import { decodeOrDrop, errorText, invoke, subscribe } from "../bridge";
import { rootStore, updateFirstRun } from "../store";
import { inspectRuntimeChannel } from "./channel";
import { page } from "./page";
import type { FirstRunState, InstallView } from "./state";

const count = z.number().int().min(0);
const progressSchema = z.object({
  phase: z.enum(["download", "unpack", "check"]).optional(),
  done: count.optional(),
  total: count.optional(),
});

type ViewKey = "piInstall" | "claudeInstall";

function setView(key: ViewKey, view: InstallView): void {
  updateFirstRun((slice) => ({ ...slice, [key]: view }));
}

function mergeProgress(key: ViewKey, payload: unknown): void {
  const progress = decodeOrDrop(progressSchema, payload);
  if (progress === undefined) {
    return;
  }
  updateFirstRun((slice) => {
    const view = slice[key];
    if (view.state !== "installing") {
      return slice;
    }
    const next = { ...view };
    if (progress.phase !== undefined) next.phase = progress.phase;
    if (progress.done !== undefined) next.done = progress.done;
    if (progress.total !== undefined) next.total = progress.total;
    return { ...slice, [key]: next };
  });
}

// Runs one install command with its progress subscription; answers whether it succeeded.
async function runInstall(key: ViewKey, event: string, command: string): Promise<boolean> {
  if (rootStore.get().firstRun[key].state === "installing") {
    return false;
  }
  setView(key, { state: "installing", done: 0, total: 0 });
  const subscription = subscribe(
    event,
    (payload) => {
      mergeProgress(key, payload);
    },
    (rejection) => {
      console.warn("Install progress could not be followed.", rejection);
    },
  );
  await subscription.ready;
  try {
    await invoke(command);
    return true;
  } catch (rejection) {
    setView(key, { state: "failed", message: errorText(rejection) });
    return false;
  } finally {
    subscription.release();
  }
}

export async function installPi(): Promise<void> {
  if (await runInstall("piInstall", "pi-install-progress", "install_pi")) {
    page.reload();
  }
}

// Listeners that reload the model catalog once Claude models came or changed.
const claudeListeners = new Set<() => void>();

export function onClaudeModelsChanged(listener: () => void): () => void {
  claudeListeners.add(listener);
  return () => {
    claudeListeners.delete(listener);
  };
}

async function runClaude(command: "install_anthropic_provider" | "update_anthropic_provider"): Promise<void> {
  if (await runInstall("claudeInstall", "anthropic-install-progress", command)) {
    await inspectRuntimeChannel();
    setView("claudeInstall", { state: "idle" });
    for (const listener of [...claudeListeners]) {
      listener();
    }
  }
}

export async function installClaudeModels(): Promise<void> {
  await runClaude("install_anthropic_provider");
}

// Starts by itself the first time in a page life the diagnostic says an update is due.
export async function updateClaudeModelsOnce(): Promise<void> {
  const slice: FirstRunState = rootStore.get().firstRun;
  if (slice.claudeUpdateStarted || slice.diagnostic?.anthropicUpdating !== true) {
    return;
  }
  updateFirstRun((current) => ({ ...current, claudeUpdateStarted: true }));
  await runClaude("update_anthropic_provider");
}
