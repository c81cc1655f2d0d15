import { describe, expect, it } from "vitest";

import { emptyRegistry, type JourneyRegistry } from "../store";
import type { RuntimeChannelDiagnostic } from "./diagnostic";
import { cardLabel, gateStep, type GateStep } from "./gate";
import { initialFirstRunState, type FirstRunState } from "./state";

const base = {
  channel: "user",
  productName: "Tesselin for Ostrel",
  bundleIdentifier: "io.quillworks.tesselin",
  appDataRoot: "/data",
} as const;
const unbound: RuntimeChannelDiagnostic = { ...base, status: "unbound", message: "No home." };
const missingRuntime: RuntimeChannelDiagnostic = {
  ...base,
  status: "invalid",
  message: "Tesselin is missing its Ostrel host runtime. Reinstall the app.",
};
const home: RuntimeChannelDiagnostic = { ...base, status: "validated", ostrelHome: "/h", dbPath: "/h/memory.db" };
const withPi: RuntimeChannelDiagnostic = { ...home, piInstalled: true };

const finished = { ...initialFirstRunState.setup, setupFinished: true, providerReady: true, keyStatus: { kept: true, declined: false } };
const journeys: JourneyRegistry = { ...emptyRegistry(), roots: [{ id: "j1", name: "One", children: [] }] };

function state(change: Partial<FirstRunState>): FirstRunState {
  return { ...initialFirstRunState, ...change };
}

const wsl = { path: "//wsl$/Debian", location: { distro: "Debian", linuxPath: "/" } };
const adoption = { marked: true as const, homePath: "/old", separator: "/" as const };

describe("the first-run gate", () => {
  it.each<[string, Partial<FirstRunState>, JourneyRegistry, GateStep]>([
    ["nothing read yet", {}, journeys, "checking"],
    ["no home bound", { diagnostic: unbound }, journeys, "create"],
    ["a runtime to reinstall", { diagnostic: missingRuntime, wslOffer: wsl }, journeys, "reinstall"],
    ["the same sentence on an unbound channel", { diagnostic: { ...missingRuntime, status: "unbound" } }, journeys, "create"],
    ["a WSL offer before a preview", { diagnostic: unbound, wslOffer: wsl, adoption }, journeys, "wsl"],
    ["a pending preview", { diagnostic: unbound, adoption }, journeys, "adoption"],
    ["an edit of the connection", { diagnostic: withPi, editConnection: true, setup: finished, registryImport: "ready" }, journeys, "create"],
    ["Pi missing", { diagnostic: { ...home, piInstalled: false }, setup: finished }, journeys, "pi-install"],
    ["providers unread at first setup", { diagnostic: withPi }, journeys, "provider"],
    ["providers unread once set up", { diagnostic: withPi, setup: { ...finished, providerReady: null }, registryImport: "ready" }, journeys, "workspace"],
    ["no provider ready", { diagnostic: withPi, setup: { ...finished, providerReady: false } }, journeys, "provider"],
    ["no provider but Claude updating", { diagnostic: { ...withPi, anthropicInstalled: false, anthropicUpdating: true }, setup: { ...finished, providerReady: false }, registryImport: "ready" }, journeys, "workspace"],
    ["Claude updating after its view failed", { diagnostic: { ...withPi, anthropicInstalled: false, anthropicUpdating: true }, claudeInstall: { state: "failed", message: "x" }, setup: { ...finished, providerReady: false } }, journeys, "provider"],
    ["another provider asked for", { diagnostic: withPi, setup: { ...finished, connectAnotherProvider: true } }, journeys, "provider"],
    ["a sign-in running", { diagnostic: withPi, setup: { ...finished, signInFromSetupRunning: true } }, journeys, "provider"],
    ["no key kept", { diagnostic: withPi, setup: { ...finished, keyStatus: { kept: false, declined: false } } }, journeys, "openrouter"],
    ["the key declined", { diagnostic: withPi, setup: { ...finished, keyStatus: { kept: false, declined: true } }, registryImport: "ready" }, journeys, "workspace"],
    ["the key put off", { diagnostic: withPi, setup: { ...finished, keyStatus: { kept: false, declined: false }, openRouterNotNow: true }, registryImport: "ready" }, journeys, "workspace"],
    ["the key unread at first setup", { diagnostic: withPi, setup: { ...initialFirstRunState.setup, providerReady: true } }, journeys, "openrouter"],
    ["Pi unknown skips its steps", { diagnostic: home, registryImport: "empty" }, journeys, "registry"],
    ["a failed import", { diagnostic: withPi, setup: finished, registryImport: "error" }, journeys, "registry"],
    ["no model yet", { diagnostic: home, registryImport: "ready" }, journeys, "model"],
    ["the import still running", { diagnostic: withPi, setup: finished, registryImport: "importing" }, journeys, "loading"],
    ["ready but no Journey", { diagnostic: withPi, setup: finished, registryImport: "ready" }, emptyRegistry(), "loading"],
    ["everything in place", { diagnostic: withPi, setup: finished, registryImport: "ready" }, journeys, "workspace"],
  ])("%s", (_, change, registry, step) => {
    expect(gateStep(state(change), registry)).toBe(step);
  });

  it("labels the card in the same order", () => {
    const labels = (["checking", "reinstall", "wsl", "adoption", "create", "pi-install", "provider", "openrouter"] as const).map(
      (step) => cardLabel(step, false),
    );
    expect(labels).toEqual([
      "Prepare Tesselin",
      "Install Tesselin again",
      "Connect your Ostrel",
      "Connect your Ostrel",
      "Connect your Ostrel",
      "Install Pi",
      "Connect a model provider",
      "Ostrel's context",
    ]);
    expect(cardLabel("model", false)).toBe("Choose your model");
    expect(cardLabel("loading", false)).toBe("Choose your model");
    expect(cardLabel("loading", true)).toBe("Prepare Tesselin");
  });
});
