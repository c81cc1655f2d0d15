import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import type { Release } from "../bridge";
import { workInFlight } from "../turn";
import { resetRootStore, rootStore, updateFrame, updateTurn } from "../store";
import { FakeShell } from "../testing/fakeShell";
import { setLanguage, shownText } from "../texts";
import { checkForUpdate, installUpdate, mergeRecheck, shortVersion, startUpdates, startWhatsNew, UpdatesSection, VersionChip } from ".";
import { recheckAfterMs, recheckTickMs } from "./service";
import { idleView, type UpdateOffer } from "./state";

const running = "0.4.0-alpha.41";
const next = "0.4.0-alpha.42";

// SHA-256 digests made apart from the page (with Node's own hash), for the bodies below.
const digests: Record<string, string> = {
  "## Changes\n\n- Faster start-up.\n- Fewer surprises.": "9464b894217c63ef25d2be6b92b33b08b17cce299c7fdd361d1b8e931b4ccb0b",
  '<img src="x" onerror="window.hit = 1"> <script>window.hit = 2</script> [link](javascript:alert(1))':
    "299547e9c913a4bfefe35fc9a6533dff56d110ebd3bb2007c0603380ff2642d3",
};
const sha256 = (text: string): string => {
  const digest = digests[text];
  if (digest === undefined) throw new Error(`no digest made for ${text}`);
  return digest;
};

// A release reading as the manifest carries it, its digest made apart from the page's own.
function manifestReading(version: string, change: Record<string, unknown> = {}): Record<string, unknown> {
  const body = "## Changes\n\n- Faster start-up.\n- Fewer surprises.";
  return {
    schema_version: "1.0.0",
    product: "Ostrel Desktop",
    version,
    title: `Tesselin ${version}`,
    digest: "A calmer release.",
    highlights: ["Faster start-up", "Fewer surprises", "Quieter logs", "A fourth one"],
    body,
    body_sha256: sha256(body),
    release_notes_url: `https://updates.example/tesselin/releases/v${version}.md`,
    ...change,
  };
}

// The same reading as the what's-new state keeps it.
function stateReading(version: string): Record<string, unknown> {
  const m = manifestReading(version);
  return {
    schemaVersion: m.schema_version,
    product: m.product,
    version,
    title: m.title,
    digest: m.digest,
    highlights: m.highlights,
    body: m.body,
    bodySha256: m.body_sha256,
    releaseNotesUrl: m.release_notes_url,
  };
}

function offerAnswer(version: string, reading: unknown): Record<string, unknown> {
  return {
    rid: 7,
    currentVersion: running,
    version,
    date: "2026-12-01T10:00:00Z",
    body: "Notes.",
    rawJson: { version, url: "https://updates.example/x.tar.zst", release_reading: reading },
  };
}

async function settle(): Promise<void> {
  await act(async () => {
    for (let turn = 0; turn < 50; turn += 1) {
      await Promise.resolve();
    }
  });
}

function shellWith(): FakeShell {
  return new FakeShell()
    .install()
    .resolves("plugin:app|version", running)
    .resolves("load_whats_new_state", null)
    .resolves("save_whats_new_state", null)
    .resolves("load_composer_drafts", null)
    .resolves("inspect_self_update", { updatesItself: true })
    .resolves("cancel_update_download", null)
    .resolves("plugin:updater|check", null)
    .resolves("plugin:updater|download_and_install", null)
    .resolves("plugin:process|restart", null);
}

const saved = (shell: FakeShell) =>
  shell.calls
    .filter((call) => call.command === "save_whats_new_state")
    .map((call) => JSON.parse((call.args as { payload: string }).payload) as Record<string, unknown>);

let releases: Release[] = [];

// The updates area as the start-up wires it: the work in flight the quit counts.
function start(version: string = running): void {
  updateFrame((frame) => ({ ...frame, appVersion: version, runtimeChannel: "user" }));
  releases.push(startUpdates({ workInFlight: (state) => workInFlight(state.turn) }));
}

const chip = () => screen.getByTestId("version-chip");
const popover = () => screen.getByRole("dialog", { name: "Tesselin update" });

