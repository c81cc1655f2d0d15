// A finished turn's road from the append outbox into the companion's memory.db: delivery
// through the real host runtime, the home's receipt, acknowledgement, and what survives a
// failing host and a program killed between delivery and acknowledgement.
//
// The turn is the one the real Pi wrote in tests/fixtures/sessions/plain_turn.jsonl, laid
// down as its thread, session and queued item; run by ctest with TESSELIN_COMMAND_DRIVER
// naming the driver program.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { DatabaseSync } from 'node:sqlite';
import { after, before, test } from 'node:test';

import { installPinnedPi } from './conversation_lifecycle_harness.mjs';
import { Driver, IDENTIFIER, homeDataFolder } from './driver.mjs';

const REPO = path.resolve(import.meta.dirname, '..', '..');
const PI_MODULES = path.join(REPO, 'host-runtime', 'pi', 'node_modules');
const SESSION_ID = '01a2b482-fa57-7453-87b7-7d7fe1c6082b';
const AT = '2026-01-01T00:00:00.000Z';

let home;
let driver;
let homeData;
let sessionFile;
let dbPath;

function startDriver(env = {}) {
  driver = new Driver(home, [], env);
}

async function killDriver() {
  const exited = new Promise((resolve) => driver.child.on('exit', resolve));
  driver.child.kill('SIGKILL');
  await exited;
}

before(async () => {
  assert.ok(fs.existsSync(PI_MODULES), 'the pinned Pi is not installed; run tools/setup');
  home = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'tesselin-append-')));
  installPinnedPi(path.join(home, 'data', IDENTIFIER));
  startDriver();
  await driver.ok('create_ostrel_home', { userName: 'ana', folder: null });
  dbPath = path.join(home, 'Ostrel Homes', 'ana', 'memory.db');
  homeData = homeDataFolder(home);
  sessionFile = path.join(homeData, 'pi-sessions', 'plain_turn.jsonl');
  fs.mkdirSync(path.dirname(sessionFile), { recursive: true });
  fs.copyFileSync(path.join(REPO, 'tests', 'fixtures', 'sessions', 'plain_turn.jsonl'), sessionFile);
  fs.mkdirSync(path.join(homeData, 'journey-threads'), { recursive: true });
  fs.writeFileSync(
    path.join(homeData, 'journey-threads', 'travel.json'),
    JSON.stringify({
      schemaVersion: '1.0.0',
      thread: {
        journeyId: 'travel', threadId: 'thread-1', runtimeChannel: 'user', createdAt: AT,
        activeGeneration: 1,
        generations: [{
          generation: 1, status: 'ready', piSessionId: SESSION_ID, piSessionFile: sessionFile,
          ostrelConversationId: 'companion-1', createdAt: AT, activatedAt: AT,
        }],
      },
    }),
  );
  withDatabase((db) =>
    db.prepare(
      "INSERT INTO conversations (id, journey_id, title, started_at) VALUES ('companion-1', 'travel', 'Trip', ?)",
    ).run(AT),
  );
});

after(async () => {
  await driver.stop();
  fs.rmSync(home, { recursive: true, force: true });
});

function withDatabase(body) {
  const db = new DatabaseSync(dbPath);
  try {
    db.exec('PRAGMA busy_timeout = 5000');
    return body(db);
  } finally {
    db.close();
  }
}

const storedMessages = () =>
  withDatabase((db) =>
    db.prepare("SELECT role, content FROM messages WHERE conversation_id = 'companion-1' ORDER BY id")
      .all()
      .map((row) => ({ ...row })));

const message = (id, role, content, createdAt, turnId) => ({
  id, role, content, createdAt, metadata: { sourceTurnId: turnId, generation: 1 },
});

