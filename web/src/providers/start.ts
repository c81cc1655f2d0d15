// What these screens start by themselves: the reads once Pi is installed, the standing
// sign-in listener, the Models and Ostrel tabs' reads, and what the gate is told.
import { subscribe, type Release } from "../bridge";
import { reportSetup, type SetupInputs } from "../first-run";
import { reactToRoot, rootStore, type RootState } from "../store";
import { readKeyStatus, readLearningStatus } from "./openRouter";
import { askClaudeSignIn, readProviders, readProvidersAgain, takeSignInEvent } from "./providers";

type GateInputs = Pick<
  SetupInputs,
  "providerReady" | "readyProviders" | "signInFromSetupRunning" | "keyStatus" | "openRouterNotNow"
>;

function gateInputs(state: RootState): GateInputs {
  const { providers } = state;
  const ready = providers.readOnce ? providers.rows.filter((row) => row.ready !== null).map((row) => row.name) : [];
  return {
    providerReady: providers.readOnce ? ready.length > 0 : null,
    readyProviders: ready,
    signInFromSetupRunning: providers.dialog?.origin === "setup",
    keyStatus: providers.key === null ? null : { kept: providers.key.configured, declined: providers.key.declined },
    openRouterNotNow: providers.notNow,
  };
}

function sameInputs(a: GateInputs, b: SetupInputs): boolean {
  return (
    a.providerReady === b.providerReady &&
    a.readyProviders.length === b.readyProviders.length &&
    a.readyProviders.every((name, index) => name === b.readyProviders[index]) &&
    a.signInFromSetupRunning === b.signInFromSetupRunning &&
    a.openRouterNotNow === b.openRouterNotNow &&
    a.keyStatus?.kept === b.keyStatus?.kept &&
    a.keyStatus?.declined === b.keyStatus?.declined
  );
}

// The standing listener, from start-up for the page's whole life.
export function startSignInEvents(): Release {
  return subscribe("pi-login-event", takeSignInEvent, (rejection) => {
    console.warn("Could not listen for sign-in events:", rejection);
  }).release;
}

export function startProviders(): Release {
  let modelsShown = false;
  let ostrelShown = false;
  let claudeAsksSeen = rootStore.get().providers.claudeAsks;

  const react = (state: RootState) => {
    const { diagnostic } = state.firstRun;
    const providers = state.providers;
    const piReady = diagnostic?.status === "validated" && diagnostic.piInstalled === true;
    if (piReady && providers.read === "idle") {
      void readProviders();
    }
    if (piReady && providers.keyRead === "idle") {
      void readKeyStatus();
    }

    const { open, section } = state.frame.settings;
    const onModels = open && section === "models";
    if (onModels && !modelsShown && (providers.read === "ready" || providers.read === "error")) {
      readProvidersAgain();
    }
    const claudeInstalled = diagnostic?.anthropicInstalled === true;
    const askedAgain = providers.claudeAsks !== claudeAsksSeen;
    claudeAsksSeen = providers.claudeAsks;
    if (claudeInstalled && ((onModels && !modelsShown) || askedAgain)) {
      void askClaudeSignIn();
    }
    modelsShown = onModels;

    const onOstrel = open && section === "ostrel";
    if (onOstrel && !ostrelShown) {
      void readLearningStatus();
    }
    ostrelShown = onOstrel;

    const inputs = gateInputs(state);
    if (!sameInputs(inputs, state.firstRun.setup)) {
      reportSetup(inputs);
    }
  };

  return reactToRoot(react);
}
