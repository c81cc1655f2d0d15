// One Pi turn end to end: the program's start-up on the headless shell (the command driver),
// a home made by the real host runtime, a kept OpenRouter key in a real keyring, the real
// pinned Pi (installed by tools/setup) in the toolchain folder, and the stand-in model
// server of tests/fixtures, which sees every request Pi makes. The turn's road goes on
// through the append outbox into the companion's memory.db, read back with SQLite.
//
// Run by ctest with TESSELIN_COMMAND_DRIVER naming the driver program.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { DatabaseSync } from 'node:sqlite';
import { after, before, test } from 'node:test';

import { eventually } from '../fixtures/eventually.mjs';
import { textOf } from '../fixtures/model_server.mjs';
import { Driver, IDENTIFIER, homeDataFolder } from './driver.mjs';
import {
  conversationDocument, installRealPi as installPinnedPi, journalMove, provisionThread, runAuthority,
  startTurnPeers, turnConfig,
} from './pi_turn_setup.mjs';

const REPO = path.resolve(import.meta.dirname, '..', '..');
const PI_MODULES = path.join(REPO, 'host-runtime', 'pi', 'node_modules');
const WRITE_MARKER = 'Leave a note in this folder.';
const HOLD_MARKER = 'Wait here for the ferry.';
const RESUME_TEXT = 'Is the ferry running again?';
const LONG_MARKER = 'Tell the whole history of the lighthouse.';
// Longer than the answer a journal record and an append item keep (65,536 bytes), with a
// character of three bytes across that bound, so the kept prefix must be cut short of it.
const LONG_ANSWER = `${'The keeper climbed the stairs at dusk. '.repeat(1700).slice(0, 65_535)}€${' and lit the lamp.'.repeat(2000)}`;

let peers;
let home;
let models;
let driver;
let driverEnv;

const appData = () => path.join(home, 'data', IDENTIFIER);
const playFile = () => path.join(home, 'fake-pi-play.json');

// The companion's context may follow the user's message, so the marker is looked for in any
// user message of a request that holds no tool result yet.
// A request naming the hold marker is never answered, until the turn after it asks again.
function reply(request) {
  const messages = request.messages ?? [];
  const users = messages.filter((m) => m.role === 'user').map((m) => textOf(m.content));
  if (users.some((text) => text.includes(HOLD_MARKER)) && !users.some((text) => text.includes(RESUME_TEXT))) {
    return new Promise(() => {});
  }
  if (users.some((text) => text.includes(LONG_MARKER))) return { text: LONG_ANSWER };
  const asked = users.some((text) => text.includes(WRITE_MARKER));
  if (asked && !messages.some((m) => m.role === 'tool')) {
    return { toolCalls: [{ name: 'write', arguments: { path: 'note.txt', content: 'from Pi' } }] };
  }
  return { text: 'The note is there.' };
}

before(async () => {
  assert.ok(fs.existsSync(PI_MODULES), 'the pinned Pi is not installed; run tools/setup');
  peers = await startTurnPeers('tesselin-pi-turn-', reply);
  ({ home, models } = peers);
  driverEnv = { TESSELIN_FAKE_PI_FILE: playFile(), ...peers.env };
  driver = new Driver(home, [], driverEnv);
});

after(async () => {
  await driver?.stop();
  await peers?.close();
});

const installRealPi = () => installPinnedPi(driver, appData());
// The thread every turn of the suite runs on, provisioned by the first test.
let thread;
const idsOf = (runId) => ({ ...thread, runId });
const config = turnConfig;
const piEvents = (runId) =>
  driver.events.filter((e) => e.event === 'tesselin-pi-process' && e.payload.authority.runId === runId);

