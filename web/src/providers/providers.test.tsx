import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { longTestMs } from "../testing/limits";

import { ModelStep } from "../agent";
import { FirstRunShell, startFirstRun, type RuntimeChannelDiagnostic } from "../first-run";
import { openSettings, resetRootStore, rootStore, updateFirstRun, type SettingsSectionId } from "../store";
import { FakeShell } from "../testing/fakeShell";
import { LearningLine, onModelCatalogStale, OpenRouterPanel, ProvidersCard, ProviderStep, startProviders, startSignInEvents } from ".";
import { fixtureProvider as fixture } from "./fixtures";
import { resetSignInIntake } from "./providers";

const validated: RuntimeChannelDiagnostic = {
  channel: "user",
  productName: "Tesselin for Ostrel",
  bundleIdentifier: "io.quillworks.tesselin",
  appDataRoot: "/data/io.quillworks.tesselin",
  status: "validated",
  ostrelHome: "/home/ada/Ostrel Homes/ada",
  dbPath: "/home/ada/Ostrel Homes/ada/memory.db",
  piInstalled: true,
  anthropicInstalled: false,
};

const openai = { id: "openai", name: "OpenAI", apiKey: true, oauth: false, stored: false, ready: null };
const anthropic = { id: "anthropic", name: "Anthropic", apiKey: true, oauth: true, oauthName: "Claude Pro/Max", stored: false, ready: null };
const noKey = { configured: false, lastCheck: null, declined: false };
// What inspect_pi_providers answers: the rows, and Pi's words on what it could not use.
const piStatus = (providers: unknown[], problem: string | null = null) => ({ providers, problem });

let releases: (() => void)[] = [];

beforeEach(() => {
  vi.useFakeTimers();
  resetRootStore();
  resetSignInIntake();
});

afterEach(() => {
  for (const release of releases.reverse()) release();
  releases = [];
  vi.useRealTimers();
});

async function settle(): Promise<void> {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(0);
  });
}

function click(name: string, scope: HTMLElement = document.body) {
  fireEvent.click(within(scope).getByRole("button", { name }));
}

function commands(fake: FakeShell, command: string) {
  return fake.calls.filter((call) => call.command === command);
}

// A page with the first run's shell, the area's services and the diagnostic given.
async function startPage(fake: FakeShell, diagnostic: RuntimeChannelDiagnostic = validated) {
  render(<FirstRunShell setupSteps={{ provider: <ProviderStep />, openrouter: <OpenRouterPanel variant="setup" /> }} />);
  releases.push(startFirstRun(), startProviders(), startSignInEvents());
  act(() => {
    updateFirstRun((slice) => ({ ...slice, diagnostic }));
  });
  await settle();
  return fake;
}

const step = () => screen.getByTestId("first-run-shell").dataset.step;

function signInEvent(fake: FakeShell, payload: Record<string, unknown>) {
  act(() => {
    fake.emit("pi-login-event", payload);
  });
}

