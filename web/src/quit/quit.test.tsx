import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { resetRootStore, rootStore } from "../store";
import type { Release } from "../bridge";
import { loadComposerDrafts, startDrafts, typeDraft } from "../drafts";
import { FakeShell } from "../testing/fakeShell";
import { setLanguage } from "../texts";
import {
  closeRequestEvent,
  QuitDialog,
  quitEndedTurnOf,
  quitRequestedEvent,
  startQuitProtocol,
  type QuitPorts,
} from ".";
import {
  closeBoundaryWarning,
  closeSettingWarning,
  hideWarning,
  quitBoundaryWarning,
  quitWarning,
  revealWarning,
  withdrawWarning,
} from "./protocol";

const windowOps = ["plugin:window|show", "plugin:window|unminimize", "plugin:window|set_focus", "plugin:window|hide"];

// Promise chains settle within a bounded number of turns; this gives them all of them.
async function settle(): Promise<void> {
  await act(async () => {
    for (let turn = 0; turn < 50; turn += 1) {
      await Promise.resolve();
    }
  });
}

function shellWith(closeQuits: boolean): FakeShell {
  const shell = new FakeShell()
    .install()
    .resolves("desktop_close_quits_app", closeQuits)
    .resolves("load_composer_drafts", null)
    .resolves("save_composer_drafts", null)
    .resolves("confirm_desktop_quit", null)
    .resolves("cancel_desktop_quit", null);
  for (const op of windowOps) {
    shell.resolves(op, null);
  }
  return shell;
}

const commands = (shell: FakeShell) => shell.calls.map((call) => call.command).filter((name) => name !== "load_composer_drafts");

let releases: Release[] = [];
// The agent work in flight as the program's wiring would count it.
const work = { count: 0 };
const ports: QuitPorts = {
  workInFlight: () => work.count,
  turnsInFlight: () =>
    Array.from({ length: work.count }, (_, at) => ({ journeyId: "j1", threadId: `thread-${String(at)}`, userMessageId: `user-${String(at)}`, text: `question ${String(at)}` })),
};

async function start(shell: FakeShell, busy = 0): Promise<FakeShell> {
  releases.push(startDrafts(), startQuitProtocol(ports));
  await loadComposerDrafts();
  work.count = busy;
  render(<QuitDialog />);
  await settle();
  shell.calls.length = 0;
  return shell;
}

const dialog = () => screen.queryByRole("alertdialog", { name: "Confirm quitting Tesselin" });

beforeEach(() => {
  vi.useFakeTimers();
  resetRootStore();
});

afterEach(() => {
  for (const release of releases.reverse()) {
    release();
  }
  releases = [];
  setLanguage("en");
  vi.useRealTimers();
});

describe("a quit request while agents work", () => {
  it("reveals the window, then asks; another request leaves the dialog as it is", async () => {
    const shell = await start(shellWith(true), 2);
    act(() => {
      shell.emit(quitRequestedEvent, null);
    });
    await settle();
    expect(commands(shell)).toEqual(["plugin:window|show", "plugin:window|unminimize", "plugin:window|set_focus"]);
    expect(screen.getByTestId("quit-requested")).toBe(dialog());
    expect(screen.getByTestId("quit-summary").textContent).toBe(
      "Tesselin still has 2 active agent operations. Quitting now ends that work before it settles.",
    );
    expect(screen.getByTestId("close-quits-app").textContent).toBe(
      "To keep agents working, minimize the window instead of closing it.",
    );
    expect(document.activeElement).toBe(screen.getByTestId("quit-cancel"));
    act(() => {
      shell.emit(quitRequestedEvent, null);
      shell.emit(closeRequestEvent, null);
    });
    await settle();
    expect(commands(shell)).toHaveLength(3);
    expect(dialog()).not.toBeNull();
  });

  it("asks on the close button when closing quits, counting one operation in the singular", async () => {
    const shell = await start(shellWith(true), 1);
    act(() => {
      shell.emit(closeRequestEvent, null);
    });
    await settle();
    expect(screen.getByTestId("quit-summary").textContent).toBe(
      "Tesselin still has 1 active agent operation. Quitting now ends that work before it settles.",
    );
  });

  it("opens the dialog even when the window cannot be revealed", async () => {
    const shell = await start(shellWith(false), 1);
    shell.rejects("plugin:window|unminimize", "no window manager");
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    act(() => {
      shell.emit(quitRequestedEvent, null);
    });
    await settle();
    expect(warn).toHaveBeenCalledWith(revealWarning, new Error("no window manager"));
    expect(screen.getByTestId("close-quits-app").textContent).toBe(
      "Closing the window instead only hides it and never interrupts an agent.",
    );
  });
});

