import assert from 'node:assert/strict';
import path from 'node:path';
import { test } from 'node:test';

import { homeWithHost, withDatabase } from './harness.mjs';

const KEY = 'sk-or-learning-test-key';


// A host and a home it made. `conversation` adds a conversation of an interface with the
// given [role, content] messages, as the conversation methods would have stored them.
async function homeWithLearning(t, options) {
  const shared = await homeWithHost(t, options);
  const { host, dbPath } = shared;
  let conversations = 0;
  const conversation = (conversationInterface, messages) =>
    withDatabase(dbPath, (db) => {
      const columns = db.prepare('SELECT name FROM pragma_table_info(?)').all('conversations');
      if (!columns.some((column) => column.name === 'interface')) {
        db.exec('ALTER TABLE conversations ADD COLUMN interface TEXT');
      }
      const id = `conversation-${++conversations}`;
      db.prepare('INSERT INTO conversations (id, title, interface) VALUES (?, ?, ?)').run(
        id,
        id,
        conversationInterface,
      );
      const add = db.prepare(
        'INSERT INTO messages (conversation_id, role, content, created_at) VALUES (?, ?, ?, ?)',
      );
      for (const [role, content] of messages) add.run(id, role, content, new Date().toISOString());
      return id;
    });
  // With no key argument the test key goes along; an explicit undefined leaves it out.
  const learn = (request, ...key) => {
    const apiKey = key.length === 0 ? KEY : key[0];
    return host.call('learnFromConversations', {
      ...(apiKey === undefined ? {} : { apiKey }),
      dbPath,
      request,
    });
  };
  const memories = () =>
    withDatabase(dbPath, (db) =>
      db.prepare('SELECT content FROM memories ORDER BY id').all().map((row) => row.content),
    );
  return { ...shared, conversation, learn, memories };
}

const user = (text) => ['user', text];
const assistant = (text) => ['assistant', text];

test('the user messages of one interface become memories, once', async (t) => {
  const { conversation, learn, memories, host } = await homeWithLearning(t);
  conversation('tesselin', [user(' plan the garden '), assistant('Sure.'), user('water daily')]);
  conversation('tesselin_harness', [user('harness words')]);
  conversation('tesselin', [user('   '), user('buy seeds')]);

  const first = await learn({ interface: 'tesselin', limit: 10 });
  assert.equal(first.ok, true, JSON.stringify(first));
  assert.deepEqual(first.result, { pieces: 4, memories: 3, failed: 1, skipped: 1, waiting: 0 });
  assert.deepEqual(memories(), ['plan the garden', 'water daily', 'buy seeds']);

  const again = await learn({ interface: 'tesselin', limit: 10 });
  assert.deepEqual(again.result, { pieces: 0, memories: 0, failed: 0, skipped: 0, waiting: 0 });

  const harness = await learn({ interface: 'tesselin_harness', limit: 10 });
  assert.deepEqual(harness.result, { pieces: 1, memories: 1, failed: 0, skipped: 0, waiting: 0 });
  assert.equal(memories().length, 4);
  assert.doesNotMatch(host.stderrText, new RegExp(KEY));
});

test('the limit leaves the rest waiting for the next pass', async (t) => {
  const { conversation, learn, memories } = await homeWithLearning(t);
  conversation('tesselin', [user('a'), user('b'), assistant('c'), user('d'), user('e')]);

  const none = await learn({ interface: 'tesselin', limit: 0 });
  assert.deepEqual(none.result, { pieces: 0, memories: 0, failed: 0, skipped: 1, waiting: 4 });
  const some = await learn({ interface: 'tesselin', limit: 3 });
  assert.deepEqual(some.result, { pieces: 3, memories: 3, failed: 0, skipped: 0, waiting: 1 });
  const rest = await learn({ interface: 'tesselin', limit: 3 });
  assert.deepEqual(rest.result, { pieces: 1, memories: 1, failed: 0, skipped: 0, waiting: 0 });
  assert.deepEqual(memories(), ['a', 'b', 'd', 'e']);
});

// A pass reads only what it learns: a row past the limit that this host could not even read
// (another program gave it an id beyond JavaScript's safe integers) is only counted.
test('a pass reads no message beyond its limit', async (t) => {
  const { conversation, learn, memories, dbPath } = await homeWithLearning(t);
  const id = conversation('tesselin', [user('a'), assistant('b'), user('c')]);
  withDatabase(dbPath, (db) => {
    db.prepare(
      'INSERT INTO messages (id, conversation_id, role, content, created_at) ' +
        "VALUES (9223372036854775807, ?, 'user', 'far', 't')",
    ).run(id);
    db.prepare(
      'INSERT INTO messages (id, conversation_id, role, content, created_at) ' +
        "VALUES (9223372036854775806, ?, 'assistant', 'far', 't')",
    ).run(id);
  });
  const first = await learn({ interface: 'tesselin', limit: 2 });
  assert.equal(first.ok, true, JSON.stringify(first));
  assert.deepEqual(first.result, { pieces: 2, memories: 2, failed: 0, skipped: 2, waiting: 1 });
  assert.deepEqual(memories(), ['a', 'c']);
});

