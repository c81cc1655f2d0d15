// The provider step of the first run and the "Model providers" card of the Models
// settings: connecting, signing in and disconnecting.
import { useEffect, useState } from "react";

import { ClaudeModelsPanel } from "../first-run";
import { useRoot } from "../store";
import { shownText, t, type SimpleKey } from "../texts";
import { useBusy, useClaudeModels, useProviders } from "./hooks";
import {
  checkProvidersAgain,
  confirm,
  disconnect,
  leaveProviderStep,
  readProvidersOnReturn,
  signOutOfClaude,
  startClaudeSignIn,
  startPiSignIn,
  tryReadingAgain,
} from "./providers";
import { SignInDialogView } from "./SignInDialog";
import "./providers.css";
import type { ProviderRow, SignInDialog } from "./state";
import { claudeOption, claudeSignInText, disconnectQuestion, modelsJsonHint, readyRowText, rowStateText } from "./texts";

// While a screen of providers is shown, the user coming back to the window (from an editor
// where they changed Pi's models.json, say) has Pi asked again.
function useReadAgainOnReturn() {
  useEffect(() => {
    const back = () => {
      if (document.visibilityState !== "hidden") readProvidersOnReturn();
    };
    window.addEventListener("focus", back);
    document.addEventListener("visibilitychange", back);
    return () => {
      window.removeEventListener("focus", back);
      document.removeEventListener("visibilitychange", back);
    };
  }, []);
}

function CheckAgain() {
  const loading = useProviders((slice) => slice.read === "loading");
  return (
    <button type="button" className="secondary" disabled={loading} onClick={checkProvidersAgain}>
      {loading ? t("Checking…") : t("Check again")}
    </button>
  );
}

// What Pi could not use, in its own words: without it, a provider of a broken models.json
// would only be missing from the list.
function PiProblem() {
  const problem = useProviders((slice) => slice.problem);
  return problem === null ? null : (
    <div className="first-run-alert pi-problem" role="alert" data-testid="pi-problem">
      <p>{t("Pi could not use all of its configuration. In its own words:")}</p>
      <pre>{problem}</pre>
      <p>{t("Once the file is mended, choose Check again.")}</p>
    </div>
  );
}

function SignInButtons({ row, origin }: { row: ProviderRow; origin: SignInDialog["origin"] }) {
  const busy = useBusy();
  const both = row.oauth && row.apiKey;
  return (
    <>
      {row.oauth && (
        <button type="button" disabled={busy} onClick={() => void startPiSignIn(row, "oauth", origin)}>
          {row.oauthName === undefined ? t("Sign in") : t("Sign in · {name}", { name: row.oauthName })}
        </button>
      )}
      {row.apiKey && (
        <button
          type="button"
          className={both ? "secondary" : undefined}
          disabled={busy}
          onClick={() => void startPiSignIn(row, "api_key", origin)}
        >
          {t("Use an API key")}
        </button>
      )}
    </>
  );
}

// The choice in a provider select: the user's while it is still offered, else the first
// that the screen names.
function useChoice(offered: readonly string[], first: string | undefined) {
  const [chosen, setChosen] = useState<string | null>(null);
  const value = chosen !== null && offered.includes(chosen) ? chosen : first;
  return [value, setChosen] as const;
}

// The provider to connect: Claude first while it is not installed, then `rows`.
function ProviderSelect({
  label,
  choice,
  choose,
  rows,
  optionText,
}: {
  label: string;
  choice: string | undefined;
  choose: (id: string) => void;
  rows: readonly ProviderRow[];
  optionText: (row: ProviderRow) => string;
}) {
  const claude = useClaudeModels();
  return (
    <label>
      <span>{label}</span>
      <select
        value={choice ?? ""}
        disabled={claude.installing}
        onChange={(event) => {
          choose(event.target.value);
        }}
      >
        {!claude.installed && <option value={claudeOption.id}>{t(claudeOption.name)}</option>}
        {rows.map((item) => (
          <option key={item.id} value={item.id}>
            {optionText(item)}
          </option>
        ))}
      </select>
    </label>
  );
}

function ConnectedLine({ ready, claudeInstalled }: { ready: readonly string[]; claudeInstalled: boolean }) {
  const names = [...(claudeInstalled ? [t(claudeOption.name)] : []), ...ready];
  return names.length === 0 ? null : <p data-testid="connected-providers">{t("Connected: {names}.", { names: names.join(", ") })}</p>;
}

