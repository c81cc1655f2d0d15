// Pi's providers end to end: the program's start-up on the headless shell, the real host
// runtime beside it with its sign-in helper, and the real pinned Pi (tools/setup installs it
// in host-runtime/pi) laid out as the installer leaves it in the application data folder.
//
// Run by ctest with TESSELIN_COMMAND_DRIVER naming the driver program.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { eventually } from '../fixtures/eventually.mjs';
import { piModelsConfig } from '../fixtures/model_server.mjs';
import { Driver, IDENTIFIER } from './driver.mjs';

const repo = path.resolve(import.meta.dirname, '..', '..');
const runtime = () => path.join(path.dirname(process.env.TESSELIN_COMMAND_DRIVER), 'ostrel-host');
const KEY = 'sk-test-command-driver-0123456789';

let home;
let driver;
let opened;

const appData = () => path.join(home, 'data', IDENTIFIER);

// The pinned Pi installed for this user: its files linked from the tree tools/setup made, and
// the install receipt the installer writes.
function installPinnedPi() {
  const { pi } = JSON.parse(fs.readFileSync(path.join(runtime(), 'pin-receipt.json'), 'utf8'));
  const target = path.join(appData(), 'pi', `pi-${pi.version}-${pi.lockfileSha256.slice(0, 12)}`);
  fs.mkdirSync(target, { recursive: true });
  execFileSync('cp', ['-al', path.join(repo, 'host-runtime', 'pi', 'node_modules'), path.join(target, 'node_modules')]);
  fs.writeFileSync(
    path.join(target, 'install-receipt.json'),
    JSON.stringify({ package: pi.package, version: pi.version, lockfileSha256: pi.lockfileSha256, bin: 'dist/bundle/cli.js' }),
  );
}

