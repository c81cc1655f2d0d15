// The model intents document: named pairs of model and thinking level, read, changed
// and written by the page.
import { isObject } from "../bridge";
import {
  DocumentRefusal,
  isModelId,
  isProviderId,
  isSettingsSlug,
  isThinkingLevel,
  type EffectiveProfile,
  type ModelSelection,
  type ThinkingLevel,
} from "./settings";
import { t, type SimpleKey } from "../texts";

export const intentLimit = 12;
export const bindingLimit = 4;
const providerOrderLimit = 48;

export interface ModelIntentBinding {
  model: ModelSelection;
  thinkingLevel: ThinkingLevel;
}

export interface ModelIntent {
  id: string;
  label: string;
  bindings: ModelIntentBinding[];
  whenToUse?: string;
}

export interface ModelIntents {
  schemaVersion: "1.0.0" | "2.0.0" | "2.1.0";
  providerOrder: string[];
  intents: ModelIntent[];
}

export function emptyModelIntents(): ModelIntents {
  return { schemaVersion: "2.0.0", providerOrder: [], intents: [] };
}

function refuse(message: string): never {
  throw new DocumentRefusal(message);
}

// A refusal in one of the page's own sentences.
function refuseWith(message: SimpleKey): never {
  refuse(t(message));
}

type Json = Record<string, unknown>;

// Exactly the required keys, plus the optional ones where given.
function checkKeys(value: unknown, part: SimpleKey, required: string[], optional: string[] = []): Json {
  const label = t(part);
  if (!isObject(value)) {
    refuse(t("{label} is invalid.", { label }));
  }
  const keys = Object.keys(value);
  if (keys.some((key) => !required.includes(key) && !optional.includes(key))) {
    refuse(t("{label} contains an unsupported field.", { label }));
  }
  if (required.some((key) => !keys.includes(key))) {
    refuse(t("{label} is missing a required field.", { label }));
  }
  return value;
}

// Trimmed, with every run of white space one space; undefined when it breaks the rule:
// no control, line-separator or paragraph-separator character, at most `max` characters.
export function normalizeIntentText(text: string, max: number): string | undefined {
  if (/[\u2028\u2029]/.test(text)) {
    return undefined;
  }
  const normalized = text.replace(/\s+/g, " ").trim();
  if (/\p{Cc}/u.test(normalized) || Array.from(normalized).length > max) {
    return undefined;
  }
  return normalized;
}

export function normalizeIntentLabel(label: unknown): string {
  const normalized = typeof label === "string" ? normalizeIntentText(label, 80) : undefined;
  return normalized === undefined || normalized === "" ? refuseWith("Model intent label is invalid.") : normalized;
}

function readWhenToUse(value: unknown): string | undefined {
  const normalized = typeof value === "string" ? normalizeIntentText(value, 160) : undefined;
  if (normalized === undefined) {
    refuseWith("Model intent use is invalid.");
  }
  return normalized === "" ? undefined : normalized;
}

function readSelection(value: unknown): ModelSelection {
  const model = checkKeys(value, "Model intent model", ["provider", "model"]);
  if (!isProviderId(model.provider)) {
    refuseWith("Model intent provider is invalid.");
  }
  if (!isModelId(model.model)) {
    refuseWith("Model intent model is invalid.");
  }
  return { provider: model.provider, model: model.model };
}

function readLevel(value: unknown): ThinkingLevel {
  return isThinkingLevel(value) ? value : refuseWith("Model intent thinking level is invalid.");
}

function readBindings(value: unknown): ModelIntentBinding[] {
  if (!Array.isArray(value) || value.length === 0) {
    refuseWith("Model intent needs a model.");
  }
  if (value.length > bindingLimit) {
    refuseWith("Model intent has too many models.");
  }
  const bindings = value.map((item: unknown) => {
    const binding = checkKeys(item, "Model intent binding", ["model", "thinkingLevel"]);
    return { model: readSelection(binding.model), thinkingLevel: readLevel(binding.thinkingLevel) };
  });
  checkBindings(bindings);
  return bindings;
}