describe("the dialog's answers", () => {
  async function asking(): Promise<FakeShell> {
    const shell = await start(shellWith(true), 1);
    act(() => {
      shell.emit(quitRequestedEvent, null);
    });
    await settle();
    shell.calls.length = 0;
    return shell;
  }

  it("Quit anyway stores the drafts, then confirms, showing the quit under way", async () => {
    const shell = await asking();
    const saved = shell.defers("save_composer_drafts");
    typeDraft("j1", "unsent words");
    fireEvent.click(screen.getByTestId("quit-anyway"));
    await settle();
    expect(screen.getByTestId("quit-anyway").textContent).toBe("Quitting…");
    for (const id of ["quit-anyway", "quit-cancel", "quit-dismiss"]) {
      expect(screen.getByTestId<HTMLButtonElement>(id).disabled).toBe(true);
    }
    fireEvent.click(screen.getByTestId("quit-backdrop"));
    expect(commands(shell)).toEqual(["save_composer_drafts"]);
    saved[0]?.resolve(null);
    await settle();
    expect(commands(shell)).toEqual(["save_composer_drafts", "confirm_desktop_quit"]);
    expect(dialog()).not.toBeNull();
  });

  it.each<[string, (shell: FakeShell) => void, string, string[]]>([
    ["the confirmation fails", (shell) => shell.rejects("confirm_desktop_quit", "exit refused"), "Could not quit Tesselin: exit refused", ["save_composer_drafts", "confirm_desktop_quit"]],
    ["the flush fails", (shell) => shell.rejects("save_composer_drafts", "Could not publish Composer drafts: busy"), "Could not quit Tesselin: Could not publish Composer drafts: busy", ["save_composer_drafts"]],
  ])("when %s the error shows in the dialog and the app runs on", async (_, script, text, sent) => {
    const shell = await asking();
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    script(shell);
    typeDraft("j1", "unsent words");
    fireEvent.click(screen.getByTestId("quit-anyway"));
    await settle();
    expect(commands(shell)).toEqual(sent);
    expect(screen.getByRole("alert").textContent).toBe(text);
    expect(screen.getByTestId("quit-error").textContent).toBe(text);
    expect(screen.getByTestId("quit-anyway").textContent).toBe("Quit anyway");
    expect(warn).toHaveBeenCalledWith(quitWarning, expect.any(Error));
    // Trying again clears the error.
    shell.resolves("confirm_desktop_quit", null).resolves("save_composer_drafts", null);
    fireEvent.click(screen.getByTestId("quit-anyway"));
    await settle();
    expect(screen.queryByTestId("quit-error")).toBeNull();
  });

  it("speaks Brazilian Portuguese, the back end's failure included", async () => {
    setLanguage("pt-BR");
    const shell = await start(shellWith(true), 2);
    act(() => {
      shell.emit(quitRequestedEvent, null);
    });
    await settle();
    expect(screen.getByRole("alertdialog", { name: "Confirmar a saída do Tesselin" })).toBeTruthy();
    const shown: [string, string][] = [
      ["quit-summary", "O Tesselin ainda tem 2 operações de agente em andamento. Sair agora encerra esse trabalho antes de ele se concluir."],
      ["close-quits-app", "Para os agentes continuarem trabalhando, minimize a janela em vez de fechá-la."],
      ["quit-anyway", "Sair mesmo assim"],
      ["quit-cancel", "Cancelar"],
    ];
    for (const [id, text] of shown) expect(screen.getByTestId(id).textContent).toBe(text);
    vi.spyOn(console, "warn").mockImplementation(() => undefined);
    shell.rejects("save_composer_drafts", "Could not publish Composer drafts: busy");
    typeDraft("j1", "unsent words");
    fireEvent.click(screen.getByTestId("quit-anyway"));
    await settle();
    expect(screen.getByTestId("quit-error").textContent).toBe(
      "Não foi possível sair do Tesselin: Não foi possível colocar os rascunhos no lugar: busy",
    );
  });

  it.each(["quit-cancel", "quit-dismiss", "quit-backdrop"])("%s closes the dialog and withdraws the quit", async (id) => {
    const shell = await asking();
    fireEvent.click(screen.getByTestId(id));
    await settle();
    expect(dialog()).toBeNull();
    expect(commands(shell)).toEqual(["cancel_desktop_quit"]);
  });

  it("Escape is Cancel: the quit is withdrawn, and the next request asks again", async () => {
    const shell = await asking();
    fireEvent.keyDown(document.activeElement ?? document.body, { key: "Escape" });
    await settle();
    expect(dialog()).toBeNull();
    expect(commands(shell)).toEqual(["cancel_desktop_quit"]);
    act(() => {
      shell.emit(quitRequestedEvent, null);
    });
    await settle();
    expect(dialog()).not.toBeNull();
    expect(commands(shell)).not.toContain("confirm_desktop_quit");
  });

  it("Escape while the quit is under way leaves the dialog as it is", async () => {
    const shell = await asking();
    shell.defers("save_composer_drafts");
    typeDraft("j1", "unsent words");
    fireEvent.click(screen.getByTestId("quit-anyway"));
    await settle();
    fireEvent.keyDown(document.body, { key: "Escape" });
    await settle();
    expect(dialog()).not.toBeNull();
    expect(commands(shell)).toEqual(["save_composer_drafts"]);
  });

  it("a failed withdrawal goes to the console and the dialog stays closed", async () => {
    const shell = await asking();
    shell.rejects("cancel_desktop_quit", "gone");
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    fireEvent.click(screen.getByTestId("quit-cancel"));
    await settle();
    expect(dialog()).toBeNull();
    expect(warn).toHaveBeenCalledWith(withdrawWarning, new Error("gone"));
  });
});

