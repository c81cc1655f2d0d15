// Reading the stored preferences document. A key marked "refusing" that fails its rule
// refuses the whole document (every value takes its default); any other key that fails
// falls back to its own default; unknown keys are ignored.
import { isObject } from "../bridge";
import {
  appLanguages,
  defaultPreferences,
  journeyIconIds,
  journeyLanguages,
  themeIds,
  toneIds,
  voiceLanguages,
  type ConversationSelection,
  type FieldView,
  type JourneyAppearance,
  type JourneyLanguage,
  type JourneyView,
  type Preferences,
  type QuitEndedTurn,
  type WorkedConversation,
} from "./document";
import { isJourneyId } from "./journeyId";

export const preferencesSchemaVersion = "0.1.0";

export type PreferencesReading =
  | { outcome: "accepted"; preferences: Preferences }
  // Not JSON, not the document, or a refusing key failed: the defaults, and the reason (for
  // developers: the page shows none of it, it starts from the defaults).
  | { outcome: "refused"; preferences: Preferences; reason: string };

type Json = Record<string, unknown>;

class Refusal extends Error {}

// A value that fails its rule.
const invalid = Symbol("invalid");
type Checked<T> = T | typeof invalid;

function isNonBlank(value: unknown): value is string {
  return typeof value === "string" && value.trim() !== "";
}

function isDateText(value: unknown): value is string {
  return typeof value === "string" && !Number.isNaN(Date.parse(value));
}

function oneOf<T extends string>(values: readonly T[], value: unknown): value is T {
  return typeof value === "string" && (values as readonly string[]).includes(value);
}

function hasExactly(value: Json, keys: string[]): boolean {
  const own = Object.keys(value);
  return own.length === keys.length && keys.every((key) => own.includes(key));
}

function stringArray(value: unknown): Checked<string[]> {
  return Array.isArray(value) && value.every((item) => typeof item === "string") ? [...value] : invalid;
}

// Collapses white space, trims, keeps at most 80 characters; empty is no name.
export function normalizeDisplayName(name: string): string | undefined {
  const normalized = Array.from(name.replace(/\s+/g, " ").trim()).slice(0, 80).join("").trim();
  return normalized === "" ? undefined : normalized;
}

// A path inside a Journey's workspace: 1 to 1,024 characters, not absolute, with no
// empty or ".." segment.
export function isRelativePath(value: unknown): value is string {
  if (typeof value !== "string" || value.length < 1 || value.length > 1024 || value.startsWith("/")) {
    return false;
  }
  return value.split("/").every((segment) => segment !== "" && segment !== "..");
}

function readField(value: unknown): FieldView | undefined {
  if (!isObject(value)) {
    return undefined;
  }
  const { expandedPaths, place, previewExpanded } = value;
  if (!Array.isArray(expandedPaths) || !expandedPaths.every(isRelativePath)) {
    return undefined;
  }
  if (typeof previewExpanded !== "boolean" || !isObject(place)) {
    return undefined;
  }
  let readPlace: FieldView["place"];
  if (place.kind === "briefing") {
    readPlace = { kind: "briefing" };
  } else if (
    place.kind === "node" &&
    (place.relativePath === "" || isRelativePath(place.relativePath)) &&
    typeof place.relativePath === "string"
  ) {
    readPlace = { kind: "node", relativePath: place.relativePath };
  } else {
    return undefined;
  }
  return { expandedPaths: [...expandedPaths], place: readPlace, previewExpanded };
}

function readJourneyView(value: unknown): JourneyView | undefined {
  if (!isObject(value)) {
    return undefined;
  }
  const view: JourneyView = {};
  if (oneOf(["operational", "tactical", "strategic"] as const, value.altitude)) {
    view.altitude = value.altitude;
  }
  if (oneOf(["chat", "artifacts", "canvas", "velmor"] as const, value.operationalSurface)) {
    view.operationalSurface = value.operationalSurface;
  }
  const field = readField(value.field);
  if (field !== undefined) {
    view.field = field;
  }
  return Object.keys(view).length === 0 ? undefined : view;
}

// An object of at most `limit` entries keyed by non-blank ids, each value read by
// `entry` (undefined skips the entry, invalid fails the whole map).
function readMap<T>(
  value: unknown,
  entry: (item: unknown, key: string) => Checked<T> | undefined,
  limit = 256,
  keyRule: (key: string) => boolean = isNonBlank,
): Checked<Record<string, T>> {
  if (!isObject(value)) {
    return invalid;
  }
  const keys = Object.keys(value);
  if (keys.length > limit) {
    return invalid;
  }
  const out: Record<string, T> = {};
  for (const key of keys) {
    if (!keyRule(key)) {
      return invalid;
    }
    const read = entry(value[key], key);
    if (read === invalid) {
      return invalid;
    }
    if (read !== undefined) {
      out[key] = read;
    }
  }
  return out;
}

