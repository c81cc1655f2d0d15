// Control of a running turn on the real Pi through the command driver: steering during a
// slow stream, cancellation during a running tool command, and the compaction of a real
// session; the scripted Pi plays what the real one will not do on demand (a late answer, a
// compaction that never ends). After each test no process of it is left: checked by looking
// for every process that runs with the test's home.
//
// Run by ctest with TESSELIN_COMMAND_DRIVER naming the driver program.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, afterEach, before, test } from 'node:test';

import { eventually } from '../fixtures/eventually.mjs';
import {
  DEFAULT_SUMMARY, isCompactionRequest, textOf,
} from '../fixtures/model_server.mjs';
import { Driver, IDENTIFIER, homeDataFolder } from './driver.mjs';
import {
  installRealPi as installPinnedPi, provisionThread, runAuthority, startTurnPeers, turnConfig,
} from './pi_turn_setup.mjs';

const REPO = path.resolve(import.meta.dirname, '..', '..');
const PI_MODULES = path.join(REPO, 'host-runtime', 'pi', 'node_modules');
const SLOW_MARKER = 'Answer slowly.';
const TOOL_MARKER = 'Run the long command.';
const STEER_TEXT = 'Mention the harbour too.';
const LONG_COMMAND = 'sleep 417';

// The slow answer streams its first part and holds the rest until the test has steered
// (`steered`), so the steer arrives while the agent works; the tool marker makes Pi run a
// shell command that outlives any test unless it is stopped.
let steerSent;
const steered = new Promise((resolve) => {
  steerSent = resolve;
});
function reply(request) {
  if (isCompactionRequest(request)) return { text: DEFAULT_SUMMARY };
  const messages = request.messages ?? [];
  const users = messages.filter((m) => m.role === 'user').map((m) => textOf(m.content));
  if (users.some((text) => text.includes(TOOL_MARKER)) && !messages.some((m) => m.role === 'tool')) {
    return { toolCalls: [{ name: 'bash', arguments: { command: LONG_COMMAND } }] };
  }
  // The companion's context may follow the user's message; the steered request answers at once.
  if (users.some((text) => text.includes(SLOW_MARKER)) && !users.some((text) => text.includes(STEER_TEXT))) {
    return { text: 'A slow answer, streamed in many small parts, one after the other.', pauses: [{ after: 2, until: steered }] };
  }
  return { text: 'The canned answer.' };
}

let peers;
let home;
let keyring;
let models;
let driver;

const appData = () => path.join(home, 'data', IDENTIFIER);
const playFile = () => path.join(home, 'fake-pi-play.json');

before(async () => {
  assert.ok(fs.existsSync(PI_MODULES), 'the pinned Pi is not installed; run tools/setup');
  peers = await startTurnPeers('tesselin-pi-turn-', reply);
  ({ home, keyring, models } = peers);
  // Pi refuses to compact a session as small as a test's unless told to keep less.
  fs.writeFileSync(path.join(home, '.pi', 'agent', 'settings.json'),
    JSON.stringify({ compaction: { keepRecentTokens: 1 } }));
  driver = new Driver(home, [], { TESSELIN_FAKE_PI_FILE: playFile(), ...peers.env });
});

after(async () => {
  await driver?.stop();
  driver = null;
  // With the program gone, nothing it started may be left, the host included.
  const left = await eventually(() => processesOfTest().length === 0, 'every process of the test to end')
    .then(() => [], () => processesOfTest());
  await peers?.close();
  assert.deepEqual(left, []);
});

const installRealPi = () => installPinnedPi(driver, appData());
const config = turnConfig;
const piEvents = (runId) =>
  driver.events.filter((e) => e.event === 'tesselin-pi-process' && e.payload.authority.runId === runId);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Every process that runs with the test's home (Pi, its tools, the host, the scripted Pi),
// apart from the program itself and the keyring's daemons.
function processesOfTest() {
  const spared = new Set([driver?.child.pid, ...(keyring?.pids ?? [])]);
  const found = [];
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name) || spared.has(Number(name))) continue;
    try {
      const environ = fs.readFileSync(`/proc/${name}/environ`, 'utf8').split('\0');
      if (!environ.includes(`HOME=${home}`)) continue;
      const cmdline = fs.readFileSync(`/proc/${name}/cmdline`, 'utf8').split('\0').join(' ');
      const stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8');
      if (stat.slice(stat.lastIndexOf(')') + 2).startsWith('Z')) continue;
      found.push({ pid: Number(name), cmdline });
    } catch {
      // gone meanwhile, or not ours to read
    }
  }
  return found;
}

