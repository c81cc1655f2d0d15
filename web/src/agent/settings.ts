import { isObject } from "../bridge";
import { t, type SimpleKey } from "../texts";
// The agent settings document as the page reads, changes and writes it, and the
// effective profile of a conversation resolved from it.

export const thinkingLevels = ["pi-default", "off", "minimal", "low", "medium", "high", "xhigh", "max"] as const;
export type ThinkingLevel = (typeof thinkingLevels)[number];

export const invocationModes = ["ostrel", "raw"] as const;
export type InvocationMode = (typeof invocationModes)[number];

export interface ModelSelection {
  provider: string;
  model: string;
}

export interface GlobalProfile {
  model: ModelSelection;
  thinkingLevel: ThinkingLevel;
  invocationMode: InvocationMode;
}

export interface OverrideProfile {
  model?: ModelSelection;
  thinkingLevel?: ThinkingLevel;
}

export interface AgentSettings {
  schemaVersion: "1.0.0" | "1.1.0";
  globalProfile: GlobalProfile;
  journeyOverrides: Record<string, OverrideProfile>;
  conversationOverrides: Record<string, OverrideProfile>;
}

export const agentSettingsSchemaVersion = "1.1.0";

export function defaultAgentSettings(): AgentSettings {
  return {
    schemaVersion: agentSettingsSchemaVersion,
    globalProfile: {
      model: { provider: "openai-codex", model: "gpt-5.4-mini" },
      thinkingLevel: "pi-default",
      invocationMode: "ostrel",
    },
    journeyOverrides: {},
    conversationOverrides: {},
  };
}

// A document, or a value inside one, that breaks its rule: the message says which.
export class DocumentRefusal extends Error {
  override name = "DocumentRefusal";
}

type Json = Record<string, unknown>;

export function isThinkingLevel(value: unknown): value is ThinkingLevel {
  return typeof value === "string" && (thinkingLevels as readonly string[]).includes(value);
}

const providerPattern = /^[A-Za-z0-9][A-Za-z0-9._:+-]{0,159}$/;
const modelPattern = /^[A-Za-z0-9][A-Za-z0-9._:+/-]{0,159}$/;
const slugPattern = /^[a-z0-9][a-z0-9-]{0,78}[a-z0-9]$/;
// The longest thread id the back end mints (a Desktop Conversation's carries 64 characters of
// its Journey's id and a time stamp); a check compares this copy with the back end's.
export const threadIdMaxBytes = 128;
const threadPattern = new RegExp(`^[a-z0-9][a-z0-9-]{0,${String(threadIdMaxBytes - 2)}}[a-z0-9]$`);

export function isProviderId(value: unknown): value is string {
  return typeof value === "string" && providerPattern.test(value);
}

export function isModelId(value: unknown): value is string {
  if (typeof value !== "string" || value.length > 160) {
    return false;
  }
  return modelPattern.test(value.startsWith("~") ? value.slice(1) : value);
}

// Journey ids as the settings and the intents name them; intent ids follow it too.
export function isSettingsSlug(value: string): boolean {
  return slugPattern.test(value);
}

export function isConversationKey(key: string): boolean {
  const parts = key.split("|");
  if (parts.length !== 2) {
    return false;
  }
  const [journey = "", thread = ""] = parts;
  return isSettingsSlug(journey) && (thread === "" || threadPattern.test(thread));
}

export function conversationKey(journeyId: string, threadId: string | null | undefined): string {
  return `${journeyId}|${threadId ?? ""}`;
}

function refuse(message: string): never {
  throw new DocumentRefusal(message);
}

// A refusal in one of the page's own sentences.
function refuseWith(message: SimpleKey): never {
  refuse(t(message));
}

function checkObject(value: unknown, label: string, allowed: readonly string[]): Json {
  if (!isObject(value)) {
    refuse(t("{label} is invalid.", { label }));
  }
  if (Object.keys(value).some((key) => !allowed.includes(key))) {
    refuse(t("{label} contains unsupported fields.", { label }));
  }
  return value;
}

function readSelection(value: unknown, label: string): ModelSelection {
  const selection = checkObject(value, label, ["provider", "model"]);
  if (!isProviderId(selection.provider)) {
    refuseWith("Agent settings provider is invalid.");
  }
  if (!isModelId(selection.model)) {
    refuseWith("Agent settings model is invalid.");
  }
  return { provider: selection.provider, model: selection.model };
}

function readLevel(value: unknown): ThinkingLevel {
  return isThinkingLevel(value) ? value : refuseWith("Agent settings thinking level is invalid.");
}

function readOverride(value: unknown, path: string): OverrideProfile {
  const label = t("Agent settings {path}", { path });
  const override = checkObject(value, label, ["model", "thinkingLevel"]);
  const profile: OverrideProfile = {};
  if (override.model !== undefined) {
    profile.model = readSelection(override.model, t("Agent settings {path}", { path: `${path}.model` }));
  }
  if (override.thinkingLevel !== undefined) {
    profile.thinkingLevel = readLevel(override.thinkingLevel);
  }
  return profile;
}

function readOverrides(
  value: unknown,
  label: string,
  field: string,
  keyRule: (key: string) => boolean,
  keyMessage: SimpleKey,
): Record<string, OverrideProfile> {
  if (!isObject(value)) {
    refuse(t("{label} is invalid.", { label }));
  }
  const overrides: Record<string, OverrideProfile> = {};
  for (const [key, entry] of Object.entries(value)) {
    if (!keyRule(key)) {
      refuseWith(keyMessage);
    }
    overrides[key] = readOverride(entry, `${field}.${key}`);
  }
  return overrides;
}

const rootKeys = ["schemaVersion", "globalProfile", "journeyOverrides", "conversationOverrides"];

