// Where the program looks for updates is fixed when it is built: a build made for the tests
// takes another update server, key and authority from "update-settings.json" in its data
// folder, and a user's build of the same program ignores that file and says so in its log.
//
// Run by ctest with TESSELIN_COMMAND_DRIVER (the tests' build) and TESSELIN_USER_BUILD_DRIVER
// (the same driver built as a user's build is) set.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { startHttpsServer } from '../fixtures/https_test_server.mjs';
import { Driver, IDENTIFIER } from './driver.mjs';

let home;
let server;

const manifestPath = '/tesselin/linux-x64/0.4.0-alpha.41/latest.json';
const voicePath = '/ostrel-desktop/voice/manifest.json';

before(async () => {
  home = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'tesselin-update-settings-')));
  fs.mkdirSync(path.join(home, 'server'));
  server = await startHttpsServer(path.join(home, 'server'));
  server.route(manifestPath, {
    body: JSON.stringify({
      version: '0.4.0-alpha.42',
      url: `${server.origin}/release.tar.zst`,
      size: 1000,
      signature: 'untrusted comment: not checked by a check',
    }),
  });
  // Settings that name the test's server, planted where a user's data lives.
  const data = path.join(home, 'data', IDENTIFIER);
  fs.mkdirSync(data, { recursive: true });
  fs.writeFileSync(
    path.join(data, 'update-settings.json'),
    JSON.stringify({
      schemaVersion: '1.0.0',
      server: server.origin,
      publicKey: 'RWQ2iMaSG0jo6TSnKRq1SfQbVdv0hh0ryyIckLNnK7it3aOrs5WigAb0',
      caFile: server.ca,
    }),
  );
});

after(async () => {
  await server?.close();
  fs.rmSync(home, { recursive: true, force: true });
});

test("a user's build ignores a planted update-settings.json and says so in its log", async () => {
  const driver = new Driver(home, [], {}, { captureStderr: true, program: process.env.TESSELIN_USER_BUILD_DRIVER });
  try {
    assert.deepEqual(await driver.ok('inspect_self_update'), { updatesItself: false });
    assert.equal(
      await driver.error('plugin:updater|check', { timeout: 15000 }),
      'This build of Tesselin was made without an update server, so it does not update itself.',
    );
    // The voice component comes from the same server: none for this build.
    assert.equal((await driver.ok('voice_transcription_status')).manifestUrl, '');
    assert.equal(await driver.error('voice_transcription_catalog'), 'voice_no_update_server');
    assert.equal(await driver.error('voice_transcription_install', { modelId: null }), 'voice_no_update_server');
  } finally {
    await driver.stop();
  }
  assert.deepEqual(server.requests(), [], 'the planted server was never asked');
  assert.match(
    driver.stderr,
    /update-settings\.json is ignored: this build takes its update server, key and authorities only from how it was built/,
  );
});

test("the tests' build takes the same file's server, and asks it", async () => {
  const driver = new Driver(home, [], {}, { captureStderr: true });
  try {
    assert.deepEqual(await driver.ok('inspect_self_update'), { updatesItself: true });
    const offer = await driver.ok('plugin:updater|check', { timeout: 15000 });
    assert.equal(offer.version, '0.4.0-alpha.42');
    assert.equal((await driver.ok('voice_transcription_status')).manifestUrl, `${server.origin}${voicePath}`);
  } finally {
    await driver.stop();
  }
  assert.deepEqual(server.requests().map((r) => r.path), [manifestPath]);
  assert.doesNotMatch(driver.stderr, /is ignored/);
});
