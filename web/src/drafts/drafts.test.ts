import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { resetRootStore, rootStore, updateFrame } from "../store";
import type { Release } from "../bridge";
import { FakeShell } from "../testing/fakeShell";
import {
  appendTranscription,
  destinationFlushWarning,
  draftKey,
  flushDrafts,
  keptReason,
  loadComposerDrafts,
  persistWarning,
  putDraft,
  removeSentText,
  restoreWarning,
  saveIdleMs,
  setWaitingQueue,
  startDrafts,
  typeDraft,
  waitingQueueRefusal,
} from ".";
import { setLanguage } from "../texts";

const savedAt = "2026-03-01T10:00:00.000Z";
const stored = (fields: Record<string, unknown>) => JSON.stringify({ schemaVersion: "1.0.0", drafts: {}, savedAt, ...fields });

// Promise chains settle within a bounded number of turns; this gives them all of them.
async function settle(): Promise<void> {
  for (let turn = 0; turn < 50; turn += 1) {
    await Promise.resolve();
  }
}

interface SavedDocument {
  schemaVersion: string;
  drafts: Record<string, string>;
  queued?: Record<string, string[]>;
  savedAt: string;
}

function saves(shell: FakeShell): SavedDocument[] {
  return shell.calls
    .filter((call) => call.command === "save_composer_drafts")
    .map((call) => JSON.parse((call.args as { payload: string }).payload) as SavedDocument);
}

let release: Release | undefined;

async function startWith(shell: FakeShell, answer: unknown): Promise<void> {
  shell.resolves("load_composer_drafts", answer);
  release = startDrafts();
  await loadComposerDrafts();
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(new Date("2026-03-02T08:00:00.000Z"));
  resetRootStore();
});

afterEach(() => {
  release?.();
  release = undefined;
  vi.useRealTimers();
});

describe("restoring the drafts", () => {
  it("takes the stored drafts and holds every restored queue", async () => {
    const shell = new FakeShell().install();
    const queued = { j1: ["wait for me", "and me"] };
    await startWith(shell, stored({ schemaVersion: "1.1.0", drafts: { j1: "typed" }, queued }));
    const { drafts } = rootStore.get();
    expect(drafts.restored).toBe(true);
    expect(drafts.drafts).toEqual({ j1: "typed" });
    expect(drafts.queues.j1).toEqual({ items: ["wait for me", "and me"], state: "held", reason: keptReason });
  });

  it("starts with nothing when no document is stored", async () => {
    await startWith(new FakeShell().install(), null);
    expect(rootStore.get().drafts).toMatchObject({ drafts: {}, queues: {}, restored: true, holdingUnreadFile: false });
  });

  it.each<[string, (shell: FakeShell) => void, string]>([
    ["a damaged file", (shell) => shell.resolves("load_composer_drafts", "{ damaged"), "Composer draft storage contains malformed JSON."],
    ["a foreign schema", (shell) => shell.resolves("load_composer_drafts", stored({ schemaVersion: "9.0.0" })), "Composer draft storage contains an invalid payload."],
    ["an oversized draft", (shell) => shell.resolves("load_composer_drafts", stored({ drafts: { j1: "x".repeat(51_201) } })), "Composer draft storage contains an invalid payload."],
    ["an answer that is no text", (shell) => shell.resolves("load_composer_drafts", { drafts: {} }), "Composer draft storage contains an invalid payload."],
    ["a failed load", (shell) => shell.rejects("load_composer_drafts", "Could not load Composer drafts: denied"), "Could not load Composer drafts: denied"],
  ])("writes %s to the console and starts with no drafts", async (_, script, reason) => {
    const shell = new FakeShell().install();
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    script(shell);
    release = startDrafts();
    await expect(loadComposerDrafts()).resolves.toBeUndefined();
    expect(warn).toHaveBeenCalledWith(restoreWarning, expect.objectContaining({ message: reason }));
    expect(rootStore.get().drafts).toMatchObject({ drafts: {}, queues: {}, restored: true });
  });
});