test('a turn runs on the real Pi in the Journey folder with the companion context and settles', async () => {
  await driver.ok('create_ostrel_home', { userName: 'ana', folder: null });
  await driver.ok('save_openrouter_key', { key: 'sk-or-v1-answer-200' });
  await installRealPi();
  const data = homeDataFolder(home);
  thread = await provisionThread(driver, 'travel');
  const ids = idsOf('run-1');

  const done = driver.nextEvent((e) => e.event === 'tesselin-pi-process' &&
    e.payload.authority.runId === 'run-1' &&
    (e.payload.kind === 'done' || e.payload.content.startsWith('Terminal turn evidence')));
  assert.equal(await driver.ok('start_pi_invocation', {
    prompt: `Please. ${WRITE_MARKER}`, config, runAuthority: runAuthority(ids),
  }), null);
  const last = await done;
  const events = piEvents('run-1');
  assert.equal(last.payload.kind, 'done', JSON.stringify(events.map((e) => e.payload), null, 1));
  assert.equal(last.payload.content, 'Pi invocation finished.');

  // Each event as the page reads it, its members in the order of its record.
  assert.deepEqual(Object.keys(last.payload), ['kind', 'content', 'authority']);
  assert.deepEqual(Object.keys(last.payload.authority), [
    'schemaVersion', 'journeyId', 'runId', 'turnId', 'threadId', 'generation', 'piSessionId',
    'ostrelConversationId', 'harnessUserMessageId', 'harnessAssistantMessageId',
  ]);
  const kinds = events.map((e) => e.payload.kind);
  assert.equal(kinds.filter((k) => k === 'started').length, 1);
  assert.deepEqual(kinds.filter((k) => k === 'error'), [], JSON.stringify(events.map((e) => e.payload)));
  // Nothing went wrong, so nothing is said on the turn's error stream.
  assert.deepEqual(events.filter((e) => e.payload.kind === 'stderr').map((e) => e.payload.content), []);
  const started = events.find((e) => e.payload.kind === 'started').payload.content;
  assert.match(started, /^Starting Ostrel runtime Pi command for Journey travel: pi --model fixture\/canned --mode rpc --session /);
  assert.match(started, /ostrel-context\.mjs$/);
  // Pi's own lines, each whole and in order (those read together share an event), among
  // them the end of its agent's work.
  const contents = events.filter((e) => e.payload.kind === 'stdout').map((e) => e.payload.content);
  assert.ok(contents.every((content) => content.endsWith('\n')));
  const lines = contents.flatMap((content) => content.slice(0, -1).split('\n'));
  const types = lines.map((line) => { try { return JSON.parse(line).type; } catch { return null; } });
  assert.ok(types.includes('agent_start') && types.includes('agent_settled'), types.join(' '));
  // The companion announced its (absent) persona before Pi started.
  const header = lines.map((line) => { try { return JSON.parse(line); } catch { return null; } })
    .find((value) => value?.type === 'ostrel_context');
  assert.deepEqual(header, { journeyId: 'travel', mode: 'ostrel', persona: null, schemaVersion: '0.1.0', type: 'ostrel_context' });

  // Pi worked in the Journey's folder: its tool wrote there, and the session says so.
  const journeyFolder = path.join(home, 'Ostrel Journeys', 'travel');
  assert.equal(fs.readFileSync(path.join(journeyFolder, 'note.txt'), 'utf8'), 'from Pi');
  const sessionLines = fs.readFileSync(ids.sessionFile, 'utf8').trim().split('\n').map((l) => JSON.parse(l));
  assert.equal(sessionLines[0].cwd, journeyFolder);
  assert.ok(sessionLines.some((e) => e.type === 'message' && e.message.role === 'assistant' &&
    e.message.stopReason === 'stop'));

  // The companion's context block reached the model.
  assert.ok(models.requests.length >= 2);
  assert.ok(models.requests.some((request) => JSON.stringify(request).includes("Ostrel's context")),
    'no model request carried the companion context');

  // The journal holds the turn as settled on disk with its evidence.
  const journal = JSON.parse(fs.readFileSync(path.join(data, 'turn-journal', 'travel.json'), 'utf8'));
  const record = journal.records.find((r) => r.authority.runId === 'run-1');
  assert.equal(record.phase, 'terminal_durable');
  assert.equal(record.terminalOutcome, 'completed');
  assert.equal(record.terminalEvidence.piExecution.assistantText, 'The note is there.');
  // The context file of the turn goes with the turn, just after its last event.
  const contextFolder = path.join(data, 'ostrel-context');
  await eventually(() => fs.readdirSync(contextFolder).length === 0, 'the context file to go',
    { describe: () => fs.readdirSync(contextFolder).join(', ') });

  // How long the turn took to start, step by step, kept with the Journey's timings.
  const timings = JSON.parse(fs.readFileSync(path.join(data, 'settlement-timings', 'travel.json'), 'utf8'));
  const turnStart = timings.records.find((r) => r.kind === 'turn_start' && r.runId === 'run-1');
  assert.equal(turnStart.outcome, 'agent_started');
  assert.deepEqual(turnStart.phases.map((p) => p.phase), [
    'admission', 'worker_start', 'session_baseline', 'journal_running', 'extensions',
    'ostrel_context', 'workspace', 'spawn', 'prompt_write', 'first_output', 'agent_start',
  ]);

  const snapshot = await driver.ok('inspect_pi_invocations');
  assert.equal(snapshot.limit, 4);
  assert.equal(snapshot.journeyWorkspaceShare, 3);
  assert.equal(snapshot.processCapacityInUse, 0);
  assert.equal(snapshot.entries.length, 1);
  assert.equal(snapshot.entries[0].authority.runId, 'run-1');
  assert.equal(snapshot.entries[0].terminalState, 'completed');
  assert.equal(snapshot.entries[0].leasePhase, 'finalizing');
  assert.equal(snapshot.entries[0].childLiveness, 'absent');

  // The settled turn has nothing to reap; its lease is let go once, then known as let go.
  const run1 = { journeyId: 'travel', runId: 'run-1' };
  assert.deepEqual(await driver.ok('reap_exited_pi_child', run1),
    { ...run1, status: 'already_terminal', exitStatus: null });
  assert.deepEqual(await driver.ok('release_pi_invocation_lease', run1), { ...run1, status: 'released' });
  assert.deepEqual(await driver.ok('release_pi_invocation_lease', run1),
    { ...run1, status: 'already_released' });
  assert.equal(await driver.error('reap_exited_pi_child', run1),
    'The targeted Pi invocation does not exist or was replaced.');
  assert.equal((await driver.ok('inspect_pi_invocations')).entries.length, 0);
});

