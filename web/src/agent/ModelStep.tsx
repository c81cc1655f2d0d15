// The first run's model step: one model from those Pi can reach becomes the global
// default, and setup is finished.
import { useState } from "react";

import { editConnection, reportSetup } from "../first-run";
import { ConnectedProviders } from "../providers";
import { catalogPairs, modelKey, readModelKey } from "./catalog";
import { AgentMessage, useAgent, useProviderRows } from "./hooks";
import { rereadModelCatalog, saveModelStepChoice, showAgentMessage } from "./service";
import { shownText, t } from "../texts";
import { selectionText } from "./names";

function Intro() {
  return (
    <>
      <h2>{t("Choose your model")}</h2>
      <p>{t("Select a model from the providers Pi has connected. Pi keeps the sign-ins; Tesselin keeps none.")}</p>
      <ConnectedProviders />
    </>
  );
}


export function ModelStep() {
  const status = useAgent((slice) => slice.status);
  const catalog = useAgent((slice) => slice.catalog);
  const rows = useAgent((slice) => slice.catalogRows);
  const message = useAgent((slice) => slice.message);
  const [choice, setChoice] = useState("");
  // Pi lists models by id only; the names a models.json gives them come with its providers.
  const names = useProviderRows();

  if (status === "checking" || catalog === "idle" || catalog === "loading") {
    return (
      <>
        <Intro />
        <p role="status">{t("Loading available models…")}</p>
      </>
    );
  }
  if (catalog === "error") {
    return (
      <>
        <Intro />
        <p className="first-run-alert" role="alert">
          {message === null ? t("The Pi model catalog couldn’t be loaded.") : shownText(message)}
        </p>
        <button
          type="button"
          onClick={() => {
            rereadModelCatalog({ clearMessage: true });
          }}
        >
          {t("Try again")}
        </button>
      </>
    );
  }
  const pairs = catalogPairs(rows);
  if (pairs.length === 0) {
    return (
      <>
        <Intro />
        <p>{t("Pi did not expose any available models.")}</p>
        <button
          type="button"
          onClick={() => {
            rereadModelCatalog();
          }}
        >
          {t("Try again")}
        </button>
      </>
    );
  }
  const saving = status === "saving";
  const save = () => {
    if (!pairs.some((pair) => modelKey(pair) === choice)) {
      showAgentMessage(t("Choose one of the models available through Pi."));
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
        {t("Pi model")}
        <select
          value={choice}
          disabled={saving}
          onChange={(event) => {
            setChoice(event.target.value);
          }}
        >
          <option value="" disabled>
            {t("Select a provider and model…")}
          </option>
          {pairs.map((pair) => (
            <option key={modelKey(pair)} value={modelKey(pair)}>
              {selectionText(pair, names)}
            </option>
          ))}
        </select>
      </label>
      <AgentMessage />
      <button type="submit" disabled={choice === "" || saving}>
        {saving ? t("Saving…") : t("Save model and continue")}
      </button>
      <button type="button" disabled={saving} onClick={editConnection}>
        {t("Edit connection")}
      </button>
      <button
        type="button"
        disabled={saving}
        onClick={() => {
          reportSetup({ connectAnotherProvider: true });
        }}
      >
        {t("Connect another provider")}
      </button>
    </form>
  );
}
