// The invocation mode (Advanced tab) and the current session's invocation controls
// (Diagnostics tab), which are never stored.
import { useId } from "react";

import { isActiveLease } from "../record";
import { useRoot, type RootState } from "../store";
import { isBusy } from "../turn";
import { AgentMessage, useAgent, useCurrentConversation, useEffectiveProfile } from "./hooks";
import { configForSend, configProblems, typedProfileFlags } from "./providerConfig";
import { applySessionControls, editSessionControls, resetSessionControls, saveInvocationMode } from "./service";
import { profileText } from "./names";
import type { InvocationMode } from "./settings";
import { t } from "../texts";

export function InvocationModeCard() {
  const id = useId();
  const mode = useAgent((slice) => slice.modeChoice);
  const saving = useAgent((slice) => slice.status === "saving");
  const testMode = useAgent((slice) => slice.fields.safeTestMode);
  return (
    <section className="settings-card" aria-label={t("Advanced")}>
      <div className="agent-field">
        <label htmlFor={id}>{t("Invocation mode")}</label>
        <select
          id={id}
          value={mode}
          disabled={saving || testMode}
          onChange={(event) => void saveInvocationMode(event.target.value as InvocationMode)}
        >
          <option value="ostrel">{t("Ostrel runtime Pi")}</option>
          <option value="raw">{t("Raw local Pi")}</option>
        </select>
      </div>
      <p className="settings-note">{t("Saved as soon as you choose, and applied from the next message.")}</p>
      {mode === "raw" && (
        <p className="settings-note">
          {t("Raw local Pi hands Pi a task packet and asks for a JSON mission draft, and runs it without Pi's RPC mode. Ostrel runtime Pi, the default, sends your message under the Journey's authority instead.")}
        </p>
      )}
      <AgentErrorOnly />
    </section>
  );
}

function AgentErrorOnly() {
  const status = useAgent((slice) => slice.status);
  return status === "error" ? <AgentMessage /> : null;
}

// The controls wait while a turn starts or runs, and while the one occupancy view (which
// turns, releases and repairs keep current) is undetermined or holds a running invocation.
function controlsBlocked(state: RootState): boolean {
  const { turn } = state;
  const occupancy = state.record.occupancy;
  return (
    turn.starting ||
    turn.preparing ||
    Object.values(turn.entries).some(isBusy) ||
    occupancy.status !== "known" ||
    occupancy.entries.some(isActiveLease)
  );
}

export function InvocationControlsCard() {
  const fields = useAgent((slice) => slice.fields);
  const applied = useAgent((slice) => slice.applied);
  const blocked = useRoot(controlsBlocked);
  const diagnostic = useRoot((state) => state.record.occupancy.diagnostic);
  const { journeyId, threadId } = useCurrentConversation();
  const profile = useEffectiveProfile(journeyId, threadId);
  const ids = { command: useId(), args: useId() };
  const flags = typedProfileFlags(fields.args);
  const problems = configProblems(configForSend(applied, profile));
  const test = fields.safeTestMode;
  return (
    <section className="settings-card" aria-label={t("Current session invocation controls")}>
      <h3>{t("Current session controls")}</h3>
      <p>{t("Effective model: {model}", { model: profileText(profile) })}</p>
      <div className="agent-field">
        <label htmlFor={ids.command}>{t("Command")}</label>
        <input
          id={ids.command}
          value={fields.command}
          disabled={test}
          onChange={(event) => { editSessionControls({ command: event.target.value }); }}
        />
      </div>
      <div className="agent-field">
        <label htmlFor={ids.args}>{t("Arguments")}</label>
        <input
          id={ids.args}
          value={fields.args}
          disabled={test}
          onChange={(event) => { editSessionControls({ args: event.target.value }); }}
        />
      </div>
      <label className="settings-choice">
        <input
          type="checkbox"
          checked={fields.useStdin}
          disabled={test}
          onChange={(event) => { editSessionControls({ useStdin: event.target.checked }); }}
        />
        {t("Send prompt through stdin")}
      </label>
      <label className="settings-choice">
        <input
          type="checkbox"
          checked={test}
          onChange={(event) => { editSessionControls({ safeTestMode: event.target.checked }); }}
        />
        {t("Safe test mode (cat)")}
      </label>
      {flags.length > 0 && (
        <p className="settings-note">
          {t("{flags} typed here will be replaced at send time by the effective model above.", { flags: flags.join(", ") })}
        </p>
      )}
      {problems.length > 0 && (
        <p className="agent-alert" role="alert">
          {problems.join(" ")}
        </p>
      )}
      {diagnostic !== null && <p className="settings-note">{diagnostic}</p>}
      <div className="agent-actions">
        <button type="button" disabled={blocked} onClick={applySessionControls}>
          {t("Apply for this session")}
        </button>
        <button type="button" disabled={blocked} onClick={resetSessionControls}>
          {t("Reset session controls")}
        </button>
      </div>
      <p className="settings-note">
        {t("Command, arguments, stdin and test mode are never persisted. Provider, model and thinking are owned by the agent profile in Models and applied at send time; use this field for other invocation arguments.")}
      </p>
    </section>
  );
}
