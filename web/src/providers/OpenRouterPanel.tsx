// The OpenRouter key panel: the first run's step ("setup") and the card of the Ostrel
// settings ("settings"); and the line telling what Ostrel learned.
import { useState, type SyntheticEvent } from "react";

import { shownText, t, tNodes, type SimpleKey } from "../texts";
import { openExternalUrl } from "./openExternal";
import { notNow, readKeyStatusAgain, removeKey, saveKey, testKey, type KeyVariant } from "./openRouter";
import { useProviders } from "./hooks";
import "./providers.css";
import { keyStatusLine, learningLine, noKeySentence, openRouterKeyPrefix, openRouterKeysPage } from "./texts";

const title: SimpleKey = "Ostrel's context · OpenRouter";

export function OpenRouterPanel({ variant }: { variant: KeyVariant }) {
  const status = useProviders((slice) => slice.key);
  const message = useProviders((slice) => slice.keyMessage);
  const busy = useProviders((slice) => slice.keyBusy);
  const [typed, setTyped] = useState("");
  const [replacing, setReplacing] = useState(false);
  const [removing, setRemoving] = useState(false);
  const setup = variant === "setup";
  const configured = status?.configured === true;

  const submit = (event: SyntheticEvent) => {
    event.preventDefault();
    if (busy || typed.trim() === "") return;
    void saveKey(typed, variant).then((kept) => {
      // A refused key stays in the field, to be mended rather than typed again.
      if (kept) {
        setTyped("");
        setReplacing(false);
      }
    });
  };

  const body = (
    <>
      {setup ? <h2>{t(title)}</h2> : <h3>{t(title)}</h3>}
      <p>
        {t(
          "Before the model answers, your Ostrel finds what matters from your identity, Journeys and memories. It does that through OpenRouter, with your own key. The key is kept on this computer, in a file only you can read, and never shown again.",
        )}
      </p>
      {status !== null && <p data-testid="openrouter-status">{configured ? keyStatusLine(status) : t(noKeySentence)}</p>}
      {status === null && message === null && <p>{t("Checking for a kept key…")}</p>}
      {message !== null && (
        <p className={status !== null ? "first-run-note" : "first-run-alert"} role={status !== null ? "status" : "alert"}>
          {shownText(message)}
        </p>
      )}
      {status === null && (
        <div className="key-actions">
          <button type="button" onClick={readKeyStatusAgain}>
            {t("Try again")}
          </button>
          {setup && (
            <button type="button" className="secondary" onClick={() => void notNow()}>
              {t("Not now")}
            </button>
          )}
        </div>
      )}
      {status !== null && (!configured || replacing) && (
        <form className="key-form" onSubmit={submit}>
          <label>
            <span>{configured ? t("New OpenRouter key") : t("OpenRouter key")}</span>
            <input
              type="password"
              value={typed}
              autoComplete="off"
              spellCheck={false}
              placeholder={`${openRouterKeyPrefix}…`}
              onChange={(event) => {
                setTyped(event.target.value);
              }}
            />
          </label>
          <div className="key-actions">
            <button type="submit" disabled={busy || typed.trim() === ""}>
              {busy ? t("Checking with OpenRouter…") : t("Check and keep")}
            </button>
            {replacing && (
              <button
                type="button"
                className="secondary"
                onClick={() => {
                  setReplacing(false);
                  setTyped("");
                }}
              >
                {t("Cancel")}
              </button>
            )}
            {setup && !configured && (
              <button type="button" className="secondary" onClick={() => void notNow()}>
                {t("Not now")}
              </button>
            )}
          </div>
          {!configured && (
            <p className="first-run-note">
              {tNodes("Create a key at {address}.", {
                address: (
                  <button type="button" className="link" onClick={() => void openExternalUrl(openRouterKeysPage)}>
                    {openRouterKeysPage}
                  </button>
                ),
              })}
            </p>
          )}
        </form>
      )}
      {!setup && configured && !replacing && (
        <div className="key-actions">
          <button type="button" disabled={busy} onClick={() => void testKey()}>
            {busy ? t("Checking…") : t("Test")}
          </button>
          <button
            type="button"
            disabled={busy}
            onClick={() => {
              setReplacing(true);
            }}
          >
            {t("Replace")}
          </button>
          <button
            type="button"
            disabled={busy}
            onClick={() => {
              setRemoving(true);
            }}
          >
            {t("Remove")}
          </button>
        </div>
      )}
      {!setup && configured && removing && (
        <div className="key-confirm" role="group" aria-label={t("Remove the key?")}>
          <p>
            {t("Remove the key?")} {t(noKeySentence)}
          </p>
          <button
            type="button"
            disabled={busy}
            onClick={() => {
              setRemoving(false);
              void removeKey();
            }}
          >
            {t("Remove")}
          </button>
          <button
            type="button"
            onClick={() => {
              setRemoving(false);
            }}
          >
            {t("Keep")}
          </button>
        </div>
      )}
    </>
  );
  return setup ? (
    <div className="openrouter-step">{body}</div>
  ) : (
    <section className="settings-card" aria-label={t(title)}>
      {body}
    </section>
  );
}

export function LearningLine() {
  const learning = useProviders((slice) => slice.learning);
  return (
    <section className="settings-card" aria-label={t("What Ostrel learned")}>
      <p>{learningLine(learning)}</p>
    </section>
  );
}
