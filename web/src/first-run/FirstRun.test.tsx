import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { emptyRegistry, openSettings, readRegistryText, resetRootStore, rootStore, updateFirstRun, updateFrame } from "../store";
import { FakeShell } from "../testing/fakeShell";
import type { RuntimeChannelDiagnostic } from "./diagnostic";
import { handOverKey } from "./names";
import { page } from "./page";
import {
  ClaudeModelsPanel,
  FirstRunShell,
  inspectRuntimeChannel,
  OstrelHomeCard,
  RuntimeChannelCard,
  startFirstRun,
  useFirstRunGate,
} from ".";

const base = {
  channel: "user",
  productName: "Tesselin for Ostrel",
  bundleIdentifier: "io.quillworks.tesselin",
  appDataRoot: "/data/io.quillworks.tesselin",
} as const;
const unbound: RuntimeChannelDiagnostic = { ...base, status: "unbound", message: "No Ostrel home is bound yet." };
const validated: RuntimeChannelDiagnostic = {
  ...base,
  status: "validated",
  ostrelHome: "/home/ada/Ostrel Homes/ada",
  dbPath: "/home/ada/Ostrel Homes/ada/memory.db",
  piInstalled: true,
};
const busySentence = "Tesselin is still working in your current Ostrel home. Wait for it to finish, then try again.";

let reload: ReturnType<typeof vi.fn<() => void>>;

beforeEach(() => {
  vi.useFakeTimers();
  resetRootStore();
  localStorage.clear();
  reload = vi.fn<() => void>();
  vi.spyOn(page, "reload").mockImplementation(reload);
});

afterEach(() => {
  vi.useRealTimers();
});

// Lets every answer already given reach the page.
async function settle(): Promise<void> {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(0);
  });
}

function withDiagnostic(diagnostic: RuntimeChannelDiagnostic) {
  updateFirstRun((slice) => ({ ...slice, diagnostic }));
}

function preferencesLoaded() {
  updateFrame((frame) => ({ ...frame, marks: { draftsLoaded: true, preferencesLoaded: true, frameReady: true } }));
}

function shell() {
  return screen.getByTestId("first-run-shell");
}

function disabled(element: HTMLElement): boolean {
  return (element as HTMLButtonElement).disabled;
}

function click(name: string) {
  fireEvent.click(screen.getByRole("button", { name }));
}

describe("reading the runtime channel", () => {
  it("shows the checking step until an answer, then the step it asks for", async () => {
    const fake = new FakeShell().install();
    const answers = fake.defers("inspect_runtime_channel");
    render(<FirstRunShell />);
    const reading = inspectRuntimeChannel();
    expect(shell().className).toBe("first-run channel-checking");
    expect(screen.getByRole("region", { name: "Prepare Tesselin" }).textContent).toContain("Preparing secure local setup.");
    answers[0]?.resolve(unbound);
    await act(() => reading);
    expect(shell().className).toBe("first-run channel-user");
    expect(shell().dataset).toMatchObject({ channel: "user", theme: "channel", step: "create" });
    expect(screen.getByRole("region", { name: "Connect your Ostrel" }).textContent).toMatch(/^Tesselin for Ostrel/);
  });

  it.each<[string, (fake: FakeShell) => void, string]>([
    ["a refused answer", (fake) => fake.resolves("inspect_runtime_channel", { ...unbound, message: undefined }), "Unavailable runtime channel diagnostic contains invalid details."],
    ["a rejection", (fake) => fake.rejects("inspect_runtime_channel", "Application data folder is not writable."), "Application data folder is not writable."],
  ])("stays on the checking step with %s", async (_, script, sentence) => {
    const fake = new FakeShell().install();
    script(fake);
    render(<FirstRunShell />);
    await act(() => inspectRuntimeChannel());
    expect(shell().dataset.step).toBe("checking");
    expect(screen.getByRole("alert").textContent).toContain(sentence);
    expect(rootStore.get().frame.runtimeChannel).toBe("checking");
    render(<RuntimeChannelCard />);
    expect(screen.getByRole("region", { name: "Runtime channel" }).textContent).toContain(sentence);
  });

  it("keeps only the latest reading", async () => {
    const fake = new FakeShell().install();
    const answers = fake.defers("inspect_runtime_channel");
    const first = inspectRuntimeChannel();
    const second = inspectRuntimeChannel();
    answers[1]?.resolve(validated);
    answers[0]?.resolve(unbound);
    await Promise.all([first, second]);
    expect(rootStore.get().firstRun.diagnostic).toEqual(validated);
  });
});

