// The first-run gate: which step the user must attend to first, decided again on every
// change from the diagnostic, the home operation, the setup inputs and the registry.
import type { JourneyRegistry } from "../store";
import type { SimpleKey } from "../texts";
import { needsReinstall, type RuntimeChannelDiagnostic } from "./diagnostic";
import type { FirstRunState, InstallView } from "./state";

export type GateStep =
  | "checking"
  | "reinstall"
  | "wsl"
  | "adoption"
  | "create"
  | "pi-install"
  | "provider"
  | "openrouter"
  | "registry"
  | "model"
  | "loading"
  | "workspace";

export interface ClaudeStatus {
  installed: boolean;
  updating: boolean;
  borrowed: boolean;
}

// Exists only when the diagnostic tells whether Claude models are installed.
export function claudeStatus(diagnostic: RuntimeChannelDiagnostic | null, view: InstallView): ClaudeStatus | null {
  if (diagnostic?.anthropicInstalled === undefined) {
    return null;
  }
  const updating = diagnostic.anthropicUpdating === true && view.state !== "failed";
  return {
    installed: diagnostic.anthropicInstalled || updating,
    updating,
    borrowed: diagnostic.claudeBridgeBorrowed === true,
  };
}

function holdsJourney(registry: JourneyRegistry): boolean {
  return registry.roots.length > 0;
}

export function gateStep(firstRun: FirstRunState, registry: JourneyRegistry): GateStep {
  const { diagnostic, setup } = firstRun;
  if (diagnostic === null) {
    return "checking";
  }
  if (diagnostic.status !== "validated" || firstRun.editConnection) {
    if (needsReinstall(diagnostic)) {
      return "reinstall";
    }
    if (firstRun.wslOffer !== null) {
      return "wsl";
    }
    return firstRun.adoption !== null ? "adoption" : "create";
  }
  if (diagnostic.piInstalled === false) {
    return "pi-install";
  }
  if (diagnostic.piInstalled === true) {
    const claude = claudeStatus(diagnostic, firstRun.claudeInstall);
    const claudeUsable = claude !== null && (claude.installed || claude.updating);
    const providerStep =
      setup.connectAnotherProvider ||
      setup.signInFromSetupRunning ||
      (setup.providerReady === false && !claudeUsable) ||
      (setup.providerReady === null && !setup.setupFinished);
    if (providerStep) {
      return "provider";
    }
    const keyWanted =
      setup.keyStatus === null ? !setup.setupFinished : !setup.keyStatus.kept && !setup.keyStatus.declined;
    if (!setup.openRouterNotNow && keyWanted) {
      return "openrouter";
    }
  }
  if (firstRun.registryImport === "error" || firstRun.registryImport === "empty") {
    return "registry";
  }
  if (!setup.setupFinished) {
    return "model";
  }
  if (firstRun.registryImport !== "ready" || !holdsJourney(registry)) {
    return "loading";
  }
  return "workspace";
}

export function cardLabel(step: GateStep, setupFinished: boolean): SimpleKey {
  switch (step) {
    case "checking":
      return "Prepare Tesselin";
    case "reinstall":
      return "Install Tesselin again";
    case "wsl":
    case "adoption":
    case "create":
      return "Connect your Ostrel";
    case "pi-install":
      return "Install Pi";
    case "provider":
      return "Connect a model provider";
    case "openrouter":
      return "Ostrel's context";
    default:
      return setupFinished ? "Prepare Tesselin" : "Choose your model";
  }
}