test('a settled turn is saved in its dedicated conversation, enqueued, listed and its receipt recorded', async () => {
  const data = homeDataFolder(home);
  const ids = idsOf('run-1');
  const run = runAuthority(ids);
  const journal = JSON.parse(fs.readFileSync(path.join(data, 'turn-journal', 'travel.json'), 'utf8'));
  const evidence = journal.records.find((r) => r.authority.runId === 'run-1').terminalEvidence.piExecution;
  const userAt = '2026-01-01T00:00:01.000Z';
  const userMessage = { id: 'user-run-1', role: 'user', content: `Please. ${WRITE_MARKER}`, createdAt: userAt };
  const answer = {
    id: 'assistant-run-1', role: 'assistant', content: evidence.assistantText, createdAt: evidence.committedAt,
  };
  const turn = (state) => ({
    turnId: 'turn-run-1', runId: 'run-1', startedAt: userAt,
    harness: { userMessageId: 'user-run-1', assistantMessageId: 'assistant-run-1', state },
    pi: { state },
  });
  const file = path.join(data, 'dedicated-journey-conversations', 'travel', 'generation-1.json');
  const save = (payload, extra) => ({
    journeyId: 'travel', generation: 1, payload: JSON.stringify(payload), ...extra,
  });

  // The page stores the admitted turn, then its answer; both go to disk as sent.
  const admitted = conversationDocument(ids, { turns: [turn('pending')], messages: [userMessage] });
  assert.equal(await driver.ok('save_dedicated_journey_conversation',
    save(admitted, { mode: 'admitted_pre_frontier', runAuthority: run })), null);
  assert.equal(fs.readFileSync(file, 'utf8'), JSON.stringify(admitted));
  const answered = conversationDocument(ids, { turns: [turn('committed')], messages: [userMessage, answer] });
  assert.equal(await driver.ok('save_dedicated_journey_conversation',
    save(answered, { mode: 'active_pre_frontier', runAuthority: run })), null);
  assert.equal(fs.readFileSync(file, 'utf8'), JSON.stringify(answered));

  // Saves that do not belong to this turn or this generation leave the file as it is.
  const otherRun = runAuthority({ ...ids, runId: 'run-9' });
  const otherTurn = conversationDocument(ids, {
    turns: [turn('committed'), { ...turn('pending'), turnId: 'turn-run-9', runId: 'run-9',
      harness: { userMessageId: 'user-run-9', assistantMessageId: 'assistant-run-9' } }],
    messages: [userMessage, answer],
  });
  const wrongGeneration = conversationDocument(ids, { turns: [], messages: [] });
  wrongGeneration.conversation.liveIdentity.generation = 3;
  for (const [args, expected] of [
    [save(answered, { runAuthority: run }), 'dedicated_projection_mode_invalid'],
    [save(answered, { mode: 'later' }), 'dedicated_projection_mode_invalid'],
    [save(answered, { mode: 'active_pre_frontier', runAuthority: otherRun }),
      'Staged reconciliation does not contain the correlated turn.'],
    [save(otherTurn, { mode: 'admitted_pre_frontier', runAuthority: otherRun }),
      'turn_journal_record_missing'],
    [save(answered, { mode: 'admitted_pre_frontier', runAuthority: otherRun }),
      'dedicated_projection_authority_mismatch'],
    [save(answered, { mode: 'generation_scoped_post_frontier', runAuthority: run }),
      'dedicated_projection_authority_missing'],
    [{ ...save(answered), generation: 0 }, 'Dedicated conversation generation must be positive.'],
    [{ ...save(wrongGeneration), generation: 4 }, 'dedicated_projection_authority_mismatch'],
    [{ ...save(answered), payload: JSON.stringify(answered).slice(0, -9) }, 'dedicated_projection_invalid'],
  ]) {
    assert.equal(await driver.error('save_dedicated_journey_conversation', args), expected,
      JSON.stringify(args).slice(0, 200));
  }
  assert.equal(fs.readFileSync(file, 'utf8'), JSON.stringify(answered));

  // The page's item of the turn; the outbox keeps the form built from Pi's own session.
  const metadata = { sourceTurnId: 'turn-run-1', generation: 1 };
  const item = {
    schemaVersion: '1.0.0', itemId: 'turn-run-1', journeyId: 'travel', threadId: ids.threadId,
    generation: 1, conversationId: ids.conversationId, sourceInterface: 'tesselin-harness',
    createdAt: evidence.committedAt,
    messages: [{ ...userMessage, metadata }, { ...answer, metadata }],
  };
  const text = JSON.stringify(item);
  for (const [payload, runFor, expected] of [
    [text.slice(0, text.length / 2), run, 'ostrel_append_item_invalid'],
    [JSON.stringify({ ...item, extra: true }), run, 'ostrel_append_item_invalid'],
    [JSON.stringify([item]), run, 'ostrel_append_item_invalid'],
    [text + ' '.repeat(131_073 - text.length), run, 'ostrel_append_item_oversized'],
    [JSON.stringify({ ...item, journeyId: 'elsewhere' }), run, 'ostrel_append_item_authority_mismatch'],
    [text, otherRun, 'Staged reconciliation does not contain the correlated turn.'],
    [JSON.stringify({ ...item, messages: [{ ...userMessage, metadata, content: 'Something else' }, item.messages[1]] }),
      run, 'ostrel_append_message_authority_mismatch'],
  ]) {
    assert.equal(await driver.error('enqueue_ostrel_append_item', { payload, runAuthority: runFor }),
      expected, payload.slice(0, 120));
  }
  const outboxFile = path.join(data, 'ostrel-append-outbox.json');
  assert.equal(fs.existsSync(outboxFile), false);
  // The payload bound is on the text as sent: padding up to it still passes.
  const padded = text + ' '.repeat(131_072 - text.length);
  assert.equal(await driver.ok('enqueue_ostrel_append_item', { payload: padded, runAuthority: run }), null);
  const stored = fs.readFileSync(outboxFile, 'utf8');
  assert.equal(await driver.ok('enqueue_ostrel_append_item', { payload: text, runAuthority: run }), null);
  assert.equal(fs.readFileSync(outboxFile, 'utf8'), stored);
  const kept = JSON.parse(stored).items;
  assert.equal(kept.length, 1);
  assert.equal(kept[0].schemaVersion, '1.1.0');
  assert.equal(kept[0].runId, 'run-1');
  assert.equal(kept[0].piSessionFile, ids.sessionFile);

  assert.deepEqual(await driver.ok('list_ostrel_append_outbox', { journeyId: 'travel' }), [{
    conversationId: ids.conversationId, createdAt: evidence.committedAt, generation: 1,
    itemId: 'turn-run-1', journeyId: 'travel', schemaVersion: '1.1.0', threadId: ids.threadId,
  }]);
  assert.deepEqual(await driver.ok('list_ostrel_append_outbox', { journeyId: 'elsewhere' }), []);
  assert.deepEqual(await driver.ok('list_ostrel_append_conflicts', { journeyId: 'travel' }), []);
  assert.deepEqual(await driver.ok('list_ostrel_append_rebinds', { journeyId: 'travel' }), []);
  for (const command of ['list_ostrel_append_outbox', 'list_ostrel_append_conflicts', 'list_ostrel_append_rebinds']) {
    for (const journeyId of ['a/b', '']) {
      assert.equal(await driver.error(command, { journeyId }), 'Journey id contains unsupported characters.');
    }
  }

  // Delivered, the page records the companion's receipt on the metadata view.
  const view = JSON.parse(await driver.ok('load_dedicated_journey_conversation_metadata',
    { journeyId: 'travel', threadId: ids.threadId, generation: 1 }));
  const receipt = {
    state: 'committed', userMessageId: 'user-run-1', assistantMessageId: 'assistant-run-1',
    committedAt: '2026-01-03T00:00:00.000Z',
  };
  view.conversation.reconciliation.turns[0].ostrel = receipt;
  view.conversation.reconciliation.checkpoints = { ostrel: {
    conversationId: ids.conversationId, lastMessageId: 'assistant-run-1', messageCount: 2,
    updatedAt: '2026-01-03T00:00:00.000Z',
  } };
  const postFrontier = (itemId) => save(view, {
    mode: 'generation_scoped_post_frontier', runAuthority: run, outboxItemId: itemId,
    outboxConversationId: ids.conversationId,
  });
  assert.equal(await driver.error('save_dedicated_journey_conversation', postFrontier('turn-run-9')),
    'ostrel_append_item_missing');
  assert.equal(await driver.ok('save_dedicated_journey_conversation', postFrontier('turn-run-1')), null);
  const recorded = JSON.parse(fs.readFileSync(file, 'utf8'));
  assert.deepEqual(recorded.conversation.messages, [userMessage, answer]);
  assert.deepEqual(recorded.conversation.reconciliation.turns[0].ostrel, receipt);
  assert.equal(recorded.conversation.reconciliation.checkpoints.ostrel.messageCount, 2);

  // A torn item in the outbox file is left out of the listing and shown where conflicts are.
  const outbox = JSON.parse(fs.readFileSync(outboxFile, 'utf8'));
  outbox.items.push({ schemaVersion: '1.0.0', itemId: 'turn-torn', journeyId: 'travel' });
  fs.writeFileSync(outboxFile, JSON.stringify(outbox));
  assert.deepEqual((await driver.ok('list_ostrel_append_outbox', { journeyId: 'travel' }))
    .map((summary) => summary.itemId), ['turn-run-1']);
  assert.deepEqual(await driver.ok('list_ostrel_append_conflicts', { journeyId: 'travel' }), [{
    schemaVersion: '1.0.0', recordedAt: null, site: 'set_aside', itemId: 'turn-torn',
    journeyId: 'travel', reason: 'ostrel_append_item_invalid', position: 1, setAsideFile: null,
  }]);
  assert.deepEqual(await driver.ok('list_ostrel_append_conflicts', { journeyId: 'elsewhere' }), []);
});

