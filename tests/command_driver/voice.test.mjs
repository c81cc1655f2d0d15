// The voice commands end to end: the program's start-up on the headless shell, the
// component served over TLS by a server of the test's with an authority of its own (the
// real engine built from its source and a weightless model), installed, run and removed.
//
// Run by ctest with TESSELIN_COMMAND_DRIVER, TESSELIN_WHISPER_CLI and
// TESSELIN_WEIGHTLESS_MODEL (the program that writes the model) set.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { startHttpsServer } from '../fixtures/https_test_server.mjs';
import { Driver, IDENTIFIER } from './driver.mjs';

let home;
let server;
let files;

const sha256 = (file) => createHash('sha256').update(fs.readFileSync(file)).digest('hex');
const artifact = (name, extra = {}) => ({
  fileName: name,
  url: `${server.origin}/files/${name}`,
  sha256: sha256(path.join(files, name)),
  sizeBytes: fs.statSync(path.join(files, name)).size,
  ...extra,
});

function manifest(changes = {}) {
  return {
    schemaVersion: '1.0.0',
    product: 'Ostrel Desktop',
    component: 'whisper.cpp',
    componentVersion: '1.9.1',
    executables: [artifact('whisper-cli', { platform: 'linux', architecture: 'x64' })],
    defaultModel: 'base-en',
    models: [artifact('ggml-base.en.bin', { id: 'base-en' }), artifact('ggml-small.bin', { id: 'small' })],
    ...changes,
  };
}

function serve(document, routes = {}) {
  server.route('/ostrel-desktop/voice/manifest.json', { body: JSON.stringify(document) });
  for (const name of ['whisper-cli', 'ggml-base.en.bin', 'ggml-small.bin']) {
    server.route(`/files/${name}`, { file: path.join(files, name), ...(routes[name] ?? {}) });
  }
}

// A 16 kHz mono WAV of `samples` samples, with the format fields given.
function wav(samples, { rate = 16000, channels = 1 } = {}) {
  const data = samples * 2 * channels;
  const bytes = Buffer.alloc(44 + data);
  bytes.write('RIFF', 0);
  bytes.writeUInt32LE(36 + data, 4);
  bytes.write('WAVEfmt ', 8);
  bytes.writeUInt32LE(16, 16);
  bytes.writeUInt16LE(1, 20);
  bytes.writeUInt16LE(channels, 22);
  bytes.writeUInt32LE(rate, 24);
  bytes.writeUInt32LE(rate * 2 * channels, 28);
  bytes.writeUInt16LE(2 * channels, 32);
  bytes.writeUInt16LE(16, 34);
  bytes.write('data', 36);
  bytes.writeUInt32LE(data, 40);
  for (let i = 0; i < samples * channels; i += 1) bytes.writeInt16LE(Math.round(3000 * Math.sin(i / 7)), 44 + 2 * i);
  return [...bytes];
}

function startDriver() {
  return new Driver(home, [], {
    TESSELIN_TEST_VOICE_MANIFEST_URL: `${server.origin}/ostrel-desktop/voice/manifest.json`,
    TESSELIN_TEST_VOICE_CA: server.ca,
  });
}

before(async () => {
  home = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'tesselin-voice-')));
  files = path.join(home, 'files');
  fs.mkdirSync(files);
  fs.mkdirSync(path.join(home, 'server'));
  fs.copyFileSync(process.env.TESSELIN_WHISPER_CLI, path.join(files, 'whisper-cli'));
  execFileSync(process.env.TESSELIN_WEIGHTLESS_MODEL, [path.join(files, 'ggml-base.en.bin')]);
  fs.copyFileSync(path.join(files, 'ggml-base.en.bin'), path.join(files, 'ggml-small.bin'));
  fs.appendFileSync(path.join(files, 'ggml-small.bin'), 'another model');
  server = await startHttpsServer(path.join(home, 'server'));
});

after(async () => {
  await server?.close();
  fs.rmSync(home, { recursive: true, force: true });
});

