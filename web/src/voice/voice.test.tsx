import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { draftKey } from "../drafts";
import { resetRootStore, rootStore } from "../store";
import { FakeShell } from "../testing/fakeShell";
import { setLanguage } from "../texts";
import { MicrophoneButton, VoiceStrip, resampleTo16k, resetVoiceState, voiceErrorText, wavFromDecoded, wavFromSamples } from ".";
import { VoiceInstallDialog } from "./VoiceInstallDialog";
import { loadVoiceStatus, openInstallDialog } from "./state";
import { voiceDecodeDeadlineMs } from "./wav";

const readyStatus = {
  state: "ready",
  platform: "linux",
  architecture: "x64",
  manifestUrl: "https://updates.example/ostrel-desktop/voice/manifest.json",
  componentVersion: "1.9.1",
  modelId: "base-en",
  sizeBytes: 150_000_000,
  installedAt: "2026-12-01T10:00:00.000Z",
};

function tone(rate: number, frequency: number, seconds: number): Float32Array {
  const samples = new Float32Array(Math.round(rate * seconds));
  for (let i = 0; i < samples.length; i += 1) samples[i] = 0.5 * Math.sin((2 * Math.PI * frequency * i) / rate);
  return samples;
}

function zeroCrossings(samples: Float32Array): number {
  let count = 0;
  for (let i = 1; i < samples.length; i += 1) if ((samples[i - 1] ?? 0) < 0 !== (samples[i] ?? 0) < 0) count += 1;
  return count;
}

describe("the clip as the back end takes it", () => {
  it("mixes to mono and resamples to 16 kHz, keeping the sound's pitch and length", () => {
    const left = tone(48_000, 440, 3);
    const right = tone(48_000, 440, 3);
    const wav = wavFromDecoded({ sampleRate: 48_000, channels: [left, right] });
    expect(wav.length).toBe(96_044);
    const view = new DataView(wav.buffer);
    expect(view.getUint16(22, true)).toBe(1);
    expect(view.getUint32(24, true)).toBe(16_000);
    expect(view.getUint32(40, true)).toBe(96_000);
    // 440 Hz crosses zero 880 times a second, also once resampled.
    const resampled = resampleTo16k(tone(44_100, 440, 1), 44_100);
    expect(resampled.length).toBe(16_000);
    expect(Math.abs(zeroCrossings(resampled) - 880)).toBeLessThanOrEqual(2);
  });

  it("gives the same samples from the phase table as computed one by one", () => {
    for (const rate of [48_000, 44_100, 22_050]) {
      const input = tone(rate, 1_000, 0.05);
      const table = resampleTo16k(input, rate, true);
      const direct = resampleTo16k(input, rate, false);
      expect(Array.from(table).every((value, i) => Math.abs(value - (direct[i] ?? 0)) < 1e-6)).toBe(true);
    }
    expect(() => resampleTo16k(new Float32Array(4), 0)).toThrow("voice_audio_invalid");
    expect(resampleTo16k(new Float32Array(0), 48_000).length).toBe(0);
  });

  it("clamps and rounds samples toward zero, and cuts a clip to five minutes", () => {
    const wav = wavFromSamples(Float32Array.from([2, -2, 0.5, -0.5]));
    const view = new DataView(wav.buffer);
    expect([0, 1, 2, 3].map((i) => view.getInt16(44 + 2 * i, true))).toEqual([32767, -32768, 16383, -16384]);
    // Codec padding can make a five-minute recording a little longer.
    expect(wavFromSamples(new Float32Array(4_800_010)).length).toBe(44 + 9_600_000);
    expect(() => wavFromDecoded({ sampleRate: 48_000, channels: [] })).toThrow("voice_recording_empty");
  });
});

