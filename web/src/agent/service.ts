// The agent settings' long-lived work: the start-up loads, the write queue every change
// goes through, the catalog read, the intents' saves and the occupancy inspection.
import { errorText, invoke, RequestSequence, type Release } from "../bridge";
import { onClaudeModelsChanged, reportSetup } from "../first-run";
import { onModelCatalogStale } from "../providers";
import { rootStore, updateAgent, type RootState } from "../store";
import { readCatalog } from "./catalog";
import { emptyModelIntents, readModelIntents, writeModelIntents, type ModelIntents } from "./intents";
import { configFromFields, defaultProviderConfig, fieldsFromConfig, type ControlFields } from "./providerConfig";
import {
  defaultAgentSettings,
  readAgentSettings,
  withOverride,
  writeAgentSettings,
  type AgentSettings,
  type InvocationMode,
  type ModelSelection,
  type OverrideProfile,
  type ThinkingLevel,
} from "./settings";
import type { AgentState } from "./state";
import { t } from "../texts";
import { setProviderRows } from "./names";

function update(change: Partial<AgentState> | ((slice: AgentState) => Partial<AgentState>)): void {
  updateAgent((slice) => ({ ...slice, ...(typeof change === "function" ? change(slice) : change) }));
}

function agent(): AgentState {
  return rootStore.get().agent;
}

export async function loadAgentSettings(): Promise<void> {
  try {
    const value = await invoke("load_agent_settings");
    if (value === null) {
      const settings = defaultAgentSettings();
      update({ settings, base: settings, modeChoice: settings.globalProfile.invocationMode, status: "ready" });
      reportSetup({ setupFinished: false });
      return;
    }
    const settings = readAgentSettings(typeof value === "string" ? value : "");
    update({
      settings,
      base: settings,
      modeChoice: settings.globalProfile.invocationMode,
      status: "ready",
      message: t("Agent defaults restored from this device."),
    });
    reportSetup({ setupFinished: true });
  } catch (rejection) {
    update({ status: "error", message: errorText(rejection) });
    reportSetup({ setupFinished: false });
  }
}

// Changes are written one after another, each applied to the last document written, so a
// failed write never leaves a half-made document for the next change to build on.
let writes: Promise<unknown> = Promise.resolve();

export function saveAgentSettings(change: (base: AgentSettings) => AgentSettings, success: string): Promise<boolean> {
  update({ status: "saving", message: null });
  const run = writes.then(async () => {
    let next: AgentSettings;
    try {
      const text = writeAgentSettings(change(agent().base));
      await invoke("save_agent_settings", { payload: text });
      // What was written, as the next load will read it.
      next = readAgentSettings(text);
    } catch (rejection) {
      update({ status: "error", message: errorText(rejection) });
      return false;
    }
    update({
      settings: next,
      base: next,
      status: "ready",
      message: success,
      modeChoice: next.globalProfile.invocationMode,
    });
    return true;
  });
  writes = run;
  return run;
}

export function saveGlobalProfile(model: ModelSelection, thinkingLevel: ThinkingLevel, success: string): Promise<boolean> {
  return saveAgentSettings(
    (base) => ({ ...base, globalProfile: { ...base.globalProfile, model, thinkingLevel } }),
    success,
  );
}

export async function saveModelStepChoice(model: ModelSelection): Promise<void> {
  const saved = await saveAgentSettings(
    (base) => ({ ...base, globalProfile: { model, thinkingLevel: "pi-default", invocationMode: "ostrel" } }),
    t("Model saved on this device."),
  );
  if (saved) {
    update({ modeChoice: "ostrel" });
    reportSetup({ setupFinished: true });
  }
}

export function restoreDefaults(): Promise<boolean> {
  return saveAgentSettings(() => defaultAgentSettings(), t("Tesselin agent defaults restored."));
}

export async function saveInvocationMode(mode: InvocationMode): Promise<void> {
  update({ modeChoice: mode });
  const saved = await saveAgentSettings(
    (base) => ({ ...base, globalProfile: { ...base.globalProfile, invocationMode: mode } }),
    t("Invocation mode saved on this device."),
  );
  if (!saved) {
    update((slice) => ({ modeChoice: slice.base.globalProfile.invocationMode }));
  }
}