// The Pi-backed item of run `runId`, built from the plain turn.
function item(runId) {
  const turnId = `turn-${runId}`;
  return {
    schemaVersion: '1.1.0', itemId: turnId, journeyId: 'travel', threadId: 'thread-1',
    generation: 1, conversationId: 'companion-1', sourceInterface: 'tesselin-harness',
    createdAt: '2026-12-26T22:40:12.528Z', runId, piSessionId: SESSION_ID,
    piSessionFile: sessionFile, piUserEntryId: '2e7c48f8', piAssistantEntryId: '31db3b9f',
    messages: [
      message(`user-${runId}`, 'user', 'Say hello.', '2026-12-26T22:40:12.458Z', turnId),
      message(`assistant-${runId}`, 'assistant', 'Answer to: Say hello.', '2026-12-26T22:40:12.528Z', turnId),
    ],
  };
}

const outboxPath = () => path.join(homeData, 'ostrel-append-outbox.json');
const queuedIds = () =>
  fs.existsSync(outboxPath())
    ? JSON.parse(fs.readFileSync(outboxPath(), 'utf8')).items.map((i) => i.itemId)
    : [];

function queue(...items) {
  fs.writeFileSync(outboxPath(), JSON.stringify({ schemaVersion: '1.0.0', items, savedAt: AT }));
}

function runAuthority(runId) {
  const correlation = {
    schemaVersion: '0.2.0', journeyId: 'travel', threadId: 'thread-1',
    harnessConversationId: 'thread-1', piSessionId: SESSION_ID, generation: 1,
    activationReceiptActivatedAt: AT, turnId: `turn-${runId}`, runId,
    harnessUserMessageId: `user-${runId}`, harnessAssistantMessageId: `assistant-${runId}`,
    ostrelConversationId: 'companion-1',
  };
  return {
    schemaVersion: '0.1.0', correlation, journeyId: 'travel', runId, turnId: correlation.turnId,
    threadId: 'thread-1', harnessConversationId: 'thread-1', generation: 1,
    piSessionId: SESSION_ID, piSessionFile: sessionFile, ostrelConversationId: 'companion-1',
    activationReceiptActivatedAt: AT, harnessUserMessageId: correlation.harnessUserMessageId,
    harnessAssistantMessageId: correlation.harnessAssistantMessageId,
  };
}

// The dedicated conversation as the front end saves it once the turn's delivery committed.
function commitInConversation(...runIds) {
  const file = path.join(homeData, 'dedicated-journey-conversations', 'travel', 'generation-1.json');
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, JSON.stringify({
    schemaVersion: '1.0.0',
    conversation: {
      id: 'thread-1', journeyId: 'travel',
      liveIdentity: {
        journeyId: 'travel', harnessConversationId: 'thread-1', piSessionId: SESSION_ID,
        piSessionFile: sessionFile, generation: 1, ostrelConversationId: 'companion-1',
        activationReceiptActivatedAt: AT,
      },
      messages: [],
      reconciliation: {
        turns: runIds.map((runId) => ({
          turnId: `turn-${runId}`, runId,
          harness: { state: 'committed', userMessageId: `user-${runId}`, assistantMessageId: `assistant-${runId}` },
          pi: { state: 'committed' },
          ostrel: { state: 'committed', userMessageId: `user-${runId}`, assistantMessageId: `assistant-${runId}` },
        })),
      },
    },
  }));
}

const deliver = (runId) =>
  driver.call('deliver_pi_backed_ostrel_outbox_item', { itemId: `turn-${runId}`, journeyId: 'travel' });
const acknowledge = (runId) =>
  driver.call('acknowledge_ostrel_append_item', {
    itemId: `turn-${runId}`, conversationId: 'companion-1', runAuthority: runAuthority(runId),
  });
const failures = () => {
  const log = path.join(homeData, 'ostrel-append-failures.jsonl');
  return fs.existsSync(log)
    ? fs.readFileSync(log, 'utf8').trim().split('\n').map((line) => JSON.parse(line))
    : [];
};
const resetDatabaseMessages = () =>
  withDatabase((db) => {
    db.exec('DELETE FROM messages');
    db.exec('DELETE FROM conversation_delivered_messages');
  });