describe("voice error sentences", () => {
  it("names each known code, and any other by itself", () => {
    expect(voiceErrorText(new Error("voice_audio_too_long"))).toBe("The recording exceeds the five-minute limit.");
    expect(voiceErrorText("voice_recording_empty")).toBe("No audio was captured.");
    expect(voiceErrorText(new Error("voice_something_new"))).toBe("Voice transcription failed: voice_something_new");
    expect(voiceErrorText(new Error(""))).toBe("Voice transcription failed.");
  });

  it.each([
    [
      "voice_download_too_slow:1024:30",
      "The voice component downloaded slower than 1 KB a second for 30 seconds, so it was stopped and nothing was installed. Try again on a better connection.",
    ],
    [
      "voice_download_deadline:12348",
      "The voice component download did not finish within 4 hours, so it was stopped and nothing was installed. Try again on a better connection.",
    ],
    [
      "voice_no_space:155189248:20971520",
      "There is not enough free space to install local transcription: it needs 148 MB and 20 MB are free. Nothing was installed; free some space and try again.",
    ],
    // Figures that do not read as figures give the sentence without them.
    ["voice_no_space:lots", "There is not enough free space to install local transcription. Nothing was installed; free some space and try again."],
    ["voice_manifest_unsigned", "The voice component manifest carries no signature, so nothing was installed."],
    ["voice_manifest_signature_invalid", "The voice component manifest is not signed by the maker's key, so nothing was installed."],
  ])("gives %s its figures", (code, sentence) => {
    expect(voiceErrorText(new Error(code))).toBe(sentence);
  });

  it("gives the figures in the language", () => {
    setLanguage("pt-BR");
    try {
      expect(voiceErrorText("voice_download_too_slow:1024:1")).toBe(
        "O componente de voz veio a menos de 1 KB por segundo durante 1 segundo, por isso o download foi interrompido e nada foi instalado. Tente de novo com uma conexão melhor.",
      );
    } finally {
      setLanguage("en");
    }
  });
});

// The page's microphone capture and audio decoding, as fakes of the browser's own.
class FakeRecorder {
  static isTypeSupported = (type: string) => type === "audio/webm;codecs=opus";
  state: "inactive" | "recording" = "inactive";
  mimeType = "audio/webm;codecs=opus";
  ondataavailable: ((event: { data: Blob }) => void) | null = null;
  onstop: (() => void) | null = null;
  onerror: (() => void) | null = null;
  start() {
    this.state = "recording";
  }
  stop() {
    this.state = "inactive";
    this.ondataavailable?.({ data: new Blob([new Uint8Array([1, 2, 3])]) });
    this.onstop?.();
  }
}

let shell: FakeShell;
let transcribed: { wav: number[]; language: string | null }[];

beforeEach(() => {
  resetRootStore();
  resetVoiceState();
  transcribed = [];
  shell = new FakeShell().install().resolves("voice_transcription_status", readyStatus).resolves("save_composer_drafts", null);
  const track = { label: "Virtual microphone", stop: vi.fn() };
  vi.stubGlobal("MediaRecorder", FakeRecorder);
  Object.defineProperty(navigator, "mediaDevices", {
    configurable: true,
    value: { getUserMedia: () => Promise.resolve({ getTracks: () => [track], getAudioTracks: () => [track] }) },
  });
  vi.stubGlobal(
    "AudioContext",
    class {
      sampleRate = 48_000;
      decodeAudioData() {
        const samples = tone(48_000, 300, 1);
        return Promise.resolve({ sampleRate: 48_000, numberOfChannels: 1, getChannelData: () => samples });
      }
      close() {
        return Promise.resolve();
      }
    },
  );
});

afterEach(() => {
  vi.unstubAllGlobals();
});

function answerTranscriptions(text: string) {
  shell.resolves("voice_transcription_transcribe", null);
  const invoke = shell.invoke.bind(shell);
  shell.invoke = (command, args) => {
    if (command === "voice_transcription_transcribe") {
      transcribed.push(args as { wav: number[]; language: string | null });
      return Promise.resolve({ text, audioSeconds: 1, durationMs: 40, modelId: "base-en", componentVersion: "1.9.1" });
    }
    return invoke(command, args);
  };
}

