// The first-run slice of the root store: the runtime channel diagnostic, the home
// operation, the two install views, the registry import, and what the provider, key and
// model areas report to the gate.
import type { SimpleKey } from "../texts";
import type { RuntimeChannelDiagnostic } from "./diagnostic";
import type { HomeInspection, WslLocation } from "./inspection";

export type { RuntimeChannel } from "./diagnostic";

export type InstallPhase = "download" | "unpack" | "check";

export type InstallView =
  | { state: "idle" }
  | { state: "installing"; phase?: InstallPhase; done: number; total: number }
  | { state: "failed"; message: string };

export interface WslOffer {
  path: string;
  location: WslLocation;
}

export type RegistryImport = "idle" | "importing" | "ready" | "empty" | "error";

// What the provider, key and model areas tell the gate; until they report, the gate
// takes nothing as read and setup as unfinished.
export interface SetupInputs {
  // null until the providers were read; then whether any provider is ready.
  providerReady: boolean | null;
  // The names of the ready providers of the same read, which the steps after the provider
  // step name: they stay in step with providerReady, whatever the providers slice holds later.
  readyProviders: readonly string[];
  signInFromSetupRunning: boolean;
  connectAnotherProvider: boolean;
  // null until the OpenRouter key status was read.
  keyStatus: { kept: boolean; declined: boolean } | null;
  openRouterNotNow: boolean;
  // Agent settings existed at start, or a model was saved since.
  setupFinished: boolean;
}

export interface FirstRunState {
  diagnostic: RuntimeChannelDiagnostic | null;
  homeError: string | null;
  homeBusy: boolean;
  wslOffer: WslOffer | null;
  adoption: HomeInspection | null;
  // The folder chosen on the create screen; null for the default place.
  createFolder: string | null;
  startedChoosing: boolean;
  editConnection: boolean;
  piInstall: InstallView;
  claudeInstall: InstallView;
  claudeUpdateStarted: boolean;
  registryImport: RegistryImport;
  registryMessage: SimpleKey | null;
  handOverTaken: boolean;
  setup: SetupInputs;
}

export const initialFirstRunState: FirstRunState = {
  diagnostic: null,
  homeError: null,
  homeBusy: false,
  wslOffer: null,
  adoption: null,
  createFolder: null,
  startedChoosing: false,
  editConnection: false,
  piInstall: { state: "idle" },
  claudeInstall: { state: "idle" },
  claudeUpdateStarted: false,
  registryImport: "idle",
  registryMessage: null,
  handOverTaken: false,
  setup: {
    providerReady: null,
    readyProviders: [],
    signInFromSetupRunning: false,
    connectAnotherProvider: false,
    keyStatus: null,
    openRouterNotNow: false,
    setupFinished: false,
  },
};
