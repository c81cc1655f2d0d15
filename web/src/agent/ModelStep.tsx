// The first run's model step: one model from those Pi can reach becomes the global
// default, and setup is finished.
import { useState } from "react";

import { editConnection, reportSetup } from "../first-run";
import { useRoot } from "../store";
import { catalogPairs, modelKey, readModelKey } from "./catalog";
import { AgentMessage, useAgent } from "./hooks";
import { rereadModelCatalog, saveModelStepChoice, showAgentMessage } from "./service";

function Intro() {
  return (
    <>
      <h2>Choose your model</h2>
      <p>Select a model from the providers Pi has connected. Pi keeps the sign-ins; Tesselin keeps none.</p>
    </>
  );
}

// A model of models.json by the name the file gives it, its id beside it.
function modelOptionText(provider: string, model: string, name: string | undefined): string {
  return name === undefined || name === model ? `${provider} / ${model}` : `${provider} / ${name} (${model})`;
}

export function ModelStep() {
  const status = useAgent((slice) => slice.status);
  const catalog = useAgent((slice) => slice.catalog);
  const rows = useAgent((slice) => slice.catalogRows);
  const message = useAgent((slice) => slice.message);
  const [choice, setChoice] = useState("");
  // Pi lists models by id only; the names a models.json gives them come with its providers.
  const names = useRoot((state) => state.providers.rows);
  const nameOf = (provider: string, model: string) =>
    names.find((row) => row.id === provider)?.models?.find((declared) => declared.id === model)?.name;

  if (status === "checking" || catalog === "idle" || catalog === "loading") {
    return (
      <>
        <Intro />
        <p role="status">Loading available models…</p>
      </>
    );
  }
  if (catalog === "error") {
    return (
      <>
        <Intro />
        <p className="first-run-alert" role="alert">
          {message ?? "The Pi model catalog couldn’t be loaded."}
        </p>
        <button
          type="button"
          onClick={() => {
            rereadModelCatalog({ clearMessage: true });
          }}
        >
          Try again
        </button>
      </>
    );
  }
  const pairs = catalogPairs(rows);
  if (pairs.length === 0) {
    return (
      <>
        <Intro />
        <p>Pi did not expose any available models.</p>
        <button
          type="button"
          onClick={() => {
            rereadModelCatalog();
          }}
        >
          Try again
        </button>
      </>
    );
  }
  const saving = status === "saving";
  const save = () => {
    if (!pairs.some((pair) => modelKey(pair) === choice)) {
      showAgentMessage("Choose one of the models available through Pi.");
      return;
    }
    void saveModelStepChoice(readModelKey(choice));
  };
  return (
    <form
      className="agent-model-step"
      onSubmit={(event) => {
        event.preventDefault();
        save();
      }}
    >
      <Intro />
      <label>
        Pi model
        <select
          value={choice}
          disabled={saving}
          onChange={(event) => {
            setChoice(event.target.value);
          }}
        >
          <option value="" disabled>
            Select a provider and model…
          </option>
          {pairs.map((pair) => (
            <option key={modelKey(pair)} value={modelKey(pair)}>
              {modelOptionText(pair.provider, pair.model, nameOf(pair.provider, pair.model))}
            </option>
          ))}
        </select>
      </label>
      <AgentMessage />
      <button type="submit" disabled={choice === "" || saving}>
        {saving ? "Saving…" : "Save model and continue"}
      </button>
      <button type="button" disabled={saving} onClick={editConnection}>
        Edit connection
      </button>
      <button
        type="button"
        disabled={saving}
        onClick={() => {
          reportSetup({ connectAnotherProvider: true });
        }}
      >
        Connect another provider
      </button>
    </form>
  );
}