describe("the turns a quit ends", () => {
  const loaded = (ended: unknown[] = []) => {
    rootStore.set((state) => ({
      ...state,
      frame: { ...state.frame, marks: { ...state.frame.marks, preferencesLoaded: true } },
      preferences: { ...state.preferences, quitEndedTurns: ended as never },
    }));
  };

  it("are kept with the preferences when the quit is asked with work in flight, whichever way it ends, and withdrawn with it", async () => {
    loaded();
    const shell = await start(shellWith(true), 2);
    act(() => {
      shell.emit(quitRequestedEvent, null);
    });
    await settle();
    expect(rootStore.get().preferences.quitEndedTurns).toEqual([
      { journeyId: "j1", threadId: "thread-0", userMessageId: "user-0", text: "question 0" },
      { journeyId: "j1", threadId: "thread-1", userMessageId: "user-1", text: "question 1" },
    ]);
    fireEvent.click(screen.getByTestId("quit-cancel"));
    await settle();
    expect(rootStore.get().preferences.quitEndedTurns).toEqual([]);
  });

  it("are taken out of the preferences once they are read at the next start, and told once", async () => {
    await start(shellWith(true));
    expect(rootStore.get().quit.endedTurns).toEqual([]);
    act(() => {
      loaded([{ journeyId: "j1", threadId: "t1", userMessageId: "u1", text: "b" }]);
    });
    expect(rootStore.get().quit.endedTurns).toEqual([{ journeyId: "j1", threadId: "t1", userMessageId: "u1", text: "b" }]);
    expect(rootStore.get().preferences.quitEndedTurns).toEqual([]);
  });

  it.each<[string, { id: string; role: string; content: string }[], boolean, boolean?]>([
    ["its question unanswered", [{ id: "u0", role: "user", content: "a" }, { id: "u1", role: "user", content: "b" }, { id: "a1", role: "assistant", content: "" }], true],
    ["its question answered after all", [{ id: "u1", role: "user", content: "b" }, { id: "a1", role: "assistant", content: "done" }], false],
    // What streamed before the quit answers it in part: the turn never finished.
    ["its question answered in part before the quit", [{ id: "u1", role: "user", content: "b" }, { id: "pi-c", role: "assistant", content: "Once the" }], true, true],
    ["a newer question after a turn that never finished", [{ id: "u1", role: "user", content: "b" }, { id: "u2", role: "user", content: "c" }], false, true],
    ["a newer question sent", [{ id: "u1", role: "user", content: "b" }, { id: "u2", role: "user", content: "c" }], false],
    ["its question gone", [{ id: "u2", role: "user", content: "c" }], false],
    ["its question read back from Pi under Pi's id", [{ id: "pi-a", role: "user", content: " b " }, { id: "pi-b", role: "assistant", content: "" }], true],
    ["another question read back from Pi", [{ id: "pi-a", role: "user", content: "c" }], false],
  ])("tell the conversation of it with %s", (_, messages, told, interrupted = false) => {
    const ended = [{ journeyId: "j1", threadId: "t1", userMessageId: "u1", text: "b" }];
    expect(quitEndedTurnOf(ended, { journeyId: "j1", threadId: "t1" }, messages, interrupted) !== null).toBe(told);
    expect(quitEndedTurnOf(ended, { journeyId: "j1", threadId: "t2" }, messages)).toBeNull();
  });
});