function checkBindings(bindings: ModelIntentBinding[]): void {
  const providers = bindings.map((binding) => binding.model.provider);
  if (new Set(providers).size !== providers.length) {
    refuseWith("Model intent uses a provider twice.");
  }
}

function readIntent(value: unknown, schemaVersion: ModelIntents["schemaVersion"]): ModelIntent {
  if (schemaVersion === "1.0.0") {
    const intent = checkKeys(value, "Model intent", ["id", "label", "model", "thinkingLevel"]);
    const id = readId(intent.id);
    const label = normalizeIntentLabel(intent.label);
    return { id, label, bindings: [{ model: readSelection(intent.model), thinkingLevel: readLevel(intent.thinkingLevel) }] };
  }
  const intent = checkKeys(value, "Model intent", ["id", "label", "bindings"], schemaVersion === "2.1.0" ? ["whenToUse"] : []);
  const id = readId(intent.id);
  const label = normalizeIntentLabel(intent.label);
  const bindings = readBindings(intent.bindings);
  const read: ModelIntent = { id, label, bindings };
  if (intent.whenToUse !== undefined) {
    const whenToUse = readWhenToUse(intent.whenToUse);
    if (whenToUse !== undefined) {
      read.whenToUse = whenToUse;
    }
  }
  return read;
}

function readId(value: unknown): string {
  return typeof value === "string" && isSettingsSlug(value) ? value : refuseWith("Model intent identity is invalid.");
}

function readProviderOrder(value: unknown): string[] {
  if (
    !Array.isArray(value) ||
    value.length > providerOrderLimit ||
    !value.every((item) => isProviderId(item)) ||
    new Set(value).size !== value.length
  ) {
    refuseWith("Model intents provider order is invalid.");
  }
  return [...value];
}

export function readModelIntents(text: string): ModelIntents {
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    refuseWith("Model intents contain malformed JSON.");
  }
  if (!isObject(parsed)) {
    refuseWith("Model intents root is invalid.");
  }
  const schemaVersion = parsed.schemaVersion;
  if (schemaVersion !== "1.0.0" && schemaVersion !== "2.0.0" && schemaVersion !== "2.1.0") {
    refuseWith("Model intents schema version is unsupported.");
  }
  const legacy = schemaVersion === "1.0.0";
  const root = checkKeys(
    parsed,
    "Model intents root",
    legacy ? ["schemaVersion", "intents"] : ["schemaVersion", "providerOrder", "intents"],
  );
  const providerOrder = legacy ? [] : readProviderOrder(root.providerOrder);
  if (!Array.isArray(root.intents)) {
    refuseWith("Model intents collection is invalid.");
  }
  if (root.intents.length > intentLimit) {
    refuseWith("Model intents reached their limit.");
  }
  const intents: ModelIntent[] = [];
  for (const item of root.intents as unknown[]) {
    const intent = readIntent(item, schemaVersion);
    if (intents.some((other) => other.id === intent.id)) {
      refuseWith("Model intent identity is already used.");
    }
    intents.push(intent);
  }
  return { schemaVersion, providerOrder, intents };
}

// The text to store, of the lowest 2.x schema that holds every intent, checked by the
// reader before it leaves the page.
export function writeModelIntents(document: ModelIntents): string {
  const withUse = document.intents.some((intent) => intent.whenToUse !== undefined);
  const normalized = {
    schemaVersion: withUse ? "2.1.0" : "2.0.0",
    providerOrder: [...document.providerOrder],
    intents: document.intents.map((intent) => ({
      id: intent.id,
      label: intent.label,
      bindings: intent.bindings.map((binding) => ({
        model: { provider: binding.model.provider, model: binding.model.model },
        thinkingLevel: binding.thinkingLevel,
      })),
      ...(intent.whenToUse === undefined ? {} : { whenToUse: intent.whenToUse }),
    })),
  };
  const text = JSON.stringify(normalized, null, 2);
  readModelIntents(text);
  return text;
}

