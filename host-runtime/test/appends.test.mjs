import assert from 'node:assert/strict';
import { test } from 'node:test';

import { homeWithHost, withDatabase } from './harness.mjs';

const ensure = (journeyId, sessionId) => ({
  interface: 'tesselin_harness',
  journeyId,
  sessionId,
  title: 'Planning',
});

const message = (id, role, content, createdAt = '2026-01-01T00:00:00.000Z') => ({
  id,
  role,
  content,
  createdAt,
  metadata: { sourceTurnId: 'turn-1', generation: 1 },
});

const delivery = (conversationId, journeyId, messages) => ({
  schemaVersion: '1.0.0',
  conversationId,
  journeyId,
  sourceInterface: 'tesselin-harness',
  messages,
});

function storedMessages(dbPath, conversationId) {
  return withDatabase(dbPath, (db) =>
    db
      .prepare('SELECT role, content, created_at FROM messages WHERE conversation_id = ? ORDER BY id')
      .all(conversationId)
      .map((row) => ({ ...row })),
  );
}

test('a turn is stored once; delivered again it answers existing', async (t) => {
  const { ok, dbPath } = await homeWithHost(t);
  const { conversationId } = await ok('ensureConversation', ensure('travel', 'session-1'));
  const turn = [message('user-1', 'user', 'Say hello.'), message('assistant-1', 'assistant', 'Hello.')];

  const first = await ok('appendConversationMessages', delivery(conversationId, 'travel', turn));
  assert.deepEqual(first, {
    schemaVersion: '1.0.0',
    status: 'accepted',
    conversationId,
    journeyId: 'travel',
    messages: [
      { id: 'user-1', state: 'inserted' },
      { id: 'assistant-1', state: 'inserted' },
    ],
    insertedCount: 2,
    existingCount: 0,
  });
  const again = await ok('appendConversationMessages', delivery(conversationId, 'travel', turn));
  assert.deepEqual(
    again.messages.map((entry) => entry.state),
    ['existing', 'existing'],
  );
  assert.equal(again.insertedCount, 0);
  assert.equal(again.existingCount, 2);

  // Half of it already there: only the new message is stored.
  const next = [message('user-1', 'user', 'Say hello.'), message('assistant-2', 'assistant', 'Hi.')];
  const mixed = await ok('appendConversationMessages', delivery(conversationId, 'travel', next));
  assert.deepEqual(mixed.messages, [
    { id: 'user-1', state: 'existing' },
    { id: 'assistant-2', state: 'inserted' },
  ]);
  assert.deepEqual(storedMessages(dbPath, conversationId), [
    { role: 'user', content: 'Say hello.', created_at: '2026-01-01T00:00:00.000Z' },
    { role: 'assistant', content: 'Hello.', created_at: '2026-01-01T00:00:00.000Z' },
    { role: 'assistant', content: 'Hi.', created_at: '2026-01-01T00:00:00.000Z' },
  ]);
});

test('a repeat with other content is a conflict that stores nothing and changes nothing', async (t) => {
  const { ok, dbPath } = await homeWithHost(t);
  const { conversationId } = await ok('ensureConversation', ensure('travel', 'session-1'));
  const turn = [message('user-1', 'user', 'Say hello.'), message('assistant-1', 'assistant', 'Hello.')];
  await ok('appendConversationMessages', delivery(conversationId, 'travel', turn));
  const before = storedMessages(dbPath, conversationId);

  for (const [what, changed] of [
    ['content', [turn[0], message('assistant-1', 'assistant', 'Hello!')]],
    ['time', [turn[0], message('assistant-1', 'assistant', 'Hello.', '2026-01-01T00:00:01.000Z')]],
    ['role', [turn[0], message('assistant-1', 'user', 'Hello.')]],
    // The new message of the pair is not stored either.
    ['a new message beside it', [message('user-2', 'user', 'New.'), message('assistant-1', 'assistant', 'x')]],
  ]) {
    const answer = await ok('appendConversationMessages', delivery(conversationId, 'travel', changed));
    assert.deepEqual(answer, { schemaVersion: '1.0.0', status: 'rejected', reason: 'idempotency_conflict' }, what);
  }
  assert.deepEqual(storedMessages(dbPath, conversationId), before);

  // The same message id in another conversation is a conflict too.
  const other = (await ok('ensureConversation', ensure('travel', 'session-2'))).conversationId;
  const moved = await ok('appendConversationMessages', delivery(other, 'travel', turn));
  assert.equal(moved.reason, 'idempotency_conflict');
  assert.deepEqual(storedMessages(dbPath, other), []);
});