// Pi and its tools are gone a moment after their turn ended; the host may stay while the
// program runs.
async function assertNoTurnProcessLeft() {
  const turnProcesses = () => processesOfTest().filter((p) => !/ostrel-host|host-runtime\/(?!pi\/)/.test(p.cmdline));
  await eventually(() => turnProcesses().length === 0, 'no turn process to be left', { describe: () => JSON.stringify(turnProcesses()) });
}

afterEach(assertNoTurnProcessLeft);


// The thread every turn of the suite runs on, provisioned by the first test.
let thread;
const idsOf = (runId) => ({ ...thread, runId });

function scriptedPi() {
  const fakePi = path.join(home, 'fake-pi', 'fake_pi.mjs');
  if (!fs.existsSync(fakePi)) {
    fs.mkdirSync(path.dirname(fakePi), { recursive: true });
    fs.copyFileSync(path.join(REPO, 'tests', 'fixtures', 'fake_pi.mjs'), fakePi);
    fs.chmodSync(fakePi, 0o755);
  }
  return { ...config, command: fakePi };
}

const finished = (runId) => driver.nextEvent((e) => e.event === 'tesselin-pi-process' &&
  e.payload.authority.runId === runId &&
  (e.payload.kind === 'done' || e.payload.content.startsWith('Terminal turn evidence')));
const lineSeen = (runId, text) => driver.nextEvent((e) => e.event === 'tesselin-pi-process' &&
  e.payload.authority.runId === runId && e.payload.kind === 'stdout' && e.payload.content.includes(text));

// The turn as the page stages it in the conversation's generation file before it starts; a
// steer is checked against it.
const staged = [];
function stageTurn(ids) {
  staged.push({ turnId: `turn-${ids.runId}`, runId: ids.runId });
  const file = path.join(homeDataFolder(home), 'dedicated-journey-conversations', ids.journeyId,
    'generation-1.json');
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, JSON.stringify({
    conversation: {
      liveIdentity: {
        journeyId: ids.journeyId, harnessConversationId: ids.threadId, piSessionId: ids.sessionId,
        piSessionFile: ids.sessionFile, generation: ids.generation,
        activationReceiptActivatedAt: ids.activatedAt, ostrelConversationId: ids.conversationId,
      },
      reconciliation: { turns: staged },
    },
  }));
}

async function startTurn(ids, prompt, turnConfig = config) {
  stageTurn(ids);
  assert.equal(await driver.ok('start_pi_invocation', {
    prompt, config: turnConfig, runAuthority: runAuthority(ids),
  }), null);
}

const steering = (ids, requestId, text = STEER_TEXT, extra = {}) => ({
  request: { schemaVersion: '0.1.0', requestId, sequence: 1, text, runAuthority: runAuthority(ids), ...extra },
});

test('a steer during a slow stream reaches the real Pi once and becomes part of the turn', async () => {
  await driver.ok('create_ostrel_home', { userName: 'ana', folder: null });
  await driver.ok('save_openrouter_key', { key: 'sk-or-v1-answer-200' });
  await installRealPi();
  thread = await provisionThread(driver, 'travel');
  const ids = idsOf('run-1');

  const done = finished('run-1');
  const streaming = lineSeen('run-1', '"text_delta"');
  await startTurn(ids, `Please. ${SLOW_MARKER}`);
  await streaming;
  assert.deepEqual(await driver.ok('steer_pi_invocation', steering(ids, 'steer-1')),
    { requestId: 'steer-1', sequence: 1, status: 'accepted' });
  steerSent();
  // The same request again is answered from Pi's first answer and not written again.
  assert.deepEqual(await driver.ok('steer_pi_invocation', steering(ids, 'steer-1')),
    { requestId: 'steer-1', sequence: 1, status: 'accepted' });
  const last = await done;
  assert.equal(last.payload.kind, 'done', JSON.stringify(piEvents('run-1').map((e) => e.payload)));

  const entries = fs.readFileSync(ids.sessionFile, 'utf8').trim().split('\n').map((l) => JSON.parse(l));
  const steered = entries.filter((e) => e.type === 'message' && e.message.role === 'user' &&
    textOf(e.message.content).includes(STEER_TEXT));
  assert.equal(steered.length, 1, JSON.stringify(entries));
  const lastRequest = models.requests.at(-1);
  assert.equal(lastRequest.messages.filter((m) => m.role === 'user' &&
    textOf(m.content).includes(STEER_TEXT)).length, 1);

  // Once the agent has settled nothing more is handed over, and a released run is gone.
  assert.equal(await driver.error('steer_pi_invocation', steering(ids, 'steer-2')),
    'The targeted Pi invocation is not running.');
  await driver.ok('release_pi_invocation_lease', { journeyId: 'travel', runId: 'run-1' });
  assert.equal(await driver.error('steer_pi_invocation', steering(ids, 'steer-3')),
    'The targeted Pi invocation does not exist.');
});

