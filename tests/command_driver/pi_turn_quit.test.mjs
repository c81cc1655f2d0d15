// The program's exit while a turn of the real Pi streams: the end of the driver's input (as
// the program's own exit) and a confirmed quit. The test build runs under the sanitizers, so
// a worker or reader that used the states or the shell after the exit tore them down is a
// report on the error stream and a failed exit; the turn must also have been recorded as
// interrupted, which only a worker still at work after its Pi went can do.
//
// Run by ctest with TESSELIN_COMMAND_DRIVER naming the driver program.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { startModelServer } from '../fixtures/model_server.mjs';
import { Driver, IDENTIFIER, homeDataFolder } from './driver.mjs';
import { startKeyring } from './keyring.mjs';
import { installRealPi, placePiStandIns, provisionThread, runAuthority, turnConfig } from './pi_turn_setup.mjs';

const REPO = path.resolve(import.meta.dirname, '..', '..');
const PI_MODULES = path.join(REPO, 'host-runtime', 'pi', 'node_modules');

// Every answer streams for a minute, so the exit always meets it under way.
const reply = () => ({ text: 'The ferry leaves from the quay at the end of the street. '.repeat(30), chunkDelayMs: 400 });

let home;
let keyring;
let models;
let thread;

const appData = () => path.join(home, 'data', IDENTIFIER);
const playFile = () => path.join(home, 'fake-pi-play.json');
const start = () => new Driver(home, [], { ...keyring.env, TESSELIN_FAKE_PI_FILE: playFile() }, { captureStderr: true });

before(async () => {
  assert.ok(fs.existsSync(PI_MODULES), 'the pinned Pi is not installed; run tools/setup');
  home = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'tesselin-pi-quit-')));
  keyring = await startKeyring(home);
  models = await startModelServer({ reply });
  Object.assign(keyring.env, placePiStandIns(home, models.baseUrl));
  const driver = start();
  try {
    await driver.ok('create_ostrel_home', { userName: 'ana', folder: null });
    await installRealPi(driver, appData());
    thread = await provisionThread(driver, 'travel');
  } finally {
    assert.equal(await driver.stop(), 0, driver.stderr);
  }
});

after(async () => {
  keyring?.stop();
  await models?.close();
  fs.rmSync(home, { recursive: true, force: true });
});

// Starts a turn and resolves once Pi streams its answer (`marker`, a text of its lines).
async function streamingTurn(driver, runId, config = turnConfig, marker = '"text_delta"') {
  const streaming = driver.nextEvent((e) => e.event === 'tesselin-pi-process' &&
    e.payload.authority.runId === runId && e.payload.kind === 'stdout' &&
    e.payload.content.includes(marker));
  assert.equal(await driver.ok('start_pi_invocation', {
    prompt: 'When does the ferry leave?', config, runAuthority: runAuthority({ ...thread, runId }),
  }), null);
  await streaming;
}

function recordOf(runId) {
  const journal = JSON.parse(fs.readFileSync(path.join(homeDataFolder(home), 'turn-journal', 'travel.json'), 'utf8'));
  return journal.records.find((r) => r.authority.runId === runId);
}

function assertCleanExit(driver, code, runId) {
  assert.equal(code, 0, driver.stderr);
  assert.doesNotMatch(driver.stderr, /Sanitizer|runtime error/, driver.stderr);
  // The worker settled its turn after its Pi went, before the program let go of the journal:
  // interrupted, with no outcome, since the exit and not Pi ended it.
  const record = recordOf(runId);
  assert.equal(record.phase, 'interrupted', JSON.stringify(record));
  assert.equal(record.terminalOutcome ?? null, null, JSON.stringify(record));
}

test('the end of the input while a turn streams ends the program cleanly, the turn settled', async () => {
  const driver = start();
  await streamingTurn(driver, 'run-1');
  assertCleanExit(driver, await driver.stop(), 'run-1');
});

test('a confirmed quit while a turn streams ends the program cleanly, the turn settled', async () => {
  const answers = () => fs.readFileSync(thread.sessionFile, 'utf8').trim().split('\n').map((line) => JSON.parse(line))
    .filter((entry) => entry.type === 'message' && entry.message?.role === 'assistant').map((entry) => entry.message);
  const before = answers().length;
  const driver = start();
  await streamingTurn(driver, 'run-2');
  const quit = await driver.call('confirm_desktop_quit');
  assert.deepEqual(quit, { ok: null });
  assertCleanExit(driver, await driver.exited, 'run-2');
  // Pi was let end by itself, so its session keeps what it had answered when the quit came.
  assert.equal(answers().length, before + 1, JSON.stringify(answers()));
  const answer = answers().at(-1);
  assert.equal(answer?.stopReason, 'aborted', JSON.stringify(answer));
  assert.match(answer.content.map((part) => part.text ?? '').join(''), /^The ferry/);
});

// The exit's SIGTERM is not the end of a Pi that ignores it: the turn's grace ends in SIGKILL.
test('a quit while a Pi that ignores SIGTERM works ends it, and the program, cleanly', async () => {
  const fakePi = path.join(home, 'fake-pi', 'fake_pi.mjs');
  fs.mkdirSync(path.dirname(fakePi), { recursive: true });
  fs.copyFileSync(path.join(REPO, 'tests', 'fixtures', 'fake_pi.mjs'), fakePi);
  fs.chmodSync(fakePi, 0o755);
  fs.writeFileSync(playFile(), JSON.stringify({ play: 'hang', ignoreSigterm: true }));
  const driver = start();
  await streamingTurn(driver, 'run-3', { ...turnConfig, command: fakePi }, '"agent_start"');
  assert.deepEqual(await driver.call('confirm_desktop_quit'), { ok: null });
  assertCleanExit(driver, await driver.exited, 'run-3');
  assert.deepEqual(processesRunning('fake_pi.mjs'), []);
});

// The processes of this test's home whose command line holds `text`.
function processesRunning(text) {
  const found = [];
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      if (!fs.readFileSync(`/proc/${name}/environ`, 'utf8').split('\0').includes(`HOME=${home}`)) continue;
      const cmdline = fs.readFileSync(`/proc/${name}/cmdline`, 'utf8').split('\0').join(' ');
      const stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8');
      if (cmdline.includes(text) && !stat.slice(stat.lastIndexOf(')') + 2).startsWith('Z')) found.push(cmdline);
    } catch {
      // gone meanwhile, or not ours to read
    }
  }
  return found;
}