describe("the create screen", () => {
  function renderCreate(diagnostic: RuntimeChannelDiagnostic = unbound) {
    const fake = new FakeShell().install();
    withDiagnostic(diagnostic);
    render(<FirstRunShell />);
    return fake;
  }
  const typed = () => screen.getByLabelText("What should your Ostrel call you?");
  const ostrelName = () => screen.getByLabelText<HTMLInputElement>("Your Ostrel name");
  const createButton = () => screen.getByRole("button", { name: "Create my Ostrel" });

  it("derives the name until it is edited, and says what is wrong only once typed", () => {
    renderCreate();
    expect(document.activeElement).toBe(typed());
    expect(screen.queryByTestId("name-problem")).toBeNull();
    expect(screen.getByTestId("home-hint").textContent).toContain("Your Ostrel home will be ~/Ostrel Homes/…");
    expect(disabled(createButton())).toBe(true);
    fireEvent.change(typed(), { target: { value: "Édith Ünal" } });
    expect(ostrelName().value).toBe("edith-unal");
    expect(screen.getByTestId("home-hint").textContent).toContain("Your Ostrel home will be ~/Ostrel Homes/edith-unal");
    expect(disabled(createButton())).toBe(false);
    fireEvent.change(ostrelName(), { target: { value: "Edith" } });
    expect(screen.getByTestId("name-problem").textContent).toContain(
      "Use lowercase letters, digits and single hyphens, up to 80 characters.",
    );
    expect(disabled(createButton())).toBe(true);
    fireEvent.change(ostrelName(), { target: { value: "" } });
    fireEvent.change(typed(), { target: { value: "Someone Else" } });
    expect(ostrelName().value).toBe("");
    expect(screen.getByTestId("name-problem").textContent).toContain("Type a name for your Ostrel.");
  });

  it("creates the home in the chosen folder, hands the typed name over and reloads", async () => {
    const fake = renderCreate();
    fake.resolves("choose_runtime_directory", "/srv/homes");
    const created = fake.defers("create_ostrel_home");
    fireEvent.change(typed(), { target: { value: "  Ada   Lovelace " } });
    click("Create it in another folder…");
    await settle();
    expect(screen.getByTestId("home-hint").textContent).toContain("Your Ostrel home will be /srv/homes/ada-lovelace");
    expect(fake.calls.find((call) => call.command === "choose_runtime_directory")?.args).toEqual({
      kind: "homeFolder",
      title: "Choose the folder your new Ostrel home is created in",
    });
    fireEvent.submit(createButton());
    await settle();
    expect(disabled(screen.getByRole("button", { name: "Creating…" }))).toBe(true);
    expect(disabled(screen.getByRole("button", { name: "Open an existing Ostrel home…" }))).toBe(true);
    expect(fake.calls.at(-1)).toEqual({ command: "create_ostrel_home", args: { userName: "ada-lovelace", folder: "/srv/homes" } });
    expect(JSON.parse(localStorage.getItem(handOverKey) ?? "null")).toEqual({ userName: "ada-lovelace", name: "Ada Lovelace" });
    created[0]?.resolve({ ...validated, piInstalled: false });
    await settle();
    expect(reload).toHaveBeenCalledOnce();
  });

  it("shows a refusal as the back end's sentence and forgets the hand-over", async () => {
    const fake = renderCreate();
    fake.rejects("create_ostrel_home", busySentence);
    fireEvent.change(typed(), { target: { value: "Ada" } });
    click("Create my Ostrel");
    await settle();
    expect(screen.getByTestId("home-error").textContent).toContain(busySentence);
    expect(localStorage.getItem(handOverKey)).toBeNull();
    expect(disabled(createButton())).toBe(false);
    expect(reload).not.toHaveBeenCalled();
  });

  it("refuses a created home whose diagnostic does not read", async () => {
    const fake = renderCreate();
    fake.resolves("create_ostrel_home", { ...validated, bundleIdentifier: "org.other" });
    fireEvent.change(typed(), { target: { value: "Ada" } });
    click("Create my Ostrel");
    await settle();
    expect(screen.getByTestId("home-error").textContent).toContain("Runtime channel diagnostic diverges from its bundle identity.");
    expect(reload).not.toHaveBeenCalled();
  });

  it("explains a home that no longer opens until the user starts choosing", async () => {
    const fake = renderCreate({ ...unbound, status: "invalid", message: "/old is not a marked 0.3 home." });
    const note = "The Ostrel home this app opened before can no longer be opened: /old is not a marked 0.3 home. Create a new one, or open another.";
    expect(screen.getByText(note)).toBeTruthy();
    fake.resolves("choose_runtime_directory", null);
    click("Create it in another folder…");
    await settle();
    expect(screen.queryByText(note)).toBeNull();
    expect(screen.getByTestId("home-hint").textContent).toContain("~/Ostrel Homes/");
  });
});

