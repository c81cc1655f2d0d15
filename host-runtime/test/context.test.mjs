import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { homeWithHost, withDatabase } from './harness.mjs';

const KEY = 'sk-or-v1-context-test-key-0123456789';

// The shared host and home, with the context calls on top.
async function homeWithContext(t) {
  const context = await homeWithHost(t);
  const { host, dbPath } = context;
  // A key given as undefined is left out of the request, as JSON drops it.
  const deliver = (request, ...key) =>
    host.call('deliverOstrelContext', { apiKey: key.length > 0 ? key[0] : KEY, dbPath, request });
  const delivered = async (request) => {
    const reply = await deliver(request);
    assert.equal(reply.ok, true, JSON.stringify(reply));
    return reply.result;
  };
  const forget = async (sessionId) => {
    const reply = await host.call('forgetOstrelContext', { dbPath, request: { sessionId } });
    assert.equal(reply.ok, true, JSON.stringify(reply));
    return reply.result;
  };
  return { ...context, deliver, delivered, forget };
}


function addConversation(dbPath, id, journeyId) {
  withDatabase(dbPath, (db) =>
    db
      .prepare('INSERT INTO conversations (id, journey_id, title, started_at) VALUES (?, ?, ?, ?)')
      .run(id, journeyId, id, '2025-01-01T00:00:00.000Z'),
  );
}

function addMessage(dbPath, conversationId, role, content) {
  withDatabase(dbPath, (db) =>
    db
      .prepare(
        'INSERT INTO messages (conversation_id, role, content, created_at) VALUES (?, ?, ?, ?)',
      )
      .run(conversationId, role, content, '2025-01-01T00:00:00.000Z'),
  );
}

function addMemory(dbPath, content) {
  withDatabase(dbPath, (db) =>
    db
      .prepare('INSERT INTO memories (content, created_at) VALUES (?, ?)')
      .run(content, '2025-01-01T00:00:00.000Z'),
  );
}

const turn = (sessionId, journeyId = 'journey-1') => ({ sessionId, journeyId, prompt: 'Hello' });

test('a session gets the whole context first, then only what is new, then nothing', async (t) => {
  const { dbPath, delivered } = await homeWithContext(t);
  addConversation(dbPath, 'c1', 'journey-1');
  addConversation(dbPath, 'c2', 'journey-2');
  addMessage(dbPath, 'c1', 'user', 'Plan the\ntrip  to Lisbon.');
  addMessage(dbPath, 'c1', 'assistant', 'Shall we start with trains?');
  addMessage(dbPath, 'c2', 'user', 'Something of another Journey.');
  addMemory(dbPath, 'Ana prefers trains.');

  const first = await delivered(turn('/sessions/a.jsonl'));
  assert.deepEqual(first, {
    kind: 'full',
    persona: null,
    personaName: null,
    block:
      "# Ostrel's context\n\nJourney: journey-1\nPersona: none\n\n## Memories\n" +
      '- Ana prefers trains.\n\n## Recent messages\n- user: Plan the trip to Lisbon.\n' +
      '- assistant: Shall we start with trains?\n',
  });

  const again = await delivered(turn('/sessions/a.jsonl'));
  assert.equal(again.kind, 'nothing');

  addMessage(dbPath, 'c2', 'user', 'Still another Journey.');
  assert.equal((await delivered(turn('/sessions/a.jsonl'))).kind, 'nothing');

  addMessage(dbPath, 'c1', 'user', 'Book the night train.');
  const delta = await delivered(turn('/sessions/a.jsonl'));
  assert.equal(delta.kind, 'delta');
  assert.equal(
    delta.block,
    "# New in Ostrel's context\n\n\n## Recent messages\n- user: Book the night train.\n",
  );

  // Another session, and the same session in another Journey, start over; the same home
  // gives the same block.
  const other = await delivered(turn('/sessions/b.jsonl'));
  assert.equal(other.kind, 'full');
  assert.match(other.block, /Book the night train/);
  const moved = await delivered(turn('/sessions/a.jsonl', 'journey-2'));
  assert.equal(moved.kind, 'full');
  assert.match(moved.block, /Still another Journey/);
  assert.doesNotMatch(moved.block, /Lisbon/);
});

