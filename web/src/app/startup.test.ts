import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { invoke } from "../bridge";
import { FakeShell } from "../testing/fakeShell";
import { clockTickMs, startApp } from "./startup";
import { resetRootStore, rootStore, updatePreferences } from "../store";

// The other areas' start-up work stands in as the one command each sends first, so the
// order shows where the frame calls them.
vi.mock("../drafts", async (importOriginal) => ({
  ...(await importOriginal<object>()),
  loadComposerDrafts: () => invoke("load_composer_drafts").then(() => undefined, () => undefined),
  startDrafts: () => () => undefined,
}));
vi.mock("../quit", async (importOriginal) => ({
  ...(await importOriginal<object>()),
  startQuitProtocol: () => {
    invoke("desktop_close_quits_app").catch(() => undefined);
    return () => undefined;
  },
}));
vi.mock("../first-run", async (importOriginal) => ({
  ...(await importOriginal<object>()),
  inspectRuntimeChannel: () => invoke("inspect_runtime_channel").then(() => undefined, () => undefined),
  startFirstRun: () => () => undefined,
}));

const registry = {
  schemaVersion: "0.1.0",
  source: "ostrel",
  syncedAt: "2025-03-01T10:00:00.000Z",
  roots: [
    { id: "root-a", name: "A", children: [{ id: "child-a1", name: "A1" }] },
    { id: "root-b", name: "B" },
  ],
};

function preferencesText(preferences: Record<string, unknown>): string {
  return JSON.stringify({
    schemaVersion: "0.1.0",
    preferences: { pinnedJourneyIds: [], recentJourneyIds: [], journeyListOrder: "recent", ...preferences },
    savedAt: "2025-03-01T10:00:00.000Z",
  });
}

// A shell that answers every load of the start-up, and logs commands and subscriptions
// in the order they were sent.
function startupShell(): { shell: FakeShell; log: string[] } {
  const shell = new FakeShell().install();
  const log: string[] = [];
  const invokeAnswer = shell.invoke.bind(shell);
  const listenAnswer = shell.listen.bind(shell);
  shell.invoke = (command, args) => {
    log.push(command);
    return invokeAnswer(command, args);
  };
  shell.listen = (event, handler) => {
    log.push(`listen ${event}`);
    return listenAnswer(event, handler);
  };
  shell
    .resolves("plugin:app|version", "0.4.0")
    .resolves("plugin:path|resolve_directory", "/home/ada")
    .resolves("load_journey_registry", JSON.stringify(registry))
    .resolves("load_journey_preferences", null)
    .resolves("load_composer_drafts", null)
    .resolves("retire_legacy_parity_state", null)
    .resolves("save_journey_preferences", null)
    .handles("preview_journey_workspace", ({ journeyId }) => ({ path: `/home/ada/Ostrel Journeys/${String(journeyId)}`, note: null }));
  return { shell, log };
}

function saves(shell: FakeShell): { preferences: Record<string, unknown> }[] {
  return shell.calls
    .filter((call) => call.command === "save_journey_preferences")
    .map((call) => JSON.parse((call.args as { payload: string }).payload) as { preferences: Record<string, unknown> });
}

const ready = () => rootStore.get().frame.marks.frameReady;

beforeEach(() => {
  resetRootStore();
});

let stop: (() => void) | undefined;
afterEach(() => {
  stop?.();
  stop = undefined;
  vi.useRealTimers();
});

