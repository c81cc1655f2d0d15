// The agent settings on the page: the start-up loads, the write queue, the model step,
// the Models cards, the conversation's model chooser and the session controls, against
// the fake window shell.
import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { longTestMs } from "../testing/limits";

import { ClaudeModelsPanel, FirstRunShell, type RuntimeChannelDiagnostic } from "../first-run";
import { Frame } from "../frame";
import { openSettings, resetRootStore, rootStore, updateFirstRun, updateFrame, updateProviders } from "../store";
import { FakeShell } from "../testing/fakeShell";
import { catalogPending, ConversationModelControls, loadAgentSettings, modelNamesKnown, loadModelIntents, ModelStep, StartPanelModelButton, startAgent } from ".";
import { inspectOccupancy } from "../record";
import { saveAgentSettings, saveGlobalProfile, saveOverride } from "./service";

const validated: RuntimeChannelDiagnostic = {
  channel: "user",
  productName: "Tesselin for Ostrel",
  bundleIdentifier: "io.quillworks.tesselin",
  appDataRoot: "/data/io.quillworks.tesselin",
  status: "validated",
  ostrelHome: "/home/ada/Ostrel Homes/ada",
  dbPath: "/home/ada/Ostrel Homes/ada/memory.db",
  piInstalled: true,
};

const row = (provider: string, model: string, thinking = true, available = true) => ({
  provider,
  model,
  contextWindow: 128000,
  maxOutput: 4100,
  thinking,
  images: false,
  available,
});
const catalog = [row("fixture", "canned", false), row("fixture", "deep"), row("other", "gone", true, false)];

const stored = (change: Record<string, unknown> = {}) =>
  JSON.stringify({
    schemaVersion: "1.1.0",
    globalProfile: { model: { provider: "fixture", model: "canned" }, thinkingLevel: "pi-default", invocationMode: "ostrel" },
    journeyOverrides: {},
    conversationOverrides: {},
    ...change,
  });

let releases: (() => void)[] = [];

beforeEach(() => {
  vi.useFakeTimers();
  resetRootStore();
  localStorage.clear();
  releases = [];
});

afterEach(() => {
  for (const release of releases) release();
  vi.useRealTimers();
});

async function settle(): Promise<void> {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(0);
  });
}

const agent = () => rootStore.get().agent;
const valueOf = (element: HTMLElement) => (element as HTMLInputElement).value;
const disabledOf = (element: HTMLElement) => (element as HTMLInputElement).disabled;
const saved = (fake: FakeShell, command = "save_agent_settings") =>
  fake.calls
    .filter((call) => call.command === command)
    .map((call) => JSON.parse((call.args as { payload: string }).payload) as Record<string, unknown>);

function startWith(fake: FakeShell) {
  releases.push(startAgent());
  updateFirstRun((slice) => ({ ...slice, diagnostic: validated }));
  return fake;
}

function withJourney() {
  updateFrame((frame) => ({
    ...frame,
    activeJourneyId: "alpha",
    registry: { ...frame.registry, roots: [{ id: "alpha", name: "Alpha", children: [] }] },
  }));
}

function select(label: string, value: string, within_: HTMLElement = document.body) {
  fireEvent.change(within(within_).getByLabelText(label), { target: { value } });
}