// The companion's memory.db as the host left it: the messages of a conversation and the
// delivered message ids they were stored under.
const memoryDb = () => path.join(home, 'Ostrel Homes', 'ana', 'memory.db');
function inMemory(conversationId) {
  const db = new DatabaseSync(memoryDb());
  try {
    db.exec('PRAGMA busy_timeout = 5000');
    return {
      messages: db.prepare('SELECT role, content FROM messages WHERE conversation_id = ? ORDER BY id')
        .all(conversationId).map((row) => ({ ...row })),
      delivered: db.prepare(
        'SELECT message_id FROM conversation_delivered_messages WHERE conversation_id = ? ORDER BY message_id',
      ).all(conversationId).map((row) => row.message_id),
    };
  } finally {
    db.close();
  }
}

// Moves the run's journal record as the page does, from the phase it stands at.
const moveTurn = async (run, nextPhase) =>
  driver.call('transition_turn_journal', await journalMove(driver, run, nextPhase));

const deliver = (ids) => driver.call('deliver_pi_backed_ostrel_outbox_item',
  { itemId: `turn-${ids.runId}`, journeyId: ids.journeyId });
const acknowledge = (ids) => driver.call('acknowledge_ostrel_append_item', {
  itemId: `turn-${ids.runId}`, conversationId: ids.conversationId, runAuthority: runAuthority(ids),
});
const queued = async (journeyId) =>
  (await driver.ok('list_ostrel_append_outbox', { journeyId })).map((summary) => summary.itemId);