// The providers in the order bindings are shown and tried: the stored order of those
// still used, then the others in order of first use.
export function providerOrderInEffect(document: ModelIntents): string[] {
  const used: string[] = [];
  for (const intent of document.intents) {
    for (const binding of intent.bindings) {
      if (!used.includes(binding.model.provider)) {
        used.push(binding.model.provider);
      }
    }
  }
  const stored = document.providerOrder.filter((provider) => used.includes(provider));
  return [...stored, ...used.filter((provider) => !stored.includes(provider))];
}

export function orderedBindings(intent: ModelIntent, order: readonly string[]): ModelIntentBinding[] {
  const rank = (binding: ModelIntentBinding) => {
    const at = order.indexOf(binding.model.provider);
    return at < 0 ? order.length : at;
  };
  return [...intent.bindings].sort((a, b) => rank(a) - rank(b));
}

export function bindingMatches(binding: ModelIntentBinding, profile: EffectiveProfile): boolean {
  return (
    binding.model.provider === profile.model.provider &&
    binding.model.model === profile.model.model &&
    binding.thinkingLevel === profile.thinkingLevel
  );
}

export function activeIntent(
  document: ModelIntents,
  profile: EffectiveProfile,
): { intent: ModelIntent; binding: ModelIntentBinding } | null {
  for (const intent of document.intents) {
    const binding = intent.bindings.find((candidate) => bindingMatches(candidate, profile));
    if (binding !== undefined) {
      return { intent, binding };
    }
  }
  return null;
}

// An intent's id from its label, unique among the ids taken.
export function intentIdFromLabel(label: string, taken: readonly string[]): string {
  let id = label
    .normalize("NFD")
    .replace(/\p{M}/gu, "")
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, "-")
    .replace(/^-+|-+$/g, "")
    .slice(0, 60)
    .replace(/-+$/, "");
  if (!isSettingsSlug(id)) {
    id = "intent";
  }
  if (!taken.includes(id)) {
    return id;
  }
  for (let n = 2; ; n += 1) {
    const candidate = `${id}-${String(n)}`;
    if (!taken.includes(candidate)) {
      return candidate;
    }
  }
}

export interface IntentDraft {
  label: string;
  whenToUse: string;
  bindings: ModelIntentBinding[];
}

// Adds an intent made from the form, or replaces the one being edited in place.
export function withIntent(document: ModelIntents, draft: IntentDraft, editingId: string | null): ModelIntents {
  const label = normalizeIntentLabel(draft.label);
  const whenToUse = readWhenToUse(draft.whenToUse);
  checkBindings(draft.bindings);
  const made = (id: string): ModelIntent => ({
    id,
    label,
    bindings: draft.bindings.map((binding) => ({ model: { ...binding.model }, thinkingLevel: binding.thinkingLevel })),
    ...(whenToUse === undefined ? {} : { whenToUse }),
  });
  if (editingId !== null) {
    const at = document.intents.findIndex((intent) => intent.id === editingId);
    if (at < 0) {
      refuseWith("Model intent does not exist.");
    }
    const intents = [...document.intents];
    intents[at] = made(editingId);
    return { ...document, intents };
  }
  if (document.intents.length >= intentLimit) {
    refuseWith("Model intents reached their limit.");
  }
  const id = intentIdFromLabel(label, document.intents.map((intent) => intent.id));
  return { ...document, intents: [...document.intents, made(id)] };
}

export function withoutIntent(document: ModelIntents, id: string): ModelIntents {
  return { ...document, intents: document.intents.filter((intent) => intent.id !== id) };
}

// Swaps the item at `index` with its neighbour in `direction`; out of range changes nothing.
export function swapped<T>(items: readonly T[], index: number, direction: -1 | 1): T[] {
  const other = index + direction;
  const next = [...items];
  const a = next[index];
  const b = next[other];
  if (a === undefined || b === undefined) {
    return next;
  }
  next[index] = b;
  next[other] = a;
  return next;
}
