// Turns of the real Pi (installed by tools/setup) through the program, on sessions as Pi
// leaves them: one Pi repaired after a crash cut its last line, one longer than a quarter
// of a gigabyte, and turns a model provider refuses. The stand-in model server of
// tests/fixtures answers or refuses; a stand-in for the companion's Pi side records in each
// turn's session that its messages reached the companion.
//
// Run by ctest with TESSELIN_COMMAND_DRIVER naming the driver program.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { piModelsConfig, startModelServer, textOf } from '../fixtures/model_server.mjs';
import { startKeyServer } from '../fixtures/openrouter_key_server.mjs';
import { RpcPi } from '../fixtures/rpc_pi.mjs';
import { Driver, IDENTIFIER, homeDataFolder } from './driver.mjs';
import { startKeyring } from './keyring.mjs';
import { installRealPi, provisionThread, runAuthority, turnConfig } from './pi_turn_setup.mjs';

const REPO = path.resolve(import.meta.dirname, '..', '..');
// What the stand-in provider answers a request whose last question names the key.
const REFUSALS = {
  'Key check.': { status: 401, message: 'Incorrect API key provided.' },
  'Too many.': { status: 429, message: 'Rate limit reached for requests.' },
  'Server down.': { status: 503, message: 'The server is overloaded.' },
  'Whole archive.': { status: 400, message: "This model's maximum context length is 128000 tokens. However, your messages resulted in 210000 tokens." },
};

let home;
let keyring;
let keyServer;
let models;
let driver;
let agent;

function reply(request) {
  const users = (request.messages ?? []).filter((m) => m.role === 'user').map((m) => textOf(m.content));
  const last = users.at(-1) ?? '';
  for (const [key, refusal] of Object.entries(REFUSALS)) if (last.includes(key)) return refusal;
  return { text: `Answer ${users.length}.` };
}

// A port nothing listens on: a provider there refuses every connection.
async function closedPort() {
  const server = net.createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

function settings(values) {
  fs.writeFileSync(path.join(agent, 'settings.json'), JSON.stringify(values));
}

before(async () => {
  home = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'tesselin-pi-session-turns-')));
  keyring = await startKeyring(home);
  fs.mkdirSync(path.join(home, 'key-server'));
  keyServer = await startKeyServer(path.join(home, 'key-server'));
  models = await startModelServer({ reply, keepRequests: false });
  agent = path.join(home, '.pi', 'agent');
  fs.mkdirSync(path.join(agent, 'extensions'), { recursive: true });
  const config = piModelsConfig(models.baseUrl);
  config.providers.closed = {
    ...piModelsConfig(`http://127.0.0.1:${await closedPort()}/v1`).providers.fixture,
  };
  fs.writeFileSync(path.join(agent, 'models.json'), JSON.stringify(config));
  // A provider's refusal is retried once, at once: the turn still ends on it.
  settings({ retry: { enabled: true, maxRetries: 1, baseDelayMs: 10, provider: { maxRetries: 0 } } });
  fs.copyFileSync(path.join(REPO, 'tests', 'fixtures', 'companion_records_extension.mjs'),
    path.join(agent, 'extensions', 'companion-records.mjs'));
  const installer = path.join(home, 'installer');
  fs.mkdirSync(installer);
  fs.copyFileSync(path.join(REPO, 'tests', 'fixtures', 'fake_pi_installer.mjs'),
    path.join(installer, 'fake_pi_installer.mjs'));
  driver = new Driver(home, [], {
    TESSELIN_TEST_PI_INSTALLER: path.join(installer, 'fake_pi_installer.mjs'),
    TESSELIN_TEST_OPENROUTER_CA: keyServer.ca,
    TESSELIN_TEST_OPENROUTER_CONNECT_TO: `openrouter.ai:443:127.0.0.1:${keyServer.port}`,
    ...keyring.env,
  });
  await driver.ok('create_ostrel_home', { userName: 'ana', folder: null });
  await driver.ok('save_openrouter_key', { key: 'sk-or-v1-answer-200' });
  await installRealPi(driver, path.join(home, 'data', IDENTIFIER));
});

after(async () => {
  await driver?.stop();
  keyring?.stop();
  await keyServer?.close();
  await models?.close();
  fs.rmSync(home, { recursive: true, force: true });
});

const journal = (journeyId) =>
  JSON.parse(fs.readFileSync(path.join(homeDataFolder(home), 'turn-journal', `${journeyId}.json`), 'utf8'));

// One turn through the program, to its last event: its events' payloads and its record.
async function turn(thread, runId, prompt, config = turnConfig) {
  const ids = { ...thread, runId };
  const ended = driver.nextEvent((e) => e.event === 'tesselin-pi-process' &&
    e.payload.authority.runId === runId &&
    (e.payload.kind === 'done' || e.payload.content.startsWith('Terminal turn evidence')));
  assert.equal(await driver.ok('start_pi_invocation', { prompt, config, runAuthority: runAuthority(ids) }), null);
  await ended;
  const events = driver.events
    .filter((e) => e.event === 'tesselin-pi-process' && e.payload.authority.runId === runId)
    .map((e) => e.payload);
  const record = journal(thread.journeyId).records.find((r) => r.authority.runId === runId);
  assert.deepEqual(await driver.ok('release_pi_invocation_lease', { journeyId: thread.journeyId, runId }),
    { journeyId: thread.journeyId, runId, status: 'released' });
  return { ids, events, record };
}