describe("loading the agent settings at start", () => {
  it.each([
    ["a stored document", stored(), "ready", "Agent defaults restored from this device.", true, "canned"],
    ["no document", null, "ready", null, false, "gpt-5.4-mini"],
    ["a refused document", stored({ schemaVersion: "0.9.0" }), "error", "Agent settings schema version is unsupported.", false, "gpt-5.4-mini"],
  ])("%s", async (_, answer, status, message, finished, model) => {
    new FakeShell().install().resolves("load_agent_settings", answer);
    await loadAgentSettings();
    expect(agent()).toMatchObject({ status, message });
    expect(agent().settings.globalProfile.model.model).toBe(model);
    expect(rootStore.get().firstRun.setup.setupFinished).toBe(finished);
  });

  it("a failed load leaves the defaults and the back end's words", async () => {
    new FakeShell().install().rejects("load_agent_settings", "Agent settings path is not a safe regular file.");
    await loadAgentSettings();
    expect(agent()).toMatchObject({ status: "error", message: "Agent settings path is not a safe regular file." });
    expect(agent().settings.globalProfile.model.provider).toBe("openai-codex");
  });

  it("intents: a refused document sets the error and leaves the empty document", async () => {
    new FakeShell().install().resolves("load_model_intents", '{"schemaVersion":"2.0.0","intents":[]}');
    await loadModelIntents();
    expect(agent()).toMatchObject({
      intentsError: true,
      intentsMessage: "Model intents root is missing a required field.",
      intents: { intents: [] },
    });
  });
});

describe("the write queue", () => {
  it("a failed write keeps the base; the next change is made on the last document written", async () => {
    const fake = new FakeShell().install().resolves("load_agent_settings", stored());
    await loadAgentSettings();
    fake.rejects("save_agent_settings", "Could not write agent settings: disk full");
    await act(() => saveGlobalProfile({ provider: "fixture", model: "deep" }, "high", "saved"));
    expect(agent()).toMatchObject({ status: "error", message: "Could not write agent settings: disk full" });
    expect(agent().settings.globalProfile.model.model).toBe("canned");

    fake.resolves("save_agent_settings", null);
    await act(() => saveOverride("journey", "alpha", { thinkingLevel: "low" }, "Agent profile saved for Alpha."));
    expect(saved(fake).at(-1)).toMatchObject({
      globalProfile: { model: { provider: "fixture", model: "canned" }, thinkingLevel: "pi-default" },
      journeyOverrides: { alpha: { thinkingLevel: "low" } },
    });
    expect(agent()).toMatchObject({ status: "ready", message: "Agent profile saved for Alpha." });
  });

  it("changes run one after another, each on the one before it", async () => {
    const fake = new FakeShell().install();
    const writes = fake.defers("save_agent_settings");
    const first = saveOverride("journey", "alpha", { thinkingLevel: "low" }, "one");
    const second = saveOverride("journey", "beta", { thinkingLevel: "high" }, "two");
    await settle();
    expect(writes).toHaveLength(1);
    expect(agent().status).toBe("saving");
    writes[0]?.resolve(null);
    await settle();
    writes[1]?.resolve(null);
    await act(async () => {
      await Promise.all([first, second]);
    });
    expect(Object.keys(saved(fake)[1]?.journeyOverrides as object)).toEqual(["alpha", "beta"]);
    expect(agent().message).toBe("two");
  });

  it("a change the document cannot hold is refused before anything is written", async () => {
    const fake = new FakeShell().install().resolves("save_agent_settings", null);
    await act(() => saveAgentSettings((base) => ({ ...base, journeyOverrides: { "Bad Id": {} } }), "never"));
    expect(agent()).toMatchObject({ status: "error", message: "Agent settings Journey ID is invalid." });
    expect(fake.calls).toEqual([]);
  });
});