describe("the provider step", () => {
  it("waits for the providers, then offers Claude first and each row with its state", { timeout: longTestMs }, async () => {
    const fake = new FakeShell().install();
    const answers = fake.defers("inspect_pi_providers");
    fake.resolves("openrouter_key_status", noKey);
    await startPage(fake);
    expect(step()).toBe("provider");
    expect(screen.getByRole("heading").textContent).toBe("Checking your model providers…");
    answers[0]?.resolve(piStatus([openai, anthropic]));
    await settle();
    const select = screen.getByRole<HTMLSelectElement>("combobox", { name: "Provider" });
    expect([...select.options].map((option) => option.text)).toEqual([
      "Claude · through Claude Code",
      "Anthropic · Not connected",
      "OpenAI · Not connected",
    ]);
    expect(select.value).toBe("ostrel-desktop:claude-code");
    expect(screen.getByTestId("claude-models")).toBeTruthy();
    expect(screen.queryByText(/^Connected:/)).toBeNull();
    expect(screen.queryByRole("button", { name: "Continue" })).toBeNull();
    fireEvent.change(select, { target: { value: "openai" } });
    expect(screen.queryByTestId("claude-models")).toBeNull();
    expect(screen.getByRole("button", { name: "Use an API key" })).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Sign in" })).toBeNull();
  });

  it("shows Pi's own words for a models.json it cannot read, and moves on once the mended file is read again", async () => {
    const fake = new FakeShell().install();
    const words =
      "Failed to parse models.json: Expected ',' or '}' after property value in JSON at position 60 (line 1 column 61)\n\nFile: /home/ana/.pi/agent/models.json";
    fake.resolves("inspect_pi_providers", piStatus([openai], words)).resolves("openrouter_key_status", noKey);
    const stale = vi.fn<() => void>();
    releases.push(onModelCatalogStale(stale));
    await startPage(fake);
    expect(step()).toBe("provider");
    const problem = screen.getByTestId("pi-problem");
    expect(problem.getAttribute("role")).toBe("alert");
    expect(problem.querySelector("pre")?.textContent).toBe(words);
    // The step says where a server of the user's own goes.
    expect(screen.getByText(/described to Pi in its models\.json, in ~\/\.pi\/agent\//)).toBeTruthy();

    // Coming back to the window asks Pi again; so does "Check again", which the read disables.
    fireEvent.focus(window);
    await settle();
    expect(commands(fake, "inspect_pi_providers")).toHaveLength(2);
    expect(stale).toHaveBeenCalledTimes(1);
    const reads = fake.defers("inspect_pi_providers");
    click("Check again");
    await settle();
    expect(screen.getByRole<HTMLButtonElement>("button", { name: "Checking…" }).disabled).toBe(true);
    reads[0]?.resolve(piStatus([fixture, openai]));
    await settle();
    expect(screen.queryByTestId("pi-problem")).toBeNull();
    expect(step()).toBe("openrouter");
    expect(stale).toHaveBeenCalledTimes(2);
  });

  it("passes by itself for a provider Pi already reaches, which the model step then names", async () => {
    const fake = new FakeShell().install();
    fake.resolves("inspect_pi_providers", piStatus([fixture, openai])).resolves("openrouter_key_status", { ...noKey, declined: true });
    render(<FirstRunShell setupSteps={{ provider: <ProviderStep />, openrouter: <OpenRouterPanel variant="setup" />, model: <ModelStep /> }} />);
    releases.push(startFirstRun(), startProviders(), startSignInEvents());
    act(() => {
      updateFirstRun((slice) => ({ ...slice, diagnostic: validated }));
    });
    await settle();
    expect(step()).toBe("model");
    expect(screen.getByTestId("connected-providers").textContent).toBe("Connected: fixture.");
  });

  // However the reads of the provider step answer (a focus on the window asks again while the
  // first is out), the model step names the provider whenever the gate passed for it.
  const unready = { ...fixture, ready: null };
  const orderings: [string, (reads: { resolve: (value: unknown) => void; reject: (text: string) => void }[]) => void, string, string | null][] = [
    ["the one read answers", (reads) => { reads[0]?.resolve(piStatus([fixture, openai])); }, "model", "Connected: fixture."],
    ["two reads answer in order", (reads) => {
      fireEvent.focus(window);
      reads[0]?.resolve(piStatus([unready, openai]));
      reads[1]?.resolve(piStatus([fixture, openai]));
    }, "model", "Connected: fixture."],
    ["the older read answers last", (reads) => {
      fireEvent.focus(window);
      reads[1]?.resolve(piStatus([fixture, openai]));
      reads[0]?.resolve(piStatus([unready, openai]));
    }, "model", "Connected: fixture."],
    ["the newer read finds the provider unready", (reads) => {
      fireEvent.focus(window);
      reads[0]?.resolve(piStatus([fixture, openai]));
      reads[1]?.resolve(piStatus([unready, openai]));
    }, "provider", null],
    ["the newer read fails", (reads) => {
      fireEvent.focus(window);
      reads[0]?.resolve(piStatus([fixture, openai]));
      reads[1]?.reject("Pi's provider status stopped: timed out");
    }, "provider", null],
  ];
  it.each(orderings)("names on the model step what passed the gate: %s", async (_name, answer, shown, line) => {
    const fake = new FakeShell().install();
    const reads = fake.defers("inspect_pi_providers");
    fake.resolves("openrouter_key_status", { ...noKey, declined: true });
    render(<FirstRunShell setupSteps={{ provider: <ProviderStep />, openrouter: <OpenRouterPanel variant="setup" />, model: <ModelStep /> }} />);
    releases.push(startFirstRun(), startProviders(), startSignInEvents());
    act(() => {
      updateFirstRun((slice) => ({ ...slice, diagnostic: validated }));
    });
    await settle();
    expect(step()).toBe("provider");
    act(() => {
      answer(reads);
    });
    await settle();
    expect([step(), screen.queryByTestId("connected-providers")?.textContent ?? null]).toEqual([shown, line]);
  });

  // The rows may change after the gate was told (a later answer, a sign-out elsewhere) before
  // the gate is told again; the model step's line is the gate's, not the rows'.
  it("keeps the model step's line with the readiness the gate was told", async () => {
    const fake = new FakeShell().install();
    fake.resolves("inspect_pi_providers", piStatus([fixture, openai])).resolves("openrouter_key_status", { ...noKey, declined: true });
    render(<FirstRunShell setupSteps={{ model: <ModelStep /> }} />);
    act(() => {
      updateFirstRun((slice) => ({ ...slice, diagnostic: validated }));
    });
    const stop = startProviders();
    await settle();
    expect(step()).toBe("model");
    stop();
    act(() => {
      rootStore.set((state) => ({ ...state, providers: { ...state.providers, rows: [] } }));
    });
    expect(step()).toBe("model");
    expect(screen.getByTestId("connected-providers").textContent).toBe("Connected: fixture.");
  });

  it("names a provider of models.json as such, connected or not", async () => {
    const fake = new FakeShell().install();
    const declaredWithoutKey = { ...fixture, id: "local", name: "local", ready: null, keySource: undefined };
    fake.resolves("inspect_pi_providers", piStatus([fixture, declaredWithoutKey, openai])).resolves("openrouter_key_status", noKey);
    await startPage(fake);
    act(() => {
      updateFirstRun((slice) => ({ ...slice, setup: { ...slice.setup, connectAnotherProvider: true } }));
    });
    const select = screen.getByRole<HTMLSelectElement>("combobox", { name: "Provider" });
    expect([...select.options].map((option) => option.text)).toEqual([
      "Claude · through Claude Code",
      "fixture · Connected · from Pi's models.json",
      "local · Not connected · in Pi's models.json, without a key",
      "OpenAI · Not connected",
    ]);
  });

  it("starts at the first row not ready once Claude models are installed, with the sign-in name", async () => {
    const fake = new FakeShell().install();
    fake.resolves("inspect_pi_providers", piStatus([fixture, anthropic, openai])).resolves("openrouter_key_status", noKey);
    await startPage(fake, { ...validated, anthropicInstalled: true });
    // Claude models count as connected: the gate goes on to the key, unless asked back.
    expect(step()).toBe("openrouter");
    act(() => {
      updateFirstRun((slice) => ({ ...slice, setup: { ...slice.setup, connectAnotherProvider: true } }));
    });
    const select = screen.getByRole<HTMLSelectElement>("combobox", { name: "Provider" });
    expect(select.value).toBe("anthropic");
    expect(screen.getByText("Connected: Claude · through Claude Code, fixture.")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Sign in · Claude Pro/Max" })).toBeTruthy();
    expect(screen.getByRole("button", { name: "Use an API key" }).className).toBe("secondary");
    const stale = vi.fn<() => void>();
    releases.push(onModelCatalogStale(stale));
    click("Continue");
    expect(rootStore.get().firstRun.setup.connectAnotherProvider).toBe(false);
    expect(stale).toHaveBeenCalledOnce();
    expect(step()).toBe("openrouter");
  });

  it("signs in with an API key through the dialog and moves on once connected", async () => {
    const fake = new FakeShell().install();
    fake.resolves("inspect_pi_providers", piStatus([openai])).resolves("openrouter_key_status", noKey);
    fake.resolves("start_pi_login", 7).resolves("answer_pi_login", null);
    const stale = vi.fn<() => void>();
    releases.push(onModelCatalogStale(stale));
    await startPage(fake);
    fireEvent.change(screen.getByRole("combobox", { name: "Provider" }), { target: { value: "openai" } });
    click("Use an API key");
    await settle();
    expect(commands(fake, "start_pi_login").at(-1)?.args).toEqual({ provider: "openai", loginType: "api_key" });
    expect(screen.getByRole("heading", { level: 2 }).textContent).toBe("Connecting OpenAI");
    // As the back end writes it: null where the prompt has no placeholder.
    signInEvent(fake, { kind: "prompt", session: 7, id: "key", prompt: "secret", message: "Paste your OpenAI API key", placeholder: null });
    const field = screen.getByLabelText<HTMLInputElement>("Paste your OpenAI API key");
    expect(field.type).toBe("password");
    expect(screen.getByRole<HTMLButtonElement>("button", { name: "Continue" }).disabled).toBe(true);
    fireEvent.change(field, { target: { value: "sk-typed" } });
    click("Continue");
    expect(screen.queryByLabelText("Paste your OpenAI API key")).toBeNull();
    await settle();
    expect(commands(fake, "answer_pi_login").at(-1)?.args).toEqual({ session: 7, promptId: "key", value: "sk-typed" });

    // Another sign-in's end changes nothing; this one's ends the dialog and reads again.
    signInEvent(fake, { kind: "done", session: 6, provider: "openai", ready: { type: "api_key" } });
    expect(screen.getByTestId("sign-in-dialog")).toBeTruthy();
    fake.resolves("inspect_pi_providers", piStatus([{ ...openai, stored: true, ready: { type: "api_key", source: "stored credential" } }]));
    signInEvent(fake, { kind: "done", session: 7, provider: "openai", ready: { type: "api_key" } });
    await settle();
    expect(stale).toHaveBeenCalledOnce();
    expect(commands(fake, "inspect_pi_providers")).toHaveLength(2);
    expect(rootStore.get().providers.message).toBe("Connected to OpenAI.");
    expect(step()).toBe("openrouter");
  });

  it("keeps a prompt that came before the start's answer", async () => {
    const fake = new FakeShell().install();
    fake.resolves("inspect_pi_providers", piStatus([openai])).resolves("openrouter_key_status", noKey);
    const started = fake.defers("start_pi_login");
    await startPage(fake);
    fireEvent.change(screen.getByRole("combobox", { name: "Provider" }), { target: { value: "openai" } });
    click("Use an API key");
    signInEvent(fake, { kind: "note", session: 3, message: "Starting Pi's sign-in." });
    signInEvent(fake, { kind: "prompt", session: 3, id: "key", prompt: "text", message: "API key" });
    signInEvent(fake, { kind: "prompt", session: 2, id: "other", prompt: "text", message: "Someone else's" });
    started[0]?.resolve(3);
    await settle();
    expect(screen.getByLabelText("API key")).toBeTruthy();
    expect(screen.getByText("Starting Pi's sign-in.")).toBeTruthy();
    expect(screen.queryByLabelText("Someone else's")).toBeNull();
  });

  it("shows the dialog's prompts, page, device code and newest note as the events say", async () => {
    const fake = new FakeShell().install();
    fake.resolves("inspect_pi_providers", piStatus([anthropic])).resolves("openrouter_key_status", noKey);
    fake.resolves("start_pi_login", 1).resolves("answer_pi_login", null).resolves("open_external_url", null);
    await startPage(fake);
    fireEvent.change(screen.getByRole("combobox", { name: "Provider" }), { target: { value: "anthropic" } });
    click("Sign in · Claude Pro/Max");
    await settle();
    const options = [{ id: "browser", label: "In the browser" }, { id: "device", label: "With a code" }];
    signInEvent(fake, { kind: "select", session: 1, id: "how", message: "How do you sign in?", options });
    const how = screen.getByLabelText<HTMLSelectElement>("How do you sign in?");
    expect(how.value).toBe("browser");
    fireEvent.change(how, { target: { value: "device" } });
    click("Continue");
    await settle();
    expect(commands(fake, "answer_pi_login").at(-1)?.args).toEqual({ session: 1, promptId: "how", value: "device" });

    signInEvent(fake, { kind: "authUrl", session: 1, url: "https://claude.ai/oauth?x=1", instructions: "Approve Tesselin." });
    signInEvent(fake, { kind: "authUrl", session: 1, url: "http://claude.ai/plain" });
    signInEvent(fake, { kind: "authUrl", session: 1, url: "https://claude.ai/oauth?x=2", instructions: null });
    expect(screen.getByText("Approve Tesselin.")).toBeTruthy();
    expect(screen.getByText("Your browser opened claude.ai.")).toBeTruthy();
    signInEvent(fake, { kind: "deviceCode", session: 1, userCode: "ABCD-1234", verificationUri: "https://claude.ai/device" });
    expect(screen.getByText("ABCD-1234").tagName).toBe("STRONG");
    for (let n = 1; n <= 6; n += 1) signInEvent(fake, { kind: "note", session: 1, message: `note ${String(n)}` });
    expect(rootStore.get().providers.dialog?.notes).toEqual(["note 2", "note 3", "note 4", "note 5", "note 6"]);
    expect(screen.getByText("note 6")).toBeTruthy();
    expect(screen.queryByText("note 5")).toBeNull();

    signInEvent(fake, { kind: "prompt", session: 1, id: "code", prompt: "manual_code", message: "Paste the code", placeholder: "code#state" });
    const code = screen.getByLabelText<HTMLInputElement>("Or paste the code or the final address here");
    expect(code.placeholder).toBe("code#state");
    expect(code.type).toBe("text");
    signInEvent(fake, { kind: "promptClosed", session: 1, id: "code" });
    expect(screen.queryByLabelText("Or paste the code or the final address here")).toBeNull();

    click("Open the sign-in page again");
    await settle();
    expect(commands(fake, "open_external_url").at(-1)?.args).toEqual({ url: "https://claude.ai/oauth?x=2" });
  });

  it.each([
    ["a cancelled sign-in", "Sign-in cancelled.", true],
    ["a sign-in that timed out", "The sign-in did not finish. Try again.", false],
  ])("shows the words of %s and leaves the step usable with the choice kept", async (_, words, cancel) => {
    const fake = new FakeShell().install();
    fake.resolves("inspect_pi_providers", piStatus([openai, anthropic])).resolves("openrouter_key_status", noKey);
    fake.resolves("start_pi_login", 4).resolves("cancel_pi_login", null);
    await startPage(fake);
    fireEvent.change(screen.getByRole("combobox", { name: "Provider" }), { target: { value: "openai" } });
    click("Use an API key");
    await settle();
    if (cancel) {
      click("Cancel");
      await settle();
      expect(commands(fake, "cancel_pi_login").at(-1)?.args).toEqual({ session: 4 });
      // The dialog stays until the sign-in says it ended.
      expect(screen.getByTestId("sign-in-dialog")).toBeTruthy();
    }
    signInEvent(fake, { kind: "failed", session: 4, message: words });
    await settle();
    expect(screen.queryByTestId("sign-in-dialog")).toBeNull();
    expect(screen.getByRole("alert").textContent).toBe(words);
    expect(screen.getByRole("alert").className).toBe("first-run-alert");
    expect(screen.getByRole<HTMLSelectElement>("combobox", { name: "Provider" }).value).toBe("openai");
    expect(screen.getByRole<HTMLButtonElement>("button", { name: "Use an API key" }).disabled).toBe(false);
  });

  it("shows a refused start and a failed read with their sentences", async () => {
    const fake = new FakeShell().install();
    fake.rejects("inspect_pi_providers", "Pi's provider status could not be read.").resolves("openrouter_key_status", noKey);
    fake.rejects("start_pi_login", "A sign-in is already in progress. Finish or cancel it first.");
    await startPage(fake);
    expect(screen.getByRole("heading", { level: 2 }).textContent).toBe("Connect a model provider");
    expect(screen.getByRole("alert").textContent).toBe("Pi's provider status could not be read.");
    fake.resolves("inspect_pi_providers", piStatus([{ ...openai, name: "" }]));
    click("Try again");
    await settle();
    // A row that does not read refuses the list.
    expect(screen.getByRole("alert").textContent).toBe("Pi's provider status could not be read.");
    fake.resolves("inspect_pi_providers", piStatus([openai]));
    click("Try again");
    await settle();
    fireEvent.change(screen.getByRole("combobox", { name: "Provider" }), { target: { value: "openai" } });
    click("Use an API key");
    await settle();
    expect(screen.getByRole("alert").textContent).toBe("A sign-in is already in progress. Finish or cancel it first.");
    expect(screen.queryByTestId("sign-in-dialog")).toBeNull();
  });
});

describe("the OpenRouter step", () => {
  async function openRouterStep(fake: FakeShell) {
    fake.resolves("inspect_pi_providers", piStatus([fixture])).resolves("openrouter_key_status", noKey);
    await startPage(fake);
    expect(step()).toBe("openrouter");
  }

  it("keeps a key the check accepted and moves on", async () => {
    const fake = new FakeShell().install();
    await openRouterStep(fake);
    const field = screen.getByLabelText<HTMLInputElement>("OpenRouter key");
    expect(field.type).toBe("password");
    expect(field.placeholder).toBe("sk-or-v1-…");
    expect(screen.getByRole<HTMLButtonElement>("button", { name: "Check and keep" }).disabled).toBe(true);
    fireEvent.change(field, { target: { value: "   " } });
    expect(screen.getByRole<HTMLButtonElement>("button", { name: "Check and keep" }).disabled).toBe(true);
    const saved = fake.defers("save_openrouter_key");
    fireEvent.change(field, { target: { value: " sk-or-v1-abc " } });
    click("Check and keep");
    await settle();
    expect(screen.getByRole<HTMLButtonElement>("button", { name: "Checking with OpenRouter…" }).disabled).toBe(true);
    expect(commands(fake, "save_openrouter_key").at(-1)?.args).toEqual({ key: " sk-or-v1-abc " });
    saved[0]?.resolve({ configured: true, lastCheck: { atMs: 1_700_000_000_000, outcome: "worked" }, declined: false });
    await settle();
    expect(step()).toBe("model");
  });

  it("shows a refused key's words and keeps what was typed", async () => {
    const fake = new FakeShell().install();
    await openRouterStep(fake);
    const refusal = "OpenRouter did not accept this key. Check it on openrouter.ai/keys and paste it again.";
    fake.rejects("save_openrouter_key", refusal);
    const field = screen.getByLabelText<HTMLInputElement>("OpenRouter key");
    fireEvent.change(field, { target: { value: "sk-or-v1-wrong" } });
    click("Check and keep");
    await settle();
    expect(step()).toBe("openrouter");
    expect(screen.getByText(refusal)).toBeTruthy();
    expect(screen.getByLabelText<HTMLInputElement>("OpenRouter key").value).toBe("sk-or-v1-wrong");
    expect(screen.getByRole<HTMLButtonElement>("button", { name: "Check and keep" }).disabled).toBe(false);
  });

  it("moves on at once with Not now, and records the decline", async () => {
    const fake = new FakeShell().install();
    await openRouterStep(fake);
    const declined = fake.defers("decline_openrouter_key");
    click("Not now");
    expect(step()).toBe("model");
    expect(commands(fake, "decline_openrouter_key")).toHaveLength(1);
    declined[0]?.resolve({ configured: false, lastCheck: null, declined: true });
    await settle();
    expect(rootStore.get().firstRun.setup.keyStatus).toEqual({ kept: false, declined: true });
  });

  it("records Not now also while a key is being checked", async () => {
    const fake = new FakeShell().install();
    await openRouterStep(fake);
    fake.defers("save_openrouter_key");
    fake.resolves("decline_openrouter_key", { configured: false, lastCheck: null, declined: true });
    fireEvent.change(screen.getByLabelText("OpenRouter key"), { target: { value: "sk-or-v1-slow" } });
    click("Check and keep");
    click("Not now");
    await settle();
    expect(step()).toBe("model");
    expect(commands(fake, "decline_openrouter_key")).toHaveLength(1);
  });

  it("offers Try again and Not now when the status cannot be read", async () => {
    const fake = new FakeShell().install();
    fake.resolves("inspect_pi_providers", piStatus([fixture])).rejects("openrouter_key_status", "The key file could not be read.");
    await startPage(fake);
    expect(step()).toBe("openrouter");
    expect(screen.getByRole("alert").textContent).toBe("The key file could not be read.");
    expect(screen.queryByLabelText("OpenRouter key")).toBeNull();
    fake.resolves("openrouter_key_status", noKey);
    click("Try again");
    await settle();
    expect(screen.queryByRole("alert")).toBeNull();
    expect(screen.getByLabelText("OpenRouter key")).toBeTruthy();
  });
});

// The settings window's cards, with the window open on a section.
async function startSettings(fake: FakeShell, section: SettingsSectionId, diagnostic: RuntimeChannelDiagnostic = validated) {
  render(
    <>
      <ProvidersCard />
      <OpenRouterPanel variant="settings" />
      <LearningLine />
    </>,
  );
  releases.push(startProviders(), startSignInEvents());
  act(() => {
    updateFirstRun((slice) => ({ ...slice, diagnostic }));
  });
  await settle();
  act(() => {
    openSettings(section);
  });
  await settle();
  return fake;
}

const card = (name: string) => screen.getByRole("region", { name });

describe("the Model providers card", () => {
  const stored = { ...openai, stored: true, ready: { type: "api_key" } };

  it("reads the rows again on each visit of the tab, and lists what is connected", async () => {
    const fake = new FakeShell().install();
    const fromEnvironment = { id: "mistral", name: "Mistral", apiKey: true, oauth: false, stored: false, ready: { type: "api_key" }, keySource: "environment" };
    fake.resolves("inspect_pi_providers", piStatus([fixture, fromEnvironment, stored, anthropic])).resolves("openrouter_key_status", noKey);
    await startSettings(fake, "models");
    expect(commands(fake, "inspect_pi_providers")).toHaveLength(2);
    const list = within(card("Model providers")).getByRole("list", { name: "Connected providers" });
    expect(within(list).getAllByRole("listitem").map((item) => item.textContent)).toEqual([
      "fixture Connected · from Pi's models.json",
      "Mistral Connected · from your environment",
      "OpenAI Connected · API keyDisconnect",
    ]);
    const select = screen.getByRole<HTMLSelectElement>("combobox", { name: "Connect another provider" });
    expect([...select.options].map((option) => option.text)).toEqual(["Claude · through Claude Code", "Anthropic"]);
    act(() => {
      openSettings("ostrel");
    });
    act(() => {
      openSettings("models");
    });
    await settle();
    expect(commands(fake, "inspect_pi_providers")).toHaveLength(3);
  });

  it("disconnects after the confirmation and says what Pi answered", async () => {
    const fake = new FakeShell().install();
    fake.resolves("inspect_pi_providers", piStatus([stored, anthropic])).resolves("openrouter_key_status", noKey);
    const answered = fake.defers("disconnect_pi_provider");
    const stale = vi.fn<() => void>();
    releases.push(onModelCatalogStale(stale));
    await startSettings(fake, "models");
    click("Disconnect", card("Model providers"));
    const confirmation = screen.getByRole("group", { name: /^Disconnect OpenAI\?/ });
    expect(confirmation.textContent).toContain("It is your only connected provider, so Tesselin will ask you to connect one.");
    click("Disconnect", confirmation);
    expect(screen.getByRole<HTMLButtonElement>("button", { name: "Disconnecting…" }).disabled).toBe(true);
    expect(screen.getByRole<HTMLButtonElement>("button", { name: "Connect" }).disabled).toBe(true);
    fake.resolves("inspect_pi_providers", piStatus([{ ...openai }, anthropic]));
    answered[0]?.resolve(null);
    await settle();
    expect(commands(fake, "disconnect_pi_provider").at(-1)?.args).toEqual({ provider: "openai" });
    expect(screen.getByRole("status").textContent).toBe("Disconnected OpenAI.");
    expect(stale).toHaveBeenCalledOnce();
    expect(screen.getByText("No provider is connected.")).toBeTruthy();
  });

  it.each([
    ["still ready through the environment", (fake: FakeShell) => fake.resolves("disconnect_pi_provider", { type: "api_key" }), "Pi forgot its sign-in for OpenAI, which is still connected through your environment."],
    ["a refusal", (fake: FakeShell) => fake.rejects("disconnect_pi_provider", "Finish or cancel the sign-in in progress first."), "Finish or cancel the sign-in in progress first."],
  ])("tells a disconnect answered %s", async (_, script, words) => {
    const fake = new FakeShell().install();
    fake.resolves("inspect_pi_providers", piStatus([stored])).resolves("openrouter_key_status", noKey);
    script(fake);
    await startSettings(fake, "models");
    click("Disconnect", card("Model providers"));
    click("Disconnect", screen.getByRole("group", { name: /^Disconnect OpenAI\?/ }));
    await settle();
    expect(screen.getByRole("status").textContent).toBe(words);
    expect(screen.getByRole<HTMLButtonElement>("button", { name: "Disconnect" }).disabled).toBe(false);
  });

  it("asks Claude Code whether it is signed in, signs out after the confirmation and asks again", async () => {
    const fake = new FakeShell().install();
    fake.resolves("inspect_pi_providers", piStatus([stored])).resolves("openrouter_key_status", noKey);
    fake.resolves("inspect_claude_sign_in", { signedIn: true, method: "claude.ai" }).resolves("sign_out_of_claude", { signedIn: false });
    await startSettings(fake, "models", { ...validated, anthropicInstalled: true });
    const claudeRow = () => within(card("Model providers")).getAllByRole("listitem")[0] as HTMLElement;
    expect(claudeRow().textContent).toContain("Connected · signed in to Claude");
    // With Claude connected, OpenAI is not the only provider.
    click("Disconnect", card("Model providers"));
    expect(screen.getByRole("group", { name: /^Disconnect OpenAI\?/ }).textContent).not.toContain("only connected provider");
    click("Sign out", claudeRow());
    // One confirmation at a time.
    expect(screen.queryByRole("group", { name: /^Disconnect OpenAI\?/ })).toBeNull();
    fake.resolves("inspect_claude_sign_in", { signedIn: false });
    click("Sign out", screen.getByRole("group", { name: /^Sign out of Claude\?/ }));
    await settle();
    expect(commands(fake, "inspect_claude_sign_in")).toHaveLength(2);
    expect(screen.getByRole("status").textContent).toBe("Signed out of Claude.");
    expect(claudeRow().textContent).toContain("Signed out of Claude");
    expect(within(claudeRow()).getByRole("button", { name: "Sign in" })).toBeTruthy();
  });

  it("signs in to Claude in the card's own dialog and asks again once it ended", async () => {
    const fake = new FakeShell().install();
    fake.resolves("inspect_pi_providers", piStatus([])).resolves("openrouter_key_status", noKey);
    fake.resolves("inspect_claude_sign_in", { signedIn: false }).resolves("start_claude_login", 9).resolves("answer_claude_login", null);
    await startSettings(fake, "models", { ...validated, anthropicInstalled: true });
    click("Sign in", card("Model providers"));
    await settle();
    expect(within(card("Model providers")).getByRole("heading", { level: 3 }).textContent).toBe(
      "Connecting Claude · through Claude Code",
    );
    signInEvent(fake, { kind: "prompt", session: 9, id: "code", prompt: "manual_code", message: "Code" });
    fireEvent.change(screen.getByLabelText("Or paste the code or the final address here"), { target: { value: "abc#def" } });
    click("Continue");
    await settle();
    expect(commands(fake, "answer_claude_login").at(-1)?.args).toEqual({ session: 9, promptId: "code", value: "abc#def" });
    fake.resolves("inspect_claude_sign_in", { signedIn: true });
    signInEvent(fake, { kind: "done", session: 9, provider: "ostrel-desktop:claude-code", ready: null });
    await settle();
    expect(screen.getByRole("status").textContent).toBe("Claude · through Claude Code did not report a sign-in. Try again.");
    expect(commands(fake, "inspect_claude_sign_in")).toHaveLength(2);
    expect(screen.getByText("Connected · signed in to Claude")).toBeTruthy();
  });
});

describe("the OpenRouter card and the learning line", () => {
  const kept = { configured: true, lastCheck: { atMs: 1_700_000_000_000, outcome: "unreachable" }, declined: false };

  it("tests, replaces and removes a kept key", async () => {
    const fake = new FakeShell().install();
    fake.resolves("inspect_pi_providers", piStatus([fixture])).resolves("openrouter_key_status", kept);
    fake.resolves("ostrel_learning_status", null);
    await startSettings(fake, "ostrel");
    const panel = card("Ostrel's context · OpenRouter");
    expect(within(panel).getByTestId("openrouter-status").textContent).toMatch(/^A key is kept on this computer\. OpenRouter could not be reached on /);
    const tested = fake.defers("test_openrouter_key");
    click("Test", panel);
    expect(within(panel).getByRole<HTMLButtonElement>("button", { name: "Checking…" }).disabled).toBe(true);
    tested[0]?.resolve({ ...kept, lastCheck: { atMs: 1_700_000_000_000, outcome: "worked" } });
    await settle();
    expect(within(panel).getByTestId("openrouter-status").textContent).toMatch(/ It worked on /);

    click("Replace", panel);
    const field = within(panel).getByLabelText<HTMLInputElement>("New OpenRouter key");
    fireEvent.change(field, { target: { value: "sk-or-v1-new" } });
    click("Cancel", panel);
    expect(within(panel).queryByLabelText("New OpenRouter key")).toBeNull();
    click("Replace", panel);
    expect(within(panel).getByLabelText<HTMLInputElement>("New OpenRouter key").value).toBe("");
    fake.resolves("save_openrouter_key", kept);
    fireEvent.change(within(panel).getByLabelText("New OpenRouter key"), { target: { value: "sk-or-v1-new" } });
    click("Check and keep", panel);
    await settle();
    expect(within(panel).getByRole("status").textContent).toBe("OpenRouter accepted the key; it is kept on this computer.");
    expect(within(panel).queryByLabelText("New OpenRouter key")).toBeNull();

    click("Remove", panel);
    const question = within(panel).getByRole("group", { name: "Remove the key?" });
    expect(question.textContent).toContain("Remove the key? Without a key, your turns still work");
    fake.resolves("remove_openrouter_key", { configured: false, lastCheck: null, declined: false });
    click("Remove", question);
    await settle();
    expect(within(panel).getByRole("status").textContent).toBe("The key was removed from this computer.");
    expect(within(panel).getByLabelText("OpenRouter key")).toBeTruthy();
    expect(within(panel).queryByRole("button", { name: "Not now" })).toBeNull();
  });

  it("reads what Ostrel learned each time the Ostrel tab is chosen; a failure reads as none", async () => {
    const fake = new FakeShell().install();
    fake.resolves("inspect_pi_providers", piStatus([])).resolves("openrouter_key_status", noKey);
    fake.resolves("ostrel_learning_status", { at: "2026-03-04T10:20:00Z", outcome: "learned", pieces: 0, memories: 0, failed: 0, skipped: 0, waiting: 0, message: null });
    await startSettings(fake, "ostrel");
    expect(card("What Ostrel learned").textContent).toMatch(/^Checked on .+: nothing new to learn\.$/);
    fake.rejects("ostrel_learning_status", "The companion could not be reached.");
    act(() => {
      openSettings("models");
    });
    act(() => {
      openSettings("ostrel");
    });
    await settle();
    expect(commands(fake, "ostrel_learning_status")).toHaveLength(2);
    expect(card("What Ostrel learned").textContent).toMatch(/It has not checked yet since Tesselin opened\.$/);
  });
});