// Run `runId` of `thread` on the real Pi, until Pi settled it.
async function runTurnOn(thread, runId, prompt) {
  const ids = { ...thread, runId };
  const run = runAuthority(ids);
  const done = driver.nextEvent((e) => e.event === 'tesselin-pi-process' &&
    e.payload.authority.runId === ids.runId &&
    (e.payload.kind === 'done' || e.payload.content.startsWith('Terminal turn evidence')));
  assert.equal(await driver.ok('start_pi_invocation', { prompt, config, runAuthority: run }), null);
  assert.equal((await done).payload.kind, 'done', JSON.stringify(piEvents(ids.runId).map((e) => e.payload)));
  const journal = await driver.ok('list_turn_journal', { journeyId: ids.journeyId });
  const evidence = journal.records.find((r) => r.authority.runId === ids.runId).terminalEvidence.piExecution;
  return { ids, run, evidence };
}

// A turn of its own Journey's new thread.
const runTurn = async (journeyId, prompt) =>
  runTurnOn(await provisionThread(driver, journeyId), `run-${journeyId}`, prompt);

// The program ended with SIGKILL, then started again on the same home.
async function killDriver() {
  const exited = new Promise((resolve) => driver.child.on('exit', (code, signal) => resolve(signal)));
  driver.child.kill('SIGKILL');
  assert.equal(await exited, 'SIGKILL');
  driver = new Driver(home, [], driverEnv);
}

// Such a turn brought as far as the outbox the way the page does it: saved with its answer,
// enqueued, and its journal record moved to outbox_enqueued.
async function turnIntoOutbox(journeyId, prompt) {
  const { ids, run, evidence } = await runTurn(journeyId, prompt);

  const userAt = new Date().toISOString();
  const metadata = { sourceTurnId: `turn-${ids.runId}`, generation: 1 };
  const userMessage = { id: `user-${ids.runId}`, role: 'user', content: prompt, createdAt: userAt };
  const answer = {
    id: `assistant-${ids.runId}`, role: 'assistant', content: evidence.assistantText, createdAt: evidence.committedAt,
  };
  const turn = (state) => ({
    turnId: `turn-${ids.runId}`, runId: ids.runId, startedAt: userAt,
    harness: { userMessageId: userMessage.id, assistantMessageId: answer.id, state },
    pi: { state },
  });
  const save = (document, mode) => driver.ok('save_dedicated_journey_conversation', {
    journeyId, generation: 1, payload: JSON.stringify(document), mode, runAuthority: run,
  });
  await save(conversationDocument(ids, { turns: [turn('pending')], messages: [userMessage] }), 'admitted_pre_frontier');
  await save(conversationDocument(ids, { turns: [turn('committed')], messages: [userMessage, answer] }),
    'active_pre_frontier');
  const item = {
    schemaVersion: '1.0.0', itemId: `turn-${ids.runId}`, journeyId, threadId: ids.threadId, generation: 1,
    conversationId: ids.conversationId, sourceInterface: 'tesselin-harness', createdAt: evidence.committedAt,
    messages: [{ ...userMessage, metadata }, { ...answer, metadata }],
  };
  assert.equal(await driver.ok('enqueue_ostrel_append_item', { payload: JSON.stringify(item), runAuthority: run }), null);
  assert.ok('ok' in await moveTurn(run, 'outbox_enqueued'));
  return { ids, run, messages: [{ role: 'user', content: prompt }, { role: 'assistant', content: evidence.assistantText }] };
}

// After a delivery: the page records the companion's receipt in the dedicated conversation
// and settles the journal record, both while the item is still queued; then acknowledges.
async function commitAndAcknowledge(ids, run) {
  const view = JSON.parse(await driver.ok('load_dedicated_journey_conversation_metadata',
    { journeyId: ids.journeyId, threadId: ids.threadId, generation: 1 }));
  const turn = view.conversation.reconciliation.turns.find((t) => t.runId === ids.runId);
  const committedAt = new Date().toISOString();
  turn.ostrel = {
    state: 'committed', userMessageId: `user-${ids.runId}`, assistantMessageId: `assistant-${ids.runId}`,
    committedAt,
  };
  view.conversation.reconciliation.checkpoints = { ostrel: {
    conversationId: ids.conversationId, lastMessageId: `assistant-${ids.runId}`, messageCount: 2,
    updatedAt: committedAt,
  } };
  assert.equal(await driver.ok('save_dedicated_journey_conversation', {
    journeyId: ids.journeyId, generation: 1, payload: JSON.stringify(view), mode: 'generation_scoped_post_frontier',
    runAuthority: run, outboxItemId: `turn-${ids.runId}`, outboxConversationId: ids.conversationId,
  }), null);
  assert.equal((await moveTurn(run, 'settled')).ok?.phase, 'settled');
  return acknowledge(ids);
}

