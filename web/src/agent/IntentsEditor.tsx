// The Model Intents editor: the list with its moves, the provider order, and the form
// that adds or edits one intent.
import { useState } from "react";

import { isAvailable, levelAfterModelChange, modelKey, readModelKey, selectionOfKey, unavailabilityNote } from "./catalog";
import { LevelSelect, ModelSelect, useAgent, useModelOptions } from "./hooks";
import {
  bindingLimit,
  intentLimit,
  orderedBindings,
  providerOrderInEffect,
  swapped,
  withIntent,
  withoutIntent,
  type ModelIntent,
  type ModelIntentBinding,
} from "./intents";
import { saveModelIntents } from "./service";
import type { ThinkingLevel } from "./settings";
import { Icon } from "../icons";
import { t } from "../texts";
import { bindingLabel, providerName } from "./names";

interface BindingRow {
  key: string;
  level: ThinkingLevel;
}

interface FormState {
  label: string;
  whenToUse: string;
  // null while no binding row was touched: the one row then follows the model the
  // global defaults card has selected.
  rows: BindingRow[] | null;
  editingId: string | null;
  error: string | null;
}

const freshForm: FormState = { label: "", whenToUse: "", rows: null, editingId: null, error: null };

export function bindingText(binding: ModelIntentBinding): string {
  return bindingLabel(binding.model, binding.thinkingLevel);
}

function IntentRow({
  intent,
  index,
  count,
  order,
  busy,
  onEdit,
  onRemove,
  onMove,
}: {
  intent: ModelIntent;
  index: number;
  count: number;
  order: string[];
  busy: boolean;
  onEdit: () => void;
  onRemove: () => void;
  onMove: (direction: -1 | 1) => void;
}) {
  const rows = useAgent((slice) => slice.catalogRows);
  return (
    <li className="agent-intent">
      <strong>{intent.label}</strong>
      {intent.whenToUse !== undefined && <p className="settings-note">{intent.whenToUse}</p>}
      <ul>
        {orderedBindings(intent, order).map((binding) => {
          const note = unavailabilityNote(rows, binding.model);
          return (
            <li key={binding.model.provider}>
              {bindingText(binding)}
              {note !== null && <p className="agent-note">{note}</p>}
            </li>
          );
        })}
      </ul>
      <div className="agent-actions">
        <button type="button" aria-label={t("Move {label} up", { label: intent.label })} disabled={busy || index === 0} onClick={() => { onMove(-1); }}>
          <Icon name="arrowUp" />
        </button>
        <button
          type="button"
          aria-label={t("Move {label} down", { label: intent.label })}
          disabled={busy || index === count - 1}
          onClick={() => { onMove(1); }}
        >
          <Icon name="arrowDown" />
        </button>
        <button type="button" aria-label={t("Edit {label}", { label: intent.label })} disabled={busy} onClick={onEdit}>
          {t("Edit")}
        </button>
        <button type="button" aria-label={t("Remove {label}", { label: intent.label })} disabled={busy} onClick={onRemove}>
          {t("Remove")}
        </button>
      </div>
    </li>
  );
}