beforeEach(() => {
  resetRootStore();
});

afterEach(() => {
  for (const release of releases.reverse()) {
    release();
  }
  releases = [];
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("the release reading of an offer", () => {
  const nonAscii = "✦".repeat(400);
  it.each([
    ["a reading that holds", manifestReading(next), true],
    ["highlights of 400 characters of three bytes each", manifestReading(next, { highlights: [nonAscii] }), true],
    ["nine highlights", manifestReading(next, { highlights: Array.from({ length: 9 }, () => "h") }), false],
    ["a highlight of 401 characters", manifestReading(next, { highlights: ["a".repeat(401)] }), false],
    ["notes over plain http", manifestReading(next, { release_notes_url: `http://updates.example/releases/v${next}.md` }), false],
    ["notes of another version", manifestReading(next, { release_notes_url: "https://u.example/releases/v9.9.9.md" }), false],
    ["a body changed after its digest", manifestReading(next, { body: "Something else entirely." }), false],
    ["a reading of another version", manifestReading("0.4.0-alpha.43"), false],
    ["a blank title", manifestReading(next, { title: "   " }), false],
    ["no reading at all", null, false],
  ])("%s", async (_, reading, kept) => {
    shellWith().resolves("plugin:updater|check", offerAnswer(next, reading));
    start();
    const offer = await checkForUpdate();
    expect(offer?.version).toBe(next);
    expect(offer?.reading !== null).toBe(kept);
  });

  it("is offered without its details when it does not hold", async () => {
    shellWith().resolves("plugin:updater|check", offerAnswer(next, manifestReading(next, { highlights: [] })));
    start();
    render(<VersionChip />);
    await vi.waitFor(() => {
      expect(rootStore.get().updates.chip.status).toBe("available");
    });
    fireEvent.click(chip());
    expect(within(popover()).getByText("What's New details are unavailable for this release.")).toBeTruthy();
    expect(within(popover()).getByRole("button", { name: "Update" })).toHaveProperty("disabled", false);
  });

  it("is drawn as text in elements, never as markup", async () => {
    const body = '<img src="x" onerror="window.hit = 1"> <script>window.hit = 2</script> [link](javascript:alert(1))';
    shellWith().resolves(
      "plugin:updater|check",
      offerAnswer(next, manifestReading(next, { body, body_sha256: sha256(body), title: "<b>Bold?</b>" })),
    );
    start();
    const { container } = render(<UpdatesSection />);
    fireEvent.click(screen.getByRole("button", { name: "Check for updates" }));
    const shown = await screen.findByRole("article", { name: `What's New in Tesselin ${next}` });
    expect(shown.textContent).toContain("<b>Bold?</b>");
    expect(shown.textContent).toContain('<img src="x"');
    expect(container.querySelector("img, script, b, a[href]")).toBeNull();
    expect((window as { hit?: number }).hit).toBeUndefined();
  });
});

describe("installing", () => {
  it("keeps the reading as pending, shows the progress, and restarts once installed", async () => {
    const shell = shellWith().resolves("plugin:updater|check", offerAnswer(next, manifestReading(next)));
    const install = shell.defers("plugin:updater|download_and_install");
    start();
    render(<VersionChip />);
    await vi.waitFor(() => {
      expect(within(chip()).getByRole("img", { name: "Update available" }).querySelector('[data-icon="arrowUp"]')).not.toBeNull();
    });
    expect(chip().getAttribute("title")).toBe(`Tesselin ${next} is available`);
    fireEvent.click(chip());
    fireEvent.click(within(popover()).getByRole("button", { name: "Update" }));
    await vi.waitFor(() => {
      expect(install).toHaveLength(1);
    });
    // The reading went pending before the download started.
    expect(saved(shell)).toEqual([{ schemaVersion: "1.0.0", pending: stateReading(next) }]);
    expect(chip().textContent).toContain("…");
    expect(within(popover()).getByRole("status").textContent).toBe("Downloading verified update…");
    expect(within(popover()).getByText(/will close and reopen by itself/)).toBeTruthy();
    act(() => {
      shell.emit("tesselin-update-progress", { event: "Started", data: { contentLength: 4000 } });
      shell.emit("tesselin-update-progress", { event: "Progress", data: { chunkLength: 1000 } });
      shell.emit("tesselin-update-progress", { event: "Progress", data: { chunkLength: 1006 } });
    });
    expect(within(popover()).getByRole("status").textContent).toBe("Downloading verified update… 50%");
    act(() => {
      shell.emit("tesselin-update-progress", { event: "Progress", data: { chunkLength: 1994 } });
      shell.emit("tesselin-update-progress", { event: "Finished", data: {} });
    });
    expect(within(popover()).getByRole("status").textContent).toBe("Installing update… 100%");
    expect(within(popover()).getByRole("button", { name: "Update" })).toHaveProperty("disabled", true);
    install[0]?.resolve(null);
    await vi.waitFor(() => {
      expect(shell.calls.map((call) => call.command)).toContain("plugin:process|restart");
    });
    const commands = shell.calls.map((call) => call.command);
    expect(commands.indexOf("plugin:process|restart")).toBeGreaterThan(commands.indexOf("plugin:updater|download_and_install"));
    expect(shell.listenerCount("tesselin-update-progress")).toBe(0);
  });

  it("installs even when the reading cannot be kept", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    const shell = shellWith()
      .resolves("plugin:updater|check", offerAnswer(next, manifestReading(next)))
      .rejects("save_whats_new_state", "whats_new_state_invalid");
    start();
    render(<UpdatesSection />);
    fireEvent.click(screen.getByRole("button", { name: "Check for updates" }));
    await screen.findByText(`Version ${next} is available.`);
    expect(screen.getByText("Published 2026-12-01T10:00:00Z")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Update" }));
    await vi.waitFor(() => {
      expect(shell.calls.map((call) => call.command)).toContain("plugin:process|restart");
    });
    expect(warn).toHaveBeenCalledWith("Could not keep the release reading of the update being installed.", expect.any(Error));
  });

  it("stays disabled while a conversation is busy, and is refused with the gate's words", async () => {
    shellWith().resolves("plugin:updater|check", offerAnswer(next, manifestReading(next)));
    start();
    // A turn's settlement is still open.
    updateTurn((turn) => ({ ...turn, settling: ["agent-run-1"] }));
    render(<VersionChip />);
    await vi.waitFor(() => {
      expect(rootStore.get().updates.chip.status).toBe("available");
    });
    fireEvent.click(chip());
    expect(within(popover()).getByRole("alert").textContent).toBe("Finish the active runtime operation before updating.");
    expect(within(popover()).getByRole("button", { name: "Update" })).toHaveProperty("disabled", true);
    await act(() => installUpdate("chip"));
    expect(rootStore.get().updates.chip).toMatchObject({ status: "error", error: "Pi runs are active." });
    act(() => {
      updateTurn((turn) => ({ ...turn, settling: [] }));
    });
    expect(within(popover()).getByRole("button", { name: "Update" })).toHaveProperty("disabled", false);
  });

  it("offers Cancel while the update downloads; a cancelled download is no failure and the offer stands", async () => {
    const shell = shellWith().resolves("plugin:updater|check", offerAnswer(next, manifestReading(next)));
    const install = shell.defers("plugin:updater|download_and_install");
    start();
    render(<UpdatesSection />);
    fireEvent.click(screen.getByRole("button", { name: "Check for updates" }));
    await screen.findByText(`Version ${next} is available.`);
    fireEvent.click(screen.getByRole("button", { name: "Update" }));
    await vi.waitFor(() => {
      expect(install).toHaveLength(1);
    });
    act(() => {
      shell.emit("tesselin-update-progress", { event: "Started", data: { contentLength: 4000 } });
      shell.emit("tesselin-update-progress", { event: "Progress", data: { chunkLength: 1000 } });
    });
    expect(screen.getByText("Downloading verified update… 25%")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    await vi.waitFor(() => {
      expect(shell.calls.map((call) => call.command)).toContain("cancel_update_download");
    });
    install[0]?.reject("The update download was cancelled, so nothing was installed.");
    await screen.findByText("The update download was cancelled, so nothing was installed.");
    expect(screen.queryByRole("alert")).toBeNull();
    expect(screen.queryByRole("button", { name: "Cancel" })).toBeNull();
    expect(screen.getByRole("button", { name: "Update" })).toHaveProperty("disabled", false);
    expect(shell.calls.map((call) => call.command)).not.toContain("plugin:process|restart");
  });

  it("offers no Cancel once the download is in", async () => {
    const shell = shellWith().resolves("plugin:updater|check", offerAnswer(next, manifestReading(next)));
    shell.defers("plugin:updater|download_and_install");
    start();
    render(<UpdatesSection />);
    fireEvent.click(screen.getByRole("button", { name: "Check for updates" }));
    await screen.findByText(`Version ${next} is available.`);
    fireEvent.click(screen.getByRole("button", { name: "Update" }));
    await screen.findByRole("button", { name: "Cancel" });
    act(() => {
      shell.emit("tesselin-update-progress", { event: "Started", data: { contentLength: 10 } });
      shell.emit("tesselin-update-progress", { event: "Progress", data: { chunkLength: 10 } });
      shell.emit("tesselin-update-progress", { event: "Finished", data: {} });
    });
    expect(screen.queryByRole("button", { name: "Cancel" })).toBeNull();
  });

  it("shows why an install failed and keeps running as it is", async () => {
    const text = "The downloaded update is not signed by the maker's key, so nothing was installed.";
    const shell = shellWith()
      .resolves("plugin:updater|check", offerAnswer(next, manifestReading(next)))
      .rejects("plugin:updater|download_and_install", text);
    start();
    render(<VersionChip />);
    await vi.waitFor(() => {
      expect(rootStore.get().updates.chip.status).toBe("available");
    });
    fireEvent.click(chip());
    fireEvent.click(within(popover()).getByRole("button", { name: "Update" }));
    await vi.waitFor(() => {
      expect(within(popover()).getByRole("alert").textContent).toBe(text);
    });
    expect(shell.calls.map((call) => call.command)).not.toContain("plugin:process|restart");
    // The offer stays, to try again.
    expect(within(popover()).getByRole("button", { name: "Update" })).toHaveProperty("disabled", false);
  });
});

describe("what's new in the running version", () => {
  it("takes the pending reading at the start of its version, marks it until Got it, and forgets it in another version", async () => {
    const shell = shellWith().resolves(
      "load_whats_new_state",
      JSON.stringify({ schemaVersion: "1.0.0", pending: stateReading(next), acknowledgedVersion: running }),
    );
    start(next);
    await act(() => startWhatsNew(next));
    expect(saved(shell)).toEqual([{ schemaVersion: "1.0.0", installed: stateReading(next) }]);
    render(<VersionChip />);
    await settle();
    expect(within(chip()).getByRole("img", { name: "Unread release notes" }).querySelector('[data-icon="spark"]')).not.toBeNull();
    expect(chip().getAttribute("title")).toBe(`What's New in Tesselin ${next}`);
    fireEvent.click(chip());
    expect(within(popover()).getByRole("heading").textContent).toBe("What's New in Tesselin 0.4.0-a42");
    expect(within(popover()).getAllByRole("listitem").map((item) => item.textContent)).toEqual([
      "Faster start-up",
      "Fewer surprises",
      "Quieter logs",
    ]);

    shell.resolves("load_whats_new_state", JSON.stringify(saved(shell)[0]));
    fireEvent.click(within(popover()).getByRole("button", { name: "Got it" }));
    await vi.waitFor(() => {
      expect(saved(shell)).toHaveLength(2);
    });
    expect(saved(shell)[1]).toEqual({ schemaVersion: "1.0.0", installed: stateReading(next), acknowledgedVersion: next });
    expect(within(chip()).queryByRole("img")).toBeNull();
    expect(within(popover()).getByRole("heading").textContent).toBe("Tesselin 0.4.0-a42");

    // Started as another version: no reading, no mark.
    shell.resolves("load_whats_new_state", JSON.stringify(saved(shell)[1]));
    await act(() => startWhatsNew("0.4.0-alpha.43"));
    expect(saved(shell)[2]).toEqual({ schemaVersion: "1.0.0" });
    expect(rootStore.get().updates.whatsNew).toEqual({ installed: null, acknowledgedVersion: null, reminder: false });
  });

  it("drops a stored reading whose body was changed, and leaves no reminder when the road fails", async () => {
    const changed = { ...stateReading(next), body: "Changed after the digest." };
    const shell = shellWith().resolves("load_whats_new_state", JSON.stringify({ schemaVersion: "1.0.0", installed: changed }));
    start(next);
    await act(() => startWhatsNew(next));
    expect(saved(shell)).toEqual([{ schemaVersion: "1.0.0" }]);
    expect(rootStore.get().updates.whatsNew.reminder).toBe(false);

    shell.resolves("load_whats_new_state", JSON.stringify({ schemaVersion: "1.0.0", installed: stateReading(next) }));
    shell.rejects("save_whats_new_state", "whats_new_state_unavailable");
    await act(() => startWhatsNew(next));
    expect(rootStore.get().updates.whatsNew.reminder).toBe(false);
  });

  it("shows the installed reading's body in the settings section", async () => {
    shellWith().resolves("load_whats_new_state", JSON.stringify({ schemaVersion: "1.0.0", installed: stateReading(next) }));
    start(next);
    await act(() => startWhatsNew(next));
    render(<UpdatesSection />);
    const article = screen.getByRole("article", { name: `What's New in installed Tesselin ${next}` });
    expect(within(article).getByText(`What's New in installed version ${next}`)).toBeTruthy();
    expect(within(article).getByText("Fewer surprises.")).toBeTruthy();
    expect(within(article).getByText(`https://updates.example/tesselin/releases/v${next}.md`).tagName).toBe("CODE");
  });
});

describe("the chip's checks", () => {
  const offer = (version: string): UpdateOffer => ({ rid: 1, version, currentVersion: running, notes: null, date: null, reading: null });
  const available = { ...idleView, status: "available" as const, offer: offer(next) };

  it.each([
    ["no update keeps an offer already made", available, null, available],
    ["no update leaves an idle chip idle", idleView, null, idleView],
    ["the version already offered keeps its state", available, offer(next), available],
    ["another update replaces the offer", available, offer("0.4.0-alpha.43"), { ...available, offer: offer("0.4.0-alpha.43") }],
    ["an install under way stays", { ...available, status: "installing" as const }, null, { ...available, status: "installing" }],
    ["an error stays", { ...available, status: "error" as const, error: "x" }, offer("0.4.0-alpha.43"), { ...available, status: "error", error: "x" }],
  ])("%s", (_, chipView, found, merged) => {
    expect(mergeRecheck(chipView, found)).toEqual(merged);
  });

  it("checks when first shown, every four hours on the five-minute tick, and on focus after an hour", async () => {
    vi.useFakeTimers();
    const shell = shellWith();
    start();
    render(<VersionChip />);
    await settle();
    const checks = () => shell.calls.filter((call) => call.command === "plugin:updater|check").length;
    expect(checks()).toBe(1);
    expect(shell.calls.find((call) => call.command === "plugin:updater|check")?.args).toEqual({ timeout: 15000 });
    await act(async () => {
      await vi.advanceTimersByTimeAsync(recheckAfterMs - recheckTickMs);
    });
    expect(checks()).toBe(1);
    act(() => {
      window.dispatchEvent(new Event("focus"));
    });
    expect(checks()).toBe(2);
    act(() => {
      window.dispatchEvent(new Event("focus"));
    });
    expect(checks()).toBe(2);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(recheckAfterMs);
    });
    expect(checks()).toBe(3);
  });

  it("a failed check leaves no mark, but the chip and the section say the same of it", async () => {
    const text = "The update server could not be reached. Check your connection and try again.";
    const shell = shellWith().rejects("plugin:updater|check", text);
    start();
    render(
      <>
        <VersionChip />
        <UpdatesSection />
      </>,
    );
    await settle();
    expect(rootStore.get().updates.chip.status).toBe("idle");
    expect(chip().textContent).toBe("Version: 0.4.0-a41");
    expect(chip().getAttribute("title")).toBe(`Tesselin ${running} could not check for updates`);
    fireEvent.click(chip());
    expect(within(popover()).queryByText("You are up to date.")).toBeNull();
    expect(within(popover()).getByText(text)).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Check for updates" }));
    await settle();
    expect(screen.getByRole("alert").textContent).toBe(text);
    // The section's next check finds nothing newer: both say so.
    shell.resolves("plugin:updater|check", null);
    fireEvent.click(screen.getByRole("button", { name: "Check for updates" }));
    await settle();
    expect(screen.getByText("Tesselin is up to date.")).toBeTruthy();
    expect(within(popover()).getByText("You are up to date.")).toBeTruthy();
    expect(chip().getAttribute("title")).toBe(`Tesselin ${running} is up to date`);
  });
});

describe("in Brazilian Portuguese", () => {
  afterEach(() => {
    setLanguage("en");
  });

  it("says what the section and the back end say in the language, figures and spans of time included", async () => {
    setLanguage("pt-BR");
    shellWith().resolves("inspect_self_update", { updatesItself: false });
    start();
    render(<UpdatesSection />);
    await settle();
    expect(screen.getByText("Esta versão do Tesselin foi feita sem um servidor de atualizações, por isso não se atualiza sozinha.")).toBeTruthy();
    expect(
      shownText(
        "The update download was slower than 1 KB a second for 2 seconds, so it was stopped and nothing was installed. Try again on a better connection.",
      ),
    ).toBe(
      "A atualização veio a menos de 1 KB por segundo durante 2 segundos, por isso o download foi interrompido e nada foi instalado. Tente de novo com uma conexão melhor.",
    );
  });
});

describe("a build made without an update server", () => {
  it("says in the section and on the chip that it does not update itself, and checks nothing", async () => {
    const shell = shellWith().resolves("inspect_self_update", { updatesItself: false });
    start();
    render(
      <>
        <VersionChip />
        <UpdatesSection />
      </>,
    );
    await settle();
    const sentence = "This build of Tesselin was made without an update server, so it does not update itself.";
    expect(screen.getByText(sentence)).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Check for updates" })).toBeNull();
    expect(chip().getAttribute("title")).toBe(`Tesselin ${running} does not update itself`);
    fireEvent.click(chip());
    expect(within(popover()).getByText(sentence)).toBeTruthy();
    expect(within(popover()).queryByText("You are up to date.")).toBeNull();
    expect(within(popover()).queryByRole("button", { name: "Update settings" })).toBeNull();
    expect(shell.calls.map((call) => call.command)).not.toContain("plugin:updater|check");
  });
});

describe("the section", () => {
  it("says a development build does not update itself", () => {
    shellWith();
    start();
    updateFrame((frame) => ({ ...frame, runtimeChannel: "development" }));
    render(<UpdatesSection />);
    expect(screen.getByText("This build, Tesselin for Ostrel Dev, does not update itself; updates reach Tesselin for Ostrel.")).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Check for updates" })).toBeNull();
  });

  it("says when nothing newer is offered", async () => {
    shellWith();
    start();
    render(<UpdatesSection />);
    fireEvent.click(screen.getByRole("button", { name: "Check for updates" }));
    expect(screen.getByText("Checking trusted update channel…")).toBeTruthy();
    await settle();
    expect(screen.getByText("Tesselin is up to date.")).toBeTruthy();
  });
});

it.each([
  ["0.4.0-alpha.41", "0.4.0-a41"],
  ["1.2.3", "1.2.3"],
  ["2.0.0-Beta.3", "2.0.0-b3"],
  [" 1.0.0-rc.1+build ", "1.0.0-rc.1+build"],
])("shows %s as %s", (version, short) => {
  expect(shortVersion(version)).toBe(short);
});