describe("the model step", () => {
  function renderStep() {
    render(<FirstRunShell setupSteps={{ model: <ModelStep /> }} />);
    updateFirstRun((slice) => ({
      ...slice,
      setup: { ...slice.setup, providerReady: true, keyStatus: { kept: true, declined: false } },
    }));
  }
  const step = () => screen.getByTestId("first-run-shell").dataset.step;

  it("a catalog that cannot be read shows its words and tries again", { timeout: longTestMs }, async () => {
    const fake = startWith(
      new FakeShell().install().resolves("load_agent_settings", null).rejects("list_pi_models", "Pi model catalog count is invalid."),
    );
    renderStep();
    await act(() => loadAgentSettings());
    await settle();
    expect(step()).toBe("model");
    expect(screen.getByRole("alert").textContent).toBe("Pi model catalog count is invalid.");
    fake.resolves("list_pi_models", []);
    fireEvent.click(screen.getByRole("button", { name: "Try again" }));
    await settle();
    expect(screen.getByText("Pi did not expose any available models.")).toBeTruthy();
    fake.resolves("list_pi_models", catalog);
    fireEvent.click(screen.getByRole("button", { name: "Try again" }));
    await settle();
    const options = within(screen.getByLabelText("Pi model")).getAllByRole("option");
    expect(options.map((option) => option.textContent)).toEqual([
      "Select a provider and model…",
      "fixture / canned",
      "fixture / deep",
      "other / gone",
    ]);
    expect(fake.calls.filter((call) => call.command === "list_pi_models")).toHaveLength(3);
  });

  it("a finished Claude models install reads the catalog again", async () => {
    const fake = startWith(
      new FakeShell()
        .install()
        .resolves("list_pi_models", [])
        .resolves("install_anthropic_provider", null)
        .resolves("inspect_runtime_channel", { ...validated, anthropicInstalled: true }),
    );
    render(<ClaudeModelsPanel />);
    await settle();
    fireEvent.click(screen.getByRole("button", { name: "Connect" }));
    await settle();
    expect(fake.calls.filter((call) => call.command === "list_pi_models")).toHaveLength(2);
  });

  it("a failed save keeps the choice and says why; the next save finishes setup", async () => {
    const fake = startWith(new FakeShell().install().resolves("load_agent_settings", null).resolves("list_pi_models", catalog));
    renderStep();
    await act(() => loadAgentSettings());
    await settle();
    const save = screen.getByRole("button", { name: "Save model and continue" });
    expect((save as HTMLButtonElement).disabled).toBe(true);
    select("Pi model", "fixture\tdeep");
    fake.rejects("save_agent_settings", "Could not replace agent settings: read-only file system");
    fireEvent.click(save);
    await settle();
    expect(screen.getByRole("alert").textContent).toBe("Could not replace agent settings: read-only file system");
    expect(valueOf(screen.getByLabelText("Pi model"))).toBe("fixture\tdeep");
    expect(step()).toBe("model");

    fake.resolves("save_agent_settings", null);
    fireEvent.click(screen.getByRole("button", { name: "Save model and continue" }));
    await settle();
    expect(saved(fake).at(-1)).toEqual({
      schemaVersion: "1.1.0",
      globalProfile: { model: { provider: "fixture", model: "deep" }, thinkingLevel: "pi-default", invocationMode: "ostrel" },
      journeyOverrides: {},
      conversationOverrides: {},
    });
    expect(rootStore.get().firstRun.setup.setupFinished).toBe(true);
    expect(step()).not.toBe("model");
  });
});