test('the enqueued turn is delivered into memory.db, settled and acknowledged, once', async () => {
  const ids = idsOf('run-1');
  const run = runAuthority(ids);
  // Before the home has seen it, the saved receipt alone does not let the item go.
  assert.deepEqual(await acknowledge(ids), { error: 'ostrel_append_delivery_unconfirmed' });
  const receipt = (await deliver(ids)).ok;
  assert.equal(receipt?.status, 'accepted');
  assert.equal(receipt.conversationId, ids.conversationId);
  assert.deepEqual(receipt.messages.map((m) => m.state), ['inserted', 'inserted']);
  const stored = {
    messages: [{ role: 'user', content: `Please. ${WRITE_MARKER}` }, { role: 'assistant', content: 'The note is there.' }],
    delivered: ['assistant-run-1', 'user-run-1'],
  };
  assert.deepEqual(inMemory(ids.conversationId), stored);

  // The receipt was already saved in the dedicated conversation; the record settles while
  // the item is queued, and only then is it acknowledged.
  assert.ok('ok' in await moveTurn(run, 'outbox_enqueued'));
  assert.equal((await moveTurn(run, 'settled')).ok?.phase, 'settled');
  assert.deepEqual(await acknowledge(ids), { ok: { status: 'acknowledged' } });
  assert.deepEqual(await queued('travel'), []);
  assert.deepEqual(await acknowledge(ids), { ok: { status: 'already_acknowledged' } });
  assert.deepEqual(await deliver(ids), { error: 'ostrel_append_item_missing' });
  assert.deepEqual(inMemory(ids.conversationId), stored);
});

test('a turn the host could not take the first time waits in the outbox and is delivered once', async () => {
  const { ids, run, messages } = await turnIntoOutbox('harbour', 'Tell me about the harbour.');
  const away = `${memoryDb()}.away`;
  fs.renameSync(memoryDb(), away);
  let failed;
  try {
    failed = await deliver(ids);
  } finally {
    fs.renameSync(away, memoryDb());
  }
  assert.deepEqual(failed, { error: 'ostrel_append_process_failed' });
  const failures = fs.readFileSync(path.join(homeDataFolder(home), 'ostrel-append-failures.jsonl'), 'utf8')
    .trim().split('\n').map((line) => JSON.parse(line)).filter((f) => f.item.itemId === `turn-${ids.runId}`);
  assert.deepEqual(failures.map((f) => f.reason), ['ostrel_append_process_failed']);
  assert.deepEqual(inMemory(ids.conversationId).messages, []);
  assert.deepEqual(await acknowledge(ids), { error: 'ostrel_append_acknowledgement_missing' });
  assert.deepEqual(await queued('harbour'), [`turn-${ids.runId}`]);

  // This time through the delivery the run itself asks for, which takes only its own item.
  const redeliver = (authority) =>
    driver.call('append_ostrel_outbox_item', { itemId: `turn-${ids.runId}`, runAuthority: authority });
  assert.deepEqual(await redeliver(runAuthority({ ...ids, runId: 'run-other' })),
    { error: 'ostrel_append_item_authority_mismatch' });
  assert.equal((await redeliver(run)).ok?.insertedCount, 2);
  assert.deepEqual(await commitAndAcknowledge(ids, run), { ok: { status: 'acknowledged' } });
  assert.deepEqual(await queued('harbour'), []);
  assert.deepEqual(inMemory(ids.conversationId).messages, messages);
});

test('a program killed between delivery and acknowledgement keeps the turn in memory.db once', async () => {
  const { ids, run, messages } = await turnIntoOutbox('market', 'What is on at the market?');
  assert.equal((await deliver(ids)).ok?.insertedCount, 2);
  await killDriver();
  // The page does not know how far it got: the Journey's debts, settled first, list the
  // item; it delivers again, and the home already has both messages.
  const debts = await driver.ok('reconcile_pi_backed_ostrel_delivery_debt', { journeyId: 'market' });
  assert.deepEqual(debts.map((summary) => summary.itemId), [`turn-${ids.runId}`]);
  assert.deepEqual((await deliver(ids)).ok?.messages.map((m) => m.state), ['existing', 'existing']);
  assert.deepEqual(await commitAndAcknowledge(ids, run), { ok: { status: 'acknowledged' } });
  assert.deepEqual(await queued('market'), []);
  assert.deepEqual(inMemory(ids.conversationId).messages, messages);
});

test('a turn whose answer is longer than a record keeps completes, and its cut answer reaches memory.db', async () => {
  const { ids, run, messages } = await turnIntoOutbox('lighthouse', LONG_MARKER);
  const journal = await driver.ok('list_turn_journal', { journeyId: 'lighthouse' });
  const evidence = journal.records.find((r) => r.authority.runId === ids.runId).terminalEvidence.piExecution;
  assert.equal(evidence.assistantTextTruncated, true);
  // Cut before the character that would end past the bound, never inside it.
  assert.equal(evidence.assistantText, LONG_ANSWER.slice(0, 65_535));
  assert.equal((await deliver(ids)).ok?.insertedCount, 2);
  assert.deepEqual(await commitAndAcknowledge(ids, run), { ok: { status: 'acknowledged' } });
  assert.deepEqual(await queued('lighthouse'), []);
  assert.deepEqual(inMemory(ids.conversationId).messages, messages);
});