test('a forgotten session is given the whole context again', async (t) => {
  const { dbPath, delivered, forget } = await homeWithContext(t);
  assert.deepEqual(await forget('/sessions/a.jsonl'), { forgotten: false });
  addMemory(dbPath, 'Ana prefers trains.');
  assert.equal((await delivered(turn('/sessions/a.jsonl'))).kind, 'full');
  assert.equal((await delivered(turn('/sessions/b.jsonl'))).kind, 'full');
  assert.equal((await delivered(turn('/sessions/a.jsonl'))).kind, 'nothing');
  assert.deepEqual(await forget('/sessions/a.jsonl'), { forgotten: true });
  const after = await delivered(turn('/sessions/a.jsonl'));
  assert.equal(after.kind, 'full');
  assert.match(after.block, /Ana prefers trains/);
  // Only the named session was forgotten.
  assert.equal((await delivered(turn('/sessions/b.jsonl'))).kind, 'nothing');
});

test("the home's persona is named, and a change of it is new", async (t) => {
  const { host, dbPath, delivered } = await homeWithContext(t);
  const created = await host.call('createPersona', {
    dbPath,
    request: { persona: 'guide', name: 'The Guide', prompt: 'Lead the way.' },
  });
  assert.equal(created.ok, true, JSON.stringify(created));
  // A sticky default that names no persona the home keeps is no persona.
  const setSticky = (value) =>
    withDatabase(dbPath, (db) =>
      db
        .prepare('INSERT OR REPLACE INTO ostrel_meta (key, value) VALUES (?, ?)')
        .run('sticky_persona', value),
    );
  setSticky('gone');
  const none = await delivered(turn('/sessions/a.jsonl'));
  assert.equal(none.persona, null);

  setSticky('guide');
  const named = await delivered(turn('/sessions/a.jsonl'));
  assert.deepEqual(
    { kind: named.kind, persona: named.persona, personaName: named.personaName },
    { kind: 'delta', persona: 'guide', personaName: 'The Guide' },
  );
  assert.equal(named.block, "# New in Ostrel's context\n\nPersona: The Guide (guide)\n");
  const unchanged = await delivered(turn('/sessions/a.jsonl'));
  assert.deepEqual(unchanged, {
    kind: 'nothing',
    block: '',
    persona: 'guide',
    personaName: 'The Guide',
  });
});

test('a request without a key or without its members is refused, and the key is kept nowhere', async (t) => {
  const { home, host, dbPath, deliver } = await homeWithContext(t);
  for (const apiKey of [undefined, '', '  \t', 5, null]) {
    const reply = await deliver(turn('/sessions/a.jsonl'), apiKey);
    assert.equal(reply.ok, false, String(apiKey));
    assert.equal(reply.error.name, 'ContextCallRejectedError');
    assert.equal(reply.error.reason, 'no_key');
  }
  for (const request of [
    undefined,
    ['x'],
    { journeyId: 'journey-1', prompt: 'p' },
    { sessionId: '', journeyId: 'journey-1', prompt: 'p' },
    { sessionId: 's', prompt: 'p' },
    { sessionId: 's', journeyId: 'journey-1' },
    { sessionId: 's', journeyId: 'journey-1', prompt: 5 },
  ]) {
    const reply = await deliver(request);
    assert.equal(reply.ok, false, JSON.stringify(request));
    assert.equal(reply.error.reason, 'invalid_request', JSON.stringify(request));
  }
  const forgetting = await host.call('forgetOstrelContext', { dbPath, request: {} });
  assert.equal(forgetting.error?.reason, 'invalid_request');
  const missing = await host.call('deliverOstrelContext', {
    apiKey: KEY,
    dbPath: path.join(home, 'nothing.db'),
    request: turn('s'),
  });
  assert.equal(missing.error?.reason, 'no_database');

  const ok = await deliver(turn('/sessions/a.jsonl'));
  assert.equal(ok.ok, true, JSON.stringify(ok));
  await host.end();
  assert.doesNotMatch(host.stderrText, /context-test-key/);
  for (const name of fs.readdirSync(home, { recursive: true })) {
    const file = path.join(home, name);
    if (!fs.statSync(file).isFile()) continue;
    assert.equal(fs.readFileSync(file).includes('context-test-key'), false, name);
  }
});
