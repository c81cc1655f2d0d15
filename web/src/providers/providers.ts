// Pi's providers, the one sign-in dialog that Pi and Claude sign-ins share, and the
// Claude sign-in status. Every rejection lands in the one provider message.
import { errorText, invoke, RequestSequence, settleIfCurrent } from "../bridge";
import { reportSetup } from "../first-run";
import { rootStore, updateProviders } from "../store";
import {
  decodeClaudeSignedIn,
  decodeProviderStatus,
  decodeReady,
  decodeSession,
  decodeSignInEvent,
  type SignInEvent,
} from "./decoders";
import type { ProviderRow, ProvidersState, SignInDialog } from "./state";
import { claudeOption, sortRows } from "./texts";
import { isTextKey, t } from "../texts";

// A provider's name as the dialog keeps it: the Claude option's own name is one of the page's
// texts, a Pi provider's is Pi's.
export function shownName(name: string): string {
  return isTextKey(name) ? t(name) : name;
}

function slice(): ProvidersState {
  return rootStore.get().providers;
}

function setMessage(message: string | null): void {
  updateProviders((state) =>
    state.message === message && !state.messageConnected ? state : { ...state, message, messageConnected: false },
  );
}

// The model area reads its catalog again when told; providers coming and going change it.
const catalogListeners = new Set<() => void>();

export function onModelCatalogStale(listener: () => void): () => void {
  catalogListeners.add(listener);
  return () => {
    catalogListeners.delete(listener);
  };
}

function catalogStale(): void {
  for (const listener of [...catalogListeners]) {
    listener();
  }
}

const reads = new RequestSequence();

export async function readProviders(): Promise<void> {
  updateProviders((state) => ({ ...state, read: "loading" }));
  await settleIfCurrent(
    reads.begin(),
    invoke("inspect_pi_providers").then(decodeProviderStatus),
    ({ rows, problem }) => {
      updateProviders((state) => ({ ...state, rows: sortRows(rows), problem, read: "ready", readOnce: true }));
    },
    (rejection) => {
      updateProviders((state) => ({ ...state, read: "error", message: errorText(rejection) }));
    },
  );
}

// The rows are read again by the start-up's reaction to the idle state; the answer of a read
// still under way is then dropped.
export function readProvidersAgain(): void {
  updateProviders((state) => (state.read === "idle" ? state : { ...state, read: "idle" }));
}

// The user back at a screen of providers: Pi's providers and the model catalog are read
// afresh, so a models.json changed meanwhile counts without a restart.
export function readProvidersOnReturn(): void {
  readProvidersAgain();
  catalogStale();
}

// "Check again": the same, asked for, so the last message has been read.
export function checkProvidersAgain(): void {
  setMessage(null);
  readProvidersOnReturn();
}

export function tryReadingAgain(): void {
  setMessage(null);
  readProvidersAgain();
}

function askClaudeAgain(): void {
  updateProviders((state) => ({ ...state, claudeAsks: state.claudeAsks + 1 }));
}

// Events that came while a start was unanswered: the script may speak before the
// start's answer reaches the page, and its first prompt must not be lost.
let startsInFlight = 0;
let early: SignInEvent[] = [];

async function startSignIn(
  call: Promise<unknown>,
  dialog: Omit<SignInDialog, "session" | "prompts" | "notes">,
): Promise<void> {
  setMessage(null);
  startsInFlight += 1;
  try {
    const session = decodeSession(await call);
    updateProviders((state) =>
      state.dialog !== null ? state : { ...state, dialog: { ...dialog, session, prompts: [], notes: [] } },
    );
    for (const event of early.filter((item) => item.session === session)) {
      apply(event);
    }
  } catch (rejection) {
    setMessage(errorText(rejection));
  } finally {
    startsInFlight -= 1;
    if (startsInFlight === 0) early = [];
  }
}

export async function startPiSignIn(
  row: ProviderRow,
  loginType: "oauth" | "api_key",
  origin: SignInDialog["origin"],
): Promise<void> {
  await startSignIn(invoke("start_pi_login", { provider: row.id, loginType }), {
    origin,
    provider: row.id,
    providerName: row.name,
  });
}

export async function startClaudeSignIn(): Promise<void> {
  await startSignIn(invoke("start_claude_login"), {
    origin: "settings",
    provider: claudeOption.id,
    providerName: claudeOption.name,
  });
}

function finish(dialog: SignInDialog, message: string, connected = false): void {
  updateProviders((state) => ({ ...state, message, messageConnected: connected, dialog: null, read: "idle" }));
  if (dialog.provider === claudeOption.id) {
    askClaudeAgain();
  }
  catalogStale();
}