function readAppearance(value: unknown): Checked<JourneyAppearance> {
  if (!isObject(value)) {
    return invalid;
  }
  if (value.kind === "custom" && hasExactly(value, ["kind"])) {
    return { kind: "custom" };
  }
  if (value.kind === "system" && hasExactly(value, ["kind", "icon"]) && oneOf(journeyIconIds, value.icon)) {
    return { kind: "system", icon: value.icon };
  }
  return invalid;
}

function readHidden(value: unknown): Checked<string[]> | undefined {
  if (!Array.isArray(value) || value.length > 256 || !value.every(isNonBlank)) {
    return invalid;
  }
  const unique = [...new Set(value)];
  return unique.length === 0 ? undefined : unique;
}

function readSelection(value: unknown): Checked<ConversationSelection> {
  if (
    isObject(value) &&
    hasExactly(value, ["kind", "conversationId"]) &&
    oneOf(["desktop_conversation", "ostrel_history"] as const, value.kind) &&
    isNonBlank(value.conversationId)
  ) {
    return { kind: value.kind, conversationId: value.conversationId };
  }
  return invalid;
}

function readWorked(value: unknown): Checked<WorkedConversation[]> {
  if (!Array.isArray(value) || value.length > 64) {
    return invalid;
  }
  const out: WorkedConversation[] = [];
  for (const item of value) {
    if (!isObject(item) || !isNonBlank(item.journeyId) || !isNonBlank(item.threadId) || !isDateText(item.lastWorkedAt)) {
      return invalid;
    }
    const worked: WorkedConversation = {
      journeyId: item.journeyId,
      threadId: item.threadId,
      lastWorkedAt: item.lastWorkedAt,
    };
    if (item.title !== undefined) {
      if (typeof item.title !== "string" || item.title.length > 512) {
        return invalid;
      }
      worked.title = item.title;
    }
    out.push(worked);
  }
  return out;
}

// The fields, in the table's order. A refusing field throws; a defaulting one answers
// its default.
function readFields(raw: Json): Preferences {
  const prefs = defaultPreferences();
  const refuse = (key: string): never => {
    // eslint-disable-next-line texts/from-tables -- a reason for developers, never shown
    throw new Refusal(`${key} is invalid`);
  };
  // Refusing keys. Those that must be present are refused when absent too.
  const required = <T,>(key: string, read: (value: unknown) => Checked<T>): T => {
    const value = read(raw[key]);
    return value === invalid ? refuse(key) : value;
  };
  const optional = <T,>(key: string, read: (value: unknown) => Checked<T>, fallback: T): T => {
    if (!(key in raw)) {
      return fallback;
    }
    return required(key, read);
  };
  const defaulting = <T,>(key: string, read: (value: unknown) => Checked<T>, fallback: T): T => {
    const value = read(raw[key]);
    return value === invalid ? fallback : value;
  };
  const boolean = (value: unknown): Checked<boolean> => (typeof value === "boolean" ? value : invalid);

  prefs.pinnedJourneyIds = required("pinnedJourneyIds", stringArray);
  if ("activeJourneyId" in raw) {
    prefs.activeJourneyId = required("activeJourneyId", (value) => (typeof value === "string" ? value : invalid));
  }
  prefs.recentJourneyIds = required("recentJourneyIds", (value) => {
    const ids = stringArray(value);
    return ids !== invalid && ids.length <= 8 ? ids : invalid;
  });
  prefs.journeyListOrder = required("journeyListOrder", (value) =>
    value === "tree" ? "tree" : value === "recent" || value === "name" ? "recent" : invalid,
  );
  prefs.sidebarCompact = optional("sidebarCompact", boolean, prefs.sidebarCompact);
  prefs.lastWorkedAtByJourneyId = optional(
    "lastWorkedAtByJourneyId",
    (value) => readMap(value, (item) => (isDateText(item) ? item : invalid)),
    prefs.lastWorkedAtByJourneyId,
  );
  prefs.applicationTheme = optional(
    "applicationTheme",
    (value) => (oneOf(themeIds, value) ? value : invalid),
    prefs.applicationTheme,
  );
  prefs.journeyAppearanceById = optional(
    "journeyAppearanceById",
    (value) => readMap(value, readAppearance, Number.POSITIVE_INFINITY, isJourneyId),
    prefs.journeyAppearanceById,
  );
  prefs.voiceLanguage = optional(
    "voiceLanguage",
    (value) => (oneOf(voiceLanguages, value) ? value : invalid),
    prefs.voiceLanguage,
  );

  // Keys that fall back alone.
  const device = raw.voiceInputDeviceId;
  if (typeof device === "string" && device.length >= 1 && device.length <= 256) {
    prefs.voiceInputDeviceId = device;
  }
  prefs.expandedConversationJourneyIds = defaulting(
    "expandedConversationJourneyIds",
    stringArray,
    prefs.expandedConversationJourneyIds,
  );
  prefs.hiddenConversationIdsByJourneyId = defaulting(
    "hiddenConversationIdsByJourneyId",
    (value) => readMap(value, readHidden),
    prefs.hiddenConversationIdsByJourneyId,
  );
  prefs.lastConversationSelectionByJourneyId = defaulting(
    "lastConversationSelectionByJourneyId",
    (value) => readMap(value, readSelection),
    prefs.lastConversationSelectionByJourneyId,
  );
  prefs.journeyViewById = defaulting(
    "journeyViewById",
    (value) => readMap(value, readJourneyView),
    prefs.journeyViewById,
  );
  prefs.hideOstrelHistory = defaulting("hideOstrelHistory", boolean, prefs.hideOstrelHistory);
  prefs.turnCompletionSound = defaulting("turnCompletionSound", boolean, prefs.turnCompletionSound);
  prefs.turnCompletionToneId = defaulting(
    "turnCompletionToneId",
    (value) => (oneOf(toneIds, value) ? value : invalid),
    prefs.turnCompletionToneId,
  );
  if (typeof raw.userDisplayName === "string") {
    const name = normalizeDisplayName(raw.userDisplayName);
    if (name !== undefined) {
      prefs.userDisplayName = name;
    }
  }
  const extensions = isObject(raw.extensions) ? raw.extensions : {};
  prefs.extensions = { agentField: extensions.agentField === true, agentCanvas: extensions.agentCanvas === true };
  prefs.collapsedJourneyIds = defaulting("collapsedJourneyIds", stringArray, prefs.collapsedJourneyIds);
  prefs.hideInactiveJourneys = defaulting("hideInactiveJourneys", boolean, prefs.hideInactiveJourneys);
  prefs.workedConversations = defaulting("workedConversations", readWorked, prefs.workedConversations);
  prefs.journeyLanguageById = isObject(raw.journeyLanguageById)
    ? Object.fromEntries(
        Object.entries(raw.journeyLanguageById).filter(
          (entry): entry is [string, JourneyLanguage] => isJourneyId(entry[0]) && oneOf(journeyLanguages, entry[1]),
        ),
      )
    : {};
  if (oneOf(journeyLanguages, raw.newJourneyLanguage)) {
    prefs.newJourneyLanguage = raw.newJourneyLanguage;
  }
  if (oneOf(appLanguages, raw.appLanguage)) {
    prefs.appLanguage = raw.appLanguage;
  }
  prefs.quitEndedTurns = defaulting("quitEndedTurns", readQuitEnded, prefs.quitEndedTurns);
  return prefs;
}

