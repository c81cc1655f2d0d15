// The clip as the back end takes it: mixed to mono, resampled to 16 kHz with a
// windowed-sinc filter, and written as a 16-bit PCM WAV file.
import { VoiceError } from "./errors";

export const voiceSampleRate = 16_000;
// Five minutes at 16 kHz: a clip that codec padding made a little longer is cut here, so
// the back end never counts it as 301 seconds.
export const maxVoiceSamples = 4_800_000;

const kernelHalfWidth = 16;

function kernel(t: number): number {
  if (Math.abs(t) >= kernelHalfWidth) return 0;
  const sinc = t === 0 ? 1 : Math.sin(Math.PI * t) / (Math.PI * t);
  const window = 0.42 + 0.5 * Math.cos((Math.PI * t) / kernelHalfWidth) + 0.08 * Math.cos((2 * Math.PI * t) / kernelHalfWidth);
  return sinc * window;
}

function gcd(a: number, b: number): number {
  while (b !== 0) [a, b] = [b, a % b];
  return a;
}

export function mixToMono(channels: readonly Float32Array[]): Float32Array {
  const first = channels[0];
  if (first === undefined) return new Float32Array(0);
  if (channels.length === 1) return first;
  const mono = new Float32Array(first.length);
  for (let i = 0; i < first.length; i += 1) {
    let sum = 0;
    for (const channel of channels) sum += channel[i] ?? 0;
    mono[i] = sum / channels.length;
  }
  return mono;
}

// `phaseTable` false computes every weight where it is used (the table gives the same).
export function resampleTo16k(input: Float32Array, sourceRate: number, phaseTable = true): Float32Array {
  if (!(sourceRate > 0)) throw new VoiceError("voice_audio_invalid");
  if (sourceRate === voiceSampleRate || input.length === 0) return input;
  const ratio = sourceRate / voiceSampleRate;
  const cutoff = Math.min(1, 1 / ratio);
  const half = Math.ceil(kernelHalfWidth / cutoff) + 1;
  const outputLength = Math.max(1, Math.round(input.length / ratio));
  const output = new Float32Array(outputLength);
  const phases = voiceSampleRate / gcd(Math.round(sourceRate), voiceSampleRate);
  const useTable = phaseTable && phases <= 1024 && Number.isInteger(sourceRate);
  const table = new Map<number, Float64Array>();
  for (let j = 0; j < outputLength; j += 1) {
    const x = j * ratio;
    const k = Math.floor(x);
    const from = Math.max(0, k - half);
    const to = Math.min(input.length - 1, k + half);
    let weights: Float64Array | undefined;
    if (useTable) {
      const phase = j % phases;
      weights = table.get(phase);
      if (weights === undefined) {
        weights = new Float64Array(2 * half + 1);
        for (let i = -half; i <= half; i += 1) weights[i + half] = kernel((k + i - x) * cutoff);
        table.set(phase, weights);
      }
    }
    let sum = 0;
    let weightSum = 0;
    for (let i = from; i <= to; i += 1) {
      const weight = weights === undefined ? kernel((i - x) * cutoff) : (weights[i - k + half] ?? 0);
      sum += (input[i] ?? 0) * weight;
      weightSum += weight;
    }
    output[j] = weightSum === 0 ? 0 : sum / weightSum;
  }
  return output;
}

export function wavFromSamples(samples: Float32Array): Uint8Array {
  const count = Math.min(samples.length, maxVoiceSamples);
  const bytes = new Uint8Array(44 + count * 2);
  const view = new DataView(bytes.buffer);
  const text = (at: number, value: string) => {
    for (let i = 0; i < value.length; i += 1) view.setUint8(at + i, value.charCodeAt(i));
  };
  text(0, "RIFF");
  view.setUint32(4, 36 + count * 2, true);
  text(8, "WAVE");
  text(12, "fmt ");
  view.setUint32(16, 16, true);
  view.setUint16(20, 1, true);
  view.setUint16(22, 1, true);
  view.setUint32(24, voiceSampleRate, true);
  view.setUint32(28, voiceSampleRate * 2, true);
  view.setUint16(32, 2, true);
  view.setUint16(34, 16, true);
  text(36, "data");
  view.setUint32(40, count * 2, true);
  for (let i = 0; i < count; i += 1) {
    const sample = Math.max(-1, Math.min(1, samples[i] ?? 0));
    view.setInt16(44 + i * 2, Math.trunc(sample < 0 ? sample * 32768 : sample * 32767), true);
  }
  return bytes;
}

export interface DecodedAudio {
  sampleRate: number;
  channels: Float32Array[];
}

export function wavFromDecoded(decoded: DecodedAudio): Uint8Array {
  const length = decoded.channels[0]?.length ?? 0;
  if (decoded.channels.length === 0 || length === 0) throw new VoiceError("voice_recording_empty");
  return wavFromSamples(resampleTo16k(mixToMono(decoded.channels), decoded.sampleRate));
}

// WebKit's decoder can leave a clip it cannot read unsettled for good (one stopped before
// the microphone delivered a sample): past this the clip is refused, so a dictation never
// waits on it forever. A five-minute clip decodes in seconds.
export const voiceDecodeDeadlineMs = 60_000;

function decodeWithin(context: AudioContext, bytes: ArrayBuffer): Promise<AudioBuffer> {
  let timer: number | undefined;
  const expired = new Promise<never>((_, reject) => {
    timer = window.setTimeout(() => {
      reject(new VoiceError("voice_audio_invalid"));
    }, voiceDecodeDeadlineMs);
  });
  return Promise.race([context.decodeAudioData(bytes), expired]).finally(() => {
    window.clearTimeout(timer);
  });
}

// Decodes the recorder's clip with a new audio context (closed again whatever happens).
export async function encodeVoiceWav(clip: Blob): Promise<Uint8Array> {
  if (clip.size === 0) throw new VoiceError("voice_recording_empty");
  const Context = globalThis.AudioContext as typeof AudioContext | undefined;
  if (Context === undefined) throw new VoiceError("voice_capture_unsupported");
  const context = new Context();
  try {
    let buffer: AudioBuffer;
    try {
      buffer = await decodeWithin(context, await clip.arrayBuffer());
    } catch {
      throw new VoiceError("voice_audio_invalid");
    }
    const channels: Float32Array[] = [];
    for (let i = 0; i < buffer.numberOfChannels; i += 1) channels.push(buffer.getChannelData(i));
    return wavFromDecoded({ sampleRate: buffer.sampleRate, channels });
  } finally {
    void context.close().catch(() => undefined);
  }
}