function apply(event: SignInEvent): void {
  const dialog = slice().dialog;
  if (dialog === null || dialog.session !== event.session) {
    return;
  }
  const change = (next: SignInDialog) => {
    updateProviders((state) => (state.dialog === dialog ? { ...state, dialog: next } : state));
  };
  switch (event.kind) {
    case "prompt":
      change({ ...dialog, prompts: [...dialog.prompts, event.prompt] });
      return;
    case "promptClosed":
      change({ ...dialog, prompts: dialog.prompts.filter((prompt) => prompt.id !== event.id) });
      return;
    case "authUrl": {
      const instructions = event.instructions ?? dialog.authUrl?.instructions;
      change({ ...dialog, authUrl: instructions === undefined ? { url: event.url } : { url: event.url, instructions } });
      return;
    }
    case "deviceCode":
      change({ ...dialog, deviceCode: { userCode: event.userCode, verificationUri: event.verificationUri } });
      return;
    case "note":
      change({ ...dialog, notes: [...dialog.notes, event.message].slice(-5) });
      return;
    case "done":
      finish(
        dialog,
        event.ready !== null
          ? t("Connected to {providerName}.", { providerName: shownName(dialog.providerName) })
          : t("{providerName} did not report a sign-in. Try again.", { providerName: shownName(dialog.providerName) }),
        event.ready !== null,
      );
      return;
    case "failed":
      finish(dialog, event.message);
      return;
  }
}

// The standing listener's handler: one for both kinds of sign-in.
export function takeSignInEvent(payload: unknown): void {
  const event = decodeSignInEvent(payload);
  if (event === undefined) {
    return;
  }
  const dialog = slice().dialog;
  if (startsInFlight > 0 && dialog?.session !== event.session) {
    early.push(event);
    return;
  }
  apply(event);
}

const claudeCommands = { answer: "answer_claude_login", cancel: "cancel_claude_login" } as const;
const piCommands = { answer: "answer_pi_login", cancel: "cancel_pi_login" } as const;

function commandsOf(dialog: SignInDialog): typeof claudeCommands | typeof piCommands {
  return dialog.provider === claudeOption.id ? claudeCommands : piCommands;
}

export async function answerPrompt(promptId: string, value: string): Promise<void> {
  const dialog = slice().dialog;
  if (dialog === null) {
    return;
  }
  updateProviders((state) =>
    state.dialog === null
      ? state
      : { ...state, dialog: { ...state.dialog, prompts: state.dialog.prompts.filter((prompt) => prompt.id !== promptId) } },
  );
  try {
    await invoke(commandsOf(dialog).answer, { session: dialog.session, promptId, value });
  } catch (rejection) {
    setMessage(errorText(rejection));
  }
}

// The dialog stays until the sign-in's "failed" event arrives.
export async function cancelSignIn(): Promise<void> {
  const dialog = slice().dialog;
  if (dialog === null) {
    return;
  }
  try {
    await invoke(commandsOf(dialog).cancel, { session: dialog.session });
  } catch (rejection) {
    setMessage(errorText(rejection));
  }
}

export async function openSignInPage(url: string): Promise<void> {
  try {
    await invoke("open_external_url", { url });
  } catch (rejection) {
    setMessage(errorText(rejection));
  }
}

// Only one confirmation at a time; "Keep" closes it.
export function confirm(id: string | null): void {
  updateProviders((state) => (state.confirming === id ? state : { ...state, confirming: id }));
}

export async function disconnect(row: ProviderRow): Promise<void> {
  updateProviders((state) => ({ ...state, message: null, busy: row.id, confirming: null }));
  try {
    const ready = decodeReady(await invoke("disconnect_pi_provider", { provider: row.id }));
    setMessage(
      ready !== null
        ? t("Pi forgot its sign-in for {name}, which is still connected through your environment.", { name: row.name })
        : t("Disconnected {name}.", { name: row.name }),
    );
    catalogStale();
  } catch (rejection) {
    setMessage(errorText(rejection));
  } finally {
    updateProviders((state) => ({ ...state, busy: null, read: "idle" }));
  }
}

export async function signOutOfClaude(): Promise<void> {
  updateProviders((state) => ({ ...state, message: null, busy: claudeOption.id, confirming: null }));
  try {
    await invoke("sign_out_of_claude");
    setMessage(t("Signed out of Claude."));
  } catch (rejection) {
    setMessage(errorText(rejection));
  } finally {
    updateProviders((state) => ({ ...state, busy: null, claudeAsks: state.claudeAsks + 1 }));
  }
}

const claudeAsks = new RequestSequence();

export async function askClaudeSignIn(): Promise<void> {
  updateProviders((state) => ({ ...state, claude: "checking" }));
  await settleIfCurrent(
    claudeAsks.begin(),
    invoke("inspect_claude_sign_in").then(decodeClaudeSignedIn),
    (signedIn) => {
      updateProviders((state) => ({ ...state, claude: signedIn ? "signedIn" : "signedOut" }));
    },
    () => {
      updateProviders((state) => ({ ...state, claude: "undetermined" }));
    },
  );
}

// "Continue" on the provider step: the step asked for from the model step ends.
export function leaveProviderStep(): void {
  reportSetup({ connectAnotherProvider: false });
  setMessage(null);
  catalogStale();
}

// Tests start every case with no start in flight.
export function resetSignInIntake(): void {
  startsInFlight = 0;
  early = [];
}