test('asked only whether a turn is stored, the home answers without storing anything', async (t) => {
  const { ok, reason, dbPath } = await homeWithHost(t);
  const { conversationId } = await ok('ensureConversation', ensure('travel', 'session-1'));
  const turn = [message('user-1', 'user', 'Say hello.'), message('assistant-1', 'assistant', 'Hello.')];
  const asked = (messages) => ({ ...delivery(conversationId, 'travel', messages), storedOnly: true });

  assert.deepEqual(await ok('appendConversationMessages', asked(turn)), { schemaVersion: '1.0.0', status: 'not_stored' });
  assert.deepEqual(storedMessages(dbPath, conversationId), []);
  await ok('appendConversationMessages', delivery(conversationId, 'travel', turn.slice(0, 1)));
  // Half of it is not the turn: still nothing stored, not even the other half.
  assert.deepEqual(await ok('appendConversationMessages', asked(turn)), { schemaVersion: '1.0.0', status: 'not_stored' });
  assert.equal(storedMessages(dbPath, conversationId).length, 1);

  await ok('appendConversationMessages', delivery(conversationId, 'travel', turn));
  const confirmed = await ok('appendConversationMessages', asked(turn));
  assert.equal(confirmed.status, 'accepted');
  assert.deepEqual(confirmed.messages.map((entry) => entry.state), ['existing', 'existing']);
  assert.equal(confirmed.existingCount, 2);
  // Other words under the same ids are a conflict, as for a delivery.
  const changed = [turn[0], message('assistant-1', 'assistant', 'Hello!')];
  assert.equal((await ok('appendConversationMessages', asked(changed))).reason, 'idempotency_conflict');
  assert.equal(
    await reason('appendConversationMessages', { ...delivery(conversationId, 'travel', turn), storedOnly: 'yes' }),
    'invalid_request',
  );
  assert.equal(storedMessages(dbPath, conversationId).length, 2);
});

test('a conversation bound to another Journey is a mismatch until it is rebound', async (t) => {
  const { ok, reason, dbPath } = await homeWithHost(t);
  const { conversationId } = await ok('ensureConversation', ensure('travel', 'session-1'));
  const turn = [message('user-1', 'user', 'Say hello.'), message('assistant-1', 'assistant', 'Hello.')];

  const refused = await ok('appendConversationMessages', delivery(conversationId, 'work', turn));
  assert.deepEqual(refused, { schemaVersion: '1.0.0', status: 'rejected', reason: 'journey_mismatch' });
  assert.deepEqual(storedMessages(dbPath, conversationId), []);
  assert.deepEqual(
    await ok('rebindConversationJourney', { conversationId, journeyId: 'work' }),
    { conversationId, journeyId: 'work', rebound: true, previousJourneyId: 'travel' },
  );
  const accepted = await ok('appendConversationMessages', delivery(conversationId, 'work', turn));
  assert.equal(accepted.status, 'accepted');
  assert.equal(accepted.insertedCount, 2);

  const missing = await ok(
    'appendConversationMessages',
    delivery('conversation-nobody-has', 'work', turn),
  );
  assert.equal(missing.reason, 'conversation_unavailable');

  const bad = (changes) => ({ ...delivery(conversationId, 'work', turn), ...changes });
  for (const request of [
    bad({ schemaVersion: '2.0.0' }),
    bad({ sourceInterface: 'terminal' }),
    bad({ extra: true }),
    bad({ messages: [] }),
    bad({ messages: [...turn, message('user-3', 'user', 'x')] }),
    bad({ messages: [turn[0], { ...turn[1], id: 'has space' }] }),
    bad({ messages: [turn[0], { ...turn[1], role: 'system' }] }),
    bad({ messages: [turn[0], { ...turn[1], content: 7 }] }),
    bad({ messages: [turn[0], { ...turn[1], createdAt: 'two\nlines' }] }),
    bad({ journeyId: 'has space' }),
    bad({ conversationId: 'short' }),
  ]) {
    assert.equal(await reason('appendConversationMessages', request), 'invalid_request', JSON.stringify(request));
  }
});

test('a deleted conversation leaves no delivered message ids behind', async (t) => {
  const { ok, dbPath } = await homeWithHost(t);
  const { conversationId } = await ok('ensureConversation', ensure('travel', 'session-1'));
  const turn = [message('user-1', 'user', 'Say hello.'), message('assistant-1', 'assistant', 'Hello.')];
  await ok('appendConversationMessages', delivery(conversationId, 'travel', turn));
  await ok('deleteConversation', { conversationId, journeyId: 'travel' });
  const left = withDatabase(dbPath, (db) =>
    db.prepare('SELECT count(*) AS n FROM conversation_delivered_messages').get().n);
  assert.equal(left, 0);
  // The same turn delivered into another conversation is then new there.
  const other = (await ok('ensureConversation', ensure('travel', 'session-2'))).conversationId;
  const answer = await ok('appendConversationMessages', delivery(other, 'travel', turn));
  assert.equal(answer.insertedCount, 2);
});