describe("opening an existing home", () => {
  const home = "/home/ada/old";
  const inspection = (state: string, pending: string[] = []) => ({
    homePath: home,
    dbPath: `${home}/memory.db`,
    marked: false,
    report: { state, pending, unknown: [], coreVersion: null },
    contents: state === "pending" || state === "current" ? { journeys: 3, conversations: 9, memories: 27, personas: 2 } : null,
  });

  function start(chosen: unknown) {
    const fake = new FakeShell().install().resolves("choose_runtime_directory", chosen);
    withDiagnostic(unbound);
    render(<FirstRunShell />);
    click("Open an existing Ostrel home…");
    return fake;
  }

  it("binds a marked home and reloads", async () => {
    const fake = start(home);
    fake.resolves("inspect_home_for_adoption", { homePath: home, dbPath: `${home}/memory.db`, marked: true });
    fake.resolves("bind_ostrel_home", validated);
    await settle();
    expect(fake.calls.map((call) => call.command)).toEqual([
      "choose_runtime_directory",
      "inspect_home_for_adoption",
      "bind_ostrel_home",
    ]);
    expect(fake.calls[0]?.args).toEqual({ kind: "ostrelHome", title: "Open an existing Ostrel home" });
    expect(fake.calls[2]?.args).toEqual({ homePath: home });
    expect(reload).toHaveBeenCalledOnce();
  });

  it("previews a home to update, adopts it with the pending changes and reloads", async () => {
    const fake = start(home);
    fake.resolves("inspect_home_for_adoption", inspection("pending", ["personas", "journey-links"]));
    const adopted = fake.defers("adopt_ostrel_home");
    await settle();
    const preview = screen.getByTestId("adoption-preview");
    expect(preview.textContent).toContain("It holds 3 Journeys, 9 Conversations, 27 memories and 2 personas.");
    expect(screen.getAllByRole("listitem").map((item) => item.textContent)).toEqual(["personas", "journey-links"]);
    expect(preview.textContent).toContain(`A copy of the home is taken first, checked, and kept in ${home}/backups.`);
    click("Update and open");
    await settle();
    expect(disabled(screen.getByRole("button", { name: "Updating…" }))).toBe(true);
    expect(fake.calls.at(-1)).toEqual({
      command: "adopt_ostrel_home",
      args: { homePath: home, expectedPending: ["personas", "journey-links"] },
    });
    adopted[0]?.reject("The pending changes differ from the expected ones.");
    await settle();
    expect(screen.getByTestId("home-error").textContent).toContain("The pending changes differ from the expected ones.");
    click("Choose another home");
    expect(shell().dataset.step).toBe("create");
    expect(screen.queryByTestId("home-error")).toBeNull();
  });

  it.each<[string, string, string | null]>([
    ["current", "This home is already up to date. Tesselin will mark it as its own and open it.", "Open this home"],
    ["not_ostrel", "The memory.db in this folder is not an Ostrel database.", null],
    ["missing", "This folder holds no Ostrel database.", null],
  ])("offers a %s home as the table says", async (state, text, button) => {
    const fake = start(home);
    fake.resolves("inspect_home_for_adoption", inspection(state));
    await settle();
    expect(screen.getByTestId("adoption-preview").textContent).toContain(text);
    const buttons = screen.getAllByRole("button").map((element) => element.textContent);
    expect(buttons).toEqual(button === null ? ["Choose another home"] : [button, "Choose another home"]);
  });

  it("refuses an inspection it cannot read, and ends silently on cancel", async () => {
    const fake = start(home);
    fake.resolves("inspect_home_for_adoption", { homePath: home, dbPath: `${home}/memory.db`, pending: [] });
    await settle();
    expect(screen.getByTestId("home-error").textContent).toContain(
      "Tesselin could not read what this home holds. Choose it again.",
    );
    fake.resolves("choose_runtime_directory", null);
    click("Open an existing Ostrel home…");
    await settle();
    expect(screen.queryByTestId("home-error")).toBeNull();
    expect(fake.calls.filter((call) => call.command === "inspect_home_for_adoption")).toHaveLength(1);
  });

  it("offers to copy a home out of WSL and opens the checked copy", async () => {
    const fake = start("\\\\wsl.localhost\\Ubuntu\\home\\me\\homes\\me");
    await settle();
    const wsl = screen.getByTestId("wsl-screen");
    expect(wsl.textContent).toContain("It is in the Linux distribution Ubuntu, at /home/me/homes/me.");
    fake.resolves("copy_wsl_home_to_windows", "/mnt/c/copy");
    click("Copy to Windows and open");
    await settle();
    expect(screen.getByTestId("home-error").textContent).toContain("Tesselin could not tell where the copy was made.");
    expect(screen.getByTestId("wsl-screen")).toBeTruthy();

    const copy = "C:\\Users\\me\\Ostrel Homes\\me";
    fake.resolves("copy_wsl_home_to_windows", copy);
    fake.resolves("inspect_home_for_adoption", { ...inspection("current"), homePath: copy, dbPath: `${copy}\\memory.db` });
    fake.resolves("adopt_ostrel_home", validated);
    click("Copy to Windows and open");
    await settle();
    expect(screen.queryByTestId("home-error")).toBeNull();
    expect(screen.getByTestId("adoption-preview").textContent).toContain(copy);
    click("Open this home");
    await settle();
    expect(fake.calls.at(-1)).toEqual({ command: "adopt_ostrel_home", args: { homePath: copy, expectedPending: [] } });
    expect(reload).toHaveBeenCalledOnce();
  });

  it("drops the answer of a flow the user left", async () => {
    const fake = new FakeShell().install();
    const chosen = fake.defers("choose_runtime_directory");
    withDiagnostic(unbound);
    render(<FirstRunShell />);
    click("Create it in another folder…");
    click("Open an existing Ostrel home…");
    fake.resolves("inspect_home_for_adoption", inspection("missing"));
    chosen[1]?.resolve(null);
    chosen[0]?.resolve("/late/folder");
    await settle();
    expect(screen.getByTestId("home-hint").textContent).toContain("Your Ostrel home will be ~/Ostrel Homes/…");
  });
});

