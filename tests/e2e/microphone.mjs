// A microphone for the window tests: a PulseAudio server of the test's own, whose only
// source is the monitor of a null sink that the test plays sounds into, and the sound it
// plays (speech that espeak-ng makes, and a tone), with the measures that compare what a
// recording holds against what was played.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { exitOf } from '../fixtures/children.mjs';
import { waitFor } from './harness.mjs';

export const microphoneName = 'Virtual microphone';

// Starts the server with its socket in `folder`; `env` is what a program needs to record
// from it. Nothing of the machine's own sound system is used or changed.
export async function startVirtualMicrophone(folder) {
  mkdirSync(join(folder, 'runtime'), { recursive: true });
  const socket = join(folder, 'native');
  const env = {
    ...process.env,
    HOME: folder,
    XDG_RUNTIME_DIR: join(folder, 'runtime'),
    PULSE_RUNTIME_PATH: join(folder, 'runtime'),
    PULSE_STATE_PATH: join(folder, 'state'),
  };
  let log = '';
  const server = spawn(
    'pulseaudio',
    [
      '-n',
      '--daemonize=no',
      '--exit-idle-time=-1',
      '--use-pid-file=no',
      '--disable-shm=yes',
      `--load=module-native-protocol-unix socket=${socket} auth-anonymous=1`,
      '--load=module-null-sink sink_name=feed rate=48000 channels=1',
      `--load=module-remap-source master=feed.monitor source_name=microphone source_properties='device.description="${microphoneName}"'`,
    ],
    { env, stdio: ['ignore', 'ignore', 'pipe'] },
  );
  server.stderr.on('data', (chunk) => {
    log += chunk;
  });
  const exited = exitOf(server, 'the sound server');
  const pulse = `unix:${socket}`;
  try {
    await waitFor(
      () => {
        if (server.exitCode !== null || server.signalCode !== null) throw new Error('the sound server ended before it listened');
        return existsSync(socket) && spawnSync('pactl', [`--server=${pulse}`, 'info'], { env }).status === 0;
      },
      'the sound server to listen',
      30000,
    );
    const defaults = spawnSync('pactl', [`--server=${pulse}`, 'set-default-source', 'microphone'], { env });
    assert.equal(defaults.status, 0, String(defaults.stderr));
  } catch (error) {
    server.kill('SIGTERM');
    await exited.catch((notStarted) => {
      log += notStarted.message;
    });
    throw new Error(`${error.message}\n${log}`);
  }
  return {
    // The program's environment: it finds the server through this alone.
    env: { PULSE_SERVER: pulse },
    // Plays a WAV file into the microphone; resolves once every sample has been played.
    async play(file) {
      const player = spawn('paplay', [`--server=${pulse}`, '--device=feed', file], { env, stdio: ['ignore', 'ignore', 'pipe'] });
      let errors = '';
      player.stderr.on('data', (chunk) => {
        errors += chunk;
      });
      const code = await exitOf(player, 'paplay');
      assert.equal(code, 0, `paplay: ${errors}`);
    },
    async stop() {
      server.kill('SIGTERM');
      await exited;
    },
  };
}

// The samples of a 16-bit PCM WAV file, mixed to one channel, as numbers in [-1, 1).
export function readWav(bytes) {
  assert.equal(bytes.toString('latin1', 0, 4), 'RIFF');
  assert.equal(bytes.toString('latin1', 8, 12), 'WAVE');
  let format = null;
  for (let at = 12; at + 8 <= bytes.length; ) {
    const id = bytes.toString('latin1', at, at + 4);
    const size = bytes.readUInt32LE(at + 4);
    const body = at + 8;
    if (id === 'fmt ') {
      format = {
        tag: bytes.readUInt16LE(body),
        channels: bytes.readUInt16LE(body + 2),
        rate: bytes.readUInt32LE(body + 4),
        bits: bytes.readUInt16LE(body + 14),
      };
    } else if (id === 'data') {
      assert.ok(format !== null && format.tag === 1 && format.bits === 16, 'a 16-bit PCM WAV');
      const frames = Math.floor(Math.min(size, bytes.length - body) / (2 * format.channels));
      const samples = new Float64Array(frames);
      for (let i = 0; i < frames; i += 1) {
        let sum = 0;
        for (let c = 0; c < format.channels; c += 1) sum += bytes.readInt16LE(body + 2 * (i * format.channels + c));
        samples[i] = sum / format.channels / 32768;
      }
      return { ...format, samples };
    }
    at = body + size + (size % 2);
  }
  throw new Error('no data chunk');
}

export function writeWav(file, rate, samples) {
  const data = Buffer.alloc(samples.length * 2);
  samples.forEach((value, i) => data.writeInt16LE(Math.max(-32768, Math.min(32767, Math.round(value * 32767))), 2 * i));
  const header = Buffer.alloc(44);
  header.write('RIFF', 0, 'latin1');
  header.writeUInt32LE(36 + data.length, 4);
  header.write('WAVEfmt ', 8, 'latin1');
  header.writeUInt32LE(16, 16);
  header.writeUInt16LE(1, 20);
  header.writeUInt16LE(1, 22);
  header.writeUInt32LE(rate, 24);
  header.writeUInt32LE(rate * 2, 28);
  header.writeUInt16LE(2, 32);
  header.writeUInt16LE(16, 34);
  header.write('data', 36, 'latin1');
  header.writeUInt32LE(data.length, 40);
  writeFileSync(file, Buffer.concat([header, data]));
}

