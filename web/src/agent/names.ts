// What a person reads for what the settings hold as ids: a provider by the name Pi gives it, a
// model by the name its models.json entry declares (else its id, the only name Pi's catalog
// has), a thinking level by its label. Pi's provider rows carry the names; until they are
// read, the ids stand in. The agent area hands the rows in as the providers area reads them
// (startAgent), since the store sits above this module; views that name models subscribe to
// them (useProviderRows) so that a name arriving later is drawn.
import { t, type SimpleKey } from "../texts";
import type { EffectiveProfile, ModelSelection, ProfileSource, ThinkingLevel } from "./settings";

export type ProviderRows = readonly { id: string; name: string; models?: { id: string; name: string }[] }[];

let providerRows: ProviderRows = [];

export function setProviderRows(rows: ProviderRows): void {
  providerRows = rows;
}

const levelLabels: Record<ThinkingLevel, SimpleKey> = {
  "pi-default": "Pi's default thinking",
  off: "No thinking",
  minimal: "Minimal thinking",
  low: "Low thinking",
  medium: "Medium thinking",
  high: "High thinking",
  xhigh: "Extra-high thinking",
  max: "Maximum thinking",
};

export function thinkingLabel(level: ThinkingLevel): string {
  return t(levelLabels[level]);
}

export function providerName(provider: string, rows: ProviderRows = providerRows): string {
  return rows.find((row) => row.id === provider)?.name ?? provider;
}

export function modelName(selection: ModelSelection, rows: ProviderRows = providerRows): string {
  return (
    rows.find((row) => row.id === selection.provider)?.models?.find((model) => model.id === selection.model)?.name ??
    selection.model
  );
}

// A model with its provider: "{provider} / {model}", the model's id beside its name when the
// two differ, so two models of one name stay apart.
export function selectionText(selection: ModelSelection, rows: ProviderRows = providerRows): string {
  const name = modelName(selection, rows);
  const provider = providerName(selection.provider, rows);
  return name === selection.model ? `${provider} / ${name}` : `${provider} / ${name} (${selection.model})`;
}

// A model with its thinking level, as a binding or a profile is shown.
export function bindingLabel(selection: ModelSelection, level: ThinkingLevel, rows?: ProviderRows): string {
  return `${selectionText(selection, rows)} · ${thinkingLabel(level)}`;
}

const sourceNames: Record<ProfileSource, SimpleKey> = {
  conversation: "this conversation",
  journey: "this Journey's own choice",
  global: "the global defaults",
};

// The profile a turn runs with and where its model comes from; Pi's default thinking is not
// named.
export function profileText(profile: EffectiveProfile): string {
  const model = selectionText(profile.model);
  const from = t(sourceNames[profile.modelSource]);
  return profile.thinkingLevel === "pi-default"
    ? t("{model} — from {source}", { model, source: from })
    : t("{model} · {thinking} — from {source}", { model, thinking: thinkingLabel(profile.thinkingLevel), source: from });
}