describe("the reinstall screen", () => {
  it("shows the sentence and no button", () => {
    new FakeShell().install();
    const message = "Tesselin was updated, but its Node runtime is from another version. Close Tesselin and install it again.";
    withDiagnostic({ ...unbound, status: "invalid", message });
    render(<FirstRunShell />);
    expect(screen.getByRole("region", { name: "Install Tesselin again" })).toBeTruthy();
    expect(screen.getByRole("alert").textContent).toContain(message);
    expect(screen.queryByRole("button")).toBeNull();
  });
});

describe("installing Pi", () => {
  it("listens before it installs, follows the progress and reloads", async () => {
    const fake = new FakeShell().install();
    const installs = fake.defers("install_pi");
    withDiagnostic({ ...validated, piInstalled: false });
    render(<FirstRunShell />);
    expect(screen.getByRole("region", { name: "Install Pi" })).toBeTruthy();
    click("Install Pi");
    await settle();
    expect(fake.calls.at(-1)?.command).toBe("install_pi");
    expect(fake.listenerCount("pi-install-progress")).toBe(1);
    const bar = () => screen.getByRole("progressbar");
    const line = () => screen.getByRole("status").textContent;
    expect(line()).toBe("Starting…");
    expect(bar().getAttribute("max")).toBe("1");

    const steps: [unknown, string, string, string][] = [
      [{ done: 0, total: 0 }, "Starting…", "1", "0"],
      [{ phase: "download", done: 2_621_440, total: 25_165_824 }, "Downloading Pi · 2.5 of 24.0 MB", "25165824", "2621440"],
      [{ phase: "bogus", done: 4 }, "Downloading Pi · 2.5 of 24.0 MB", "25165824", "2621440"],
      [{ phase: "unpack", done: 4, total: 5 }, "Unpacking Pi · 4 of 5 packages", "5", "4"],
      [{ phase: "check" }, "Checking that Pi starts…", "5", "5"],
    ];
    for (const [payload, text, max, value] of steps) {
      act(() => {
        fake.emit("pi-install-progress", payload);
      });
      expect(line()).toBe(text);
      expect(bar().getAttribute("max")).toBe(max);
      expect(bar().getAttribute("value")).toBe(value);
    }
    installs[0]?.resolve(null);
    await settle();
    expect(reload).toHaveBeenCalledOnce();
    expect(fake.listenerCount("pi-install-progress")).toBe(0);
  });

  it("shows a failure and offers to try again, without trying by itself", async () => {
    const fake = new FakeShell().install().rejects("install_pi", "Pi is already being installed. Wait for it to finish.");
    withDiagnostic({ ...validated, piInstalled: false });
    render(<FirstRunShell />);
    click("Install Pi");
    await settle();
    expect(screen.getByRole("alert").textContent).toContain("Pi is already being installed. Wait for it to finish.");
    expect(fake.listenerCount("pi-install-progress")).toBe(0);
    await act(() => vi.advanceTimersByTimeAsync(60_000));
    expect(fake.calls.filter((call) => call.command === "install_pi")).toHaveLength(1);
    fake.resolves("install_pi", null);
    click("Try again");
    await settle();
    expect(reload).toHaveBeenCalledOnce();
  });
});