test('a turn whose program died before the page enqueued it reaches memory.db from the next start', async () => {
  const { ids, run, evidence } = await runTurn('quay', 'Which boats leave from the quay?');
  await killDriver();
  // The next start's debt reconciliation brings the completed turn into the outbox from
  // the journal and Pi's session, and the delivery takes it from there.
  const debts = await driver.ok('reconcile_pi_backed_ostrel_delivery_debt', { journeyId: 'quay' });
  assert.deepEqual(debts.map((summary) => [summary.itemId, summary.schemaVersion]), [[`turn-${ids.runId}`, '1.1.0']]);
  const journal = await driver.ok('list_turn_journal', { journeyId: 'quay' });
  const record = journal.records.find((r) => r.authority.runId === ids.runId);
  assert.equal(record.phase, 'outbox_enqueued');
  assert.equal((await deliver(ids)).ok?.insertedCount, 2);
  assert.deepEqual(inMemory(ids.conversationId).messages, [
    { role: 'user', content: 'Which boats leave from the quay?' },
    { role: 'assistant', content: evidence.assistantText },
  ]);
  // Not acknowledged until the page has saved the turn as committed in its conversation.
  assert.deepEqual(await acknowledge(ids), { error: 'ostrel_append_authority_missing' });
  assert.deepEqual(await queued('quay'), [run.turnId]);
});

// Ends what is left of a killed program's children that name `text` on their command line.
async function endLeftOver(text) {
  const leftOver = () => fs.readdirSync('/proc').filter((name) => {
    if (!/^\d+$/.test(name)) return false;
    try {
      const environ = fs.readFileSync(`/proc/${name}/environ`, 'utf8').split('\0');
      const stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8');
      return environ.includes(`HOME=${home}`) && !stat.slice(stat.lastIndexOf(')') + 2).startsWith('Z') &&
        fs.readFileSync(`/proc/${name}/cmdline`, 'utf8').includes(text);
    } catch {
      return false;
    }
  });
  await eventually(() => {
    const left = leftOver();
    for (const pid of left) {
      try { process.kill(Number(pid), 'SIGKILL'); } catch { /* gone meanwhile */ }
    }
    return left.length === 0;
  }, `the processes naming ${text} to end`);
}

test('a turn whose program died before its answer is interrupted once a later turn of its thread settled', async () => {
  const thread = await provisionThread(driver, 'ferry');
  const held = { ...thread, runId: 'run-ferry-1' };
  const asked = models.requests.length;
  assert.equal(await driver.ok('start_pi_invocation', { prompt: HOLD_MARKER, config, runAuthority: runAuthority(held) }), null);
  await eventually(() => models.requests.slice(asked).some((r) => JSON.stringify(r).includes(HOLD_MARKER)), 'Pi to ask the model');
  await killDriver();
  await endLeftOver(held.sessionFile);

  // No later turn yet: the open record cannot be settled, and says why in the skip log.
  assert.deepEqual(await driver.ok('reconcile_pi_backed_ostrel_delivery_debt', { journeyId: 'ferry' }), []);
  const skipLog = path.join(homeDataFolder(home), 'ostrel-append-recovery-skips.jsonl');
  const skipped = fs.readFileSync(skipLog, 'utf8').trim().split('\n').map((line) => JSON.parse(line))
    .filter((record) => record.runId === 'run-ferry-1');
  assert.deepEqual(skipped.map((record) => record.reason), ['ostrel_append_pi_recovery_request_open']);

  // The next turn of the thread is admitted over the open record and settles.
  const { ids: next, evidence } = await runTurnOn(thread, 'run-ferry-2', RESUME_TEXT);
  const debts = await driver.ok('reconcile_pi_backed_ostrel_delivery_debt', { journeyId: 'ferry' });
  assert.deepEqual(debts.map((summary) => summary.itemId), ['turn-run-ferry-2']);
  const journal = await driver.ok('list_turn_journal', { journeyId: 'ferry' });
  const interrupted = journal.records.find((r) => r.authority.runId === 'run-ferry-1');
  assert.equal(interrupted.phase, 'interrupted');
  assert.equal(interrupted.lastReceipt.receiptId, 'pi-recovery-interrupted-run-ferry-1');
  assert.equal((await deliver(next)).ok?.insertedCount, 2);
  assert.deepEqual(inMemory(thread.conversationId).messages, [
    { role: 'user', content: RESUME_TEXT }, { role: 'assistant', content: evidence.assistantText },
  ]);
  await driver.ok('release_pi_invocation_lease', { journeyId: 'ferry', runId: 'run-ferry-2' });
});

test('a turn whose authority no longer matches its thread is refused before anything is kept', async () => {
  const data = homeDataFolder(home);
  const ids = idsOf('run-2');
  const stale = runAuthority(ids);
  stale.generation = 2;
  stale.correlation.generation = 2;
  assert.equal(await driver.error('start_pi_invocation', { prompt: 'Hi', config, runAuthority: stale }),
    'Turn no longer matches the active dedicated generation.');
  assert.equal(await driver.error('start_pi_invocation', {
    prompt: ' \n ', config, runAuthority: runAuthority(ids),
  }), 'Pi invocation requires a non-empty prompt packet.');
  const journal = JSON.parse(fs.readFileSync(path.join(data, 'turn-journal', 'travel.json'), 'utf8'));
  assert.equal(journal.records.filter((r) => r.authority.runId === 'run-2').length, 0);
  assert.equal((await driver.ok('inspect_pi_invocations')).entries.length, 0);
});

