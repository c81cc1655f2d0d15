// The agent slice of the root store: the agent settings as shown and as last written,
// the model catalog, the model intents and the session's invocation controls.
import type { PiModelRow } from "./catalog";
import { emptyModelIntents, type ModelIntents } from "./intents";
import { defaultProviderConfig, fieldsFromConfig, type ControlFields, type ProviderConfig } from "./providerConfig";
import { defaultAgentSettings, type AgentSettings, type InvocationMode } from "./settings";

export type AgentSettingsStatus = "checking" | "ready" | "saving" | "error";
export type CatalogState = "idle" | "loading" | "ready" | "error";

export interface ProfileDialogTarget {
  journeyId: string;
  threadId: string | null;
}

export interface AgentState {
  // What the screens show.
  settings: AgentSettings;
  // What the write queue applies the next change to: the last document written (or read).
  base: AgentSettings;
  status: AgentSettingsStatus;
  message: string | null;
  // The Advanced tab's choice; it goes back to the saved mode when a save fails.
  modeChoice: InvocationMode;
  catalog: CatalogState;
  catalogRows: PiModelRow[];
  intents: ModelIntents;
  intentsBusy: boolean;
  intentsMessage: string | null;
  intentsError: boolean;
  // The configuration "Apply for this session" set; it lives as long as the page.
  applied: ProviderConfig;
  // The session controls' fields as typed, until applied.
  fields: ControlFields;
  profileDialog: ProfileDialogTarget | null;
}

export const initialAgentState: AgentState = {
  settings: defaultAgentSettings(),
  base: defaultAgentSettings(),
  status: "checking",
  message: null,
  modeChoice: "ostrel",
  catalog: "idle",
  catalogRows: [],
  intents: emptyModelIntents(),
  intentsBusy: false,
  intentsMessage: null,
  intentsError: false,
  applied: defaultProviderConfig(),
  fields: fieldsFromConfig(defaultProviderConfig()),
  profileDialog: null,
};
