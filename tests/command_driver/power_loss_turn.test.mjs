// One whole turn under a power cut at every point: admission, the running record, the real
// Pi's session append (against the stand-in model server), the settlement the page makes
// (its dedicated conversation, the segment projections), the outbox item and its delivery
// into the companion's memory.db. The program runs under strace; each state that keeps only
// what was synced (crash_states.mjs) is opened by a fresh program as the page opens a
// Journey after a restart: its stores are read, the turns it still owes are settled from the
// journal and Pi's session, and each is delivered. Every state opens. A turn the page was told
// was done reaches memory.db, once; no state holds half a turn; and a turn the home holds is
// never owed for ever.
//
// Run by ctest with TESSELIN_COMMAND_DRIVER naming the driver program.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { DatabaseSync } from 'node:sqlite';
import { after, before, test } from 'node:test';

import { CrashRecording, assertNoFailures, checkCrashStates } from './crash_states.mjs';
import { Driver, IDENTIFIER } from './driver.mjs';
import {
  conversationDocument, installRealPi, journalMove, provisionThread, runAuthority, startTurnPeers, turnConfig,
} from './pi_turn_setup.mjs';

const REPO = path.resolve(import.meta.dirname, '..', '..');
const PI_MODULES = path.join(REPO, 'host-runtime', 'pi', 'node_modules');
const PROMPT = 'Where does the ferry leave from?';
const ANSWER = 'From the north quay.';

let peers;
let home;
let driverEnv;
let thread;

const appData = () => path.join(home, 'data', IDENTIFIER);

before(async () => {
  assert.ok(fs.existsSync(PI_MODULES), 'the pinned Pi is not installed; run tools/setup');
  peers = await startTurnPeers('tesselin-power-loss-turn-', () => ({ text: ANSWER }));
  home = peers.home;
  driverEnv = { ...peers.env, PI_CODING_AGENT_DIR: '', PI_CODING_AGENT_SESSION_DIR: '' };
  const driver = new Driver(home, [], driverEnv);
  try {
    await driver.ok('create_ostrel_home', { userName: 'ana', folder: null });
    await driver.ok('save_openrouter_key', { key: 'sk-or-v1-answer-200' });
    await installRealPi(driver, appData());
    thread = await provisionThread(driver, 'travel');
  } finally {
    await driver.stop();
  }
});

after(async () => {
  recording?.remove();
  await peers?.close();
});

// A call whose only use is its answer: the name it echoes marks the point in the trace.
const MARKS = ['saved', 'enqueued', 'delivered', 'acknowledged'];
const markText = (name) => `power_loss_mark_${name}`;
const mark = (driver, name) => driver.call(markText(name));

const moveTurn = async (driver, run, nextPhase) =>
  driver.ok('transition_turn_journal', await journalMove(driver, run, nextPhase));

