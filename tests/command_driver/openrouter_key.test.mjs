// The OpenRouter key commands end to end: the program's start-up on the headless shell, a
// real Secret Service (a keyring daemon on a session bus of the test's own) and the
// stand-in key endpoint of tests/fixtures over TLS, reached at the real address.
//
// Run by ctest with TESSELIN_COMMAND_DRIVER naming the driver program.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { startKeyServer } from '../fixtures/openrouter_key_server.mjs';
import { Driver, IDENTIFIER } from './driver.mjs';
import { startKeyring } from './keyring.mjs';

let home;
let server;
let keyring;

const appData = () => path.join(home, 'data', IDENTIFIER);
const keyFile = () => path.join(appData(), 'openrouter-key.secret');
const stateFile = () => path.join(appData(), 'openrouter-key.v1.json');

function startDriver(env) {
  return new Driver(home, [], {
    TESSELIN_TEST_OPENROUTER_CA: server.ca,
    TESSELIN_TEST_OPENROUTER_CONNECT_TO: `openrouter.ai:443:127.0.0.1:${server.port}`,
    ...env,
  });
}

before(async () => {
  home = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'tesselin-openrouter-')));
  fs.mkdirSync(path.join(home, 'server'));
  server = await startKeyServer(path.join(home, 'server'));
  keyring = await startKeyring(home);
});

after(async () => {
  keyring?.stop();
  await server?.close();
  fs.rmSync(home, { recursive: true, force: true });
});

const status = (configured, lastCheck, declined) => ({ configured, lastCheck, declined });

test('a key is checked, kept sealed in the real keyring, tested, declined and removed', async () => {
  const driver = startDriver(keyring.env);
  try {
    assert.deepEqual(await driver.ok('openrouter_key_status'), status(false, null, false));
    assert.equal(await driver.error('test_openrouter_key'), 'No OpenRouter key is kept.');

    const saved = await driver.ok('save_openrouter_key', { key: ' sk-or-v1-answer-200 ' });
    assert.equal(saved.configured, true);
    assert.equal(saved.lastCheck.outcome, 'worked');
    assert.ok(Math.abs(saved.lastCheck.atMs - Date.now()) < 60_000);
    assert.equal(saved.declined, false);
    assert.deepEqual(server.requests().at(-1), {
      method: 'GET', path: '/api/v1/key', authorization: 'Bearer sk-or-v1-answer-200',
    });
    // The file alone does not give the key away, and only its owner can read it.
    const sealed = fs.readFileSync(keyFile());
    assert.equal(sealed.includes('sk-or-v1-answer-200'), false);
    assert.equal(sealed[0], 0x89);
    assert.equal(fs.statSync(keyFile()).mode & 0o777, 0o600);
    // What seals it is in the keyring under the program's schema.
    const items = execFileSync('secret-tool', ['search', '--all', 'name', 'openrouter-key-wrap'], {
      env: keyring.sessionEnv, encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'],
    });
    assert.match(items, /schema = io\.quillworks\.tesselin\.Secret/);

    // A refused key is not kept and leaves the kept one and its state alone.
    const stateBefore = fs.readFileSync(stateFile(), 'utf8');
    assert.equal(
      await driver.error('save_openrouter_key', { key: 'sk-or-v1-answer-401' }),
      'OpenRouter did not accept this key. Check it on openrouter.ai/keys and paste it again.',
    );
    assert.equal(
      await driver.error('save_openrouter_key', { key: 'sk-or v1' }),
      'That does not look like an OpenRouter key. Paste it again, without spaces.',
    );
    assert.equal(fs.readFileSync(stateFile(), 'utf8'), stateBefore);

    const requests = server.requests().length;
    const tested = await driver.ok('test_openrouter_key');
    assert.equal(tested.lastCheck.outcome, 'worked');
    assert.equal(server.requests().length, requests + 1);
    assert.equal(server.requests().at(-1).authorization, 'Bearer sk-or-v1-answer-200');

    // Declined while a key is kept: recorded, not shown.
    assert.deepEqual(await driver.ok('decline_openrouter_key'), tested);
    assert.deepEqual(await driver.ok('remove_openrouter_key'), status(false, null, false));
    assert.equal(fs.existsSync(keyFile()), false);
    assert.deepEqual(await driver.ok('decline_openrouter_key'), status(false, null, true));
    assert.deepEqual(await driver.ok('openrouter_key_status'), status(false, null, true));

    await driver.ok('save_openrouter_key', { key: 'sk-or-v1-answer-204' });
  } finally {
    await driver.stop();
  }
});

test('without a Secret Service no key is kept in the clear and a sealed one is not taken for none', async () => {
  const driver = startDriver({ DBUS_SESSION_BUS_ADDRESS: `unix:path=${path.join(home, 'no-bus')}` });
  try {
    // The sealed key of the test before cannot be opened now: a failure, never "no key".
    const noKeyring =
      'No keyring is running on this computer, and Tesselin keeps the OpenRouter key only in one. ' +
      'On Debian the gnome-keyring package gives one: install it, sign out and back in, then try again.';
    assert.equal(await driver.error('openrouter_key_status'), noKeyring);
    const requests = server.requests().length;
    assert.deepEqual(await driver.ok('remove_openrouter_key'), status(false, null, false));
    assert.equal(await driver.error('save_openrouter_key', { key: 'sk-or-v1-answer-200' }), noKeyring);
    assert.equal(fs.existsSync(keyFile()), false);
    assert.equal(server.requests().length, requests);
  } finally {
    await driver.stop();
  }
});