export function IntentsEditor({ defaultModelKey }: { defaultModelKey: string }) {
  const document = useAgent((slice) => slice.intents);
  const busy = useAgent((slice) => slice.intentsBusy);
  const message = useAgent((slice) => slice.intentsMessage);
  const failed = useAgent((slice) => slice.intentsError);
  const rows = useAgent((slice) => slice.catalogRows);
  const options = useModelOptions();
  const [form, setForm] = useState<FormState>(freshForm);
  const formRows = form.rows ?? [{ key: defaultModelKey, level: "pi-default" }];
  const order = providerOrderInEffect(document);
  const atLimit = document.intents.length >= intentLimit && form.editingId === null;
  const locked = busy || atLimit;

  const reset = () => {
    setForm(freshForm);
  };
  const edit = (intent: ModelIntent) => {
    setForm({
      label: intent.label,
      whenToUse: intent.whenToUse ?? "",
      rows: orderedBindings(intent, order).map((binding) => ({ key: modelKey(binding.model), level: binding.thinkingLevel })),
      editingId: intent.id,
      error: null,
    });
  };
  const remove = (intent: ModelIntent) => {
    if (form.editingId === intent.id) reset();
    void saveModelIntents(withoutIntent(document, intent.id));
  };
  const move = (index: number, direction: -1 | 1) => {
    void saveModelIntents({ ...document, intents: swapped(document.intents, index, direction) });
  };
  const moveProvider = (index: number, direction: -1 | 1) => {
    void saveModelIntents({ ...document, providerOrder: swapped(order, index, direction) });
  };
  const addRow = () => {
    const used = new Set(formRows.map((row) => row.key.split("\t")[0]));
    const next = options.find((option) => !used.has(option.provider) && isAvailable(rows, option));
    setForm({ ...form, rows: [...formRows, { key: next === undefined ? defaultModelKey : modelKey(next), level: "pi-default" }] });
  };
  const setRow = (at: number, row: BindingRow) => {
    setForm({ ...form, rows: formRows.map((existing, index) => (index === at ? row : existing)) });
  };
  const submit = async () => {
    let next;
    try {
      const bindings = formRows.map((row) => ({ model: readModelKey(row.key), thinkingLevel: row.level }));
      next = withIntent(document, { label: form.label, whenToUse: form.whenToUse, bindings }, form.editingId);
    } catch (refusal) {
      setForm({ ...form, error: (refusal as Error).message });
      return;
    }
    setForm({ ...form, error: null });
    if (await saveModelIntents(next)) {
      reset();
    }
  };

  return (
    <section className="settings-card" aria-label={t("Model Intents")}>
      <h3>{t("Model Intents")}</h3>
      <p className="settings-note">
        {t("Name the configurations you reach for, in your own words. Each intent binds a model and a thinking level, so choosing one later cannot change the pair behind your back. An intent can hold a model from each provider you use, so one name serves on all of them.")}
      </p>
      {document.intents.length === 0 ? (
        <p>{t("No intents yet — name your first one below.")}</p>
      ) : (
        <ul className="agent-intents">
          {document.intents.map((intent, index) => (
            <IntentRow
              key={intent.id}
              intent={intent}
              index={index}
              count={document.intents.length}
              order={order}
              busy={busy}
              onEdit={() => { edit(intent); }}
              onRemove={() => { remove(intent); }}
              onMove={(direction) => { move(index, direction); }}
            />
          ))}
        </ul>
      )}
      {order.length > 1 && (
        <div className="agent-provider-order">
          <h4>{t("Provider order")}</h4>
          <p className="settings-note">{t("Choosing an intent by its name uses the first provider here whose model can run.")}</p>
          <ol>
            {order.map((provider, index) => (
              <li key={provider}>
                {provider}
                <button
                  type="button"
                  aria-label={t("Move {provider} up", { provider: providerName(provider) })}
                  disabled={busy || index === 0}
                  onClick={() => { moveProvider(index, -1); }}
                >
                  <Icon name="arrowUp" />
                </button>
                <button
                  type="button"
                  aria-label={t("Move {provider} down", { provider: providerName(provider) })}
                  disabled={busy || index === order.length - 1}
                  onClick={() => { moveProvider(index, 1); }}
                >
                  <Icon name="arrowDown" />
                </button>
              </li>
            ))}
          </ol>
        </div>
      )}
      <form
        className="agent-intent-form"
        aria-label={form.editingId === null ? t("New intent") : t("Edit intent")}
        onSubmit={(event) => {
          event.preventDefault();
          void submit();
        }}
      >
        {atLimit && (
          <p className="settings-note">
            {t("Model intents reached their limit of {limit}. Remove one to add another.", { limit: intentLimit })}
          </p>
        )}
        <label>
          {t("Name")}
          <input
            value={form.label}
            maxLength={80}
            disabled={locked}
            onChange={(event) => { setForm({ ...form, label: event.target.value }); }}
          />
        </label>
        <label>
          {t("When to use")}
          <input
            value={form.whenToUse}
            maxLength={160}
            placeholder={t("Optional: the situation you choose this intent for")}
            disabled={locked}
            onChange={(event) => { setForm({ ...form, whenToUse: event.target.value }); }}
          />
        </label>
        {formRows.map((row, index) => {
          const model = selectionOfKey(row.key);
          return (
            <fieldset key={index} className="agent-binding" aria-label={t("Model {number}", { number: index + 1 })}>
              <ModelSelect
                label={t("Model")}
                options={options}
                catalog={rows}
                value={row.key}
                disabled={locked}
                noteFor={model}
                onChange={(key) => {
                  let level = row.level;
                  try {
                    level = levelAfterModelChange(rows, readModelKey(key), level);
                  } catch {
                    // kept; the submit reads the key back and tells
                  }
                  setRow(index, { key, level });
                }}
              />
              {model !== null && (
                <LevelSelect
                  label={t("Thinking level")}
                  catalog={rows}
                  model={model}
                  value={row.level}
                  disabled={locked}
                  onChange={(level) => {
                    if (level !== "inherit") setRow(index, { ...row, level });
                  }}
                />
              )}
              {formRows.length > 1 && (
                <button
                  type="button"
                  aria-label={t("Remove model {number}", { number: index + 1 })}
                  disabled={locked}
                  onClick={() => {
                    setForm({ ...form, rows: formRows.filter((_, at) => at !== index) });
                  }}
                >
                  {t("Remove model")}
                </button>
              )}
            </fieldset>
          );
        })}
        {form.error !== null && (
          <p className="agent-alert" role="alert">
            {form.error}
          </p>
        )}
        <div className="agent-actions">
          <button type="button" disabled={locked || formRows.length >= bindingLimit} onClick={addRow}>
            {t("Add a model from another provider")}
          </button>
          <button type="submit" disabled={locked || form.label.trim() === ""}>
            {form.editingId === null ? t("Add intent") : t("Save intent")}
          </button>
          {form.editingId !== null && (
            <button type="button" disabled={busy} onClick={reset}>
              {t("Cancel")}
            </button>
          )}
        </div>
      </form>
      {message !== null &&
        (failed ? (
          <p className="agent-alert" role="alert">
            {message}
          </p>
        ) : (
          <p className="settings-note">{message}</p>
        ))}
    </section>
  );
}