// The turn on the recorded program, from the user's message to its acknowledgement.
async function wholeTurn(driver, ids) {
  const run = runAuthority(ids);
  const done = driver.nextEvent((e) => e.event === 'tesselin-pi-process' &&
    e.payload.authority.runId === ids.runId && ['done', 'error'].includes(e.payload.kind));
  assert.equal(await driver.ok('start_pi_invocation', { prompt: PROMPT, config: turnConfig, runAuthority: run }), null);
  const last = await done;
  assert.equal(last.payload.kind, 'done', last.payload.content);
  const journal = await driver.ok('list_turn_journal', { journeyId: ids.journeyId });
  const evidence = journal.records.find((r) => r.authority.runId === ids.runId).terminalEvidence.piExecution;

  const userAt = '2026-01-01T00:00:01.000Z';
  const userMessage = { id: `user-${ids.runId}`, role: 'user', content: PROMPT, createdAt: userAt };
  const answer = { id: `assistant-${ids.runId}`, role: 'assistant', content: evidence.assistantText, createdAt: evidence.committedAt };
  const turn = (state) => ({
    turnId: `turn-${ids.runId}`, runId: ids.runId, startedAt: userAt,
    harness: { userMessageId: userMessage.id, assistantMessageId: answer.id, state },
    pi: { state, userEntryId: evidence.userEntryId, assistantEntryId: evidence.assistantEntryId },
  });
  const save = (document, extra) => driver.ok('save_dedicated_journey_conversation', {
    journeyId: ids.journeyId, generation: 1, payload: JSON.stringify(document), runAuthority: run, ...extra,
  });
  await save(conversationDocument(ids, { turns: [turn('pending')], messages: [userMessage] }), { mode: 'admitted_pre_frontier' });
  const answered = conversationDocument(ids, { turns: [turn('committed')], messages: [userMessage, answer] });
  await save(answered, { mode: 'active_pre_frontier' });
  const segmentArgs = {
    journeyId: ids.journeyId, threadId: ids.threadId, generation: 1, sessionId: ids.sessionId, sessionFile: ids.sessionFile,
  };
  await driver.ok('refresh_conversation_segments', segmentArgs);
  const projection = JSON.stringify({
    conversation: {
      id: ids.threadId, journeyId: ids.journeyId, messages: [userMessage, answer],
      reconciliation: { turns: [{ turnId: `turn-${ids.runId}` }] },
    },
    liveIdentity: {
      journeyId: ids.journeyId, harnessConversationId: ids.threadId, generation: 1, piSessionId: ids.sessionId,
    },
  });
  await driver.ok('publish_conversation_segment_projections', {
    ...segmentArgs, projections: [{ segmentId: 'segment-1', status: 'current', payload: projection }],
  });
  await mark(driver, 'saved');

  const metadata = { sourceTurnId: `turn-${ids.runId}`, generation: 1 };
  const item = {
    schemaVersion: '1.0.0', itemId: `turn-${ids.runId}`, journeyId: ids.journeyId, threadId: ids.threadId,
    generation: 1, conversationId: ids.conversationId, sourceInterface: 'tesselin-harness',
    createdAt: evidence.committedAt, messages: [{ ...userMessage, metadata }, { ...answer, metadata }],
  };
  assert.equal(await driver.ok('enqueue_ostrel_append_item', { payload: JSON.stringify(item), runAuthority: run }), null);
  await moveTurn(driver, run, 'outbox_enqueued');
  await mark(driver, 'enqueued');

  const delivered = await driver.ok('deliver_pi_backed_ostrel_outbox_item', { itemId: item.itemId, journeyId: ids.journeyId });
  assert.equal(delivered.status, 'accepted');
  await mark(driver, 'delivered');

  const view = JSON.parse(await driver.ok('load_dedicated_journey_conversation_metadata',
    { journeyId: ids.journeyId, threadId: ids.threadId, generation: 1 }));
  const committedAt = new Date().toISOString();
  view.conversation.reconciliation.turns[0].ostrel = {
    state: 'committed', userMessageId: userMessage.id, assistantMessageId: answer.id, committedAt,
  };
  view.conversation.reconciliation.checkpoints = { ostrel: {
    conversationId: ids.conversationId, lastMessageId: answer.id, messageCount: 2, updatedAt: committedAt,
  } };
  await save(view, {
    mode: 'generation_scoped_post_frontier', outboxItemId: item.itemId, outboxConversationId: ids.conversationId,
  });
  await moveTurn(driver, run, 'settled');
  assert.deepEqual(await driver.ok('acknowledge_ostrel_append_item', {
    itemId: item.itemId, conversationId: ids.conversationId, runAuthority: run,
  }), { status: 'acknowledged' });
  await mark(driver, 'acknowledged');
  return { item, segmentArgs };
}

// The companion's messages of the conversation, as memory.db holds them in this state.
function inMemory(conversationId) {
  const db = new DatabaseSync(path.join(home, 'Ostrel Homes', 'ana', 'memory.db'));
  try {
    return db.prepare('SELECT role, content FROM messages WHERE conversation_id = ? ORDER BY id')
      .all(conversationId).map((row) => `${row.role}: ${row.content}`);
  } finally {
    db.close();
  }
}

// The codes the delivery of an owed turn may refuse it with while the page was never told
// the turn was done.
const REFUSALS = new Set([
  'ostrel_append_pi_turn_missing', 'ostrel_append_pi_session_unavailable', 'ostrel_append_pi_session_invalid',
  'ostrel_append_pi_message_mismatch', 'ostrel_append_item_missing',
]);

const PHASES = ['admitted', 'running', 'terminal_durable', 'projected', 'outbox_enqueued', 'settled'];
const EXPECTED = [`user: ${PROMPT}`, `assistant: ${ANSWER}`];
const turnIds = () => ({ ...thread, runId: 'run-1' });

