// The providers slice of the root store: Pi's providers and the one sign-in dialog, the
// Claude sign-in status, the OpenRouter key and what Ostrel learned.

export type ReadState = "idle" | "loading" | "ready" | "error";

export interface SignInReady {
  type: "oauth" | "api_key";
  source?: string;
}

export interface ProviderRow {
  id: string;
  name: string;
  apiKey: boolean;
  oauth: boolean;
  // Pi keeps the sign-in itself; false when it comes from the environment.
  stored: boolean;
  oauthName?: string;
  ready: SignInReady | null;
  // Where Pi finds the key when it keeps no sign-in: the provider's own entry in Pi's
  // models.json, or the environment.
  keySource?: "models_json" | "environment";
  // The models the provider declares in Pi's models.json, with the names Pi gives them.
  models?: { id: string; name: string }[];
}

export type PromptKind = "text" | "secret" | "manual_code";

export type DialogPrompt =
  | { id: string; kind: "select"; message: string; options: { id: string; label: string }[] }
  | { id: string; kind: PromptKind; message: string; placeholder?: string };

export interface SignInDialog {
  session: number;
  origin: "setup" | "settings";
  // A Pi provider id or the Claude option's.
  provider: string;
  providerName: string;
  prompts: DialogPrompt[];
  // The newest five.
  notes: string[];
  authUrl?: { url: string; instructions?: string };
  deviceCode?: { userCode: string; verificationUri: string };
}

export type ClaudeSignIn = "unasked" | "checking" | "signedIn" | "signedOut" | "undetermined";

export interface KeyStatus {
  configured: boolean;
  lastCheck: { atMs: number; outcome: "worked" | "refused" | "unreachable" } | null;
  declined: boolean;
}

export interface LearningStatus {
  at: string;
  outcome: "learned" | "no_key" | "failed";
  pieces: number;
  memories: number;
  failed: number;
  skipped: number;
  waiting: number;
  message?: string;
}

export interface ProvidersState {
  rows: ProviderRow[];
  // Pi's own words on what it could not use when it last reported (a models.json it cannot
  // read), or null.
  problem: string | null;
  read: ReadState;
  readOnce: boolean;
  // One line shared by every provider operation, and whether it tells of a connection made
  // (a note) rather than of a failure (an alert).
  message: string | null;
  messageConnected: boolean;
  // The provider being disconnected, or the Claude option while signing out.
  busy: string | null;
  confirming: string | null;
  dialog: SignInDialog | null;
  claude: ClaudeSignIn;
  // Changed to have the Claude sign-in status asked again.
  claudeAsks: number;
  key: KeyStatus | null;
  keyRead: ReadState;
  keyMessage: string | null;
  keyBusy: boolean;
  notNow: boolean;
  learning: LearningStatus | null;
}

export const initialProvidersState: ProvidersState = {
  rows: [],
  problem: null,
  read: "idle",
  readOnce: false,
  message: null,
  messageConnected: false,
  busy: null,
  confirming: null,
  dialog: null,
  claude: "unasked",
  claudeAsks: 0,
  key: null,
  keyRead: "idle",
  keyMessage: null,
  keyBusy: false,
  notNow: false,
  learning: null,
};