describe("the Models tab", () => {
  async function openModels(fake: FakeShell, settings = stored()) {
    startWith(fake.resolves("load_agent_settings", settings).resolves("list_pi_models", catalog));
    await loadAgentSettings();
    await settle();
    openSettings("models");
    render(<Frame />);
    return screen.getByRole("region", { name: "Global agent defaults" });
  }

  it("offers the catalog with the unavailable marked, follows the model's thinking, and saves", async () => {
    const fake = new FakeShell().install().resolves("save_agent_settings", null);
    const card = await openModels(fake);
    const options = within(within(card).getByLabelText("Pi model")).getAllByRole<HTMLOptionElement>("option");
    expect(options.map((option) => [option.textContent, option.disabled])).toEqual([
      ["fixture / canned", false],
      ["fixture / deep", false],
      ["other / gone — unavailable", true],
    ]);
    expect(within(card).getByText("3 models available through Pi.")).toBeTruthy();
    select("Pi model", "fixture\tdeep", card);
    select("Thinking level", "high", card);
    select("Pi model", "fixture\tcanned", card);
    expect(valueOf(within(card).getByLabelText("Thinking level"))).toBe("off");
    fireEvent.click(within(card).getByRole("button", { name: "Save global defaults" }));
    await settle();
    expect(saved(fake).at(-1)?.globalProfile).toEqual({
      model: { provider: "fixture", model: "canned" },
      thinkingLevel: "off",
      invocationMode: "ostrel",
    });
    expect(screen.getAllByRole("status").map((status) => status.textContent)).toContain("Global agent defaults saved on this device.");
  });

  it("makes an intent from the form and removes it; a failed save keeps what was typed", async () => {
    const fake = new FakeShell().install().resolves("save_model_intents", null);
    await openModels(fake);
    const editor = screen.getByRole("region", { name: "Model Intents" });
    expect(within(editor).getByText("No intents yet — name your first one below.")).toBeTruthy();
    fireEvent.change(within(editor).getByLabelText("Name"), { target: { value: "Café  Rápido" } });
    select("Thinking level", "off", editor);
    fake.rejects("save_model_intents", "Could not replace model intents: disk full");
    fireEvent.click(within(editor).getByRole("button", { name: "Add intent" }));
    await settle();
    expect(within(editor).getByRole("alert").textContent).toBe("Could not replace model intents: disk full");
    expect(valueOf(within(editor).getByLabelText("Name"))).toBe("Café  Rápido");

    fake.resolves("save_model_intents", null);
    fireEvent.click(within(editor).getByRole("button", { name: "Add intent" }));
    await settle();
    expect(saved(fake, "save_model_intents").at(-1)).toEqual({
      schemaVersion: "2.0.0",
      providerOrder: [],
      intents: [{ id: "cafe-rapido", label: "Café Rápido", bindings: [{ model: { provider: "fixture", model: "canned" }, thinkingLevel: "off" }] }],
    });
    expect(valueOf(within(editor).getByLabelText("Name"))).toBe("");
    expect(within(editor).getByText("fixture / canned · No thinking")).toBeTruthy();

    fireEvent.click(within(editor).getByRole("button", { name: "Remove Café Rápido" }));
    await settle();
    expect(saved(fake, "save_model_intents").at(-1)?.intents).toEqual([]);
    expect(within(editor).getByText("No intents yet — name your first one below.")).toBeTruthy();
  });

  it("a fresh form's model is the one the global defaults card has selected", async () => {
    const fake = new FakeShell().install().resolves("save_model_intents", null).resolves("save_agent_settings", null);
    const card = await openModels(fake);
    const editor = screen.getByRole("region", { name: "Model Intents" });
    select("Pi model", "fixture\tdeep", card);
    expect(valueOf(within(editor).getByLabelText("Model"))).toBe("fixture\tdeep");
    fireEvent.click(within(card).getByRole("button", { name: "Save global defaults" }));
    await settle();
    fireEvent.change(within(editor).getByLabelText("Name"), { target: { value: "Deep" } });
    fireEvent.click(within(editor).getByRole("button", { name: "Add intent" }));
    await settle();
    expect(saved(fake, "save_model_intents").at(-1)?.intents).toEqual([
      { id: "deep", label: "Deep", bindings: [{ model: { provider: "fixture", model: "deep" }, thinkingLevel: "pi-default" }] },
    ]);
  });

  it("a second provider's model adds the provider order, whose moves save the whole order", async () => {
    const fake = new FakeShell().install().resolves("save_model_intents", null);
    // A Journey's model is among the options too.
    await openModels(fake, stored({ journeyOverrides: { beta: { model: { provider: "openai-codex", model: "gpt-5.4-mini" } } } }));
    const editor = screen.getByRole("region", { name: "Model Intents" });
    fireEvent.change(within(editor).getByLabelText("Name"), { target: { value: "Both" } });
    fireEvent.click(within(editor).getByRole("button", { name: "Add a model from another provider" }));
    // The first option of a provider the form does not use, and available: not other/gone.
    const second = within(editor).getByRole("group", { name: "Model 2" });
    expect(valueOf(within(second).getByLabelText("Model"))).toBe("openai-codex\tgpt-5.4-mini");
    fireEvent.click(within(editor).getByRole("button", { name: "Add intent" }));
    await settle();
    expect(within(editor).getByRole("heading", { name: "Provider order" })).toBeTruthy();
    fireEvent.click(within(editor).getByRole("button", { name: "Move openai-codex up" }));
    await settle();
    expect(saved(fake, "save_model_intents").at(-1)?.providerOrder).toEqual(["openai-codex", "fixture"]);
  });
});