describe("the save chain", () => {
  it("saves once, 750 ms after the last change, without empty drafts", async () => {
    const shell = new FakeShell().install().resolves("save_composer_drafts", null);
    await startWith(shell, stored({ drafts: { old: "stays", gone: "soon" } }));
    typeDraft("j1", "h");
    await vi.advanceTimersByTimeAsync(saveIdleMs - 1);
    typeDraft("j1", "hello");
    typeDraft("gone", "");
    await vi.advanceTimersByTimeAsync(saveIdleMs - 1);
    expect(saves(shell)).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(saves(shell)).toEqual([
      { schemaVersion: "1.0.0", drafts: { old: "stays", j1: "hello" }, savedAt: new Date().toISOString() },
    ]);
  });

  it("never overlaps saves and stores the newest state last under slow saves", async () => {
    const shell = new FakeShell().install();
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    await startWith(shell, null);
    const answers = shell.defers("save_composer_drafts");
    typeDraft("j1", "one");
    await vi.advanceTimersByTimeAsync(saveIdleMs);
    expect(saves(shell)).toHaveLength(1);
    // While the first save is slow, two more changes and a flush: one more save, the newest.
    typeDraft("j1", "two");
    await vi.advanceTimersByTimeAsync(saveIdleMs);
    typeDraft("j1", "three");
    const flushed = flushDrafts();
    await settle();
    expect(saves(shell)).toHaveLength(1);
    answers[0]?.reject("slow disk gave up");
    await settle();
    expect(saves(shell).map((doc) => doc.drafts.j1)).toEqual(["one", "three"]);
    expect(warn).toHaveBeenCalledWith(persistWarning, new Error("slow disk gave up"));
    answers[1]?.resolve(null);
    await expect(flushed).resolves.toBeUndefined();
  });

  it("a flush with nothing pending waits for the save under way", async () => {
    const shell = new FakeShell().install();
    await startWith(shell, null);
    const answers = shell.defers("save_composer_drafts");
    typeDraft("j1", "text");
    await vi.advanceTimersByTimeAsync(saveIdleMs);
    let done = false;
    const flushed = flushDrafts().then(() => {
      done = true;
    });
    await settle();
    expect(done).toBe(false);
    answers[0]?.resolve(null);
    await flushed;
    expect(saves(shell)).toHaveLength(1);
  });

  it("after a failed save the next flush saves the whole set again, and reports its own failure", async () => {
    const shell = new FakeShell().install().rejects("save_composer_drafts", "Could not stage Composer drafts: full");
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    await startWith(shell, stored({ drafts: { a: "kept" } }));
    typeDraft("b", "new");
    await vi.advanceTimersByTimeAsync(saveIdleMs);
    expect(warn).toHaveBeenCalledWith(persistWarning, new Error("Could not stage Composer drafts: full"));
    expect(rootStore.get().drafts.drafts).toEqual({ a: "kept", b: "new" });
    await expect(flushDrafts()).rejects.toThrow("Could not stage Composer drafts: full");
    shell.resolves("save_composer_drafts", null);
    await flushDrafts();
    expect(saves(shell).map((doc) => doc.drafts)).toEqual([
      { a: "kept", b: "new" },
      { a: "kept", b: "new" },
      { a: "kept", b: "new" },
    ]);
    // Stored now: a further flush has nothing to send.
    await flushDrafts();
    expect(saves(shell)).toHaveLength(3);
  });

  it("writes 1.1.0 while a queue holds messages and 1.0.0 once none does", async () => {
    const shell = new FakeShell().install().resolves("save_composer_drafts", null);
    await startWith(shell, null);
    setWaitingQueue("j1", { items: ["later"], state: "waiting" });
    await settle();
    setWaitingQueue("j1", null);
    await settle();
    expect(saves(shell).map((doc) => [doc.schemaVersion, doc.queued])).toEqual([
      ["1.1.0", { j1: ["later"] }],
      ["1.0.0", undefined],
    ]);
  });

  it("drops the pending save when the root view goes away", async () => {
    const shell = new FakeShell().install().resolves("save_composer_drafts", null);
    await startWith(shell, null);
    typeDraft("j1", "unsaved");
    release?.();
    release = undefined;
    await vi.advanceTimersByTimeAsync(saveIdleMs * 2);
    await flushDrafts();
    expect(saves(shell)).toEqual([]);
  });

  it("saves nothing before the drafts are restored", async () => {
    const shell = new FakeShell().install().resolves("save_composer_drafts", null);
    const answer = shell.defers("load_composer_drafts");
    release = startDrafts();
    const loading = loadComposerDrafts();
    putDraft("j1", "too early", { flush: true });
    await vi.advanceTimersByTimeAsync(saveIdleMs);
    expect(saves(shell)).toEqual([]);
    answer[0]?.resolve(null);
    await loading;
  });

  it("flushes when another Journey is shown after the joint load", async () => {
    const shell = new FakeShell().install().rejects("save_composer_drafts", "denied");
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    await startWith(shell, null);
    updateFrame((frame) => ({ ...frame, activeJourneyId: "j1" }));
    typeDraft("j1", "draft");
    updateFrame((frame) => ({ ...frame, activeJourneyId: "j2" }));
    await settle();
    expect(saves(shell)).toEqual([]);
    updateFrame((frame) => ({
      ...frame,
      activeJourneyId: "j1",
      marks: { draftsLoaded: true, preferencesLoaded: true, frameReady: true },
    }));
    await settle();
    expect(saves(shell)).toEqual([]);
    updateFrame((frame) => ({ ...frame, activeJourneyId: "j2" }));
    await settle();
    expect(saves(shell)).toHaveLength(1);
    expect(warn).toHaveBeenCalledWith(destinationFlushWarning, new Error("denied"));
  });
});

