import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { resetRootStore, rootStore, updatePreferences } from "../store";
import { FakeShell } from "../testing/fakeShell";
import { createSaveChain, startPreferencesSaving } from ".";

function setMarks(trusted: boolean): void {
  rootStore.set((state) => ({
    ...state,
    frame: {
      ...state.frame,
      preferencesTrusted: trusted,
      marks: { draftsLoaded: true, preferencesLoaded: true, frameReady: true },
    },
  }));
}

function savedThemes(shell: FakeShell): string[] {
  return shell.calls
    .filter((call) => call.command === "save_journey_preferences")
    .map((call) => {
      const document = JSON.parse((call.args as { payload: string }).payload) as { preferences: { applicationTheme: string } };
      return document.preferences.applicationTheme;
    });
}

function setTheme(theme: "tide" | "violet" | "ember" | "forest"): void {
  updatePreferences((preferences) => ({ ...preferences, applicationTheme: theme }));
}

let stop: (() => void) | undefined;
beforeEach(() => {
  resetRootStore();
});
afterEach(() => {
  stop?.();
  stop = undefined;
});

describe("saving the preferences", () => {
  it("saves nothing before the marks, then once at the marks and at every change", () => {
    const shell = new FakeShell().install().resolves("save_journey_preferences", null);
    stop = startPreferencesSaving(() => new Date("2025-05-05T05:05:05.000Z"));
    setTheme("tide");
    expect(savedThemes(shell)).toEqual([]);
    setMarks(true);
    expect(savedThemes(shell)).toEqual(["tide"]);
    const payload = (shell.calls[0]?.args as { payload: string }).payload;
    expect(payload).toContain('\n  "preferences": {');
    expect(JSON.parse(payload)).toMatchObject({ schemaVersion: "0.1.0", savedAt: "2025-05-05T05:05:05.000Z" });
  });

  it("leaves the user's file alone after a failed or refused load until a preference changes", async () => {
    const shell = new FakeShell().install().resolves("save_journey_preferences", null);
    stop = startPreferencesSaving();
    setMarks(false);
    rootStore.set((state) => ({ ...state, frame: { ...state.frame, now: state.frame.now + 1 } }));
    await Promise.resolve();
    expect(savedThemes(shell)).toEqual([]);
    setTheme("ember");
    expect(savedThemes(shell)).toEqual(["ember"]);
  });

  it("sets the file it could not use aside with its first save, and only then", async () => {
    const shell = new FakeShell().install();
    const answers = shell.defers("save_journey_preferences");
    stop = startPreferencesSaving();
    setMarks(false);
    setTheme("ember");
    setTheme("forest");
    answers[0]?.resolve(null);
    await vi.waitFor(() => {
      expect(savedThemes(shell)).toEqual(["ember", "forest"]);
    });
    expect(shell.calls.map((call) => (call.args as { setAsideUnread?: boolean }).setAsideUnread)).toEqual([true, undefined]);
  });

  it("keeps one save in flight and sends only the newest waiting document after it", async () => {
    const shell = new FakeShell().install();
    const answers = shell.defers("save_journey_preferences");
    stop = startPreferencesSaving();
    setMarks(true);
    setTheme("tide");
    setTheme("violet");
    setTheme("ember");
    expect(savedThemes(shell)).toEqual(["channel"]);
    answers[0]?.resolve(null);
    await vi.waitFor(() => {
      expect(savedThemes(shell)).toEqual(["channel", "ember"]);
    });
    // A failed save is not reported and the next change is sent whole.
    answers[1]?.reject("disk full");
    setTheme("forest");
    await vi.waitFor(() => {
      expect(savedThemes(shell)).toEqual(["channel", "ember", "forest"]);
    });
  });

  it("drops the waiting document when the page goes away", async () => {
    const shell = new FakeShell().install();
    const answers = shell.defers("save_journey_preferences");
    stop = startPreferencesSaving();
    setMarks(true);
    setTheme("tide");
    stop();
    stop = undefined;
    answers[0]?.resolve(null);
    await new Promise((resolve) => setTimeout(resolve, 0));
    setTheme("violet");
    expect(savedThemes(shell)).toEqual(["channel"]);
  });
});

describe("a save chain", () => {
  it("never writes an older document after a newer one, however the saves are timed", async () => {
    const written: string[] = [];
    const pending: (() => void)[] = [];
    const chain = createSaveChain(
      (document) =>
        new Promise<void>((resolve) => {
          pending.push(() => {
            written.push(document);
            resolve();
          });
        }),
    );
    chain.save("1");
    chain.save("2");
    chain.save("3");
    expect(pending).toHaveLength(1);
    pending.shift()?.();
    await vi.waitFor(() => {
      expect(pending).toHaveLength(1);
    });
    chain.save("4");
    pending.shift()?.();
    await vi.waitFor(() => {
      expect(pending).toHaveLength(1);
    });
    pending.shift()?.();
    await chain.idle();
    expect(written).toEqual(["1", "3", "4"]);
  });
});
