// The Pi model catalog as the page accepts it, and what the model selects offer from it.
import { isObject } from "../bridge";
import {
  sameSelection,
  thinkingLevels,
  type AgentSettings,
  type ModelSelection,
  type ThinkingLevel,
} from "./settings";
import { t } from "../texts";
import { selectionText } from "./names";

export interface PiModelRow {
  provider: string;
  model: string;
  contextWindow: number;
  maxOutput: number;
  thinking: boolean;
  images: boolean;
  available: boolean;
}

const rowKeys = ["provider", "model", "contextWindow", "maxOutput", "thinking", "images", "available"];

function isCount(value: unknown): value is number {
  return typeof value === "number" && Number.isSafeInteger(value) && value >= 0;
}

export function readCatalog(value: unknown): PiModelRow[] {
  if (!Array.isArray(value)) {
    throw new Error(t("Pi model catalog is invalid."));
  }
  return value.map((row: unknown) => {
    if (!isObject(row)) {
      throw new Error(t("Pi model catalog entry is invalid."));
    }
    if (Object.keys(row).some((key) => !rowKeys.includes(key))) {
      throw new Error(t("Pi model catalog entry contains unsupported fields."));
    }
    const { provider, model, contextWindow, maxOutput, thinking, images, available } = row;
    if (
      typeof provider !== "string" ||
      typeof model !== "string" ||
      !isCount(contextWindow) ||
      !isCount(maxOutput) ||
      typeof thinking !== "boolean" ||
      typeof images !== "boolean" ||
      typeof available !== "boolean"
    ) {
      throw new Error(t("Pi model catalog entry is invalid."));
    }
    return { provider, model, contextWindow, maxOutput, thinking, images, available };
  });
}

function rowOf(catalog: readonly PiModelRow[], selection: ModelSelection): PiModelRow | undefined {
  return catalog.find((row) => sameSelection(row, selection));
}

// A pair the catalog does not know counts as available and as thinking.
export function isAvailable(catalog: readonly PiModelRow[], selection: ModelSelection): boolean {
  return rowOf(catalog, selection)?.available !== false;
}

export function supportsThinking(catalog: readonly PiModelRow[], selection: ModelSelection): boolean {
  return rowOf(catalog, selection)?.thinking !== false;
}

export function unavailabilityNote(catalog: readonly PiModelRow[], selection: ModelSelection): string | null {
  return isAvailable(catalog, selection)
    ? null
    : t(
        "The model {model} is provided by a Pi extension that Tesselin could not load, so this send cannot run it. Choose an available model.",
        { model: selectionText(selection) },
      );
}

export function levelsOffered(
  catalog: readonly PiModelRow[],
  selection: ModelSelection,
  current?: ThinkingLevel,
): ThinkingLevel[] {
  if (supportsThinking(catalog, selection)) {
    return [...thinkingLevels];
  }
  const levels: ThinkingLevel[] = ["pi-default", "off"];
  if (current !== undefined && !levels.includes(current)) {
    levels.push(current);
  }
  return levels;
}

// The level after a model change: one the new model cannot take falls back to "off".
export function levelAfterModelChange(
  catalog: readonly PiModelRow[],
  selection: ModelSelection,
  level: ThinkingLevel,
): ThinkingLevel {
  return !supportsThinking(catalog, selection) && level !== "pi-default" && level !== "off" ? "off" : level;
}

export function modelKey(selection: ModelSelection): string {
  return `${selection.provider}\t${selection.model}`;
}

export function readModelKey(key: string): ModelSelection {
  const tab = key.indexOf("\t");
  if (tab < 1 || tab >= key.length - 1) {
    throw new Error(t("Select a valid Pi model."));
  }
  return { provider: key.slice(0, tab), model: key.slice(tab + 1) };
}

export function selectionOfKey(key: string): ModelSelection | null {
  try {
    return readModelKey(key);
  } catch {
    return null;
  }
}

const collator = new Intl.Collator();

function sortedUnique(selections: ModelSelection[]): ModelSelection[] {
  const byKey = new Map<string, ModelSelection>();
  for (const selection of selections) {
    const key = modelKey(selection);
    if (!byKey.has(key)) {
      byKey.set(key, { provider: selection.provider, model: selection.model });
    }
  }
  return [...byKey.entries()].sort(([a], [b]) => collator.compare(a, b)).map(([, selection]) => selection);
}

// What the model selects offer: the catalog and every model the settings already use,
// so a configured model stays selectable when the catalog cannot be read.
export function modelOptions(
  catalog: readonly PiModelRow[],
  settings: AgentSettings,
  current: ModelSelection | null,
): ModelSelection[] {
  const used = Object.values(settings.journeyOverrides).flatMap((profile) =>
    profile.model === undefined ? [] : [profile.model],
  );
  return sortedUnique([
    ...catalog,
    settings.globalProfile.model,
    ...(current === null ? [] : [current]),
    ...used,
  ]);
}

// The model step's list: the catalog's own pairs, in its order.
export function catalogPairs(catalog: readonly PiModelRow[]): ModelSelection[] {
  const seen = new Set<string>();
  return catalog.flatMap((row) => {
    const key = modelKey(row);
    if (seen.has(key)) return [];
    seen.add(key);
    return [{ provider: row.provider, model: row.model }];
  });
}