export function saveOverride(
  scope: "journey" | "conversation",
  key: string,
  profile: OverrideProfile,
  success: string,
): Promise<boolean> {
  return saveAgentSettings((base) => withOverride(base, scope, key, profile), success);
}

// Removes the Journey's override and the conversation's together, as one write.
export function inheritGlobalDefaults(journeyId: string, key: string, success: string): Promise<boolean> {
  return saveAgentSettings(
    (base) => withOverride(withOverride(base, "journey", journeyId, {}), "conversation", key, {}),
    success,
  );
}

export function clearAgentMessage(): void {
  update({ message: null });
}

// A choice the page itself refuses (a model key that cannot be read back, a model not
// offered) is told in the same message line.
export function showAgentMessage(message: string): void {
  update({ message });
}

// The catalog: read whenever the home is validated and nothing is read or being read.
const catalogReads = new RequestSequence();

function readCatalogWhenWanted(state: RootState): void {
  if (state.firstRun.diagnostic?.status !== "validated" || state.agent.catalog !== "idle") {
    return;
  }
  const ticket = catalogReads.begin();
  update({ catalog: "loading" });
  invoke("list_pi_models").then(
    (value) => {
      if (!ticket.isCurrent()) return;
      try {
        update({ catalog: "ready", catalogRows: readCatalog(value) });
      } catch (rejection) {
        update({ catalog: "error", message: errorText(rejection) });
      }
    },
    (rejection: unknown) => {
      if (ticket.isCurrent()) {
        update({ catalog: "error", message: errorText(rejection) });
      }
    },
  );
}

// Other areas (sign-ins, installs) and the retry buttons ask for a fresh read.
export function rereadModelCatalog({ clearMessage = false } = {}): void {
  catalogReads.invalidate();
  update(clearMessage ? { catalog: "idle", message: null } : { catalog: "idle" });
}

export async function loadModelIntents(): Promise<void> {
  try {
    const value = await invoke("load_model_intents");
    update({ intents: value === null ? emptyModelIntents() : readModelIntents(typeof value === "string" ? value : "") });
  } catch (rejection) {
    update({ intents: emptyModelIntents(), intentsError: true, intentsMessage: errorText(rejection) });
  }
}

export async function saveModelIntents(next: ModelIntents): Promise<boolean> {
  update({ intentsBusy: true, intentsMessage: null, intentsError: false });
  try {
    const text = writeModelIntents(next);
    await invoke("save_model_intents", { payload: text });
    update({ intents: readModelIntents(text), intentsBusy: false });
    return true;
  } catch (rejection) {
    update({ intentsBusy: false, intentsError: true, intentsMessage: errorText(rejection) });
    return false;
  }
}

export function editSessionControls(change: Partial<ControlFields>): void {
  update((slice) => ({ fields: { ...slice.fields, ...change } }));
}

export function applySessionControls(): void {
  update((slice) => {
    const applied = configFromFields(slice.fields, slice.settings.globalProfile.invocationMode);
    return { applied, fields: fieldsFromConfig(applied) };
  });
}

export function resetSessionControls(): void {
  update((slice) => {
    const applied = defaultProviderConfig(slice.settings.globalProfile.invocationMode);
    return { applied, fields: fieldsFromConfig(applied) };
  });
}

export function openProfileDialog(journeyId: string, threadId: string | null): void {
  update({ profileDialog: { journeyId, threadId }, message: null });
}

export function closeProfileDialog(): void {
  update({ profileDialog: null });
}

export function startAgent(): Release {
  const unsubscribe = rootStore.subscribe(() => {
    setProviderRows(rootStore.get().providers.rows);
    readCatalogWhenWanted(rootStore.get());
  });
  setProviderRows(rootStore.get().providers.rows);
  readCatalogWhenWanted(rootStore.get());
  // Claude models bring their own models to the catalog.
  const stopClaude = onClaudeModelsChanged(() => {
    rereadModelCatalog();
  });
  // A sign-in that ends or a provider that goes changes which models can be chosen.
  const stopProviders = onModelCatalogStale(() => {
    rereadModelCatalog();
  });
  return () => {
    unsubscribe();
    stopClaude();
    stopProviders();
    catalogReads.invalidate();
  };
}