describe("dictating into the composer", () => {
  it("records, sends a 16 kHz WAV and appends the transcript to the draft where it started", async () => {
    answerTranscriptions("  and then the tests.  ");
    const first = draftKey("journey-a", "conversation-1");
    const second = draftKey("journey-a", "conversation-2");
    rootStore.set((state) => ({ ...state, drafts: { ...state.drafts, drafts: { [first]: "Write the parser   " } } }));
    await loadVoiceStatus();
    const { rerender } = render(
      <>
        <VoiceStrip />
        <MicrophoneButton draftKey={first} label="Parser · First" composerBusy={false} />
      </>,
    );
    fireEvent.click(screen.getByRole("button", { name: "Record a voice prompt" }));
    await screen.findByRole("button", { name: "Stop recording" });
    expect(screen.getByRole("status").textContent).toContain("Recording from Virtual microphone · 0:00 · limit 5:00");

    // The user moves to another conversation before the answer comes.
    rerender(
      <>
        <VoiceStrip />
        <MicrophoneButton draftKey={second} label="Parser · Second" composerBusy={false} />
      </>,
    );
    fireEvent.click(screen.getByRole("button", { name: "Stop recording" }));
    await waitFor(() => {
      expect(rootStore.get().drafts.drafts[first]).toBe("Write the parser\n\nand then the tests.");
    });
    expect(rootStore.get().drafts.drafts[second]).toBeUndefined();
    await screen.findByText("The voice transcript was added to the draft for Parser · First, where the recording started.");
    const sent = transcribed[0];
    expect(sent?.language).toBeNull();
    const wav = Uint8Array.from(sent?.wav ?? []);
    expect(new DataView(wav.buffer).getUint32(24, true)).toBe(16_000);
    expect(wav.length).toBe(44 + 32_000);
  });

  it("an empty transcript changes nothing and says so", async () => {
    answerTranscriptions("   ");
    const key = draftKey("journey-a");
    await loadVoiceStatus();
    render(
      <>
        <VoiceStrip />
        <MicrophoneButton draftKey={key} label="Parser" composerBusy={false} />
      </>,
    );
    fireEvent.click(screen.getByRole("button", { name: "Record a voice prompt" }));
    fireEvent.click(await screen.findByRole("button", { name: "Stop recording" }));
    await screen.findByRole("alert");
    expect(screen.getByRole("alert").textContent).toBe("No audio was captured.");
    expect(rootStore.get().drafts.drafts[key]).toBeUndefined();
  });

  it("a clip the decoder never settles on is refused after the deadline, the draft unchanged", async () => {
    answerTranscriptions("never sent");
    vi.stubGlobal(
      "AudioContext",
      class {
        decodeAudioData() {
          return new Promise(() => undefined);
        }
        close() {
          return Promise.resolve();
        }
      },
    );
    const key = draftKey("journey-a");
    await loadVoiceStatus();
    render(
      <>
        <VoiceStrip />
        <MicrophoneButton draftKey={key} label="Parser" composerBusy={false} />
      </>,
    );
    fireEvent.click(screen.getByRole("button", { name: "Record a voice prompt" }));
    const stop = await screen.findByRole("button", { name: "Stop recording" });
    vi.useFakeTimers();
    try {
      fireEvent.click(stop);
      await act(() => vi.advanceTimersByTimeAsync(voiceDecodeDeadlineMs));
      expect(screen.getByRole("alert").textContent).toBe("The recording could not be prepared for transcription.");
      expect(screen.getByRole("button", { name: "Record a voice prompt" })).toBeDefined();
    } finally {
      vi.useRealTimers();
    }
    expect(transcribed).toEqual([]);
    expect(rootStore.get().drafts.drafts[key]).toBeUndefined();
  });

  it("the button offers the install, explains a damaged component, and waits while the composer is busy", async () => {
    shell.resolves("voice_transcription_status", { ...readyStatus, state: "not_installed" });
    await loadVoiceStatus();
    const { rerender } = render(<MicrophoneButton draftKey="k" label="x" composerBusy={false} />);
    expect(screen.getByRole("button", { name: "Install local transcription" })).toBeDefined();
    rerender(<MicrophoneButton draftKey="k" label="x" composerBusy />);
    expect(screen.getByRole<HTMLButtonElement>("button").disabled).toBe(true);
    // A ready status without its size is refused as a whole.
    shell.resolves("voice_transcription_status", { ...readyStatus, sizeBytes: undefined });
    await act(() => loadVoiceStatus());
    rerender(
      <>
        <VoiceStrip />
        <MicrophoneButton draftKey="k" label="x" composerBusy={false} />
      </>,
    );
    fireEvent.click(screen.getByRole("button", { name: "Local transcription needs attention" }));
    expect(screen.getByRole("alert").textContent).toBe("The voice component storage could not be prepared.");
    expect(rootStore.get().frame.settings).toEqual({ open: true, section: "voice" });
  });
});