test('a queued turn is delivered into memory.db, acknowledged and gone', async () => {
  queue(item('run-1'));
  commitInConversation('run-1');
  // The front end's files alone never remove an item: the home has not seen it yet.
  assert.deepEqual(await acknowledge('run-1'), { error: 'ostrel_append_delivery_unconfirmed' });
  assert.deepEqual(queuedIds(), ['turn-run-1']);

  const receipt = (await deliver('run-1')).ok;
  assert.equal(receipt.status, 'accepted');
  assert.deepEqual(receipt.messages.map((m) => m.state), ['inserted', 'inserted']);
  assert.deepEqual(storedMessages(), [
    { role: 'user', content: 'Say hello.' },
    { role: 'assistant', content: 'Answer to: Say hello.' },
  ]);
  // Delivered again (the front end may repeat it), nothing is stored twice.
  const again = (await deliver('run-1')).ok;
  assert.deepEqual(again.messages.map((m) => m.state), ['existing', 'existing']);
  assert.equal(storedMessages().length, 2);

  assert.deepEqual(await acknowledge('run-1'), { ok: { status: 'acknowledged' } });
  assert.deepEqual(queuedIds(), []);
  assert.deepEqual(await acknowledge('run-1'), { ok: { status: 'already_acknowledged' } });
  assert.deepEqual(await deliver('run-1'), { error: 'ostrel_append_item_missing' });
});

test('a delivery the home could not take is recorded and the item waits for the next', async () => {
  resetDatabaseMessages();
  queue(item('run-2'));
  commitInConversation('run-2');
  const away = `${dbPath}.away`;
  fs.renameSync(dbPath, away);
  const before = failures().length;
  const failed = await deliver('run-2');
  fs.renameSync(away, dbPath);
  assert.deepEqual(failed, { error: 'ostrel_append_process_failed' });
  const recorded = failures().slice(before);
  assert.equal(recorded.length, 1);
  assert.equal(recorded[0].reason, 'ostrel_append_process_failed');
  assert.equal(recorded[0].item.itemId, 'turn-run-2');
  assert.deepEqual(await acknowledge('run-2'), { error: 'ostrel_append_delivery_unconfirmed' });
  assert.deepEqual(queuedIds(), ['turn-run-2']);

  assert.equal((await deliver('run-2')).ok.insertedCount, 2);
  assert.equal(storedMessages().length, 2);
  assert.deepEqual(await acknowledge('run-2'), { ok: { status: 'acknowledged' } });
  assert.deepEqual(queuedIds(), []);
});

test('a program killed between delivery and acknowledgement stores the turn once', async () => {
  resetDatabaseMessages();
  queue(item('run-3'), item('run-4'));
  commitInConversation('run-3', 'run-4');
  assert.equal((await deliver('run-3')).ok.insertedCount, 2);
  assert.equal((await deliver('run-4')).ok.insertedCount, 2);
  // As if the program died after the home stored run-4 but before its receipt was kept.
  const receipts = path.join(homeData, 'ostrel-append-receipts.jsonl');
  const kept = fs.readFileSync(receipts, 'utf8').split('\n').filter((line) => !line.includes('turn-run-4'));
  fs.writeFileSync(receipts, kept.join('\n'));
  await killDriver();

  startDriver();
  assert.deepEqual(await acknowledge('run-3'), { ok: { status: 'acknowledged' } });
  assert.deepEqual(await acknowledge('run-4'), { error: 'ostrel_append_delivery_unconfirmed' });
  const repeated = (await deliver('run-4')).ok;
  assert.deepEqual(repeated.messages.map((m) => m.state), ['existing', 'existing']);
  assert.deepEqual(await acknowledge('run-4'), { ok: { status: 'acknowledged' } });
  assert.deepEqual(queuedIds(), []);
  assert.equal(storedMessages().length, 4, 'each turn is in memory.db once');
});