describe("the conversation's model chooser", () => {
  async function renderFrame(fake: FakeShell, settings = stored(), intents: string | null = null) {
    startWith(
      fake
        .resolves("load_agent_settings", settings)
        .resolves("load_model_intents", intents)
        .resolves("list_pi_models", catalog)
        .resolves("save_agent_settings", null),
    );
    withJourney();
    // Pi's rows are read, naming none of these models: their ids stand in.
    updateProviders((slice) => ({ ...slice, read: "ready", readOnce: true }));
    await loadAgentSettings();
    await loadModelIntents();
    await settle();
    // The model button as a Journey not started yet shows it, and the dialog it opens.
    render(
      <>
        <StartPanelModelButton />
        <ConversationModelControls />
      </>,
    );
  }

  const intents = JSON.stringify({
    schemaVersion: "2.0.0",
    providerOrder: [],
    intents: [
      { id: "deep", label: "Deep", bindings: [{ model: { provider: "fixture", model: "deep" }, thinkingLevel: "high" }] },
      { id: "lost", label: "Lost", bindings: [{ model: { provider: "other", model: "gone" }, thinkingLevel: "off" }] },
    ],
  });

  it("choosing an intent gives the conversation its pair; an intent with nothing available cannot be chosen", async () => {
    const fake = new FakeShell().install();
    await renderFrame(fake, stored(), intents);
    fireEvent.click(screen.getByRole("button", { name: "canned" }));
    const menu = screen.getByRole("menu", { name: "Model intents" });
    const lost = within(menu).getByRole("menuitemradio", { name: /^Lost/ });
    expect((lost as HTMLButtonElement).disabled).toBe(true);
    expect(lost.textContent).toContain("The model other / gone is provided by a Pi extension that Tesselin could not load");
    fireEvent.click(within(menu).getByRole("menuitemradio", { name: /^Deep/ }));
    await settle();
    expect(saved(fake).at(-1)?.conversationOverrides).toEqual({
      "alpha|": { model: { provider: "fixture", model: "deep" }, thinkingLevel: "high" },
    });
    expect(screen.getByRole("button", { name: "Deep with deep" })).toBeTruthy();
    expect(agent().message).toBe("This conversation now uses “Deep” with fixture / deep.");

    fireEvent.click(screen.getByRole("button", { name: "Deep with deep" }));
    fireEvent.click(screen.getByRole("menuitem", { name: /^Follow the Journey default/ }));
    await settle();
    expect(saved(fake).at(-1)?.conversationOverrides).toEqual({});
    expect(agent().message).toBe("This conversation now follows Alpha.");
  });

  it("the full selector saves a Journey override; global defaults drop both overrides", async () => {
    const fake = new FakeShell().install();
    await renderFrame(fake, stored({ conversationOverrides: { "alpha|": { thinkingLevel: "low" } } }));
    fireEvent.click(screen.getByRole("button", { name: "canned · Low thinking" }));
    fireEvent.click(screen.getByRole("menuitem", { name: "Open full selector…" }));
    const dialog = screen.getByRole("dialog", { name: "Choose agent profile" });
    expect(valueOf(within(dialog).getByLabelText("Provider and model"))).toBe("inherit");
    expect(valueOf(within(dialog).getByLabelText("Thinking level"))).toBe("low");
    // The global model cannot think: besides inherit only pi-default, off and the level set.
    expect(within(within(dialog).getByLabelText("Thinking level")).getAllByRole("option").map((o) => o.textContent)).toEqual([
      "Inherit · do not set here",
      "Pi's default thinking",
      "No thinking",
      "Low thinking",
    ]);
    select("Provider and model", "fixture\tdeep", dialog);
    select("Thinking level", "xhigh", dialog);
    fireEvent.click(within(dialog).getByRole("button", { name: "Use model for this Journey" }));
    await settle();
    expect(screen.queryByRole("dialog", { name: "Choose agent profile" })).toBeNull();
    expect(saved(fake).at(-1)).toMatchObject({
      journeyOverrides: { alpha: { model: { provider: "fixture", model: "deep" }, thinkingLevel: "xhigh" } },
      conversationOverrides: { "alpha|": { thinkingLevel: "low" } },
    });
    expect(agent().message).toBe("Agent profile saved for Alpha.");

    fireEvent.click(screen.getByRole("button", { name: "deep · Low thinking" }));
    fireEvent.click(screen.getByRole("menuitemradio", { name: /^Use global defaults/ }));
    await settle();
    expect(saved(fake).at(-1)).toMatchObject({ journeyOverrides: {}, conversationOverrides: {} });
    expect(agent().message).toBe("Alpha now inherits global agent defaults.");
  });

  it("a failed save leaves the dialog open with the words and the choice", async () => {
    const fake = new FakeShell().install();
    await renderFrame(fake);
    fake.rejects("save_agent_settings", "Could not replace agent settings: disk full");
    fireEvent.click(screen.getByRole("button", { name: "canned" }));
    fireEvent.click(screen.getByRole("menuitem", { name: "Open full selector…" }));
    const dialog = screen.getByRole("dialog", { name: "Choose agent profile" });
    select("Provider and model", "fixture\tdeep", dialog);
    fireEvent.click(within(dialog).getByRole("button", { name: "Use model for this conversation" }));
    await settle();
    expect(within(dialog).getByRole("alert").textContent).toBe("Could not replace agent settings: disk full");
    expect(valueOf(within(dialog).getByLabelText("Provider and model"))).toBe("fixture\tdeep");
  });
});