// The desktop opener the program finds on its PATH: it records the address instead.
function stubOpener() {
  const bin = path.join(home, 'bin');
  fs.mkdirSync(bin);
  opened = path.join(home, 'opened.txt');
  fs.writeFileSync(path.join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`, { mode: 0o755 });
  return bin;
}

const loginEvents = (session) =>
  driver.events.filter((line) => line.event === 'pi-login-event' && line.payload.session === session);
const nextLoginEvent = (session, kind) =>
  driver.nextEvent((line) => line.event === 'pi-login-event' && line.payload.session === session && line.payload.kind === kind);
const providers = async () => new Map((await driver.ok('inspect_pi_providers')).providers.map((row) => [row.id, row]));

// The helpers this program started that still run: their command lines name its data folder.
function helpersRunning() {
  return fs.readdirSync('/proc').filter((pid) => /^\d+$/.test(pid)).filter((pid) => {
    try {
      const line = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8');
      return line.includes('pi-auth.mjs') && line.includes(appData());
    } catch {
      return false;
    }
  });
}

before(async () => {
  home = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'tesselin-pi-providers-')));
  const bin = stubOpener();
  driver = new Driver(home, [], { PATH: `${bin}:${process.env.PATH}` });
  await driver.ok('create_ostrel_home', { userName: 'ana', folder: null });
  installPinnedPi();
  const agent = path.join(home, '.pi', 'agent');
  fs.mkdirSync(agent, { recursive: true });
  fs.writeFileSync(path.join(agent, 'models.json'), JSON.stringify(piModelsConfig('http://127.0.0.1:9/v1')));
});

after(async () => {
  await driver?.stop();
  fs.rmSync(home, { recursive: true, force: true });
});

test('a provider of models.json is ready, and is not Tesselin\'s to disconnect', async () => {
  const rows = await providers();
  assert.deepEqual(rows.get('fixture'), {
    id: 'fixture', name: 'fixture', apiKey: true, oauth: false, stored: false,
    ready: { type: 'api_key', source: 'configured API key' }, keySource: 'models_json',
    models: [{ id: 'canned', name: 'Canned fixture model' }],
  });
  assert.equal(rows.get('openai').ready, null);
  assert.equal(
    await driver.error('disconnect_pi_provider', { provider: 'fixture' }),
    'Pi holds no sign-in for this provider; it is connected through your environment, outside Tesselin.',
  );
  assert.equal(await driver.error('disconnect_pi_provider', { provider: 'Fixture' }), 'This version of Pi does not know that provider.');
});

test('the model catalog lists what the installed Pi lists', async () => {
  assert.deepEqual(await driver.ok('list_pi_models'), [
    { provider: 'fixture', model: 'canned', contextWindow: 128000, maxOutput: 4100, thinking: false, images: false, available: true },
  ]);
});

test('an API key is signed in to Pi\'s own store and disconnected, never shown', async () => {
  const session = await driver.ok('start_pi_login', { provider: 'openai', loginType: 'api_key' });
  assert.equal(typeof session, 'number');
  const prompt = (await nextLoginEvent(session, 'prompt')).payload;
  assert.equal(prompt.prompt, 'secret');
  // Only one sign-in at a time, and no provider's credentials change meanwhile.
  assert.equal(
    await driver.error('start_pi_login', { provider: 'anthropic', loginType: 'oauth' }),
    'A sign-in is already in progress. Finish or cancel it first.',
  );
  assert.equal(await driver.error('disconnect_pi_provider', { provider: 'openai' }), 'Finish or cancel the sign-in in progress first.');

  const done = nextLoginEvent(session, 'done');
  assert.equal(await driver.ok('answer_pi_login', { session, promptId: prompt.id, value: KEY }), null);
  assert.deepEqual((await done).payload, {
    kind: 'done', session, provider: 'openai', ready: { type: 'api_key', source: 'stored credential' },
  });
  assert.equal(loginEvents(session).filter((line) => ['done', 'failed'].includes(line.payload.kind)).length, 1);
  assert.equal(await driver.error('answer_pi_login', { session, promptId: prompt.id, value: KEY }), 'That sign-in has ended.');

  const stored = JSON.parse(fs.readFileSync(path.join(home, '.pi', 'agent', 'auth.json'), 'utf8'));
  assert.equal(stored.openai.key, KEY);
  assert.equal((await providers()).get('openai').stored, true);
  assert.ok(!JSON.stringify(driver.events).includes(KEY));

  assert.equal(await driver.ok('disconnect_pi_provider', { provider: 'openai' }), null);
  const after = (await providers()).get('openai');
  assert.equal(after.stored, false);
  assert.equal(after.ready, null);
});

test('a cancelled sign-in ends as cancelled, and the next one gets the next session', async () => {
  const session = await driver.ok('start_pi_login', { provider: 'anthropic', loginType: 'oauth' });
  const select = (await nextLoginEvent(session, 'select')).payload;
  assert.ok(select.options.some((option) => option.id === 'browser'));
  const page = nextLoginEvent(session, 'authUrl');
  await driver.ok('answer_pi_login', { session, promptId: select.id, value: 'browser' });
  const { url } = (await page).payload;
  assert.match(url, /^https:\/\//);
  const failed = nextLoginEvent(session, 'failed');
  assert.equal(await driver.ok('cancel_pi_login', { session }), null);
  assert.equal((await failed).payload.message, 'Sign-in cancelled.');
  // The sign-in page was opened in the browser before it was shown.
  assert.deepEqual(fs.readFileSync(opened, 'utf8').trim().split('\n'), [url]);

  const next = await driver.ok('start_pi_login', { provider: 'anthropic', loginType: 'oauth' });
  assert.ok(next > session);
  await nextLoginEvent(next, 'select');
  assert.equal(helpersRunning().length, 1);
  // Quitting with a sign-in open leaves no helper behind, and the program ends cleanly.
  assert.equal(await driver.stop(), 0);
  driver = null;
  await eventually(() => helpersRunning().length === 0, 'the sign-in helpers to end', { describe: () => JSON.stringify(helpersRunning()) });
});