describe("start-up", () => {
  it("sends every load in its fixed order without waiting, and keeps the version and the home folder", async () => {
    const { log } = startupShell();
    stop = startApp();
    expect(log).toEqual([
      "plugin:app|version",
      "load_model_intents",
      "listen tesselin-pi-process",
      // The one occupancy view, which admission and the session controls read.
      "inspect_pi_invocations",
      "load_agent_settings",
      "load_persona_names",
      "load_persona_images",
      "list_personas",
      "load_user_avatar",
      "inspect_runtime_channel",
      "listen pi-login-event",
      "load_journey_registry",
      "load_journey_preferences",
      "load_composer_drafts",
      "retire_legacy_parity_state",
      "voice_transcription_status",
      "desktop_close_quits_app",
      "plugin:path|resolve_directory",
    ]);
    await vi.waitFor(() => {
      expect(ready()).toBe(true);
    });
    expect(rootStore.get().frame).toMatchObject({ appVersion: "0.4.0", homeFolder: "/home/ada" });
  });

  it("sets the three marks together, only after all four loads answered", async () => {
    const { shell } = startupShell();
    const drafts = shell.defers("load_composer_drafts");
    stop = startApp();
    await vi.waitFor(() => {
      expect(drafts).toHaveLength(1);
    });
    await Promise.resolve();
    expect(rootStore.get().frame.marks).toEqual({ draftsLoaded: false, preferencesLoaded: false, frameReady: false });
    expect(saves(shell)).toEqual([]);
    drafts[0]?.resolve(null);
    await vi.waitFor(() => {
      expect(rootStore.get().frame.marks).toEqual({ draftsLoaded: true, preferencesLoaded: true, frameReady: true });
    });
    // The first save rewrites the file normalized and fitted to the registry.
    await vi.waitFor(() => {
      expect(saves(shell)).toHaveLength(1);
    });
    expect(saves(shell)[0]?.preferences.activeJourneyId).toBe("root-a");
  });

  it.each([
    ["the remembered Journey while the registry holds it", "root-b", "root-b"],
    ["a child Journey the registry holds", "child-a1", "child-a1"],
    ["the first Journey depth first when the remembered one is gone", "gone", "root-a"],
  ])("makes active %s", async (_, remembered, expected) => {
    const { shell } = startupShell();
    shell.resolves("load_journey_preferences", preferencesText({ activeJourneyId: remembered, pinnedJourneyIds: ["gone", "root-b"] }));
    stop = startApp();
    await vi.waitFor(() => {
      expect(ready()).toBe(true);
    });
    expect(rootStore.get().frame.activeJourneyId).toBe(expected);
    expect(rootStore.get().preferences.pinnedJourneyIds).toEqual(["root-b"]);
  });

  it("picks a child before the next root when the first root has children", async () => {
    const { shell } = startupShell();
    shell.resolves("load_journey_registry", JSON.stringify({ ...registry, roots: [{ id: "p", name: "P", children: [{ id: "c", name: "C" }] }] }));
    shell.resolves("load_journey_preferences", preferencesText({ activeJourneyId: "gone" }));
    stop = startApp();
    await vi.waitFor(() => {
      expect(ready()).toBe(true);
    });
    expect(rootStore.get().frame.activeJourneyId).toBe("p");
  });

  it.each([
    ["the registry load fails", "load_journey_registry"],
    ["the preferences load fails", "load_journey_preferences"],
  ])("carries on with the empty registry and the defaults when %s, and saves nothing until a change", async (_, failing) => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    const { shell } = startupShell();
    shell.resolves("load_journey_preferences", preferencesText({ pinnedJourneyIds: ["root-a"], applicationTheme: "ember" }));
    shell.rejects(failing, "disk trouble");
    stop = startApp();
    await vi.waitFor(() => {
      expect(ready()).toBe(true);
    });
    expect(warn).toHaveBeenCalledWith("Could not load Journey registry/preferences from user disk.", expect.any(Error));
    const { frame, preferences } = rootStore.get();
    expect(frame.registry.roots).toEqual([]);
    expect(frame.activeJourneyId).toBeNull();
    expect(preferences.pinnedJourneyIds).toEqual([]);
    expect(preferences.applicationTheme).toBe("channel");
    await Promise.resolve();
    expect(saves(shell)).toEqual([]);
  });

  it("reads a refused document as the defaults and leaves the file alone until the user changes a preference", async () => {
    const { shell } = startupShell();
    shell.resolves("load_journey_preferences", preferencesText({ pinnedJourneyIds: ["root-a"], applicationTheme: "neon" }));
    stop = startApp();
    await vi.waitFor(() => {
      expect(ready()).toBe(true);
    });
    expect(rootStore.get().preferences.pinnedJourneyIds).toEqual([]);
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(saves(shell)).toEqual([]);
    updatePreferences((preferences) => ({ ...preferences, applicationTheme: "tide" }));
    await vi.waitFor(() => {
      expect(saves(shell)).toHaveLength(1);
    });
    expect(saves(shell)[0]?.preferences).toMatchObject({ applicationTheme: "tide", activeJourneyId: "root-a" });
  });

  it("counts a failed drafts load and a failed retirement as nothing, warning for the retirement", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    const { shell } = startupShell();
    shell.rejects("load_composer_drafts", "no drafts").rejects("retire_legacy_parity_state", "busy");
    stop = startApp();
    await vi.waitFor(() => {
      expect(ready()).toBe(true);
    });
    expect(warn).toHaveBeenCalledWith("Legacy parity state was retained for manual review.", expect.any(Error));
    expect(rootStore.get().frame.activeJourneyId).toBe("root-a");
    await vi.waitFor(() => {
      expect(saves(shell)).toHaveLength(1);
    });
  });

  it.each([
    ["no registry yet", null],
    ["a registry with a duplicate id", JSON.stringify({ ...registry, roots: [{ id: "x", name: "X" }, { id: "x", name: "Y" }] })],
    ["a registry of another version", JSON.stringify({ ...registry, schemaVersion: "9" })],
    ["a registry that is not JSON", "{"],
  ])("reads %s as the empty registry and keeps the per-Journey preferences as read", async (_, answer) => {
    const { shell } = startupShell();
    shell.resolves("load_journey_registry", answer);
    shell.resolves("load_journey_preferences", preferencesText({ pinnedJourneyIds: ["root-a"] }));
    stop = startApp();
    await vi.waitFor(() => {
      expect(ready()).toBe(true);
    });
    expect(rootStore.get().frame.registry.roots).toEqual([]);
    expect(rootStore.get().preferences.pinnedJourneyIds).toEqual(["root-a"]);
  });

  it("changes nothing when the root view went away before the joint load answered", async () => {
    const { shell } = startupShell();
    const registryAnswer = shell.defers("load_journey_registry");
    stop = startApp();
    stop();
    stop = undefined;
    registryAnswer[0]?.resolve(JSON.stringify(registry));
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(ready()).toBe(false);
    expect(shell.listenerCount("tesselin-pi-process")).toBe(0);
    expect(shell.listenerCount("pi-login-event")).toBe(0);
  });

  it("moves the clock every 60 seconds until stopped", () => {
    vi.useFakeTimers({ now: new Date("2025-03-01T10:00:00Z") });
    startupShell();
    stop = startApp();
    const start = Date.parse("2025-03-01T10:00:00Z");
    const before = rootStore.get().frame.now;
    vi.advanceTimersByTime(clockTickMs - 1);
    expect(rootStore.get().frame.now).toBe(before);
    vi.advanceTimersByTime(1);
    expect(rootStore.get().frame.now).toBe(start + clockTickMs);
    stop();
    stop = undefined;
    vi.advanceTimersByTime(clockTickMs);
    expect(rootStore.get().frame.now).toBe(start + clockTickMs);
  });
});