describe("waiting for the names after a start", () => {
  // Where a read will come, the views wait for it; where none will, the ids stand in rather
  // than nothing being drawn for good.
  const cases: [string, RuntimeChannelDiagnostic | null, { read: string; readOnce: boolean }, { catalog: string; rows: number }, boolean, boolean][] = [
    ["before the home is inspected", null, { read: "idle", readOnce: false }, { catalog: "idle", rows: 0 }, false, true],
    ["the home valid, Pi's rows and catalog on their way", validated, { read: "loading", readOnce: false }, { catalog: "loading", rows: 0 }, false, true],
    ["both read", validated, { read: "ready", readOnce: true }, { catalog: "ready", rows: 1 }, true, false],
    ["both read once, read again", validated, { read: "loading", readOnce: true }, { catalog: "loading", rows: 1 }, true, false],
    ["both reads failed", validated, { read: "error", readOnce: false }, { catalog: "error", rows: 0 }, true, false],
    ["Pi not installed", { ...validated, piInstalled: false }, { read: "idle", readOnce: false }, { catalog: "error", rows: 0 }, true, false],
    ["the home not valid", { ...validated, status: "invalid" }, { read: "idle", readOnce: false }, { catalog: "idle", rows: 0 }, true, false],
  ];
  it.each(cases)("%s", (_, found, providers, agent, namesKnown, windowPending) => {
    const state = rootStore.get();
    const at = {
      ...state,
      firstRun: { ...state.firstRun, diagnostic: found },
      providers: { ...state.providers, ...providers } as typeof state.providers,
      agent: { ...state.agent, catalog: agent.catalog, catalogRows: catalog.slice(0, agent.rows) } as typeof state.agent,
    };
    expect([modelNamesKnown(at), catalogPending(at)]).toEqual([namesKnown, windowPending]);
  });
});