test('steering requests the contract, the text rules or the exact turn refuse', async () => {
  const ids = idsOf('run-2');
  const done = finished('run-2');
  const started = lineSeen('run-2', '"agent_start"');
  fs.writeFileSync(playFile(), JSON.stringify({ play: 'hang' }));
  await startTurn(ids, 'Hello', scriptedPi());
  await started;
  const otherTurn = runAuthority(ids);
  otherTurn.harnessAssistantMessageId = 'assistant-other';
  otherTurn.correlation.harnessAssistantMessageId = 'assistant-other';
  const cases = [
    [{ sequence: 0 }, 'Steering request contract is invalid.'],
    [{ sequence: 9 }, 'Steering request contract is invalid.'],
    [{ schemaVersion: '0.2.0' }, 'Steering request contract is invalid.'],
    [{ text: '  /compact now' }, 'Steering commands, templates and skills are outside this delivery boundary.'],
    [{ text: ' \n ' }, 'Steering text is outside the bounded range.'],
    [{ text: 'x'.repeat(16385) }, 'Steering text is outside the bounded range.'],
    [{ requestId: 'a/b' }, 'Steering request id is invalid.'],
  ];
  for (const [change, expected] of cases) {
    assert.equal(await driver.error('steer_pi_invocation', steering(ids, 'steer-x', STEER_TEXT, change)),
      expected, JSON.stringify(change));
  }
  // The staged turn's check runs first; a turn differing only beside it is not the turn.
  const answer = await driver.call('steer_pi_invocation',
    { request: { ...steering(ids, 'steer-y').request, runAuthority: otherTurn } });
  assert.ok('error' in answer, JSON.stringify(answer));
  assert.equal(await driver.ok('steer_pi_invocation',
    steering(ids, 'steer-z', ` ${'y'.repeat(16384)}\n`)).then((r) => r.status), 'accepted');
  await driver.ok('cancel_pi_invocation', { journeyId: 'travel', runId: 'run-2' });
  await done;
  await driver.ok('release_pi_invocation_lease', { journeyId: 'travel', runId: 'run-2' });
});

test('a late answer leaves a steer pending without holding other commands, and is not written twice', async () => {
  const ids = idsOf('run-3');
  const record = path.join(home, 'fake-pi-record-3.jsonl');
  fs.writeFileSync(playFile(), JSON.stringify({ play: 'hang', steerDelayMs: 3000, record }));
  const done = finished('run-3');
  const started = lineSeen('run-3', '"agent_start"');
  await startTurn(ids, 'Hello', scriptedPi());
  await started;

  const order = [];
  const steer = driver.start('steer_pi_invocation', steering(ids, 'steer-late'))
    .then((answer) => { order.push('steer'); return answer; });
  await sleep(200);
  const inspected = await driver.start('inspect_pi_invocations');
  order.push('inspect');
  assert.ok('ok' in inspected);
  assert.deepEqual((await steer).ok, { requestId: 'steer-late', sequence: 1, status: 'pending' });
  assert.deepEqual(order, ['inspect', 'steer']);

  // Asked again, the same request answers what Pi made of it once Pi has answered.
  let again;
  await eventually(async () => {
    again = await driver.ok('steer_pi_invocation', steering(ids, 'steer-late'));
    return again.status !== 'pending';
  }, "Pi's late answer to the steer");
  assert.deepEqual(again, { requestId: 'steer-late', sequence: 1, status: 'accepted' });
  const steers = fs.readFileSync(record, 'utf8').trim().split('\n').map((l) => JSON.parse(l))
    .filter((entry) => entry.stdin?.includes('"type":"steer"'));
  assert.equal(steers.length, 1, JSON.stringify(steers));
  await driver.ok('cancel_pi_invocation', { journeyId: 'travel', runId: 'run-3' });
  await done;
  await driver.ok('release_pi_invocation_lease', { journeyId: 'travel', runId: 'run-3' });
});