describe("Claude models", () => {
  it("installs, reads the channel again and returns to idle", async () => {
    const fake = new FakeShell().install();
    const installs = fake.defers("install_anthropic_provider");
    fake.resolves("inspect_runtime_channel", { ...validated, anthropicInstalled: true });
    withDiagnostic({ ...validated, anthropicInstalled: false });
    render(<ClaudeModelsPanel />);
    click("Connect");
    await settle();
    act(() => {
      fake.emit("anthropic-install-progress", { phase: "download", done: 52_428_800, total: 141_557_760 });
    });
    expect(screen.getByRole("status").textContent).toContain("Downloading Claude Code · 50.0 of 135.0 MB");
    act(() => {
      fake.emit("anthropic-install-progress", { phase: "check", done: 40, total: 40 });
    });
    expect(screen.getByRole("status").textContent).toContain("Checking that Claude Code starts…");
    installs[0]?.resolve(null);
    await settle();
    expect(fake.calls.map((call) => call.command)).toEqual(["install_anthropic_provider", "inspect_runtime_channel"]);
    expect(rootStore.get().firstRun.diagnostic?.anthropicInstalled).toBe(true);
    expect(disabled(screen.getByRole("button", { name: "Connect" }))).toBe(false);
    expect(fake.listenerCount("anthropic-install-progress")).toBe(0);
    expect(reload).not.toHaveBeenCalled();
  });

  it("updates by itself once in a page life", async () => {
    const fake = new FakeShell().install();
    const updates = fake.defers("update_anthropic_provider");
    fake.resolves("inspect_runtime_channel", { ...validated, anthropicInstalled: false, anthropicUpdating: true });
    const release = startFirstRun();
    withDiagnostic({ ...validated, anthropicInstalled: false, anthropicUpdating: true });
    await settle();
    updates[0]?.resolve(null);
    await settle();
    // The re-read diagnostic still says an update is due.
    expect(rootStore.get().firstRun.diagnostic?.anthropicUpdating).toBe(true);
    withDiagnostic({ ...validated, anthropicInstalled: false, anthropicUpdating: true });
    await settle();
    expect(fake.calls.filter((call) => call.command === "update_anthropic_provider")).toHaveLength(1);
    release();
  });
});