// A home made before memories named their Journey gets the column on its first pass; each
// memory then names the Journey of the conversation it came from (none for one without).
test("a memory belongs to its conversation's Journey", async (t) => {
  const { dbPath, conversation, learn } = await homeWithLearning(t);
  withDatabase(dbPath, (db) => {
    db.exec('DROP TABLE memories');
    db.exec('CREATE TABLE memories (id INTEGER PRIMARY KEY, content TEXT NOT NULL, created_at TEXT NOT NULL)');
  });
  const travel = conversation('tesselin', [user('book the train')]);
  conversation('tesselin', [user('of the whole home')]);
  withDatabase(dbPath, (db) =>
    db.prepare("UPDATE conversations SET journey_id = 'travel' WHERE id = ?").run(travel),
  );
  assert.equal((await learn({ interface: 'tesselin', limit: 10 })).result.memories, 2);
  const rows = withDatabase(dbPath, (db) =>
    db.prepare('SELECT content, journey_id FROM memories ORDER BY id').all(),
  );
  assert.deepEqual(
    rows.map((row) => [row.content, row.journey_id]),
    [['book the train', 'travel'], ['of the whole home', null]],
  );
});

test('conversations stored without an interface are Tesselin conversations', async (t) => {
  const { dbPath, learn, memories } = await homeWithLearning(t);
  withDatabase(dbPath, (db) => {
    db.prepare("INSERT INTO conversations (id, title) VALUES ('old', 'Old')").run();
    db.prepare(
      'INSERT INTO messages (conversation_id, role, content, created_at) VALUES (?, ?, ?, ?)',
    ).run('old', 'user', 'kept', 't');
  });
  const harness = await learn({ interface: 'tesselin_harness', limit: 10 });
  assert.equal(harness.result.pieces, 0);
  const tesselin = await learn({ interface: 'tesselin', limit: 10 });
  assert.equal(tesselin.result.pieces, 1);
  assert.deepEqual(memories(), ['kept']);
});

test('a row id handed out again after a deletion is a new message', async (t) => {
  const { dbPath, conversation, learn, memories } = await homeWithLearning(t);
  const id = conversation('tesselin', [user('first')]);
  assert.equal((await learn({ interface: 'tesselin', limit: 10 })).result.pieces, 1);
  withDatabase(dbPath, (db) => {
    db.exec('DELETE FROM messages');
    db.prepare(
      'INSERT INTO messages (conversation_id, role, content, created_at) VALUES (?, ?, ?, ?)',
    ).run(id, 'user', 'second', 'later');
  });
  assert.equal((await learn({ interface: 'tesselin', limit: 10 })).result.memories, 1);
  assert.deepEqual(memories(), ['first', 'second']);
});

test('learning refuses without a key and for a request it cannot read', async (t) => {
  const { conversation, learn, memories, host, dbPath } = await homeWithLearning(t);
  conversation('tesselin', [user('not yet')]);
  for (const apiKey of [undefined, '', '  \n', 7]) {
    const reply = await learn({ interface: 'tesselin', limit: 10 }, apiKey);
    assert.equal(reply.ok, false, String(apiKey));
    assert.equal(reply.error.name, 'LearningCallRejectedError');
    assert.equal(reply.error.reason, 'no_key');
  }
  const cases = [
    [{ interface: 'terminal', limit: 1 }, 'invalid_interface'],
    [{ limit: 1 }, 'invalid_interface'],
    [{ interface: 'tesselin', limit: -1 }, 'invalid_limit'],
    [{ interface: 'tesselin', limit: 2.5 }, 'invalid_limit'],
    [{ interface: 'tesselin', limit: '3' }, 'invalid_limit'],
    [{ interface: 'tesselin' }, 'invalid_limit'],
    [['tesselin'], 'invalid_request'],
  ];
  for (const [request, reason] of cases) {
    const reply = await learn(request);
    assert.equal(reply.ok, false, JSON.stringify(request));
    assert.equal(reply.error.reason, reason, JSON.stringify(request));
  }
  const missing = await host.call('learnFromConversations', {
    apiKey: KEY,
    dbPath: path.join(path.dirname(dbPath), 'other.db'),
    request: { interface: 'tesselin', limit: 1 },
  });
  assert.equal(missing.error.reason, 'no_database');
  assert.deepEqual(memories(), []);
  assert.doesNotMatch(host.stderrText, new RegExp(KEY));
});

test('learning-fail-second refuses only the second learning request of a process', async (t) => {
  const env = { OSTREL_HOST_TEST_MODE: 'learning-fail-second' };
  const { conversation, learn } = await homeWithLearning(t, { env });
  conversation('tesselin', [user('one')]);
  assert.equal((await learn({ interface: 'tesselin', limit: 10 })).ok, true);
  const second = await learn({ interface: 'tesselin_harness', limit: 9 });
  assert.equal(second.ok, false);
  assert.deepEqual(
    [second.error.name, second.error.reason],
    ['LearningCallRejectedError', 'test_failure'],
  );
  assert.equal((await learn({ interface: 'tesselin_harness', limit: 9 })).ok, true);
});
