// The Models tab's cards of the agent settings: the global defaults and the Model
// Intents editor, with the settings message below them.
import { useState } from "react";

import { levelAfterModelChange, modelKey, readModelKey, selectionOfKey } from "./catalog";
import { AgentMessage, CatalogLine, LevelSelect, ModelSelect, useAgent, useModelOptions } from "./hooks";
import { IntentsEditor } from "./IntentsEditor";
import { restoreDefaults, saveGlobalProfile, showAgentMessage } from "./service";
import type { ModelSelection, ThinkingLevel } from "./settings";
import { t } from "../texts";

export interface DefaultsChoice {
  key: string;
  level: ThinkingLevel;
}

function GlobalDefaultsCard({ choice, onChoice }: { choice: DefaultsChoice; onChoice: (next: DefaultsChoice) => void }) {
  const rows = useAgent((slice) => slice.catalogRows);
  const saving = useAgent((slice) => slice.status === "saving");
  const options = useModelOptions();
  const selected = selectionOfKey(choice.key);
  const save = () => {
    let model: ModelSelection;
    try {
      model = readModelKey(choice.key);
    } catch (refusal) {
      showAgentMessage((refusal as Error).message);
      return;
    }
    void saveGlobalProfile(model, choice.level, t("Global agent defaults saved on this device."));
  };
  return (
    <section className="settings-card" aria-label={t("Global agent defaults")}>
      <h3>{t("Global defaults")}</h3>
      <ModelSelect
        label={t("Pi model")}
        options={options}
        catalog={rows}
        value={choice.key}
        disabled={saving}
        noteFor={selected}
        onChange={(key) => {
          let level = choice.level;
          try {
            level = levelAfterModelChange(rows, readModelKey(key), level);
          } catch {
            // a key that cannot be read back keeps the level; saving tells the user
          }
          onChoice({ key, level });
        }}
      />
      {selected !== null && (
        <LevelSelect
          label={t("Thinking level")}
          catalog={rows}
          model={selected}
          value={choice.level}
          disabled={saving}
          onChange={(level) => {
            if (level !== "inherit") onChoice({ ...choice, level });
          }}
        />
      )}
      <div className="agent-actions">
        <button type="button" disabled={saving} onClick={save}>
          {t("Save global defaults")}
        </button>
        <button type="button" disabled={saving} onClick={() => void restoreDefaults()}>
          {t("Restore Tesselin defaults")}
        </button>
      </div>
      <CatalogLine />
    </section>
  );
}

export function AgentModelsCards() {
  const global = useAgent((slice) => slice.settings.globalProfile);
  const fromGlobal = (): DefaultsChoice => ({ key: modelKey(global.model), level: global.thinkingLevel });
  const [held, setHeld] = useState(() => ({ source: global, choice: fromGlobal() }));
  // The displayed document changed (a save, a restore): the selects follow it.
  let choice = held.choice;
  if (held.source !== global) {
    choice = fromGlobal();
    setHeld({ source: global, choice });
  }
  const setChoice = (next: DefaultsChoice) => {
    setHeld({ source: global, choice: next });
  };
  return (
    <>
      <GlobalDefaultsCard choice={choice} onChoice={setChoice} />
      <IntentsEditor defaultModelKey={choice.key} />
      <AgentMessage />
    </>
  );
}