describe("the registry import", () => {
  const registryText = (roots: unknown[]) =>
    JSON.stringify({ schemaVersion: "0.1.0", source: "ostrel", syncedAt: "2025-01-01T00:00:00Z", roots, findings: [] });
  const journeys = [{ id: "alpha", name: "Alpha", children: [{ id: "beta", name: "Beta" }] }];
  const setupDone = () => {
    updateFirstRun((slice) => ({
      ...slice,
      setup: { ...slice.setup, setupFinished: true, providerReady: true, keyStatus: { kept: true, declined: false } },
    }));
  };

  function Gate() {
    return <p data-testid="gate">{useFirstRunGate() ? "open" : "through"}</p>;
  }

  it("waits for the channel and the preferences, then takes the Journeys over", async () => {
    const fake = new FakeShell().install();
    const answers = fake.defers("refresh_journey_registry");
    const release = startFirstRun();
    render(
      <>
        <FirstRunShell />
        <Gate />
      </>,
    );
    setupDone();
    withDiagnostic(validated);
    await settle();
    expect(fake.calls).toEqual([]);
    preferencesLoaded();
    await settle();
    expect(fake.calls).toEqual([{ command: "refresh_journey_registry", args: {} }]);
    expect(shell().dataset.step).toBe("loading");
    expect(screen.getByRole("heading", { name: "Loading your Journeys…" })).toBeTruthy();
    act(() => {
      openSettings("ostrel");
    });
    answers[0]?.resolve(registryText(journeys));
    await settle();
    expect(rootStore.get().frame.settings.open).toBe(false);
    expect(rootStore.get().frame.registry.roots[0]?.children[0]?.id).toBe("beta");
    expect(rootStore.get().frame.activeJourneyId).toBe("alpha");
    expect(screen.getByTestId("gate").textContent).toContain("through");
    release();
  });

  // The import and the start-up load read the registry with the one check: a node
  // without a name is named by its id, and a text field that is not text is dropped
  // (the sidebar reads the status as text).
  it.each<[string, unknown[]]>([
    ["a Journey without a name", [{ id: "alpha", children: [{ id: "beta", name: "Beta" }] }]],
    ["a status that is not text", [{ id: "alpha", name: "Alpha", status: 3, stage: ["x"] }]],
  ])("takes over %s as the start-up load reads it", async (_, roots) => {
    new FakeShell().install().resolves("refresh_journey_registry", registryText(roots));
    const release = startFirstRun();
    setupDone();
    withDiagnostic(validated);
    preferencesLoaded();
    await settle();
    expect(rootStore.get().firstRun.registryImport).toBe("ready");
    expect(rootStore.get().frame.registry).toEqual(readRegistryText(registryText(roots)));
    expect(rootStore.get().frame.registry.roots[0]?.name).toMatch(/^alpha$/i);
    expect(rootStore.get().frame.registry.roots[0]?.status).toBeUndefined();
    release();
  });

  it("skips the import when the registry already holds a Journey", async () => {
    const fake = new FakeShell().install();
    updateFrame((frame) => ({ ...frame, registry: { ...emptyRegistry(), roots: [{ id: "j", name: "J", children: [] }] } }));
    const release = startFirstRun();
    withDiagnostic(validated);
    preferencesLoaded();
    await settle();
    expect(rootStore.get().firstRun.registryImport).toBe("ready");
    expect(fake.calls).toEqual([]);
    release();
  });

  it("shows what went wrong, tries again and edits the connection", async () => {
    const fake = new FakeShell().install().rejects("refresh_journey_registry", "The companion host stopped.");
    vi.spyOn(console, "warn").mockImplementation(() => undefined);
    const release = startFirstRun();
    render(<FirstRunShell />);
    setupDone();
    withDiagnostic(validated);
    preferencesLoaded();
    await settle();
    expect(screen.getByRole("heading", { name: "Ostrel was connected, but Journeys couldn’t be loaded." })).toBeTruthy();
    expect(shell().textContent).toContain("Your connection was saved. Try loading your Journeys again or edit the connection.");

    fake.resolves("refresh_journey_registry", registryText([{ id: "a", name: "A" }, { id: "a", name: "again" }]));
    act(() => {
      openSettings("ostrel");
    });
    click("Try again");
    await settle();
    expect(screen.getByRole("heading", { name: "Ostrel is connected, but no Journeys were found." })).toBeTruthy();
    // Only an import that brought Journeys closes the settings window.
    expect(rootStore.get().frame.settings.open).toBe(true);
    expect(shell().textContent).toContain("Create a Journey in Ostrel, then refresh this screen.");

    click("Edit connection");
    expect(shell().dataset.step).toBe("create");
    fake.resolves("refresh_journey_registry", registryText(journeys));
    act(() => {
      updateFirstRun((slice) => ({ ...slice, registryImport: "idle" }));
    });
    await settle();
    expect(rootStore.get().firstRun.editConnection).toBe(false);
    expect(shell().dataset.step).toBe("workspace");
    release();
  });

  it("drops an import answered after the page stopped", async () => {
    const fake = new FakeShell().install();
    const answers = fake.defers("refresh_journey_registry");
    const release = startFirstRun();
    withDiagnostic(validated);
    preferencesLoaded();
    await settle();
    release();
    answers[0]?.resolve(registryText(journeys));
    await settle();
    expect(rootStore.get().frame.registry.roots).toEqual([]);
    expect(rootStore.get().firstRun.registryImport).toBe("importing");
  });
});