test('a turn the home holds is acknowledged though Pi\'s session no longer shows it, and one it lacks is never appended', async () => {
  resetDatabaseMessages();
  queue(item('run-11'), item('run-12'));
  commitInConversation('run-11', 'run-12');
  assert.equal((await deliver('run-11')).ok.insertedCount, 2);
  // The session lost the turn (a power cut before it reached the disk): the item can no
  // longer be proven from it.
  const session = fs.readFileSync(sessionFile, 'utf8');
  fs.writeFileSync(sessionFile, `${session.split('\n')[0]}\n`);
  try {
    const receipts = path.join(homeData, 'ostrel-append-receipts.jsonl');
    fs.writeFileSync(receipts, '');
    // A new start: nothing verified before is remembered.
    await killDriver();
    startDriver();
    // The home holds run-11's messages: the delivery says so without storing anything, and
    // the item leaves the outbox.
    const confirmed = (await deliver('run-11')).ok;
    assert.deepEqual(confirmed.messages.map((m) => m.state), ['existing', 'existing']);
    assert.deepEqual(await acknowledge('run-11'), { ok: { status: 'acknowledged' } });
    // run-12 never reached the home: nothing unproven is appended.
    assert.deepEqual(await deliver('run-12'), { error: 'ostrel_append_pi_turn_missing' });
    assert.equal(storedMessages().length, 2);
    assert.deepEqual(queuedIds(), ['turn-run-12']);
  } finally {
    fs.writeFileSync(sessionFile, session);
  }
});

test('a repeat with other content is refused and kept, and the home keeps what it had', async () => {
  resetDatabaseMessages();
  queue(item('run-5'));
  // The home already holds the assistant message of this id with other words.
  withDatabase((db) => {
    const row = db.prepare(
      "INSERT INTO messages (conversation_id, role, content, created_at) VALUES ('companion-1', 'assistant', 'Other words.', '2026-12-26T22:40:12.528Z')",
    ).run();
    db.prepare(
      "INSERT INTO conversation_delivered_messages VALUES ('assistant-run-5', 'companion-1', ?, 'assistant', 'Other words.', '2026-12-26T22:40:12.528Z')",
    ).run(row.lastInsertRowid);
  });
  const before = failures().length;
  // The item's ids carry no times, so the legacy retry does not apply.
  assert.deepEqual(await deliver('run-5'), { error: 'ostrel_append_legacy_timestamp_ineligible' });
  assert.deepEqual(failures().slice(before).map((f) => f.reason), ['ostrel_append_idempotency_conflict']);
  assert.deepEqual(storedMessages(), [{ role: 'assistant', content: 'Other words.' }]);
  assert.deepEqual(queuedIds(), ['turn-run-5']);
});

test('a delivery waiting on the host holds back no other command', async () => {
  await driver.stop();
  startDriver({ OSTREL_HOST_TEST_MODE: 'delay:3000' });
  queue(item('run-6'));
  let deliveredFirst = null;
  const delivery = driver.start('deliver_pi_backed_ostrel_outbox_item', { itemId: 'turn-run-6', journeyId: 'travel' })
    .then((answer) => {
      deliveredFirst ??= true;
      return answer;
    });
  // A moment for the delivery to reach the host.
  await new Promise((resolve) => setTimeout(resolve, 500));
  // Acknowledgement takes the command lock; it answers while the host is still asked.
  const other = await driver.start('acknowledge_ostrel_append_item', {
    itemId: 'turn-run-6', conversationId: 'companion-1', runAuthority: runAuthority('run-6'),
  });
  deliveredFirst ??= false;
  const delivered = await delivery;
  assert.equal(deliveredFirst, false, 'the other command waited for the delivery');
  assert.equal(other.error, 'ostrel_append_authority_missing', 'its turn is not in the conversation yet');
  assert.equal(delivered.ok?.status, 'accepted', JSON.stringify(delivered));
});

test('debt reconciliation with no open turn answers the Journey\'s outbox listing', async () => {
  queue(item('run-7'), { ...item('run-8'), journeyId: 'elsewhere' });
  assert.deepEqual(await driver.ok('reconcile_pi_backed_ostrel_delivery_debt', { journeyId: 'travel' }), [{
    conversationId: 'companion-1', createdAt: '2026-12-26T22:40:12.528Z', generation: 1,
    itemId: 'turn-run-7', journeyId: 'travel', schemaVersion: '1.1.0', threadId: 'thread-1',
  }]);
  assert.equal(
    await driver.error('reconcile_pi_backed_ostrel_delivery_debt', { journeyId: 'no/such' }),
    'Journey id contains unsupported characters.',
  );
});