// The document from its stored text, checked in the order the messages name; the first
// broken rule refuses it whole.
export function readAgentSettings(text: string): AgentSettings {
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    refuseWith("Agent settings contain malformed JSON.");
  }
  const root = checkObject(parsed, t("Agent settings root"), rootKeys);
  const schemaVersion = root.schemaVersion;
  if (schemaVersion !== "1.0.0" && schemaVersion !== "1.1.0") {
    refuseWith("Agent settings schema version is unsupported.");
  }
  const global = checkObject(root.globalProfile, t("Agent settings global profile"), [
    "model",
    "thinkingLevel",
    "invocationMode",
  ]);
  if (!("model" in global) || !("thinkingLevel" in global) || !("invocationMode" in global)) {
    refuseWith("Agent settings global profile is invalid.");
  }
  const model = readSelection(global.model, t("Agent settings global model"));
  const thinkingLevel = readLevel(global.thinkingLevel);
  const mode = global.invocationMode;
  if (mode !== "ostrel" && mode !== "raw") {
    refuseWith("Agent settings invocation mode is invalid.");
  }
  const journeyOverrides = readOverrides(
    root.journeyOverrides,
    t("Agent settings Journey overrides"),
    "journeyOverrides",
    isSettingsSlug,
    "Agent settings Journey ID is invalid.",
  );
  const conversationOverrides =
    root.conversationOverrides === undefined
      ? {}
      : readOverrides(
          root.conversationOverrides,
          t("Agent settings conversation overrides"),
          "conversationOverrides",
          isConversationKey,
          "Agent settings conversation key is invalid.",
        );
  return {
    schemaVersion,
    globalProfile: { model, thinkingLevel, invocationMode: mode },
    journeyOverrides,
    conversationOverrides,
  };
}

function normalizeOverride(profile: OverrideProfile): OverrideProfile {
  const out: OverrideProfile = {};
  if (profile.model !== undefined) {
    out.model = { provider: profile.model.provider, model: profile.model.model };
  }
  if (profile.thinkingLevel !== undefined) {
    out.thinkingLevel = profile.thinkingLevel;
  }
  return out;
}

function normalizeOverrides(overrides: Record<string, OverrideProfile>): Record<string, OverrideProfile> {
  return Object.fromEntries(Object.entries(overrides).map(([key, profile]) => [key, normalizeOverride(profile)]));
}

// The text to store: the normalized document, always of the current schema, checked
// by the same reader before it leaves the page.
export function writeAgentSettings(settings: AgentSettings): string {
  const { model, thinkingLevel, invocationMode } = settings.globalProfile;
  const normalized = {
    schemaVersion: agentSettingsSchemaVersion,
    globalProfile: { model: { provider: model.provider, model: model.model }, thinkingLevel, invocationMode },
    journeyOverrides: normalizeOverrides(settings.journeyOverrides),
    conversationOverrides: normalizeOverrides(settings.conversationOverrides),
  };
  const text = JSON.stringify(normalized, null, 2);
  readAgentSettings(text);
  return text;
}

// Replaces (or, given neither field, removes) the override kept under a Journey id or
// a conversation key.
export function withOverride(
  settings: AgentSettings,
  scope: "journey" | "conversation",
  key: string,
  profile: OverrideProfile,
): AgentSettings {
  if (scope === "journey" ? !isSettingsSlug(key) : !isConversationKey(key)) {
    refuseWith(scope === "journey" ? "Agent settings Journey ID is invalid." : "Agent settings conversation key is invalid.");
  }
  const field = scope === "journey" ? "journeyOverrides" : "conversationOverrides";
  const next = Object.fromEntries(Object.entries(settings[field]).filter(([existing]) => existing !== key));
  if (profile.model !== undefined || profile.thinkingLevel !== undefined) {
    next[key] = normalizeOverride(profile);
  }
  return { ...settings, [field]: next };
}

export type ProfileSource = "conversation" | "journey" | "global";

export interface EffectiveProfile {
  model: ModelSelection;
  thinkingLevel: ThinkingLevel;
  invocationMode: InvocationMode;
  modelSource: ProfileSource;
  thinkingSource: ProfileSource;
}

// The profile a turn of this conversation runs with; without a thread id (or with
// conversations left out) the Journey default.
export function effectiveProfile(
  settings: AgentSettings,
  journeyId: string | null,
  threadId: string | null | undefined,
  { withConversation = true }: { withConversation?: boolean } = {},
): EffectiveProfile {
  const journey = journeyId === null ? undefined : settings.journeyOverrides[journeyId];
  const conversation =
    journeyId === null || !withConversation
      ? undefined
      : settings.conversationOverrides[conversationKey(journeyId, threadId)];
  const global = settings.globalProfile;
  const pick = <K extends "model" | "thinkingLevel">(field: K): [NonNullable<OverrideProfile[K]>, ProfileSource] => {
    const fromConversation = conversation?.[field];
    if (fromConversation !== undefined) return [fromConversation, "conversation"];
    const fromJourney = journey?.[field];
    if (fromJourney !== undefined) return [fromJourney, "journey"];
    return [global[field], "global"];
  };
  const [model, modelSource] = pick("model");
  const [thinkingLevel, thinkingSource] = pick("thinkingLevel");
  return { model, thinkingLevel, invocationMode: global.invocationMode, modelSource, thinkingSource };
}

export function journeyDefaultProfile(settings: AgentSettings, journeyId: string | null): EffectiveProfile {
  return effectiveProfile(settings, journeyId, null, { withConversation: false });
}

export function sameSelection(a: ModelSelection, b: ModelSelection): boolean {
  return a.provider === b.provider && a.model === b.model;
}