// Pi's ways of not finishing a turn, played by the scripted Pi (run as the provider command)
// on the same conversation, one turn after the other.
test('turns the real Pi can leave unfinished end with Pi\'s own words and the right outcome', async () => {
  const data = homeDataFolder(home);
  const fakePi = path.join(home, 'fake-pi', 'fake_pi.mjs');
  fs.mkdirSync(path.dirname(fakePi), { recursive: true });
  fs.copyFileSync(path.join(REPO, 'tests', 'fixtures', 'fake_pi.mjs'), fakePi);
  fs.chmodSync(fakePi, 0o755);
  const scripted = { ...config, command: fakePi };
  const cases = [
    { play: { play: 'refuse_prompt' }, outcome: 'process_died', error: 'No API key found for the selected model.' },
    { play: { play: 'handled' }, outcome: 'process_died', error: 'Pi took this message as one of its own commands, so no turn ran.' },
    { play: { play: 'dialog' }, outcome: 'completed' },
    { play: { play: 'provider_error' }, outcome: 'provider_failed', error: '401 Incorrect API key provided. Pi provider ended without a complete assistant answer.', providerFailure: '401 Incorrect API key provided.' },
    { play: { play: 'crash_mid_stream', exitCode: 3 }, outcome: 'process_died', error: 'Pi command exited with status exit code: 3' },
    { play: { play: 'garbage' }, outcome: 'completed', error: 'Could not read Pi stdout: stream did not contain valid UTF-8' },
    { play: { lingerMs: 30000 }, outcome: 'completed' },
  ];
  let n = 10;
  for (const c of cases) {
    const runId = `run-${(n += 1)}`;
    fs.writeFileSync(playFile(), JSON.stringify(c.play));
    const ids = idsOf(runId);
    const done = driver.nextEvent((e) => e.event === 'tesselin-pi-process' &&
      e.payload.authority.runId === runId &&
      (e.payload.kind === 'done' || e.payload.content.startsWith('Terminal turn evidence')));
    assert.equal(await driver.ok('start_pi_invocation', {
      prompt: 'Hello', config: scripted, runAuthority: runAuthority(ids),
    }), null, JSON.stringify(c.play));
    const last = await done;
    const events = piEvents(runId).map((e) => e.payload);
    assert.equal(last.payload.kind, 'done', JSON.stringify({ play: c.play, events }, null, 1));
    const errors = events.filter((e) => e.kind === 'error').map((e) => e.content);
    assert.equal(errors.length, c.error ? 1 : 0, JSON.stringify({ play: c.play, errors }));
    if (c.error) assert.ok(errors[0].startsWith(c.error), errors[0]);
    const journal = JSON.parse(fs.readFileSync(path.join(data, 'turn-journal', 'travel.json'), 'utf8'));
    const record = journal.records.find((r) => r.authority.runId === runId);
    assert.equal(record.terminalOutcome, c.outcome, JSON.stringify(c.play));
    if (c.providerFailure) {
      assert.equal(record.terminalEvidence.providerFailure.message, c.providerFailure);
    }
  }
});

test('a turn is cancelled once, and its worker settles it as cancelled', async () => {
  const data = homeDataFolder(home);
  const fakePi = path.join(home, 'fake-pi', 'fake_pi.mjs');
  fs.writeFileSync(playFile(), JSON.stringify({ play: 'hang' }));
  const ids = idsOf('run-30');
  const agentStarted = driver.nextEvent((e) => e.event === 'tesselin-pi-process' &&
    e.payload.authority.runId === 'run-30' && e.payload.content.includes('"agent_start"'));
  const done = driver.nextEvent((e) => e.event === 'tesselin-pi-process' &&
    e.payload.authority.runId === 'run-30' && e.payload.kind === 'done');
  assert.equal(await driver.ok('start_pi_invocation', {
    prompt: 'Hello', config: { ...config, command: fakePi }, runAuthority: runAuthority(ids),
  }), null);
  await agentStarted;
  // A working turn's open record is no delivery debt: nothing of the Journey is touched,
  // while another Journey's debts are still settled.
  const journalFile = path.join(data, 'turn-journal', 'travel.json');
  const skipLog = path.join(data, 'ostrel-append-recovery-skips.jsonl');
  const untouched = () => [fs.readFileSync(journalFile, 'utf8'), fs.existsSync(skipLog) && fs.readFileSync(skipLog, 'utf8')];
  const kept = untouched();
  assert.equal(await driver.error('reconcile_pi_backed_ostrel_delivery_debt', { journeyId: 'travel' }),
    'ostrel_append_pi_recovery_active_lease');
  assert.deepEqual(untouched(), kept);
  assert.deepEqual(await driver.ok('reconcile_pi_backed_ostrel_delivery_debt', { journeyId: 'harbour' }), []);
  const run = { journeyId: 'travel', runId: 'run-30' };
  assert.equal(await driver.ok('cancel_pi_invocation', run), null);
  await done;
  const events = piEvents('run-30').map((e) => e.payload);
  assert.deepEqual(events.filter((e) => e.kind === 'cancelled').map((e) => e.content),
    ['Pi invocation cancelled.']);
  const journal = JSON.parse(fs.readFileSync(path.join(data, 'turn-journal', 'travel.json'), 'utf8'));
  const record = journal.records.find((r) => r.authority.runId === 'run-30');
  assert.equal(record.terminalOutcome, 'cancelled');
  assert.equal(record.cancellationIntent, 'requested');
  assert.equal(await driver.error('cancel_pi_invocation', run), 'The targeted Pi invocation is not running.');
});