// What the test plays: a spoken sentence, a pause, a tone of `toneHz` and another pause,
// three times over with pauses of other lengths each time (so the sound lines up with a
// recording of it in one place only), so that a recording that starts late or ends early
// still holds whole parts of it. Answers its file, its rate and samples, and where each
// tone lies.
export function makeSpokenSignal(folder, sentence, toneHz = 1000) {
  const spoken = join(folder, 'spoken.wav');
  const made = spawnSync('espeak-ng', ['-w', spoken, sentence]);
  assert.equal(made.status, 0, String(made.stderr));
  const speech = readWav(readFileSync(spoken));
  const { rate } = speech;
  const silence = (seconds) => new Float64Array(Math.round(seconds * rate));
  const tone = Float64Array.from({ length: Math.round(0.6 * rate) }, (_, i) => 0.25 * Math.sin((2 * Math.PI * toneHz * i) / rate));
  const parts = [
    [0.3, 0.5],
    [0.5, 0.9],
    [0.2, 1.2],
  ].flatMap(([before, after]) => [speech.samples, silence(before), tone, silence(after)]);
  const samples = new Float64Array(parts.reduce((sum, part) => sum + part.length, 0));
  const tones = [];
  let at = 0;
  for (const part of parts) {
    if (part === tone) tones.push({ from: at / rate, to: (at + part.length) / rate });
    samples.set(part, at);
    at += part.length;
  }
  const file = join(folder, 'signal.wav');
  writeWav(file, rate, samples);
  return { file, rate, samples, tones, speechSeconds: speech.samples.length / rate };
}

// The same sound at another rate, by linear interpolation: enough for envelopes.
export function resampleLinear(samples, from, to) {
  const length = Math.floor((samples.length * to) / from);
  const out = new Float64Array(length);
  for (let j = 0; j < length; j += 1) {
    const x = (j * from) / to;
    const i = Math.floor(x);
    const next = samples[Math.min(i + 1, samples.length - 1)];
    out[j] = samples[i] + (next - samples[i]) * (x - i);
  }
  return out;
}

// The loudness of each 20 ms frame.
export function envelope(samples, rate, frameSeconds = 0.02) {
  const frame = Math.round(rate * frameSeconds);
  const count = Math.floor(samples.length / frame);
  return Float64Array.from({ length: count }, (_, k) => {
    let sum = 0;
    for (let i = k * frame; i < (k + 1) * frame; i += 1) sum += samples[i] * samples[i];
    return Math.sqrt(sum / frame);
  });
}

function correlation(a, b) {
  const n = a.length;
  let ma = 0;
  let mb = 0;
  for (let i = 0; i < n; i += 1) {
    ma += a[i];
    mb += b[i];
  }
  ma /= n;
  mb /= n;
  let ab = 0;
  let aa = 0;
  let bb = 0;
  for (let i = 0; i < n; i += 1) {
    ab += (a[i] - ma) * (b[i] - mb);
    aa += (a[i] - ma) ** 2;
    bb += (b[i] - mb) ** 2;
  }
  return aa === 0 || bb === 0 ? 0 : ab / Math.sqrt(aa * bb);
}

// Where the recorded envelope best lines up with the played one: the frame of the played
// sound at which the recording's first frame lies (negative when the recording starts
// before the sound), the correlation over the frames both hold, and how many those are.
export function alignEnvelopes(recorded, played, minimumOverlap) {
  let best = { correlation: -Infinity, lag: 0, overlap: 0 };
  for (let lag = -recorded.length + minimumOverlap; lag <= played.length - minimumOverlap; lag += 1) {
    const from = Math.max(0, -lag);
    const to = Math.min(recorded.length, played.length - lag);
    if (to - from < minimumOverlap) continue;
    const value = correlation(recorded.subarray(from, to), played.subarray(from + lag, to + lag));
    if (value > best.correlation) best = { correlation: value, lag, overlap: to - from };
  }
  return best;
}

// The frequency of a steady tone between two times, from its rising zero crossings.
export function toneFrequency(samples, rate, from, to) {
  const start = Math.ceil(from * rate);
  const end = Math.min(samples.length, Math.floor(to * rate));
  let first = null;
  let last = null;
  let crossings = 0;
  for (let i = start + 1; i < end; i += 1) {
    if (samples[i - 1] < 0 && samples[i] >= 0) {
      const at = i - 1 + -samples[i - 1] / (samples[i] - samples[i - 1]);
      if (first === null) first = at;
      else crossings += 1;
      last = at;
    }
  }
  return first === null || crossings === 0 ? 0 : (crossings * rate) / (last - first);
}