// The companion's records of the turn the program read back from its session, as it sent
// them on to the page.
function companionRecords(events, runId) {
  return events.filter((e) => e.kind === 'stdout').flatMap((e) => e.content.split('\n'))
    .map((line) => { try { return JSON.parse(line); } catch { return null; } })
    .filter((value) => value?.runId === runId && (value.type === 'ostrel_commit' || value.type === 'ostrel_context'))
    .map((value) => `${value.type}:${value.phase ?? value.persona}`);
}

function assertCompleted({ events, record, ids }) {
  assert.equal(events.at(-1).kind, 'done', JSON.stringify(events, null, 1));
  assert.deepEqual(events.filter((e) => e.kind === 'stderr').map((e) => e.content), []);
  assert.equal(record.terminalOutcome, 'completed');
  assert.ok(record.terminalEvidence.piExecution, JSON.stringify(record));
  assert.deepEqual(companionRecords(events, ids.runId),
    ['ostrel_commit:user', 'ostrel_commit:assistant', 'ostrel_context:guide']);
}

test('a turn on a session Pi repaired after a crash keeps its evidence, its records and its way to the companion', async () => {
  const thread = await provisionThread(driver, 'harbour');
  const first = await turn(thread, 'run-h1', 'Where is the harbour?');
  assertCompleted(first);
  // A crash in the middle of a write: the session ends inside its last line.
  const text = fs.readFileSync(thread.sessionFile, 'utf8');
  const last = text.lastIndexOf('\n', text.length - 2) + 1;
  fs.writeFileSync(thread.sessionFile, text.slice(0, last + Math.floor((text.length - last) / 2)));
  // The next turn's Pi passes over the cut line, ends it and writes after it.
  const second = await turn(thread, 'run-h2', 'And the ferry?');
  assertCompleted(second);
  const [before, after] = [first, second].map((t) => t.record.terminalEvidence.piExecution);
  assert.notEqual(after.userEntryId, before.userEntryId);
  assert.match(after.assistantText, /^Answer \d+\.$/);
  // Both turns go on to the companion from the journal and the session as Pi left it.
  const debts = await driver.ok('reconcile_pi_backed_ostrel_delivery_debt', { journeyId: 'harbour' });
  assert.deepEqual(debts.map((d) => d.itemId).sort(), ['turn-run-h1', 'turn-run-h2']);
  const inspected = await driver.ok('inspect_dedicated_pi_transcript', {
    journeyId: 'harbour', threadId: thread.threadId, generation: thread.generation,
    sessionId: thread.sessionId, sessionFile: thread.sessionFile, scope: 'complete',
  });
  assert.equal(inspected.damagedLineCount, 1);
  assert.equal(inspected.turns.length, 2);
});

test('a turn on a session of more than 256 MiB finds its companion records', { timeout: 600000 }, async () => {
  const thread = await provisionThread(driver, 'archive');
  assertCompleted(await turn(thread, 'run-a1', 'Open the archive.'));
  // The session grows past 256 MiB with Pi's own writing: questions of 30 MB each (a line
  // of a session holds at most 32 MiB), asked by Pi in the Journey's folder. Compaction is
  // off, or Pi would summarise them away.
  settings({ compaction: { enabled: false } });
  const pi = new RpcPi({ home, work: path.join(home, 'Ostrel Journeys', 'archive'), args: ['--session', thread.sessionFile] });
  const page = `${'The archive keeps every letter of the harbour. '.repeat(638_000)}`;
  for (let n = 1; fs.statSync(thread.sessionFile).size <= 258 * 1024 * 1024; n += 1) {
    await pi.turn(`grow-${n}`, `${n}: ${page}`);
  }
  await pi.close();
  const grown = await turn(thread, 'run-a2', 'What did the last letter say?');
  assertCompleted(grown);
  settings({ retry: { enabled: true, maxRetries: 1, baseDelayMs: 10, provider: { maxRetries: 0 } } });
});

test('a turn the provider refuses says the provider\'s words first and is recorded as a provider failure', async () => {
  const thread = await provisionThread(driver, 'ferry');
  const cases = [
    { prompt: 'Connect.', config: { ...turnConfig, args: ['--model', 'closed/canned'] }, words: /^Connection error/i },
    { prompt: 'Key check.', words: /^401\b.*Incorrect API key provided/ },
    { prompt: 'Too many.', words: /^429\b.*Rate limit reached/ },
    { prompt: 'Server down.', words: /^503\b.*overloaded/ },
    { prompt: 'Whole archive.', words: /maximum context length/ },
  ];
  let n = 0;
  for (const c of cases) {
    const { events, record } = await turn(thread, `run-f${(n += 1)}`, c.prompt, c.config);
    const errors = events.filter((e) => e.kind === 'error').map((e) => e.content);
    assert.ok(errors.length > 0, JSON.stringify({ prompt: c.prompt, events }, null, 1));
    assert.match(errors[0], c.words, c.prompt);
    assert.ok(errors[0].endsWith(' Pi provider ended without a complete assistant answer.'), errors[0]);
    assert.equal(events.at(-1).kind, 'done', c.prompt);
    assert.equal(record.terminalOutcome, 'provider_failed', c.prompt);
    assert.match(record.terminalEvidence.providerFailure.message, c.words, c.prompt);
  }
});
