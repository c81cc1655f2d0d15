import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";

import { FakeShell } from "../testing/fakeShell";
import { App } from "./App";
import { openSettings, resetRootStore, setRuntimeChannel, updatePreferences } from "../store";

const gate = vi.hoisted(() => ({ open: true }));
vi.mock("../first-run", async (importOriginal) => ({
  ...(await importOriginal<object>()),
  useFirstRunGate: () => gate.open,
  FirstRunShell: () => <p>first-run step</p>,
  inspectRuntimeChannel: () => Promise.resolve(),
  startFirstRun: () => () => undefined,
}));

beforeEach(() => {
  resetRootStore();
});

// What the start-up reads and writes, answered as for a home that holds nothing yet.
function startupShell(): FakeShell {
  return new FakeShell()
    .resolves("load_journey_registry", null)
    .resolves("load_journey_preferences", null)
    .resolves("save_journey_preferences", null)
    .resolves("load_composer_drafts", null)
    .resolves("retire_legacy_parity_state", null)
    .resolves("desktop_close_quits_app", true)
    .install();
}

describe("choosing the screen", () => {
  it("shows the first-run shell while the gate asks for a step, the main frame otherwise, both with the channel and theme", () => {
    startupShell();
    gate.open = true;
    const view = render(<App />);
    const shell = screen.getByTestId("first-run");
    expect(shell.textContent).toBe("first-run step");
    expect([...shell.classList]).toEqual(["first-run", "channel-checking", "theme-channel"]);
    expect(screen.queryByTestId("frame")).toBeNull();

    gate.open = false;
    act(() => {
      setRuntimeChannel("evaluation");
      updatePreferences((preferences) => ({ ...preferences, applicationTheme: "slate" }));
    });
    view.rerender(<App />);
    expect(screen.queryByTestId("first-run")).toBeNull();
    const frame = screen.getByTestId("frame");
    expect(frame.classList).toContain("channel-evaluation");
    expect(frame.classList).toContain("theme-slate");
  });
});

describe("the language of the app", () => {
  it("follows the choice in the settings at once and keeps it with the preferences", async () => {
    const shell = startupShell();
    gate.open = false;
    render(<App />);
    await screen.findByTestId("frame");
    act(() => {
      openSettings("you");
    });
    expect(screen.getByRole("dialog", { name: "Settings" })).toBeDefined();
    fireEvent.change(screen.getByRole("combobox", { name: "Language of the app" }), { target: { value: "pt-BR" } });
    const dialog = screen.getByRole("dialog", { name: "Configurações" });
    expect(within(dialog).getByRole("heading", { name: "Configurações do app" })).toBeDefined();
    expect(document.documentElement.lang).toBe("pt-BR");
    await waitFor(() => {
      const saved = shell.calls.filter((call) => call.command === "save_journey_preferences").at(-1);
      const payload = (saved?.args as { payload?: string } | undefined)?.payload ?? "{}";
      expect((JSON.parse(payload) as { preferences?: { appLanguage?: string } }).preferences?.appLanguage).toBe("pt-BR");
    });
    fireEvent.change(within(dialog).getByRole("combobox", { name: "Idioma do app" }), { target: { value: "system" } });
    expect(screen.getByRole("dialog", { name: "Settings" })).toBeDefined();
    expect(document.documentElement.lang).toBe("en");
  });
});
