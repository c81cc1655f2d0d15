// The first-run shell: in place of the whole workspace, one card for the step the gate
// asks for.
import type { ReactNode } from "react";

import { useRoot } from "../store";
import { shownText, t, type SimpleKey } from "../texts";
import { cardLabel, type GateStep } from "./gate";
import { editConnection } from "./home";
import { AdoptionPreview, CreateHomeScreen, ReinstallScreen, WslScreen } from "./HomeScreens";
import { useFirstRun, useGateStep } from "./hooks";
import { PiInstallScreen } from "./InstallViews";
import { importRegistry } from "./registryImport";
import markUrl from "./mark.svg";
import "./firstRun.css";

function CheckingStep() {
  const error = useFirstRun((slice) => slice.homeError);
  return (
    <>
      <h2>{t("Checking your Ostrel connection…")}</h2>
      {error === null ? <p>{t("Preparing secure local setup.")}</p> : <p role="alert">{shownText(error)}</p>}
    </>
  );
}

function RegistryStep() {
  const state = useFirstRun((slice) => slice.registryImport);
  const message = useFirstRun((slice) => slice.registryMessage);
  return (
    <>
      <h2>{message === null ? null : t(message)}</h2>
      <p>
        {state === "error"
          ? t("Your connection was saved. Try loading your Journeys again or edit the connection.")
          : t("Create a Journey in Ostrel, then refresh this screen.")}
      </p>
      <button type="button" onClick={() => void importRegistry()}>
        {t("Try again")}
      </button>
      <button type="button" onClick={editConnection}>
        {t("Edit connection")}
      </button>
    </>
  );
}

function LoadingStep() {
  return (
    <>
      <h2>{t("Loading your Journeys…")}</h2>
      <p>{t("Ostrel is reading your Journeys.")}</p>
    </>
  );
}

// The provider, key and model steps are drawn by their own areas, which build on this
// one: the root view hands their screens in. A step without one names itself.
export type SetupSteps = Partial<Record<"provider" | "openrouter" | "model", ReactNode>>;

function SetupStep({ title }: { title: SimpleKey }) {
  return <h2>{t(title)}</h2>;
}

function stepContent(step: GateStep, label: SimpleKey, setupSteps: SetupSteps): ReactNode {
  switch (step) {
    case "checking":
      return <CheckingStep />;
    case "reinstall":
      return <ReinstallScreen />;
    case "wsl":
      return <WslScreen />;
    case "adoption":
      return <AdoptionPreview />;
    case "create":
      return <CreateHomeScreen />;
    case "pi-install":
      return <PiInstallScreen />;
    case "registry":
      return <RegistryStep />;
    case "loading":
      return <LoadingStep />;
    case "provider":
    case "openrouter":
    case "model":
      return setupSteps[step] ?? <SetupStep title={label} />;
    case "workspace":
      return null;
  }
}

export function FirstRunShell({ setupSteps = {} }: { setupSteps?: SetupSteps }) {
  const step = useGateStep();
  const setupFinished = useFirstRun((slice) => slice.setup.setupFinished);
  const channel = useRoot((state) => state.frame.runtimeChannel);
  const theme = useRoot((state) => state.preferences.applicationTheme);
  const label = cardLabel(step, setupFinished);
  return (
    <main
      className={`first-run channel-${channel}`}
      data-channel={channel}
      data-theme={theme}
      data-testid="first-run-shell"
      data-step={step}
    >
      <section className="first-run-card" aria-label={t(label)}>
        <img className="first-run-mark" src={markUrl} alt="" width={48} height={48} />
        <p className="first-run-eyebrow">{t("Tesselin for Ostrel")}</p>
        {stepContent(step, label, setupSteps)}
      </section>
    </main>
  );
}