test('cancelling during a running tool command of the real Pi stops the command too', async () => {
  const ids = idsOf('run-4');
  const done = finished('run-4');
  const toolStarted = lineSeen('run-4', '"tool_execution_start"');
  await startTurn(ids, `Please. ${TOOL_MARKER}`);
  await toolStarted;
  await eventually(() => processesOfTest().some((p) => p.cmdline.includes(LONG_COMMAND)), 'the tool command to start');
  await driver.ok('cancel_pi_invocation', { journeyId: 'travel', runId: 'run-4' });
  await done;
  const journal = JSON.parse(fs.readFileSync(path.join(homeDataFolder(home), 'turn-journal', 'travel.json'), 'utf8'));
  assert.equal(journal.records.find((r) => r.authority.runId === 'run-4').terminalOutcome, 'cancelled');
  await driver.ok('release_pi_invocation_lease', { journeyId: 'travel', runId: 'run-4' });
});

test('a cancelled Pi that does not end on SIGTERM is killed after a short grace', async () => {
  const ids = idsOf('run-8');
  fs.writeFileSync(playFile(), JSON.stringify({ play: 'hang', ignoreSigterm: true }));
  const done = finished('run-8');
  const started = lineSeen('run-8', '"agent_start"');
  await startTurn(ids, 'Hello', scriptedPi());
  await started;
  await driver.ok('cancel_pi_invocation', { journeyId: 'travel', runId: 'run-8' });
  await done;
  const journal = JSON.parse(fs.readFileSync(path.join(homeDataFolder(home), 'turn-journal', 'travel.json'), 'utf8'));
  assert.equal(journal.records.find((r) => r.authority.runId === 'run-8').terminalOutcome, 'cancelled');
  await driver.ok('release_pi_invocation_lease', { journeyId: 'travel', runId: 'run-8' });
});

const compaction = (ids, compactConfig = config, extra = {}) =>
  ({ journeyId: ids.journeyId, threadId: ids.threadId, config: compactConfig, ...extra });

test('the compaction of a real session answers Pi\'s summary, and the conversation goes on', async () => {
  const ids = idsOf('run-5');
  const before = models.requests.length;
  const result = await driver.ok('compact_pi_session', compaction(ids, config, { customInstructions: '  Keep the names.  ' }));
  assert.ok(result.summary.includes(DEFAULT_SUMMARY), JSON.stringify(result));
  assert.equal(typeof result.firstKeptEntryId, 'string');
  assert.ok(result.firstKeptEntryId.length > 0);
  assert.ok(Number.isInteger(result.tokensBefore), JSON.stringify(result));
  const asked = models.requests.slice(before).filter(isCompactionRequest);
  assert.equal(asked.length, 1);
  assert.ok(JSON.stringify(asked[0]).includes('Keep the names.'));

  // The session holds the compaction, whichever entry it keeps from, and the next turn of the
  // conversation is admitted and settles on it.
  const entries = fs.readFileSync(ids.sessionFile, 'utf8').trim().split('\n').map((l) => JSON.parse(l));
  const compacted = entries.filter((e) => e.type === 'compaction');
  assert.equal(compacted.length, 1);
  assert.equal(compacted[0].firstKeptEntryId, result.firstKeptEntryId);
  const done = finished('run-5');
  await startTurn(ids, 'And now?');
  assert.equal((await done).payload.kind, 'done', JSON.stringify(piEvents('run-5').map((e) => e.payload)));
  await driver.ok('release_pi_invocation_lease', { journeyId: 'travel', runId: 'run-5' });

  // A compaction right after one keeps nothing new; Pi's answer, whatever it is, is passed on.
  const again = await driver.call('compact_pi_session', compaction(ids));
  if ('ok' in again) assert.ok(again.ok.firstKeptEntryId.length > 0);
  else assert.match(again.error, /^Pi refused to compact: /);
});

