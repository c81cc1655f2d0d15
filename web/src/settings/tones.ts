// The short tones that mark the end of a settlement, played through Web Audio.
import type { ToneId } from "../preferences";
import { rootStore } from "../store";
import type { SimpleKey } from "../texts";

export type ToneName = ToneId | "failure";

export interface ToneChoice {
  id: ToneId;
  label: SimpleKey;
  description: SimpleKey;
}

export const toneChoices: ToneChoice[] = [
  { id: "chime", label: "Chime", description: "One short, high note." },
  { id: "rise", label: "Rise", description: "Two notes going up." },
  { id: "bell", label: "Bell", description: "Two notes going down, with a longer tail." },
];

// Frequency in Hz, duration in ms.
export const toneNotes: Record<ToneName, [number, number][]> = {
  chime: [[880, 160]],
  rise: [
    [659.25, 100],
    [987.77, 170],
  ],
  bell: [
    [1174.66, 90],
    [880, 240],
  ],
  failure: [[220, 320]],
};

const peak = 0.18;
const attackSeconds = 0.015;

type AudioContextConstructor = new () => AudioContext;

function audioContextConstructor(): AudioContextConstructor | undefined {
  const scope = window as unknown as { AudioContext?: AudioContextConstructor; webkitAudioContext?: AudioContextConstructor };
  return scope.AudioContext ?? scope.webkitAudioContext;
}

// Plays the notes back to back, each rising to 0.18 in 15 ms and falling back to 0 at
// its end, then closes the output. Without an audio output nothing plays and nothing is
// reported.
export function playTone(name: ToneName): void {
  const Context = audioContextConstructor();
  if (Context === undefined) {
    return;
  }
  let context: AudioContext;
  try {
    context = new Context();
  } catch {
    return;
  }
  try {
    let at = context.currentTime;
    for (const [frequency, durationMs] of toneNotes[name]) {
      const end = at + durationMs / 1000;
      const oscillator = context.createOscillator();
      const gain = context.createGain();
      oscillator.type = "sine";
      oscillator.frequency.setValueAtTime(frequency, at);
      gain.gain.setValueAtTime(0, at);
      gain.gain.linearRampToValueAtTime(peak, at + attackSeconds);
      gain.gain.linearRampToValueAtTime(0, end);
      oscillator.connect(gain);
      gain.connect(context.destination);
      oscillator.start(at);
      oscillator.stop(end);
      at = end;
    }
    window.setTimeout(() => {
      void context.close().catch(() => undefined);
    }, Math.ceil((at - context.currentTime) * 1000) + 50);
  } catch {
    void context.close().catch(() => undefined);
  }
}

// The tone that marks a finished settlement, when the "Turn completion sound" setting is
// on: the failure tone for a failed one, the chosen tone for a settled one.
export function settlementTone(outcome: "settled" | "failed"): void {
  const preferences = rootStore.get().preferences;
  if (preferences.turnCompletionSound) playTone(outcome === "failed" ? "failure" : preferences.turnCompletionToneId);
}
