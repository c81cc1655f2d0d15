// The OpenRouter key: its status, and the operations that keep, check, remove or decline
// one. Every operation answers the status; a rejection lands in the key message.
import { errorText, invoke, RequestSequence, settleIfCurrent } from "../bridge";
import { updateProviders } from "../store";
import { t } from "../texts";
import { decodeKeyStatus, decodeLearning } from "./decoders";

const reads = new RequestSequence();

export async function readKeyStatus(): Promise<void> {
  updateProviders((state) => ({ ...state, keyRead: "loading" }));
  await settleIfCurrent(
    reads.begin(),
    invoke("openrouter_key_status").then(decodeKeyStatus),
    (key) => {
      updateProviders((state) => ({ ...state, key, keyRead: "ready" }));
    },
    (rejection) => {
      updateProviders((state) => ({ ...state, keyRead: "error", keyMessage: errorText(rejection) }));
    },
  );
}

export function readKeyStatusAgain(): void {
  updateProviders((state) => ({ ...state, keyMessage: null, keyRead: "idle" }));
}

// Answers whether the command succeeded.
async function keyOperation(command: string, args: Record<string, unknown>, done: string | null): Promise<boolean> {
  // The operation's own text is in the page's language; a failure is the back end's.
  reads.invalidate();
  updateProviders((state) => ({ ...state, keyBusy: true, keyMessage: null }));
  try {
    const key = decodeKeyStatus(await invoke(command, args));
    updateProviders((state) => ({ ...state, key, keyRead: "ready", keyMessage: done }));
    return true;
  } catch (rejection) {
    updateProviders((state) => ({ ...state, keyMessage: errorText(rejection) }));
    return false;
  } finally {
    updateProviders((state) => ({ ...state, keyBusy: false }));
  }
}

export type KeyVariant = "setup" | "settings";

// The key goes as typed: the back end trims it and checks its form.
export function saveKey(key: string, variant: KeyVariant): Promise<boolean> {
  return keyOperation(
    "save_openrouter_key",
    { key },
    variant === "settings" ? t("OpenRouter accepted the key; it is kept on this computer.") : null,
  );
}

export function testKey(): Promise<boolean> {
  return keyOperation("test_openrouter_key", {}, null);
}

export function removeKey(): Promise<boolean> {
  return keyOperation("remove_openrouter_key", {}, t("The key was removed from this computer."));
}

// The step is skipped for this page life first, so the gate moves on at once.
export function notNow(): Promise<boolean> {
  updateProviders((state) => ({ ...state, notNow: true }));
  return keyOperation("decline_openrouter_key", {}, null);
}

const learningReads = new RequestSequence();

// A failed read shows the line for no status.
export async function readLearningStatus(): Promise<void> {
  await settleIfCurrent(
    learningReads.begin(),
    invoke("ostrel_learning_status").then(decodeLearning),
    (learning) => {
      updateProviders((state) => ({ ...state, learning }));
    },
    () => {
      updateProviders((state) => ({ ...state, learning: null }));
    },
  );
}