test('the component is installed from its manifest, runs, refuses bad input and is removed', async () => {
  const driver = startDriver();
  try {
    const manifestUrl = `${server.origin}/ostrel-desktop/voice/manifest.json`;
    assert.deepEqual(await driver.ok('voice_transcription_status'), {
      state: 'not_installed', platform: 'linux', architecture: 'x64', manifestUrl,
    });
    assert.equal(await driver.error('voice_transcription_transcribe', { wav: wav(16000) }),
      'voice_component_not_installed');

    serve(manifest());
    const catalog = await driver.ok('voice_transcription_catalog');
    assert.deepEqual(catalog, {
      componentVersion: '1.9.1',
      defaultModel: 'base-en',
      models: [
        { id: 'base-en', sizeBytes: fs.statSync(path.join(files, 'ggml-base.en.bin')).size },
        { id: 'small', sizeBytes: fs.statSync(path.join(files, 'ggml-small.bin')).size },
      ],
    });

    const ready = await driver.ok('voice_transcription_install', { modelId: null });
    assert.equal(ready.state, 'ready');
    assert.equal(ready.modelId, 'base-en');
    assert.equal(ready.sizeBytes, fs.statSync(path.join(files, 'whisper-cli')).size +
      fs.statSync(path.join(files, 'ggml-base.en.bin')).size);
    const progress = driver.events.filter((e) => e.event === 'voice-transcription-progress').map((e) => e.payload);
    const phases = progress.map((p) => p.phase).filter((p, i, all) => all[i - 1] !== p);
    assert.deepEqual(phases, ['manifest', 'executable', 'model', 'verifying', 'ready']);
    assert.equal(progress.filter((p) => p.phase === 'executable').at(-1).receivedBytes,
      fs.statSync(path.join(files, 'whisper-cli')).size);
    assert.equal((await driver.ok('voice_transcription_status')).state, 'ready');

    // The real engine on the weightless model hears nothing, in any language it knows.
    const heard = await driver.ok('voice_transcription_transcribe', { wav: wav(32000), language: 'pt' });
    assert.deepEqual({ ...heard, durationMs: 0 }, {
      text: '', audioSeconds: 2, durationMs: 0, modelId: 'base-en', componentVersion: '1.9.1',
    });

    // Bad recordings and hints, refused before the engine runs.
    for (const [args, code] of [
      [{ wav: wav(16000).slice(0, 43) }, 'voice_audio_invalid'],
      [{ wav: wav(4_800_001) }, 'voice_audio_too_long'],
      [{ wav: wav(8000, { rate: 8000 }) }, 'voice_audio_unsupported_format'],
      [{ wav: wav(16000, { channels: 2 }) }, 'voice_audio_unsupported_format'],
      [{ wav: wav(16000), language: 'xx' }, 'voice_language_invalid'],
      [{ wav: wav(16000), language: 'pt-BR' }, 'voice_language_invalid'],
    ]) {
      assert.equal(await driver.error('voice_transcription_transcribe', args), code);
    }
    assert.match(await driver.error('voice_transcription_transcribe', { wav: [1, 256] }), /invalid args `wav`/);

    // Bad components: each refused with its code, the earlier install staying ready.
    const engineSize = fs.statSync(path.join(files, 'whisper-cli')).size;
    const cases = [
      ['a manifest of 65,537 bytes', () => server.route('/ostrel-desktop/voice/manifest.json',
        { body: JSON.stringify(manifest()).padEnd(65_537, ' ') }), 'voice_download_failed'],
      ['a checksum mismatch', () => serve(manifest({
        executables: [artifact('whisper-cli', { platform: 'linux', architecture: 'x64', sha256: 'a'.repeat(64) })],
      })), 'voice_artifact_checksum_mismatch'],
      ['a download cut off', () => serve(manifest(), { 'whisper-cli': { cutAfter: Math.floor(engineSize / 2) } }),
        'voice_download_failed'],
      ['an http redirect', () => serve(manifest(), { 'ggml-base.en.bin': { redirect: 'http://127.0.0.1:9/model' } }),
        'voice_download_failed'],
      ['a model id with a space', () => serve(manifest({
        models: [artifact('ggml-base.en.bin', { id: 'base-en' }), artifact('ggml-small.bin', { id: 'small model' })],
      })), 'voice_manifest_invalid'],
    ];
    for (const [name, arrange, code] of cases) {
      arrange();
      assert.equal(await driver.error('voice_transcription_install', { modelId: null }), code, name);
      const status = await driver.ok('voice_transcription_status');
      assert.equal(status.state, 'ready', name);
      assert.equal(status.installedAt, ready.installedAt, name);
    }

    // Switching the model while a download runs: a removal waits for nobody, it is told.
    serve(manifest(), { 'ggml-small.bin': { chunkBytes: 4096, pauseMs: 20 } });
    const modelStarted = driver.nextEvent((e) => e.event === 'voice-transcription-progress' && e.payload.phase === 'model');
    const switching = driver.start('voice_transcription_install', { modelId: 'small' });
    await modelStarted;
    assert.equal(await driver.error('voice_transcription_remove'), 'voice_component_busy');
    assert.equal(await driver.error('voice_transcription_install', { modelId: null }), 'voice_component_busy');
    const switched = await switching;
    assert.equal(switched.ok.modelId, 'small');
    const current = path.join(home, 'data', IDENTIFIER, 'voice-transcription', 'current');
    assert.deepEqual(fs.readdirSync(current).sort(), ['ggml-small.bin', 'whisper-cli']);

    assert.deepEqual(await driver.ok('voice_transcription_remove'), {
      state: 'not_installed', platform: 'linux', architecture: 'x64', manifestUrl,
    });
    assert.equal(fs.existsSync(path.join(home, 'data', IDENTIFIER, 'voice-transcription')), false);
  } finally {
    await driver.stop();
  }
});
