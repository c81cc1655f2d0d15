// The voice commands end to end: the program's start-up on the headless shell, the
// component as the maker's release tool publishes it (the real engine built from its source
// and a weightless model, with the manifest signed by a key made for the run), served over
// TLS by a server of the test's with an authority of its own, installed, run and removed.
//
// Run by ctest with TESSELIN_COMMAND_DRIVER, TESSELIN_WHISPER_CLI and
// TESSELIN_WEIGHTLESS_MODEL (the program that writes the model) set.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { startHttpsServer } from '../fixtures/https_test_server.mjs';
import {
  makeSigningKey,
  publish,
  publishedVoiceManifest,
  serveFolder,
  serveVoiceManifest,
  sign,
  writeUpdateSettings,
} from '../fixtures/release_tool.mjs';
import { Driver, IDENTIFIER } from './driver.mjs';

let home;
let server;
let files;
let out;
let key;
let otherKey;
let driver;
let manifestUrl;
// The install the first test makes: what every later refusal must leave standing.
let ready;
const appData = () => path.join(home, 'data', IDENTIFIER);
const enginePath = '/ostrel-desktop/voice/1.9.1/whisper-cli';
const modelPath = (name) => `/ostrel-desktop/voice/models/${name}`;
const manifestPath = '/ostrel-desktop/voice/manifest.json';

// What the tool published, with `routes` changed for some of its files and, when `document`
// is given, that manifest (signed again with the maker's key) in place of the published one.
function serve({ document, routes = {} } = {}) {
  serveFolder(server, out);
  for (const [route, change] of Object.entries(routes)) {
    server.route(route, { file: path.join(out, route), ...change });
  }
  if (document !== undefined) serveVoiceManifest(server, out, key, document);
}

function settings(downloadPolicy) {
  writeUpdateSettings(appData(), { server: server.origin, publicKey: key.publicKey, ca: server.ca, downloadPolicy });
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
  return new Driver(home, []);
}

before(async () => {
  home = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'tesselin-voice-')));
  files = path.join(home, 'files');
  out = path.join(home, 'publish');
  fs.mkdirSync(files);
  fs.mkdirSync(path.join(home, 'server'));
  execFileSync(process.env.TESSELIN_WEIGHTLESS_MODEL, [path.join(files, 'ggml-base.en.bin')]);
  fs.copyFileSync(path.join(files, 'ggml-base.en.bin'), path.join(files, 'ggml-small.bin'));
  fs.appendFileSync(path.join(files, 'ggml-small.bin'), 'another model');
  key = makeSigningKey(path.join(home, 'keys'));
  otherKey = makeSigningKey(path.join(home, 'keys'), 'other');
  server = await startHttpsServer(path.join(home, 'server'));
  // The driver's own build folder holds the engine the tool publishes.
  publish({
    tree: path.dirname(path.dirname(process.env.TESSELIN_COMMAND_DRIVER)),
    out,
    server: server.origin,
    key,
    parts: ['voice'],
    models: [['base-en', path.join(files, 'ggml-base.en.bin')], ['small', path.join(files, 'ggml-small.bin')]],
  });
  settings();
  driver = startDriver();
  manifestUrl = `${server.origin}${manifestPath}`;
});

after(async () => {
  await driver?.stop();
  await server?.close();
  fs.rmSync(home, { recursive: true, force: true });
});

const published = (file) => path.join(out, file);
const sizeOf = (route) => fs.statSync(published(route)).size;

// The component's life in one program, step by step: each step is a test of its own, so
// that each has the hang limit of one step of work, on the state the steps before it left.
test('the component is installed from its manifest', async () => {
  assert.deepEqual(await driver.ok('voice_transcription_status'), {
    state: 'not_installed', platform: 'linux', architecture: 'x64', manifestUrl,
  });
  assert.equal(await driver.error('voice_transcription_transcribe', { wav: wav(16000) }),
    'voice_component_not_installed');

  serve();
  const catalog = await driver.ok('voice_transcription_catalog');
  assert.deepEqual(catalog, {
    componentVersion: '1.9.1',
    defaultModel: 'base-en',
    models: [
      { id: 'base-en', sizeBytes: fs.statSync(path.join(files, 'ggml-base.en.bin')).size },
      { id: 'small', sizeBytes: fs.statSync(path.join(files, 'ggml-small.bin')).size },
    ],
  });

  ready = await driver.ok('voice_transcription_install', { modelId: null });
  assert.equal(ready.state, 'ready');
  assert.equal(ready.modelId, 'base-en');
  assert.equal(ready.sizeBytes, sizeOf(enginePath) + sizeOf(modelPath('ggml-base.en.bin')));
  const progress = driver.events.filter((e) => e.event === 'voice-transcription-progress').map((e) => e.payload);
  const phases = progress.map((p) => p.phase).filter((p, i, all) => all[i - 1] !== p);
  assert.deepEqual(phases, ['manifest', 'executable', 'model', 'verifying', 'ready']);
  assert.equal(progress.filter((p) => p.phase === 'executable').at(-1).receivedBytes, sizeOf(enginePath));
  assert.equal((await driver.ok('voice_transcription_status')).state, 'ready');
  // The engine is the one the tree built from its pinned source.
  assert.deepEqual(fs.readFileSync(path.join(appData(), 'voice-transcription', 'current', 'whisper-cli')),
    fs.readFileSync(process.env.TESSELIN_WHISPER_CLI));
});