// The turns a quit ended: at most 16, each naming its conversation and message.
function readQuitEnded(value: unknown): Checked<QuitEndedTurn[]> {
  if (!Array.isArray(value) || value.length > 16) return invalid;
  const turns: QuitEndedTurn[] = [];
  for (const item of value) {
    if (!isObject(item)) return invalid;
    const { journeyId, threadId, userMessageId, text } = item;
    if (typeof journeyId !== "string" || !isJourneyId(journeyId) || !isNonBlank(threadId) || !isNonBlank(userMessageId) || !isNonBlank(text)) return invalid;
    if (threadId.length > 256 || userMessageId.length > 256 || text.length > 600) return invalid;
    turns.push({ journeyId, threadId, userMessageId, text });
  }
  return turns;
}

// Reads the stored text (null: no file yet, which is accepted as the defaults).
export function readPreferences(text: string | null): PreferencesReading {
  if (text === null) {
    return { outcome: "accepted", preferences: defaultPreferences() };
  }
  const refused = (reason: string): PreferencesReading => ({
    outcome: "refused",
    preferences: defaultPreferences(),
    reason,
  });
  let document: unknown;
  try {
    document = JSON.parse(text);
  } catch {
    // eslint-disable-next-line texts/from-tables -- a reason for developers, never shown
    return refused("not JSON");
  }
  if (!isObject(document)) {
    // eslint-disable-next-line texts/from-tables -- a reason for developers, never shown
    return refused("not an object");
  }
  if (document.schemaVersion !== preferencesSchemaVersion) {
    // eslint-disable-next-line texts/from-tables -- a reason for developers, never shown
    return refused("schemaVersion is not 0.1.0");
  }
  if (!isObject(document.preferences)) {
    // eslint-disable-next-line texts/from-tables -- a reason for developers, never shown
    return refused("preferences is not an object");
  }
  if (typeof document.savedAt !== "string") {
    // eslint-disable-next-line texts/from-tables -- a reason for developers, never shown
    return refused("savedAt is not a string");
  }
  try {
    return { outcome: "accepted", preferences: readFields(document.preferences) };
  } catch (error) {
    if (error instanceof Refusal) {
      return refused(error.message);
    }
    throw error;
  }
}