describe("the onboarding name", () => {
  it.each<[string, string | null, string | undefined, string | undefined, boolean]>([
    ["becomes the display name", JSON.stringify({ userName: "ada", name: "Ada L" }), undefined, "Ada L", false],
    ["does not replace a name already set", JSON.stringify({ userName: "ada", name: "Ada L" }), "Countess", "Countess", false],
    ["stays for another home's user", JSON.stringify({ userName: "bob", name: "Bob" }), undefined, undefined, true],
    ["is removed when unreadable", "{not json", undefined, undefined, false],
  ])("%s", async (_, stored, before, after, kept) => {
    new FakeShell().install().resolves("refresh_journey_registry", null);
    vi.spyOn(console, "warn").mockImplementation(() => undefined);
    if (stored !== null) localStorage.setItem(handOverKey, stored);
    if (before !== undefined) {
      rootStore.set((state) => ({ ...state, preferences: { ...state.preferences, userDisplayName: before } }));
    }
    const release = startFirstRun();
    withDiagnostic({ ...validated, ostrelUser: "ada" });
    await settle();
    expect(localStorage.getItem(handOverKey)).not.toBeNull();
    preferencesLoaded();
    await settle();
    expect(rootStore.get().preferences.userDisplayName).toBe(after);
    expect(localStorage.getItem(handOverKey) !== null).toBe(kept);
    release();
  });
});

describe("the settings cards", () => {
  it("show the bound home and the channel", () => {
    new FakeShell().install();
    withDiagnostic({ ...validated, channel: "development", bundleIdentifier: "io.quillworks.tesselin.dev", message: "Moved to the new folder." });
    render(
      <>
        <OstrelHomeCard />
        <RuntimeChannelCard />
      </>,
    );
    const home = screen.getByRole("region", { name: "Ostrel home" });
    expect(home.textContent).toContain(`Ostrel home${validated.ostrelHome ?? ""}Database${validated.dbPath ?? ""}`);
    expect(disabled(screen.getByRole("button", { name: "Choose Ostrel home…" }))).toBe(false);
    const channel = screen.getByRole("region", { name: "Runtime channel" });
    expect(screen.getByRole("heading", { level: 3, name: /^Runtime channel/ }).textContent).toBe("Runtime channel DEV LAB");
    expect(channel.textContent).toContain(
      "ChannelDevelopmentBundleio.quillworks.tesselin.devApp data/data/io.quillworks.tesselinStatusChecked and openCorrectionMoved to the new folder.",
    );
  });

  it("open another home from settings, with its preview inline", async () => {
    const fake = new FakeShell()
      .install()
      .resolves("choose_runtime_directory", "/old")
      .resolves("inspect_home_for_adoption", {
        homePath: "/old",
        dbPath: "/old/memory.db",
        marked: false,
        report: { state: "ahead", pending: [], unknown: ["x"], coreVersion: "9.0" },
        contents: null,
      });
    render(
      <>
        <OstrelHomeCard />
        <RuntimeChannelCard />
      </>,
    );
    expect(screen.getByRole("region", { name: "Ostrel home" }).textContent).toContain("Inspecting the bound Ostrel home…");
    expect(screen.getByRole("region", { name: "Runtime channel" }).textContent).toContain("Inspecting the native runtime channel…");
    click("Choose Ostrel home…");
    await settle();
    const binding = screen.getByRole("group", { name: "Ostrel home binding" });
    expect(binding.textContent).toContain("This home was updated by a newer Ostrel than this app carries.");
    expect(fake.calls.map((call) => call.command)).toEqual(["choose_runtime_directory", "inspect_home_for_adoption"]);
  });
});
