// What a turn of the real Pi leaves of Pi's own state: the user's global settings, which Pi
// rewrites when a turn gives it its steering mode, and the session's compaction, which Pi runs
// by itself after a turn that filled its context and which takes as long as its summary.
//
// Run by ctest with TESSELIN_COMMAND_DRIVER naming the driver program.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import {
  DEFAULT_SUMMARY, isCompactionRequest, piModelsConfig, startModelServer, textOf,
} from '../fixtures/model_server.mjs';
import { eventually } from '../fixtures/eventually.mjs';
import { Driver, IDENTIFIER, homeDataFolder } from './driver.mjs';
import { startKeyring } from './keyring.mjs';
import { installRealPi, provisionThread, runAuthority, turnConfig } from './pi_turn_setup.mjs';

const REPO = path.resolve(import.meta.dirname, '..', '..');
const PI_MODULES = path.join(REPO, 'host-runtime', 'pi', 'node_modules');
const CONTEXT_WINDOW = 20000;
const FILL_MARKER = 'Tell me everything about the ferries.';
// Longer than the wait for a Pi whose agent ended to settle by itself (10 s).
const SUMMARY_DELAY_MS = 15000;

// The user's own settings: their steering mode and layout, and a compaction that keeps little,
// so that a test's small session has something to compact.
const USERS_SETTINGS = '{\n    "steeringMode": "all",\n    "compaction": {\n        "keepRecentTokens": 1\n    }\n}\n';

// Once the marker was asked about, the context is almost full, and Pi compacts after the
// turn; it stays full for every later request until Pi sends the summary in its place. The
// summary comes only after a long wait.
async function reply(request) {
  if (isCompactionRequest(request)) {
    await new Promise((resolve) => setTimeout(resolve, SUMMARY_DELAY_MS));
    return { text: DEFAULT_SUMMARY };
  }
  const said = (request.messages ?? []).map((m) => textOf(m.content));
  const full = said.some((text) => text.includes(FILL_MARKER)) && !said.some((text) => text.includes(DEFAULT_SUMMARY));
  return { text: 'Every twenty minutes.', promptTokens: full ? CONTEXT_WINDOW - 1000 : 10 };
}

let home;
let keyring;
let models;
let driver;
let thread;

const appData = () => path.join(home, 'data', IDENTIFIER);
const settingsFile = () => path.join(home, '.pi', 'agent', 'settings.json');

before(async () => {
  assert.ok(fs.existsSync(PI_MODULES), 'the pinned Pi is not installed; run tools/setup');
  home = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'tesselin-pi-state-')));
  keyring = await startKeyring(home);
  models = await startModelServer({ reply });
  const agent = path.join(home, '.pi', 'agent');
  fs.mkdirSync(agent, { recursive: true });
  const config = piModelsConfig(models.baseUrl);
  config.providers.fixture.models[0].contextWindow = CONTEXT_WINDOW;
  fs.writeFileSync(path.join(agent, 'models.json'), JSON.stringify(config));
  fs.writeFileSync(settingsFile(), USERS_SETTINGS);
  const installer = path.join(home, 'installer');
  fs.mkdirSync(installer);
  fs.copyFileSync(path.join(REPO, 'tests', 'fixtures', 'fake_pi_installer.mjs'),
    path.join(installer, 'fake_pi_installer.mjs'));
  driver = new Driver(home, [], {
    TESSELIN_TEST_PI_INSTALLER: path.join(installer, 'fake_pi_installer.mjs'),
    ...keyring.env,
  });
  await driver.ok('create_ostrel_home', { userName: 'ana', folder: null });
  await installRealPi(driver, appData());
  thread = await provisionThread(driver, 'travel');
});

after(async () => {
  await driver?.stop();
  keyring?.stop();
  await models?.close();
  fs.rmSync(home, { recursive: true, force: true });
});

// Runs one turn to its last event and lets its lease go; answers the turn's events.
async function turn(runId, prompt) {
  const done = driver.nextEvent((e) => e.event === 'tesselin-pi-process' &&
    e.payload.authority.runId === runId &&
    (e.payload.kind === 'done' || e.payload.content.startsWith('Terminal turn evidence')));
  assert.equal(await driver.ok('start_pi_invocation', {
    prompt, config: turnConfig, runAuthority: runAuthority({ ...thread, runId }),
  }), null);
  const last = await done;
  const events = driver.events.filter((e) => e.event === 'tesselin-pi-process' && e.payload.authority.runId === runId)
    .map((e) => e.payload);
  assert.equal(last.payload.kind, 'done', JSON.stringify(events, null, 1));
  await driver.ok('release_pi_invocation_lease', { journeyId: 'travel', runId });
  return events;
}

function outcomeOf(runId) {
  const journal = JSON.parse(fs.readFileSync(path.join(homeDataFolder(home), 'turn-journal', 'travel.json'), 'utf8'));
  return journal.records.find((r) => r.authority.runId === runId).terminalOutcome;
}

const compactions = () => fs.readFileSync(thread.sessionFile, 'utf8').trim().split('\n')
  .map((l) => JSON.parse(l)).filter((e) => e.type === 'compaction');

// The settings lock is a folder that Pi, and the program giving the user's settings back, hold
// only while they read or write the file: on a busy machine either may still hold it as the turn
// is reported, so the test waits for it to go; one left behind for good still fails.
const settingsUnlocked = () => eventually(() => !fs.existsSync(`${settingsFile()}.lock`), 'the settings lock to be let go');

test('a turn leaves the user\'s own Pi settings as they were, byte for byte', async () => {
  await turn('run-1', 'Hello there.');
  assert.equal(outcomeOf('run-1'), 'completed');
  await settingsUnlocked();
  assert.equal(fs.readFileSync(settingsFile(), 'utf8'), USERS_SETTINGS);
});

test('the compaction Pi runs after a turn is waited for, however long its summary takes, and not run again', async () => {
  const asked = () => models.requests.filter(isCompactionRequest).length;
  const events = await turn('run-2', FILL_MARKER);
  assert.equal(outcomeOf('run-2'), 'completed');
  const lines = events.filter((e) => e.kind === 'stdout').flatMap((e) => e.content.slice(0, -1).split('\n'));
  const types = lines.map((line) => { try { return JSON.parse(line).type; } catch { return null; } });
  assert.ok(types.includes('compaction_start') && types.includes('agent_settled'), types.join(' '));
  // (Pi may ask for the summary of a turn it cuts in two apart.)
  const paid = asked();
  assert.ok(paid >= 1);
  assert.equal(compactions().length, 1, 'the compaction Pi ran was not kept');

  await turn('run-3', 'And on Sundays?');
  assert.equal(outcomeOf('run-3'), 'completed');
  assert.equal(asked(), paid, 'the next turn paid for the summary again');
  assert.equal(compactions().length, 1);
  await settingsUnlocked();
  assert.equal(fs.readFileSync(settingsFile(), 'utf8'), USERS_SETTINGS);
});