function ConnectedNames({ rows, claudeInstalled }: { rows: readonly ProviderRow[]; claudeInstalled: boolean }) {
  return <ConnectedLine ready={rows.filter((row) => row.ready !== null).map((row) => row.name)} claudeInstalled={claudeInstalled} />;
}

// The providers already connected, named on the steps after the provider step, which the
// gate passes by itself when Pi already reaches one (a models.json of the user's own). The
// names are those the gate was told with the readiness that let it pass, so the line never
// leaves out what took the gate past the provider step.
export function ConnectedProviders() {
  const ready = useRoot((state) => state.firstRun.setup.readyProviders);
  const claude = useClaudeModels();
  return <ConnectedLine ready={ready} claudeInstalled={claude.installed} />;
}

export function ProviderStep() {
  const rows = useProviders((slice) => slice.rows);
  const read = useProviders((slice) => slice.read);
  const readOnce = useProviders((slice) => slice.readOnce);
  const message = useProviders((slice) => slice.message);
  const messageConnected = useProviders((slice) => slice.messageConnected);
  const dialog = useProviders((slice) => slice.dialog);
  const claude = useClaudeModels();
  const offered = [...(claude.installed ? [] : [claudeOption.id]), ...rows.map((row) => row.id)];
  const first = claude.installed ? (rows.find((row) => row.ready === null) ?? rows[0])?.id : claudeOption.id;
  const [choice, choose] = useChoice(offered, first);
  useReadAgainOnReturn();

  if (read === "error") {
    return (
      <>
        <h2>{t("Connect a model provider")}</h2>
        {message !== null && (
          <p className="first-run-alert" role="alert">
            {shownText(message)}
          </p>
        )}
        <button type="button" onClick={tryReadingAgain}>
          {t("Try again")}
        </button>
      </>
    );
  }
  if (dialog !== null) {
    return <SignInDialogView dialog={dialog} main />;
  }
  if (!readOnce) {
    return <h2>{t("Checking your model providers…")}</h2>;
  }
  const connected = claude.installed || rows.some((row) => row.ready !== null);
  const row = rows.find((item) => item.id === choice);
  return (
    <>
      <h2>{t("Connect a model provider")}</h2>
      <p>
        {t(
          "Your Ostrel talks to a model through a provider. Sign in with a subscription you have, or use an API key. Pi keeps the sign-in on this computer; Tesselin keeps no copy.",
        )}
      </p>
      <ConnectedNames rows={rows} claudeInstalled={claude.installed} />
      <PiProblem />
      {message !== null && (
        <p className={connected && messageConnected ? "first-run-note" : "first-run-alert"} role="alert">
          {shownText(message)}
        </p>
      )}
      <ProviderSelect label={t("Provider")} choice={choice} choose={choose} rows={rows} optionText={(item) => `${item.name} · ${rowStateText(item)}`} />
      {choice === claudeOption.id ? (
        <ClaudeModelsPanel />
      ) : (
        row !== undefined && (
          <div className="provider-actions">
            <SignInButtons row={row} origin="setup" />
          </div>
        )
      )}
      <p className="first-run-hint">{t(modelsJsonHint)}</p>
      <div className="provider-actions">
        <CheckAgain />
        {connected && (
          <button type="button" className="secondary" onClick={leaveProviderStep}>
            {t("Continue")}
          </button>
        )}
      </div>
    </>
  );
}

function Confirmation({
  question,
  action,
  onConfirm,
}: {
  question: string;
  action: SimpleKey;
  onConfirm: () => void;
}) {
  const busy = useBusy();
  return (
    <div className="provider-confirm" role="group" aria-label={question}>
      <p>{question}</p>
      <button type="button" disabled={busy} onClick={onConfirm}>
        {t(action)}
      </button>
      <button
        type="button"
        onClick={() => {
          confirm(null);
        }}
      >
        {t("Keep")}
      </button>
    </div>
  );
}

const claudeSignOutQuestion: SimpleKey =
  "Sign out of Claude? This signs you out on this computer, in Tesselin and in Claude Code in a terminal.";