describe("the invocation mode and the session controls", () => {
  it("a failed mode save puts the choice back to the saved mode", async () => {
    const fake = new FakeShell().install().resolves("load_agent_settings", stored());
    await loadAgentSettings();
    openSettings("advanced");
    render(<Frame />);
    fake.rejects("save_agent_settings", "Could not replace agent settings: disk full");
    select("Invocation mode", "raw");
    await settle();
    expect(valueOf(screen.getByLabelText("Invocation mode"))).toBe("ostrel");
    expect(screen.getByRole("alert").textContent).toBe("Could not replace agent settings: disk full");
    fake.resolves("save_agent_settings", null);
    select("Invocation mode", "raw");
    await settle();
    expect(saved(fake).at(-1)?.globalProfile).toMatchObject({ invocationMode: "raw" });
    expect(screen.getByText(/^Raw local Pi hands Pi a task packet/)).toBeTruthy();
  });

  it("wait for a known occupancy; an unbuilt inspection is told in the card", async () => {
    const fake = new FakeShell().install();
    await inspectOccupancy();
    openSettings("diagnostics");
    render(<Frame />);
    const card = screen.getByRole("region", { name: "Current session invocation controls" });
    expect(within(card).getByText("Could not read what is running: Command inspect_pi_invocations not found")).toBeTruthy();
    expect(disabledOf(within(card).getByRole("button", { name: "Apply for this session" }))).toBe(true);

    fake.resolves("inspect_pi_invocations", {
      schemaVersion: "0.1.0",
      limit: 4,
      journeyWorkspaceShare: 3,
      processCapacityInUse: 0,
      entries: [],
    });
    await act(() => inspectOccupancy());
    fireEvent.change(within(card).getByLabelText("Arguments"), { target: { value: " --print  --model x  --verbose " } });
    expect(within(card).getByText("--model typed here will be replaced at send time by the effective model above.")).toBeTruthy();
    fireEvent.click(within(card).getByRole("button", { name: "Apply for this session" }));
    expect(agent().applied).toEqual({
      command: "pi",
      args: ["--print", "--model", "x", "--verbose"],
      useStdin: false,
      safeTestMode: false,
      invocationMode: "ostrel",
    });
    expect(valueOf(within(card).getByLabelText("Arguments"))).toBe("--print --model x --verbose");
    fireEvent.click(within(card).getByLabelText("Safe test mode (cat)"));
    expect(disabledOf(within(card).getByLabelText("Command"))).toBe(true);
    fireEvent.click(within(card).getByRole("button", { name: "Reset session controls" }));
    expect(agent().applied.args).toEqual(["--print"]);
  });

  it("wait while the one occupancy view holds a running invocation", async () => {
    const lease = (runId: string) => ({
      authority: {
        schemaVersion: "0.1.0",
        journeyId: "travel",
        runId,
        turnId: `turn-${runId}`,
        threadId: "thread-1",
        generation: 1,
        piSessionId: "session-1",
        ostrelConversationId: "companion-1",
        harnessUserMessageId: "user-1",
        harnessAssistantMessageId: "assistant-1",
      },
      leasePhase: "running",
      processCapacityState: "running",
      cancellationState: "none",
      terminalState: "open",
    });
    const fake = new FakeShell().install().resolves("inspect_pi_invocations", {
      schemaVersion: "0.1.0",
      limit: 4,
      journeyWorkspaceShare: 3,
      processCapacityInUse: 1,
      entries: [lease("run-1")],
    });
    await inspectOccupancy();
    openSettings("diagnostics");
    render(<Frame />);
    const apply = () => within(screen.getByRole("region", { name: "Current session invocation controls" })).getByRole("button", { name: "Apply for this session" });
    expect(disabledOf(apply())).toBe(true);
    fake.resolves("inspect_pi_invocations", { schemaVersion: "0.1.0", limit: 4, journeyWorkspaceShare: 3, processCapacityInUse: 0, entries: [] });
    await act(() => inspectOccupancy());
    expect(disabledOf(apply())).toBe(false);
  });
});