// What is wrong with one state, or nothing. What each store must show once a step was
// answered: the journal's phase, the page's conversation and its current projection, the
// outbox; then, as the page opens the Journey, what it owes is settled and delivered.
async function turnStateProblems(state, turn) {
  const { threadId, sessionId, conversationId, runId } = turnIds();
  const program = new Driver(home, [], driverEnv);
  const problems = [];
  try {
    const answers = {};
    for (const [command, args] of [
      ['list_turn_journal', { journeyId: 'travel' }],
      ['list_ostrel_append_outbox', { journeyId: 'travel' }],
      ['load_dedicated_journey_conversation', { journeyId: 'travel', threadId, generation: 1 }],
      ['load_conversation_segments', { journeyId: 'travel', threadId, generation: 1, sessionId }],
      ['load_current_conversation_segment_projection', turn.segmentArgs],
      ['load_journey_thread', { journeyId: 'travel' }],
    ]) {
      const answer = await program.call(command, args);
      if ('error' in answer) return `${command} failed: ${answer.error}`;
      answers[command] = answer.ok;
    }
    const record = answers.list_turn_journal.records.find((r) => r.authority.runId === runId);
    const phase = record ? PHASES.indexOf(record.phase) : -1;
    const least = state.after('acknowledged') ? 'settled'
      : state.after('enqueued') ? 'outbox_enqueued' : state.after('done') ? 'terminal_durable' : null;
    if (least && phase < PHASES.indexOf(least)) problems.push(`turn journal: ${record?.phase ?? 'no record'}`);
    const conversation = answers.load_dedicated_journey_conversation === null
      ? null : JSON.parse(answers.load_dedicated_journey_conversation).conversation;
    if (state.after('saved') && conversation?.messages?.length !== 2) {
      problems.push('dedicated conversation: the answer is not in it');
    }
    if (state.after('acknowledged') && conversation?.reconciliation?.turns?.[0]?.ostrel?.state !== 'committed') {
      problems.push('dedicated conversation: the receipt is not in it');
    }
    if (state.after('saved') && answers.load_current_conversation_segment_projection === null) {
      problems.push('segment projections: the current projection is gone');
    }
    const queued = answers.list_ostrel_append_outbox.map((summary) => summary.itemId);
    // Once delivered, the acknowledgement may have removed it before it answered.
    if (state.after('enqueued') && !state.after('delivered') && !queued.includes(turn.item.itemId)) {
      problems.push('outbox: the enqueued item is gone');
    }
    if (state.after('acknowledged') && queued.length !== 0) problems.push('outbox: the acknowledged item is back');
    const debts = await program.call('reconcile_pi_backed_ostrel_delivery_debt', { journeyId: 'travel' });
    if ('error' in debts) return `the debt reconciliation failed: ${debts.error}`;
    for (const itemId of debts.ok.map((summary) => summary.itemId)) {
      const delivered = await program.call('deliver_pi_backed_ostrel_outbox_item', { itemId, journeyId: 'travel' });
      if ('error' in delivered && (state.after('done') || !REFUSALS.has(delivered.error))) {
        problems.push(`delivery: ${itemId} refused with ${delivered.error}`);
      }
    }
  } finally {
    await program.stop();
  }
  const held = inMemory(conversationId);
  if (held.length !== 0 && JSON.stringify(held) !== JSON.stringify(EXPECTED)) {
    problems.push(`memory.db: ${JSON.stringify(held)}`);
  }
  if (state.after('done') && held.length === 0) problems.push('memory.db: the turn the page was told was done is not there');
  return problems.length === 0 ? null : problems.join('; ');
}

// The whole turn, recorded once in the first model (a file's bytes and a folder's entries
// only as their last sync left them; the stores' own tests add the prefixes of later folder
// operations). Its states are checked in parts, one test for each stretch of the turn, so
// that no one test runs for minutes.
let recording;
let turn;

test('a whole turn runs to its acknowledgement under strace', async () => {
  recording = new CrashRecording(home, {
    folderPrefixes: false,
    exclude: [path.join('data', IDENTIFIER, 'pi'), 'run', '.local', 'key-server', 'installer'],
    marks: [['"kind":"done"', 'done'], ...MARKS.map((name) => [markText(name), name])],
  });
  const driver = new Driver(home, [], driverEnv, { wrap: recording.begin() });
  try {
    turn = await wholeTurn(driver, turnIds());
  } finally {
    await driver.stop();
  }
  const started = Date.now();
  const { calls, states } = recording.states();
  console.log(`a whole turn: ${calls} calls recorded, ${states.length} crash states built in ` +
    `${((Date.now() - started) / 1000).toFixed(1)} s`);
  assert.ok(states.length > 0);
});

const STRETCHES = [
  ['before "done": every state opens, and the turn is recovered or refused, never half delivered',
    (state) => !state.after('done')],
  ['from "done" until the outbox item is enqueued: the turn is delivered once',
    (state) => state.after('done') && !state.after('enqueued')],
  ['from the outbox item until its acknowledgement: the turn is delivered once',
    (state) => state.after('enqueued') && !state.after('acknowledged')],
  ['once acknowledged: nothing is owed and the turn is in memory.db once',
    (state) => state.after('acknowledged')],
];

for (const [index, [name, select]] of STRETCHES.entries()) {
  test(`a whole turn under a power cut, ${name}`, async (t) => {
    if (!turn) return t.skip('the recorded turn did not finish');
    const last = index === STRETCHES.length - 1;
    const run = await checkCrashStates(`a whole turn, ${name.split(':')[0]}`, recording,
      (state) => turnStateProblems(state, turn), { select, last });
    // Which store each failure was found in.
    const byStore = {};
    for (const failure of run.failures) {
      for (const part of failure.slice(failure.indexOf('): ') + 3).split('; ')) {
        const store = part.split(':')[0];
        byStore[store] = (byStore[store] ?? 0) + 1;
      }
    }
    if (run.failures.length) console.log(`failures by store: ${JSON.stringify(byStore)}`);
    assertNoFailures(run);
  });
}