function ClaudeRow() {
  const status = useProviders((slice) => slice.claude);
  const busyWith = useProviders((slice) => slice.busy);
  const confirming = useProviders((slice) => slice.confirming);
  const busy = useBusy();
  const { updating } = useClaudeModels();
  const state = updating
    ? t("Connected · updating for this version of Tesselin…")
    : (claudeSignInText(status) ?? t("Connected · Claude sign-in on this computer"));
  return (
    <li>
      <span className="provider-name">{t(claudeOption.name)}</span> <span className="provider-state">{state}</span>
      {!updating && (status === "signedOut" || status === "undetermined") && (
        <button type="button" disabled={busy} onClick={() => void startClaudeSignIn()}>
          {t("Sign in")}
        </button>
      )}
      {!updating && status === "signedIn" && (
        <button
          type="button"
          disabled={busy}
          onClick={() => {
            confirm(claudeOption.id);
          }}
        >
          {busyWith === claudeOption.id ? t("Signing out…") : t("Sign out")}
        </button>
      )}
      {confirming === claudeOption.id && (
        <Confirmation question={t(claudeSignOutQuestion)} action="Sign out" onConfirm={() => void signOutOfClaude()} />
      )}
    </li>
  );
}

function ReadyRow({ row }: { row: ProviderRow }) {
  const rows = useProviders((slice) => slice.rows);
  const claudeStatus = useProviders((slice) => slice.claude);
  const busyWith = useProviders((slice) => slice.busy);
  const confirming = useProviders((slice) => slice.confirming);
  const busy = useBusy();
  const { installed } = useClaudeModels();
  return (
    <li>
      <span className="provider-name">{row.name}</span>{" "}
      <span className="provider-state">{readyRowText(row)}</span>
      {row.stored && (
        <button
          type="button"
          disabled={busy}
          onClick={() => {
            confirm(row.id);
          }}
        >
          {busyWith === row.id ? t("Disconnecting…") : t("Disconnect")}
        </button>
      )}
      {confirming === row.id && (
        <Confirmation
          question={disconnectQuestion(row, rows, installed, claudeStatus)}
          action="Disconnect"
          onConfirm={() => void disconnect(row)}
        />
      )}
    </li>
  );
}

export function ProvidersCard() {
  const rows = useProviders((slice) => slice.rows);
  const read = useProviders((slice) => slice.read);
  const message = useProviders((slice) => slice.message);
  const dialog = useProviders((slice) => slice.dialog);
  const busy = useBusy();
  const claude = useClaudeModels();
  const ready = rows.filter((row) => row.ready !== null);
  const toConnect = rows.filter((row) => row.ready === null);
  const offered = [...(claude.installed ? [] : [claudeOption.id]), ...toConnect.map((row) => row.id)];
  const [choice, choose] = useChoice(offered, offered[0]);
  useReadAgainOnReturn();

  if (dialog?.origin === "settings") {
    return (
      <section className="settings-card" aria-label={t("Model providers")}>
        <SignInDialogView dialog={dialog} main={false} />
      </section>
    );
  }
  const row = toConnect.find((item) => item.id === choice);
  const claudePanel = choice === claudeOption.id || (row === undefined && !claude.installed);
  return (
    <section className="settings-card" aria-label={t("Model providers")}>
      <h3>{t("Model providers")}</h3>
      <p>
        {t(
          "Your Ostrel talks to a model through these providers. Pi keeps the sign-ins on this computer; Tesselin keeps no copy.",
        )}
      </p>
      {!claude.installed && claude.borrowed && (
        <p className="settings-note">
          {t(
            "Until you connect it here, turns on Claude run on your own pi-claude-bridge, with your own Claude Code settings and hooks.",
          )}
        </p>
      )}
      {read === "loading" && rows.length === 0 && <p className="settings-note">{t("Asking Pi about providers…")}</p>}
      {read === "error" && (
        <button type="button" onClick={tryReadingAgain}>
          {t("Ask Pi again")}
        </button>
      )}
      <PiProblem />
      <ul className="provider-list" aria-label={t("Connected providers")}>
        {claude.installed && <ClaudeRow />}
        {ready.map((item) => (
          <ReadyRow key={item.id} row={item} />
        ))}
      </ul>
      {!claude.installed && ready.length === 0 && read === "ready" && <p>{t("No provider is connected.")}</p>}
      {offered.length > 0 && (
        <div className="provider-connect">
          <ProviderSelect label={t("Connect another provider")} choice={choice} choose={choose} rows={toConnect} optionText={(item) => item.name} />
          {claudePanel ? (
            <ClaudeModelsPanel disabled={busy} />
          ) : (
            row !== undefined && (
              <div className="provider-actions">
                <SignInButtons row={row} origin="settings" />
              </div>
            )
          )}
        </div>
      )}
      <p className="settings-note">{t(modelsJsonHint)}</p>
      {read !== "error" && (
        <div className="provider-actions">
          <CheckAgain />
        </div>
      )}
      {message !== null && (
        <p className="settings-note" role="status">
          {shownText(message)}
        </p>
      )}
    </section>
  );
}