describe("the install dialog", () => {
  const notInstalled = { ...readyStatus, state: "not_installed" };
  const catalog = { componentVersion: "1.9.1", defaultModel: "base-en", models: [{ id: "base-en", sizeBytes: 147_951_465 }] };

  async function openDialog() {
    await act(async () => {
      await loadVoiceStatus();
    });
    render(<VoiceInstallDialog />);
    await act(async () => {
      openInstallDialog();
      await Promise.resolve();
    });
    return screen.getByRole("dialog", { name: "Install local voice transcription" });
  }

  it("shows a failure only once an install was tried, and no model to pick when none could be read", async () => {
    shell
      .resolves("voice_transcription_status", notInstalled)
      .rejects("voice_transcription_catalog", "voice_download_failed")
      .rejects("voice_transcription_install", "voice_download_failed");
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    const dialog = await openDialog();
    await waitFor(() => {
      expect(dialog.textContent).not.toContain("Reading the available speech models");
    });
    expect(screen.queryByRole("alert")).toBeNull();
    expect(screen.queryByRole("combobox")).toBeNull();
    expect(dialog.textContent).toContain("the recommended speech model");
    expect(dialog.textContent).not.toContain("picked below");
    fireEvent.click(screen.getByRole("button", { name: "Install" }));
    expect((await screen.findByRole("alert")).textContent).toBe(
      "The voice component could not be downloaded. Check the connection and try again.",
    );
    expect(warn).toHaveBeenCalled();
  });

  it("offers no install in a build that has no server to download from", async () => {
    shell.resolves("voice_transcription_status", { ...notInstalled, manifestUrl: "" });
    const dialog = await openDialog();
    expect(dialog.textContent).toContain(
      "This build of Tesselin was made without an update server, so it cannot download local transcription.",
    );
    expect(screen.queryByRole("button", { name: "Install" })).toBeNull();
    expect(shell.calls.map((call) => call.command)).not.toContain("voice_transcription_catalog");
  });

  it("cancels the download it shows, which is no failure", async () => {
    shell.resolves("voice_transcription_status", notInstalled).resolves("voice_transcription_catalog", catalog).resolves("cancel_voice_install", null);
    const install = shell.defers("voice_transcription_install");
    const dialog = await openDialog();
    await waitFor(() => {
      expect(dialog.textContent).toContain("picked below");
    });
    fireEvent.click(screen.getByRole("button", { name: "Install" }));
    await waitFor(() => {
      expect(install).toHaveLength(1);
    });
    act(() => {
      shell.emit("voice-transcription-progress", { phase: "executable", receivedBytes: 65536, totalBytes: 2_937_400 });
    });
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    await waitFor(() => {
      expect(shell.calls.map((call) => call.command)).toContain("cancel_voice_install");
    });
    install[0]?.reject("voice_download_cancelled");
    expect(await screen.findByText("The download was cancelled, so nothing was installed.")).toBeDefined();
    expect(screen.queryByRole("alert")).toBeNull();
    expect(screen.getByRole<HTMLButtonElement>("button", { name: "Install" }).disabled).toBe(false);
  });
});