describe("changes from the program", () => {
  it("cuts a text, removes a sent one unless typed on, and appends a transcription", async () => {
    const shell = new FakeShell().install().resolves("save_composer_drafts", null);
    await startWith(shell, null);
    putDraft("j1", "x".repeat(60_000));
    expect(rootStore.get().drafts.drafts.j1).toHaveLength(51_200);
    putDraft("j1", "  send this \n");
    removeSentText("j1", "send this");
    expect(rootStore.get().drafts.drafts.j1).toBeUndefined();
    putDraft("j1", "send this, and more");
    removeSentText("j1", "send this");
    expect(rootStore.get().drafts.drafts.j1).toBe("send this, and more");
    appendTranscription("j1", "   ");
    appendTranscription("j1", "  spoken words ");
    expect(rootStore.get().drafts.drafts.j1).toBe("send this, and more\n\nspoken words");
    appendTranscription("j2", "spoken");
    expect(rootStore.get().drafts.drafts.j2).toBe("spoken");
    await settle();
    expect(saves(shell).at(-1)?.drafts).toEqual({ j1: "send this, and more\n\nspoken words", j2: "spoken" });
  });
});

describe("after a restore that failed", () => {
  it("saves nothing over the unread file until the user types a draft", async () => {
    const shell = new FakeShell().install().resolves("save_composer_drafts", null);
    vi.spyOn(console, "warn").mockImplementation(() => undefined);
    await startWith(shell, "{ not readable by this page");
    expect(rootStore.get().drafts.holdingUnreadFile).toBe(true);
    // Program changes, flushes and a quit's flush all leave the file alone.
    putDraft("j1", "suggested title", { flush: true });
    typeDraft("j1", "");
    await vi.advanceTimersByTimeAsync(saveIdleMs);
    await flushDrafts();
    expect(saves(shell)).toEqual([]);
    typeDraft("j1", "the user's own words");
    await vi.advanceTimersByTimeAsync(saveIdleMs);
    expect(saves(shell).map((doc) => doc.drafts)).toEqual([{ j1: "the user's own words" }]);
    expect(rootStore.get().drafts.holdingUnreadFile).toBe(false);
  });
});

describe("Journey ids", () => {
  it.each(["A", "Journey_1", "-lead", "_"])("keeps the draft of %s through a save and a restore", async (id) => {
    const shell = new FakeShell().install().resolves("save_composer_drafts", null);
    await startWith(shell, null);
    const key = draftKey(id, "conversation-42");
    typeDraft(id, "own thread");
    typeDraft(key, "a conversation");
    await flushDrafts();
    const payload = (shell.calls.at(-1)?.args as { payload: string }).payload;
    release?.();
    resetRootStore();
    await startWith(shell, payload);
    expect(rootStore.get().drafts.drafts).toEqual({ [id]: "own thread", [key]: "a conversation" });
  });
});

describe("the refusals a person reads", () => {
  afterEach(() => {
    setLanguage("en");
  });

  it.each<[string, () => unknown, string, string]>([
    ["a queue of 21 messages", () => waitingQueueRefusal(Array.from({ length: 21 }, () => "m")), "Up to 20 messages can wait for the compaction.", "Até 20 mensagens podem esperar pela compactação."],
    ["a queue too long as one message", () => waitingQueueRefusal(["x".repeat(51_200), "y"]), "The waiting messages would be too long to send as one message.", "As mensagens em espera ficariam longas demais para enviar como uma só mensagem."],
    ["a Journey id outside the rule", () => draftKey("with space"), "Journey ID is invalid.", "O ID da Journey é inválido."],
  ])("%s is told in the page's language", (_name, refuse, english, portuguese) => {
    const said = () => {
      try {
        return refuse();
      } catch (failure) {
        return (failure as Error).message;
      }
    };
    expect(said()).toBe(english);
    setLanguage("pt-BR");
    expect(said()).toBe(portuguese);
  });
});
