// The OpenRouter key panel: the first run's step ("setup") and the card of the Ostrel
// settings ("settings"); and the line telling what Ostrel learned.
import { useState, type SyntheticEvent } from "react";

import { openExternalUrl } from "./openExternal";
import { notNow, readKeyStatusAgain, removeKey, saveKey, testKey, type KeyVariant } from "./openRouter";
import { useProviders } from "./hooks";
import "./providers.css";
import { keyStatusLine, learningLine, noKeySentence, openRouterKeyPrefix, openRouterKeysPage } from "./texts";

const title = "Ostrel's context · OpenRouter";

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
      {setup ? <h2>{title}</h2> : <h3>{title}</h3>}
      <p>
        Before the model answers, your Ostrel finds what matters from your identity, Journeys and memories. It does that
        through OpenRouter, with your own key. The key is kept on this computer, in a file only you can read, and never
        shown again.
      </p>
      {status !== null && <p data-testid="openrouter-status">{configured ? keyStatusLine(status) : noKeySentence}</p>}
      {status === null && message === null && <p>Checking for a kept key…</p>}
      {message !== null && (
        <p className={status !== null ? "first-run-note" : "first-run-alert"} role={status !== null ? "status" : "alert"}>
          {message}
        </p>
      )}
      {status === null && (
        <div className="key-actions">
          <button type="button" onClick={readKeyStatusAgain}>
            Try again
          </button>
          {setup && (
            <button type="button" className="secondary" onClick={() => void notNow()}>
              Not now
            </button>
          )}
        </div>
      )}
      {status !== null && (!configured || replacing) && (
        <form className="key-form" onSubmit={submit}>
          <label>
            <span>{configured ? "New OpenRouter key" : "OpenRouter key"}</span>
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
              {busy ? "Checking with OpenRouter…" : "Check and keep"}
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
                Cancel
              </button>
            )}
            {setup && !configured && (
              <button type="button" className="secondary" onClick={() => void notNow()}>
                Not now
              </button>
            )}
          </div>
          {!configured && (
            <p className="first-run-note">
              Create a key at{" "}
              <button type="button" className="link" onClick={() => void openExternalUrl(openRouterKeysPage)}>
                {openRouterKeysPage}
              </button>
              .
            </p>
          )}
        </form>
      )}
      {!setup && configured && !replacing && (
        <div className="key-actions">
          <button type="button" disabled={busy} onClick={() => void testKey()}>
            {busy ? "Checking…" : "Test"}
          </button>
          <button
            type="button"
            disabled={busy}
            onClick={() => {
              setReplacing(true);
            }}
          >
            Replace
          </button>
          <button
            type="button"
            disabled={busy}
            onClick={() => {
              setRemoving(true);
            }}
          >
            Remove
          </button>
        </div>
      )}
      {!setup && configured && removing && (
        <div className="key-confirm" role="group" aria-label="Remove the key?">
          <p>Remove the key? {noKeySentence}</p>
          <button
            type="button"
            disabled={busy}
            onClick={() => {
              setRemoving(false);
              void removeKey();
            }}
          >
            Remove
          </button>
          <button
            type="button"
            onClick={() => {
              setRemoving(false);
            }}
          >
            Keep
          </button>
        </div>
      )}
    </>
  );
  return setup ? (
    <div className="openrouter-step">{body}</div>
  ) : (
    <section className="settings-card" aria-label={title}>
      {body}
    </section>
  );
}

export function LearningLine() {
  const learning = useProviders((slice) => slice.learning);
  return (
    <section className="settings-card" aria-label="What Ostrel learned">
      <p>{learningLine(learning)}</p>
    </section>
  );
}
