import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { longTestMs } from "../testing/limits";

import { openSettings, resetRootStore, rootStore } from "../store";
import { Frame } from "../frame";
import { playTone, toneNotes } from ".";

beforeEach(() => {
  resetRootStore();
  window.localStorage.clear();
});

function openAt(section: Parameters<typeof openSettings>[0]) {
  openSettings(section);
  render(<Frame />);
  return screen.getByRole("dialog", { name: "Settings" });
}

const selected = () => screen.getByRole("tab", { selected: true });

describe("the settings window", () => {
  it("lists the eight sections and moves between them with the keys, wrapping, focusing the new tab", { timeout: longTestMs }, () => {
    openAt("models");
    const tabs = screen.getAllByRole("tab").map((tab) => tab.textContent);
    expect(tabs).toEqual(["Models", "Ostrel", "You", "Sound & Voice", "Extensions", "Updates", "Advanced", "Diagnostics"]);
    expect(screen.getByRole("tablist", { name: "Settings sections" })).toBeDefined();
    selected().focus();
    const steps: [string, string][] = [
      ["ArrowLeft", "Diagnostics"],
      ["ArrowRight", "Models"],
      ["ArrowDown", "Ostrel"],
      ["ArrowUp", "Models"],
      ["End", "Diagnostics"],
      ["ArrowDown", "Models"],
      ["Home", "Models"],
      ["ArrowRight", "Ostrel"],
    ];
    for (const [key, label] of steps) {
      fireEvent.keyDown(document.activeElement ?? document.body, { key });
      expect(selected().textContent).toBe(label);
      expect(document.activeElement).toBe(selected());
    }
    fireEvent.keyDown(selected(), { key: "a" });
    expect(selected().textContent).toBe("Ostrel");
  });

  it("closes with the Close button and with a click on the backdrop, not inside", () => {
    const dialog = openAt("you");
    expect(within(dialog).getByText("Application settings")).toBeDefined();
    fireEvent.click(within(dialog).getByRole("heading", { name: "Appearance" }));
    expect(rootStore.get().frame.settings.open).toBe(true);
    fireEvent.click(screen.getByTestId("settings-backdrop"));
    expect(screen.queryByRole("dialog")).toBeNull();
    act(() => {
      openSettings("you");
    });
    fireEvent.click(screen.getByRole("button", { name: "Close" }));
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("holds the providers card under Models and the key card and learning line under Ostrel", () => {
    const dialog = openAt("models");
    expect(within(dialog).getByRole("region", { name: "Model providers" })).toBeDefined();
    fireEvent.click(within(dialog).getByRole("tab", { name: "Ostrel" }));
    const cards = within(dialog)
      .getAllByRole("region")
      .map((region) => region.getAttribute("aria-label"));
    expect(cards).toEqual(["Ostrel home", "Ostrel's context · OpenRouter", "What Ostrel learned"]);
  });

  it("changes the theme at once and restores the default", () => {
    openAt("you");
    const restore = screen.getByRole("button", { name: "Restore default theme" });
    expect((restore as HTMLButtonElement).disabled).toBe(true);
    const light = screen.getByRole("group", { name: "Light themes" });
    fireEvent.click(within(light).getByLabelText("Mist"));
    expect(rootStore.get().preferences.applicationTheme).toBe("mist");
    expect(screen.getByTestId("frame").classList).toContain("theme-mist");
    fireEvent.click(restore);
    expect(rootStore.get().preferences.applicationTheme).toBe("channel");
  });

  it("keeps the layout choice in local storage for the channel", () => {
    openAt("you");
    fireEvent.click(screen.getByLabelText(/Compact/));
    expect(window.localStorage.getItem("ostrel-desktop:application-layout:v1:checking")).toBe("compact");
    expect(screen.getByTestId("frame").classList).toContain("layout-compact");
  });

  it("switches the extensions and the prompt cache notices", () => {
    openAt("extensions");
    fireEvent.click(screen.getByTitle("Turn Agent Canvas on"));
    expect(rootStore.get().preferences.extensions).toEqual({ agentField: false, agentCanvas: true });
    expect(screen.getByTitle("Turn Agent Canvas off").textContent).toBe("On");
    fireEvent.click(screen.getByRole("tab", { name: "Advanced" }));
    fireEvent.click(screen.getByLabelText("Prompt cache notices"));
    expect(window.localStorage.getItem("ostrel-desktop:prompt-cache-notices:v1:checking")).toBe("on");
  });
});

describe("the turn completion sound", () => {
  // A stand-in audio output that records the notes it was asked to play.
  function fakeAudio() {
    const notes: { frequency: number; start: number; stop: number }[] = [];
    const ramps: [number, number][] = [];
    const close = vi.fn(() => Promise.resolve());
    class FakeAudioContext {
      currentTime = 0;
      destination = {};
      close = close;
      createGain() {
        return {
          gain: { setValueAtTime: vi.fn(), linearRampToValueAtTime: (value: number, at: number) => ramps.push([value, at]) },
          connect: vi.fn(),
        };
      }
      createOscillator() {
        const note = { frequency: 0, start: 0, stop: 0 };
        notes.push(note);
        return {
          type: "",
          frequency: { setValueAtTime: (value: number) => (note.frequency = value) },
          connect: vi.fn(),
          start: (at: number) => (note.start = at),
          stop: (at: number) => (note.stop = at),
        };
      }
    }
    vi.stubGlobal("AudioContext", FakeAudioContext);
    return { notes, ramps, close };
  }

  afterEach(() => {
    vi.unstubAllGlobals();
    vi.useRealTimers();
  });

  it("plays the notes back to back with the rise and fall, then closes the output", () => {
    vi.useFakeTimers();
    const audio = fakeAudio();
    playTone("bell");
    expect(audio.notes.map((note) => note.frequency)).toEqual(toneNotes.bell.map(([frequency]) => frequency));
    expect(audio.notes[0]).toMatchObject({ start: 0, stop: 0.09 });
    expect(audio.notes[1]?.start).toBe(0.09);
    expect(audio.notes[1]?.stop).toBeCloseTo(0.33);
    expect(audio.ramps[0]).toEqual([0.18, 0.015]);
    expect(audio.ramps[1]).toEqual([0, 0.09]);
    expect(audio.close).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1000);
    expect(audio.close).toHaveBeenCalledOnce();
  });

  it("is silent without an audio output", () => {
    vi.stubGlobal("AudioContext", undefined);
    expect(() => {
      playTone("failure");
    }).not.toThrow();
  });

  it("plays a chosen tone only while the sound is on", () => {
    const audio = fakeAudio();
    openAt("voice");
    expect(screen.getByText("Choosing a tone plays it.")).toBeDefined();
    fireEvent.click(screen.getByLabelText(/Rise/));
    expect(rootStore.get().preferences.turnCompletionToneId).toBe("rise");
    expect(audio.notes).toHaveLength(2);
    fireEvent.click(screen.getByTitle("Turn the completion sound off"));
    expect(screen.getByText("Sound off")).toBeDefined();
    expect(screen.getByText("Turn the sound on to hear a tone while choosing.")).toBeDefined();
    fireEvent.click(screen.getByLabelText(/Bell/));
    expect(rootStore.get().preferences.turnCompletionToneId).toBe("bell");
    expect(audio.notes).toHaveLength(2);
  });
});
