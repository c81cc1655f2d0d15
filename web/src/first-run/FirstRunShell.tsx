// The first-run shell: in place of the whole workspace, one card for the step the gate
// asks for.
import type { ReactNode } from "react";

import { useRoot } from "../store";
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
      <h2>Checking your Ostrel connection…</h2>
      {error === null ? <p>Preparing secure local setup.</p> : <p role="alert">{error}</p>}
    </>
  );
}

function RegistryStep() {
  const state = useFirstRun((slice) => slice.registryImport);
  const message = useFirstRun((slice) => slice.registryMessage);
  return (
    <>
      <h2>{message}</h2>
      <p>
        {state === "error"
          ? "Your connection was saved. Try loading your Journeys again or edit the connection."
          : "Create a Journey in Ostrel, then refresh this screen."}
      </p>
      <button type="button" onClick={() => void importRegistry()}>
        Try again
      </button>
      <button type="button" onClick={editConnection}>
        Edit connection
      </button>
    </>
  );
}

function LoadingStep() {
  return (
    <>
      <h2>Loading your Journeys…</h2>
      <p>Ostrel is reading your Journey registry through the validated local connection.</p>
    </>
  );
}

// The provider, key and model steps are drawn by their own areas; until then the card
// names the step.
function SetupStep({ title }: { title: string }) {
  return <h2>{title}</h2>;
}

// The steps drawn by other areas, handed in by the root view (those areas build on this one).
export type SetupSteps = Partial<Record<"provider" | "openrouter" | "model", ReactNode>>;

function stepContent(step: GateStep, label: string, steps: SetupSteps): ReactNode {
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
      return steps[step] ?? <SetupStep title={label} />;
    case "workspace":
      return null;
  }
}

export function FirstRunShell({ steps = {} }: { steps?: SetupSteps }) {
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
      <section className="first-run-card" aria-label={label}>
        <img className="first-run-mark" src={markUrl} alt="" width={48} height={48} />
        <p className="first-run-eyebrow">{step === "model" ? "Ostrel connected" : "Tesselin for Ostrel"}</p>
        {stepContent(step, label, steps)}
      </section>
    </main>
  );
}