test('the installed engine runs, and bad recordings and hints are refused before it does', async () => {
  // The real engine on the weightless model hears nothing, in any language it knows.
  const heard = await driver.ok('voice_transcription_transcribe', { wav: wav(32000), language: 'pt' });
  assert.deepEqual({ ...heard, durationMs: 0 }, {
    text: '', audioSeconds: 2, durationMs: 0, modelId: 'base-en', componentVersion: '1.9.1',
  });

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
});

// Bad components: each refused with its code, nothing it names asked for once the manifest
// fails, and the earlier install staying ready.
const document = () => publishedVoiceManifest(out);
const changed = (changes) => ({ ...document(), ...changes });
for (const [name, arrange, code] of [
  ['a manifest of 65,537 bytes', () => {
    serve();
    server.route(manifestPath, { body: JSON.stringify(document()).padEnd(65_537, ' ') });
  }, 'voice_download_failed'],
  ['a manifest without a signature', () => serve({ routes: { [`${manifestPath}.minisig`]: { status: 404 } } }),
    'voice_manifest_unsigned'],
  ['a manifest signed with another key', () => {
    serve();
    const file = published('other-key.json');
    fs.writeFileSync(file, JSON.stringify(changed({ defaultModel: 'small' })));
    server.route(manifestPath, { file });
    server.route(`${manifestPath}.minisig`, { body: sign(file, otherKey) });
  }, 'voice_manifest_signature_invalid'],
  ['a manifest changed after the maker signed it', () => {
    serve();
    server.route(manifestPath, { body: JSON.stringify(changed({ defaultModel: 'small' })) });
  }, 'voice_manifest_signature_invalid'],
  ['a checksum mismatch', () => serve({
    document: changed({ executables: [{ ...document().executables[0], sha256: 'a'.repeat(64) }] }),
  }), 'voice_artifact_checksum_mismatch'],
  ['a download cut off', () => serve({ routes: { [enginePath]: { cutAfter: Math.floor(sizeOf(enginePath) / 2) } } }),
    'voice_download_failed'],
  ['an http redirect', () => serve({ routes: { [modelPath('ggml-base.en.bin')]: { redirect: 'http://127.0.0.1:9/model' } } }),
    'voice_download_failed'],
  ['a download that stalls below the floor', () => {
    settings({ floorWindowSeconds: 2 });
    serve({ routes: { [enginePath]: { stallAfter: 100_000 } } });
  }, 'voice_download_too_slow:1024:2'],
  ['a model id with a space', () => {
    settings();
    const { models } = document();
    serve({ document: changed({ models: [models[0], { ...models[1], id: 'small model' }] }) });
  }, 'voice_manifest_invalid'],
]) {
  test(`${name} is refused and the install stays`, async () => {
    arrange();
    const asked = server.requests().length;
    assert.equal(await driver.error('voice_transcription_install', { modelId: null }), code);
    const status = await driver.ok('voice_transcription_status');
    assert.equal(status.state, 'ready');
    assert.equal(status.installedAt, ready.installedAt);
    if (code.startsWith('voice_manifest')) {
      assert.deepEqual(server.requests().slice(asked).map((r) => r.path).filter((p) => !p.startsWith(manifestPath)), []);
    }
  });
}

test('a download the user cancels stops, and the earlier install stays', async () => {
  serve({ routes: { [enginePath]: { holdAfter: 65536, releaseFile: published('never') } } });
  const engineStarted = driver.nextEvent((e) => e.event === 'voice-transcription-progress' && e.payload.phase === 'executable');
  const cancelled = driver.start('voice_transcription_install', { modelId: 'small' });
  await engineStarted;
  assert.deepEqual(await driver.ok('cancel_voice_install'), null);
  assert.equal((await cancelled).error, 'voice_download_cancelled');
  assert.equal((await driver.ok('voice_transcription_status')).installedAt, ready.installedAt);
});

test('while the model is switched a removal is told the component is busy, and then removes it', async () => {
  serve({ routes: { [modelPath('ggml-small.bin')]: { chunkBytes: 4096, pauseMs: 20 } } });
  const modelStarted = driver.nextEvent((e) => e.event === 'voice-transcription-progress' && e.payload.phase === 'model');
  const switching = driver.start('voice_transcription_install', { modelId: 'small' });
  await modelStarted;
  assert.equal(await driver.error('voice_transcription_remove'), 'voice_component_busy');
  assert.equal(await driver.error('voice_transcription_install', { modelId: null }), 'voice_component_busy');
  const switched = await switching;
  assert.equal(switched.ok.modelId, 'small');
  const current = path.join(appData(), 'voice-transcription', 'current');
  assert.deepEqual(fs.readdirSync(current).sort(), ['ggml-small.bin', 'whisper-cli']);

  assert.deepEqual(await driver.ok('voice_transcription_remove'), {
    state: 'not_installed', platform: 'linux', architecture: 'x64', manifestUrl,
  });
  assert.equal(fs.existsSync(path.join(appData(), 'voice-transcription')), false);
});