// An extension that leaves a mark when Pi loads it: named in the configured arguments, or
// among the user's own extensions, which Pi finds by itself unless told not to.
test('a compaction runs neither an extension its arguments name nor the user\'s own', async () => {
  const ids = idsOf('run-9');
  const mark = path.join(home, 'extension-ran.txt');
  const extension = path.join(home, '.pi', 'agent', 'extensions', 'mark.ts');
  fs.mkdirSync(path.dirname(extension), { recursive: true });
  fs.writeFileSync(extension, [
    "import { appendFileSync } from 'node:fs';",
    `export default function () { appendFileSync(${JSON.stringify(mark)}, 'ran\\n'); }`,
  ].join('\n'));
  try {
    assert.equal(await driver.error('compact_pi_session', compaction(ids, { ...config, args: [...config.args, '--extension', extension] })),
      'Provider arguments must not load an extension (--extension); Pi extensions come only from your global Pi settings.');
    for (const invocationMode of ['ostrel', 'raw']) {
      const answer = await driver.call('compact_pi_session', compaction(ids, { ...config, invocationMode }));
      assert.ok('ok' in answer || /^Pi refused to compact: /.test(answer.error), JSON.stringify(answer));
    }
    assert.equal(fs.existsSync(mark), false, 'an extension ran in a compaction');
  } finally {
    fs.rmSync(extension);
  }
});

test('compaction refusals: a live turn, the safe test mode, a thread with no session', async () => {
  const ids = idsOf('run-6');
  const done = finished('run-6');
  const started = lineSeen('run-6', '"agent_start"');
  fs.writeFileSync(playFile(), JSON.stringify({ play: 'hang' }));
  await startTurn(ids, 'Hello', scriptedPi());
  await started;
  const cases = [
    [compaction(ids), 'This conversation has an active Pi invocation; compact after it settles.'],
    [compaction(ids, { ...config, safeTestMode: true, command: '' }), 'Compaction is unavailable in safe test mode.'],
    [compaction(ids, { ...config, command: '  ' }), 'Provider command is required.'],
    [compaction({ ...ids, threadId: 'thread/1' }), 'Conversation thread authority is unavailable.'],
    [compaction({ ...ids, threadId: 'thread-unknown' }), 'Conversation thread authority is unavailable.'],
  ];
  for (const [args, expected] of cases) {
    assert.equal(await driver.error('compact_pi_session', args), expected, JSON.stringify(args));
  }
  await driver.ok('cancel_pi_invocation', { journeyId: 'travel', runId: 'run-6' });
  await done;
  // A finished entry does not count as live.
  const refused = await driver.call('compact_pi_session', compaction(ids, scriptedPi()));
  assert.equal(refused.error, 'Pi refused to compact: Nothing to compact (session too small)', JSON.stringify(refused));
  await driver.ok('release_pi_invocation_lease', { journeyId: 'travel', runId: 'run-6' });
});

test('a compaction Pi never answers holds its conversation alone, and lets go of it when its Pi dies', async () => {
  const ids = idsOf('run-7');
  fs.writeFileSync(playFile(), JSON.stringify({ play: 'mute_compaction' }));
  const first = driver.start('compact_pi_session', compaction(ids, scriptedPi()));
  const pi = await eventually(() => processesOfTest().find((p) => p.cmdline.includes('fake_pi.mjs')), 'the compaction to start Pi');
  assert.equal(await driver.error('compact_pi_session', compaction(ids, scriptedPi())),
    'A compaction is already in flight for this conversation.');
  assert.equal(await driver.error('start_pi_invocation', {
    prompt: 'Hello', config: scriptedPi(), runAuthority: runAuthority(ids),
  }), 'Pi invocation admission failed: A compaction is in flight for this conversation; send after it completes.');
  // Other commands do not wait for it.
  assert.equal((await driver.ok('inspect_pi_invocations')).entries.length, 0);

  process.kill(pi.pid, 'SIGKILL');
  assert.deepEqual(await first, { id: (await first).id, error: 'Pi did not return a compaction response.' });
  const done = finished('run-7');
  fs.writeFileSync(playFile(), JSON.stringify({}));
  await startTurn(ids, 'Hello', scriptedPi());
  assert.equal((await done).payload.kind, 'done');
  await driver.ok('release_pi_invocation_lease', { journeyId: 'travel', runId: 'run-7' });
});