describe("without agent work", () => {
  it("quits at once after the drafts are stored, with no dialog", async () => {
    const shell = await start(shellWith(true));
    typeDraft("j1", "last words");
    act(() => {
      shell.emit(quitRequestedEvent, null);
    });
    await settle();
    expect(dialog()).toBeNull();
    expect(commands(shell)).toEqual(["save_composer_drafts", "confirm_desktop_quit"]);
  });

  it("keeps a failed quit's error on the page", async () => {
    const shell = await start(shellWith(true));
    shell.rejects("confirm_desktop_quit", "exit refused");
    vi.spyOn(console, "warn").mockImplementation(() => undefined);
    act(() => {
      shell.emit(quitRequestedEvent, null);
    });
    await settle();
    expect(dialog()).toBeNull();
    expect(screen.getByRole("alert").textContent).toContain("Could not quit Tesselin: exit refused");
    expect(rootStore.get().quit).toMatchObject({ quitting: false, dialogOpen: false });
  });

  it("honours work that started after the protocol did", async () => {
    const shell = await start(shellWith(true));
    work.count = 3;
    act(() => {
      shell.emit(quitRequestedEvent, null);
    });
    await settle();
    expect(screen.getByTestId("quit-summary").textContent).toContain("3 active agent operations");
  });
});

describe("closing the window when closing does not quit", () => {
  it("hides the window once the drafts are stored, even with agents at work", async () => {
    const shell = await start(shellWith(false), 3);
    typeDraft("j1", "pending");
    act(() => {
      shell.emit(closeRequestEvent, null);
    });
    await settle();
    expect(commands(shell)).toEqual(["save_composer_drafts", "plugin:window|hide"]);
    expect(dialog()).toBeNull();
  });

  it.each<[string, (shell: FakeShell) => void, string[]]>([
    ["the flush", (shell) => shell.rejects("save_composer_drafts", "denied"), ["save_composer_drafts"]],
    ["the hide", (shell) => shell.rejects("plugin:window|hide", "denied"), ["save_composer_drafts", "plugin:window|hide"]],
  ])("when %s fails the window stays", async (_, script, sent) => {
    const shell = await start(shellWith(false));
    script(shell);
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    typeDraft("j1", "pending");
    act(() => {
      shell.emit(closeRequestEvent, null);
    });
    await settle();
    expect(commands(shell)).toEqual(sent);
    expect(warn).toHaveBeenCalledWith(hideWarning, new Error("denied"));
  });

  it("hides when the close setting could not be read", async () => {
    const shell = shellWith(true).rejects("desktop_close_quits_app", "unknown command");
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    await start(shell, 1);
    expect(warn).toHaveBeenCalledWith(closeSettingWarning, new Error("unknown command"));
    typeDraft("j1", "pending");
    act(() => {
      shell.emit(closeRequestEvent, null);
    });
    await settle();
    expect(commands(shell)).toEqual(["save_composer_drafts", "plugin:window|hide"]);
  });
});

describe("the protocol's lifetime", () => {
  it("releases both subscriptions and ignores a late close setting", async () => {
    const shell = shellWith(true);
    const answer = shell.defers("desktop_close_quits_app");
    const release = startQuitProtocol(ports);
    await settle();
    expect(shell.listenerCount(quitRequestedEvent)).toBe(1);
    expect(shell.listenerCount(closeRequestEvent)).toBe(1);
    release();
    answer[0]?.resolve(true);
    await settle();
    expect(shell.listenerCount(quitRequestedEvent)).toBe(0);
    expect(shell.listenerCount(closeRequestEvent)).toBe(0);
    expect(rootStore.get().quit.closeQuitsApp).toBe(false);
  });

  it("writes each boundary it could not install to the console", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    releases.push(startQuitProtocol(ports));
    await settle();
    expect(warn.mock.calls.map(([sentence]) => sentence as string).sort()).toEqual(
      [closeSettingWarning, closeBoundaryWarning, quitBoundaryWarning].sort(),
    );
  });
});
