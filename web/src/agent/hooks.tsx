// Reading the agent slice from components, and the selects every model screen shares.
import { useId } from "react";

import { journeysDepthFirst, useRoot, type RootState } from "../store";
import { isAvailable, levelsOffered, modelKey, modelOptions, unavailabilityNote, type PiModelRow } from "./catalog";
import { effectiveProfile, type EffectiveProfile, type ModelSelection, type ThinkingLevel } from "./settings";
import type { AgentState } from "./state";
import { selectionText, thinkingLabel, type ProviderRows } from "./names";
import { shownText, t, tn } from "../texts";

// Views that name models read the provider rows, so a name that arrives later is shown.
export function useProviderRows(): ProviderRows {
  return useRoot((state) => state.providers.rows);
}

// After a start the page reads Pi's rows only once the home is found valid, while the
// conversation is drawn at once. Until that first read settles, views that name a model wait
// for it rather than draw the id that stands in for a name; where no read will come (the home
// not valid, Pi not installed) the ids stand in at once.
export function modelNamesKnown(state: RootState): boolean {
  const { diagnostic } = state.firstRun;
  if (diagnostic === null) return false;
  if (diagnostic.status !== "validated" || diagnostic.piInstalled !== true) return true;
  return state.providers.readOnce || state.providers.read === "error";
}

export function useModelNamesKnown(): boolean {
  return useRoot(modelNamesKnown);
}

// The same for the model catalog, which gives the selected model's context window: a read
// under way with none read before it is a window still to come.
export function catalogPending(state: RootState): boolean {
  const { diagnostic } = state.firstRun;
  if (diagnostic === null) return true;
  if (diagnostic.status !== "validated") return false;
  const { catalog, catalogRows } = state.agent;
  return catalogRows.length === 0 && catalog !== "ready" && catalog !== "error";
}

export function useAgent<T>(selector: (slice: AgentState) => T): T {
  return useRoot((state) => selector(state.agent));
}

// The conversation the screens speak of: the active Journey's own thread until
// conversations can be selected.
export function useCurrentConversation(): { journeyId: string | null; threadId: string | null } {
  const journeyId = useRoot((state) => state.frame.activeJourneyId);
  return { journeyId, threadId: null };
}

export function useEffectiveProfile(journeyId: string | null, threadId: string | null): EffectiveProfile {
  const settings = useAgent((slice) => slice.settings);
  return effectiveProfile(settings, journeyId, threadId);
}

// The model options of every model select: the catalog's and those the settings use.
export function useModelOptions(): ModelSelection[] {
  const rows = useAgent((slice) => slice.catalogRows);
  const settings = useAgent((slice) => slice.settings);
  const { journeyId, threadId } = useCurrentConversation();
  const current = useEffectiveProfile(journeyId, threadId);
  return modelOptions(rows, settings, journeyId === null ? null : current.model);
}

export function useJourneyName(journeyId: string | null): string {
  const registry = useRoot((state) => state.frame.registry);
  return journeysDepthFirst(registry).find((journey) => journey.id === journeyId)?.name ?? journeyId ?? "";
}

export function catalogLine(state: AgentState["catalog"], count: number): string {
  if (state === "loading") return t("Asking Pi which models it has…");
  if (state === "error") return t("Pi's list of models could not be read; the models already chosen can still be chosen.");
  return tn("{count} models available through Pi.", count);
}

export function CatalogLine() {
  const state = useAgent((slice) => slice.catalog);
  const count = useAgent((slice) => slice.catalogRows.length);
  return <p className="settings-note">{catalogLine(state, count)}</p>;
}

export function AgentMessage() {
  const message = useAgent((slice) => slice.message);
  const status = useAgent((slice) => slice.status);
  if (message === null) return null;
  return status === "error" ? (
    <p className="agent-alert" role="alert">
      {shownText(message)}
    </p>
  ) : (
    <p className="settings-note" role="status">
      {shownText(message)}
    </p>
  );
}

export function ModelSelect({
  label,
  options,
  catalog,
  value,
  onChange,
  disabled,
  inherit,
  noteFor,
}: {
  label: string;
  options: ModelSelection[];
  catalog: readonly PiModelRow[];
  value: string;
  onChange: (key: string) => void;
  disabled: boolean;
  // The "inherit" entry, when the select offers one.
  inherit?: string;
  // The pair whose unavailability the note below tells.
  noteFor: ModelSelection | null;
}) {
  const id = useId();
  const names = useProviderRows();
  const note = noteFor === null ? null : unavailabilityNote(catalog, noteFor);
  return (
    <div className="agent-field">
      <label htmlFor={id}>{label}</label>
      <select
        id={id}
        value={value}
        disabled={disabled}
        onChange={(event) => {
          onChange(event.target.value);
        }}
      >
        {inherit !== undefined && <option value="inherit">{inherit}</option>}
        {options.map((option) => {
          const available = isAvailable(catalog, option);
          return (
            <option key={modelKey(option)} value={modelKey(option)} disabled={!available}>
              {available ? selectionText(option, names) : t("{model} — unavailable", { model: selectionText(option, names) })}
            </option>
          );
        })}
      </select>
      {note !== null && <p className="agent-note">{note}</p>}
    </div>
  );
}

export function LevelSelect({
  label,
  catalog,
  model,
  value,
  onChange,
  disabled,
  inherit,
}: {
  label: string;
  catalog: readonly PiModelRow[];
  model: ModelSelection;
  value: ThinkingLevel | "inherit";
  onChange: (level: ThinkingLevel | "inherit") => void;
  disabled: boolean;
  inherit?: string;
}) {
  const id = useId();
  const levels = levelsOffered(catalog, model, value === "inherit" ? undefined : value);
  return (
    <div className="agent-field">
      <label htmlFor={id}>{label}</label>
      <select
        id={id}
        value={value}
        disabled={disabled}
        onChange={(event) => {
          onChange(event.target.value as ThinkingLevel | "inherit");
        }}
      >
        {inherit !== undefined && <option value="inherit">{inherit}</option>}
        {levels.map((level) => (
          <option key={level} value={level}>
            {thinkingLabel(level)}
          </option>
        ))}
      </select>
    </div>
  );
}
