import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { homeWithHost, withDatabase } from './harness.mjs';

const REPLY_LINE_LIMIT = 8 * 1024 * 1024;


function addMessage(dbPath, conversationId) {
  withDatabase(dbPath, (db) =>
    db
      .prepare(
        'INSERT INTO messages (conversation_id, role, content, created_at) ' +
          "VALUES (?, 'user', 'x', 't')",
      )
      .run(conversationId),
  );
}


const ensure = (journeyId, sessionId, title = 'Planning') => ({
  interface: 'tesselin',
  journeyId,
  sessionId,
  title,
});

// The rule Tesselin checks companion conversation ids against.
const COMPANION_ID = /^[A-Za-z0-9][A-Za-z0-9._:-]{7,255}$/;
// Every Journey-id rule of Tesselin accepts what passes this one.
const MINTED_JOURNEY_ID = /^[a-z0-9]+(-[a-z0-9]+)*$/;

test('a session always answers the same conversation, whose id Tesselin accepts', async (t) => {
  const { ok, reason, dbPath } = await homeWithHost(t);
  const first = await ok('ensureConversation', ensure('travel', 'session-1'));
  assert.equal(first.journeyId, 'travel');
  assert.match(first.conversationId, COMPANION_ID);
  assert.deepEqual(await ok('ensureConversation', ensure('travel', 'session-1', 'Other')), first);
  const second = await ok('ensureConversation', ensure('travel', 'session-2'));
  assert.notEqual(second.conversationId, first.conversationId);

  // A rebound conversation stays the session's; its answer then names the new Journey.
  const rebind = { conversationId: first.conversationId, journeyId: 'work' };
  assert.deepEqual(await ok('rebindConversationJourney', rebind), {
    ...rebind,
    rebound: true,
    previousJourneyId: 'travel',
  });
  assert.deepEqual(await ok('rebindConversationJourney', rebind), { ...rebind, rebound: false });
  assert.equal(
    (await ok('ensureConversation', ensure('travel', 'session-1'))).journeyId,
    'work',
  );

  withDatabase(dbPath, (db) => {
    const row = db
      .prepare('SELECT interface FROM conversations WHERE id = ?')
      .get(second.conversationId);
    assert.equal(row.interface, 'tesselin', 'learning reads which interface made it');
  });
  for (const bad of [
    { ...ensure('travel', 's'), interface: 'terminal' },
    { ...ensure('travel', 's'), extra: 1 },
    ensure('has space', 's'),
    ensure('travel', ''),
    ensure('travel', 's', ' '),
    ensure('travel', 's', 'two\nlines'),
  ]) {
    assert.equal(await reason('ensureConversation', bad), 'invalid_request', JSON.stringify(bad));
  }
});

test('the catalog lists, inspects and renames the conversations of a Journey', async (t) => {
  const { ok, refused, reason, dbPath } = await homeWithHost(t);
  const a = (await ok('ensureConversation', ensure('travel', 'a', 'Maps'))).conversationId;
  const b = (await ok('ensureConversation', ensure('travel', 'b', 'Trains'))).conversationId;
  await ok('ensureConversation', ensure('work', 'c'));
  addMessage(dbPath, a);
  addMessage(dbPath, a);
  withDatabase(dbPath, (db) =>
    db
      .prepare("UPDATE conversations SET started_at = '2020-01-01T00:00:00.000Z' WHERE id = ?")
      .run(b),
  );

  const rows = await ok('listJourneyConversations', { journeyId: 'travel', limit: 10 });
  assert.deepEqual(
    rows.map(({ conversationId, title, messageCount }) => ({
      conversationId,
      title,
      messageCount,
    })),
    [
      { conversationId: a, title: 'Maps', messageCount: 2 },
      { conversationId: b, title: 'Trains', messageCount: 0 },
    ],
    'newest first',
  );
  assert.equal(rows[1].startedAt, '2020-01-01T00:00:00.000Z');
  assert.equal((await ok('listJourneyConversations', { journeyId: 'travel', limit: 1 })).length, 1);
  assert.deepEqual(await ok('listJourneyConversations', { journeyId: 'nowhere', limit: 5 }), []);
  for (const limit of [0, 101, 1.5, '5']) {
    const request = { journeyId: 'travel', limit };
    assert.equal(await reason('listJourneyConversations', request), 'invalid_request');
  }

  const inspected = await ok('inspectConversation', { conversationId: a });
  assert.equal(inspected.journeyId, 'travel');
  assert.equal(inspected.conversationId, a);
  assert.equal(inspected.messageCount, 2);
  const missing = await refused('inspectConversation', { conversationId: 'conversation-none' });
  assert.equal(missing.name, 'ConversationCallRejectedError');
  assert.equal(missing.reason, 'conversation_unavailable');

  assert.deepEqual(
    await ok('renameConversation', { conversationId: a, journeyId: 'travel', title: ' Old maps ' }),
    { conversationId: a, journeyId: 'travel', title: 'Old maps' },
  );
  const rename = (journeyId, title) => ({ conversationId: a, journeyId, title });
  assert.equal(
    await reason('renameConversation', rename('work', 'X')),
    'conversation_unavailable',
    "the conversation is not the named Journey's",
  );
  const long = rename('travel', 'x'.repeat(161));
  assert.equal(await reason('renameConversation', long), 'invalid_request');
});

test('a deletion takes a verified backup first, and a second one finds nothing', async (t) => {
  const { ok, refused, dbPath } = await homeWithHost(t);
  const { conversationId } = await ok('ensureConversation', ensure('travel', 'session-1'));
  const kept = (await ok('ensureConversation', ensure('travel', 'session-2'))).conversationId;
  addMessage(dbPath, conversationId);

  assert.equal(
    (await refused('deleteConversation', { conversationId, journeyId: 'unheard-of' })).reason,
    'unknown_journey',
  );
  assert.equal(
    (await refused('deleteConversation', { conversationId: 'short', journeyId: 'travel' })).reason,
    'invalid_request',
  );

  const deleted = await ok('deleteConversation', { conversationId, journeyId: 'travel' });
  assert.equal(deleted.conversationId, conversationId);
  assert.equal(deleted.journeyId, 'travel');
  const { backup } = deleted;
  const bytes = fs.readFileSync(backup.path);
  assert.equal(backup.sizeBytes, bytes.length);
  assert.equal(backup.sha256, createHash('sha256').update(bytes).digest('hex'));
  withDatabase(backup.path, (db) => {
    assert.equal(Object.values(db.prepare('PRAGMA integrity_check').get())[0], 'ok');
    assert.equal(db.prepare('SELECT count(*) AS n FROM messages').get().n, 1, 'taken before');
  });
  withDatabase(dbPath, (db) => {
    assert.equal(db.prepare('SELECT count(*) AS n FROM messages').get().n, 0);
    assert.equal(db.prepare('SELECT count(*) AS n FROM conversations').get().n, 1);
  });

  const again = await refused('deleteConversation', { conversationId, journeyId: 'travel' });
  assert.equal(again.name, 'ConversationCallRejectedError');
  assert.equal(again.reason, 'conversation_unavailable');
  // The session's conversation is gone, so the session gets a new one.
  const fresh = await ok('ensureConversation', ensure('travel', 'session-1'));
  assert.notEqual(fresh.conversationId, conversationId);
  assert.notEqual(fresh.conversationId, kept);
});

test('a deletion whose backup cannot be written deletes nothing', async (t) => {
  const { ok, refused, home, dbPath } = await homeWithHost(t);
  const { conversationId } = await ok('ensureConversation', ensure('travel', 'session-1'));
  // A file where the backups folder belongs.
  fs.writeFileSync(path.join(home, '.ostrel-desktop', 'backups'), 'in the way');
  const error = await refused('deleteConversation', { conversationId, journeyId: 'travel' });
  assert.equal(error.reason, 'backup_failed');
  withDatabase(dbPath, (db) =>
    assert.equal(db.prepare('SELECT count(*) AS n FROM conversations').get().n, 1),
  );
});

test('minted Journey ids are slugs with a tail that every Journey-id rule accepts', async (t) => {
  const { ok, reason } = await homeWithHost(t);
  const long = 'A'.repeat(120);
  const names = ['Travel', 'Travel', 'Ünïcode  ---  Trip!', '日本', 'x', long, '-a--b-'];
  const ids = [];
  for (const name of names) {
    const journey = await ok('addJourney', { name });
    assert.equal(journey.name, name);
    assert.ok(journey.journeyId.length >= 2 && journey.journeyId.length <= 78, journey.journeyId);
    assert.match(journey.journeyId, MINTED_JOURNEY_ID);
    ids.push(journey.journeyId);
  }
  assert.equal(new Set(ids).size, ids.length, 'one name twice gets two ids');
  assert.match(ids[0], /^travel-[0-9a-f]{6}$/);
  assert.match(ids[2], /^unicode-trip-[0-9a-f]{6}$/);
  assert.match(ids[3], /^journey-[0-9a-f]{6}$/);

  assert.equal((await ok('addJourney', { name: 'Mine', slug: 'my-trip' })).journeyId, 'my-trip');
  for (const slug of ['my-trip', 'My-Trip', 'a--b', 'a', 'x'.repeat(79)]) {
    const refusal = await reason('addJourney', { name: 'N', slug });
    assert.equal(refusal, 'invalid_or_duplicate_slug', slug);
  }
});

test('Journey changes carry the token they read; a stale one is journey_changed', async (t) => {
  const { ok, refused, reason, root } = await homeWithHost(t);
  const description = 'Trips and the plans for them.';
  const travel = await ok('addJourney', { name: 'Travel', description });
  assert.equal(travel.status, 'active');
  assert.equal(travel.parentId, null);
  // Read as the companion's identity of it: a Journey never briefed has an empty briefing.
  assert.deepEqual(await ok('readJourney', { journeyId: travel.journeyId }), {
    id: travel.journeyId,
    name: 'Travel',
    content: '',
    updatedAt: travel.createdAt,
  });

  const renamed = await ok('updateJourney', {
    journeyId: travel.journeyId,
    expectedUpdatedAt: travel.updatedAt,
    name: 'Trips',
    status: 'paused',
  });
  assert.equal(renamed.name, 'Trips');
  assert.notEqual(renamed.updatedAt, travel.updatedAt);
  const stale = await refused('updateJourney', {
    journeyId: travel.journeyId,
    expectedUpdatedAt: travel.updatedAt,
    name: 'Again',
  });
  assert.equal(stale.name, 'JourneyCallRejectedError');
  assert.equal(stale.reason, 'journey_changed');

  const token = { journeyId: travel.journeyId, expectedUpdatedAt: renamed.updatedAt };
  for (const [change, expected] of [
    [{ name: '' }, 'invalid_name'],
    [{ status: 'Active' }, 'invalid_status'],
    [{ description: 'too short' }, 'invalid_description'],
    [{}, 'invalid_request'],
    [{ parentId: null }, 'invalid_request'],
  ]) {
    assert.equal(await reason('updateJourney', { ...token, ...change }), expected);
  }
  assert.equal((await refused('readJourney', { journeyId: 'nobody' })).reason, 'unknown_journey');

  // Project paths: an existing real folder, in full.
  const project = path.join(root, 'project');
  fs.mkdirSync(project);
  fs.symlinkSync(project, path.join(root, 'linked'));
  for (const projectPath of ['relative/path', path.join(root, 'missing'), path.join(root, 'linked'),
    path.join(root, 'linked', '.'), path.join(root, 'ana', 'memory.db')]) {
    const request = { journeyId: travel.journeyId, projectPath };
    assert.equal(await reason('setJourneyProjectPath', request), 'invalid_path', projectPath);
  }
  const place = (projectPath) => ({ journeyId: travel.journeyId, projectPath });
  assert.equal((await ok('setJourneyProjectPath', place(project))).projectPath, project);
  assert.equal((await ok('setJourneyProjectPath', place(null))).projectPath, null);
});

test('moves keep positions dense and refuse cycles, stale tokens and bad positions', async (t) => {
  const { ok, refused, reason } = await homeWithHost(t);
  const a = await ok('addJourney', { name: 'A' });
  const b = await ok('addJourney', { name: 'B' });
  const c = await ok('addJourney', { name: 'C', parentId: a.journeyId });
  assert.equal(b.position, 1);
  assert.equal(c.position, 0);
  assert.equal(await reason('addJourney', { name: 'D', parentId: 'nobody' }), 'unknown_parent');

  const move = (journey, parentId, position, expectedUpdatedAt = journey.updatedAt) =>
    ({ journeyId: journey.journeyId, parentId, position, expectedUpdatedAt });
  assert.equal((await refused('moveJourney', move(a, c.journeyId, 0))).reason, 'invalid_parent');
  assert.equal((await refused('moveJourney', move(a, a.journeyId, 0))).reason, 'invalid_parent');
  assert.equal((await refused('moveJourney', move(b, a.journeyId, 2))).reason, 'invalid_position');
  assert.equal((await refused('moveJourney', move(b, 'nobody', 0))).reason, 'unknown_parent');

  const moved = await ok('moveJourney', move(b, a.journeyId, 0));
  assert.equal(moved.parentId, a.journeyId);
  assert.equal((await refused('moveJourney', move(b, null, 0))).reason, 'journey_changed');
  const { journeys: tree } = await ok('listJourneys');
  const at = (id) => tree.find((journey) => journey.journeyId === id);
  assert.equal(at(a.journeyId).position, 0);
  assert.equal(at(b.journeyId).position, 0);
  assert.equal(at(c.journeyId).position, 1);
});

test('every change answers the tree after it; positions place a new Journey', async (t) => {
  const { ok, reason } = await homeWithHost(t);
  const ids = (nodes) => nodes.map((node) => [node.id, ids(node.children ?? [])]);
  const a = await ok('addJourney', { name: 'A', slug: 'a1' });
  assert.deepEqual(ids(a.tree.roots), [['a1', []]]);
  const b = await ok('addJourney', { name: 'B', slug: 'b1', position: 0 });
  assert.deepEqual(ids(b.tree.roots), [['b1', []], ['a1', []]]);
  assert.deepEqual(b.tree, await ok('readJourneyTree'));
  assert.equal(await reason('addJourney', { name: 'C', position: 3 }), 'invalid_position');
  assert.equal(await reason('addJourney', { name: 'C', position: '0' }), 'invalid_position');
  // A move without a token is taken as asked; one with a stale token is not.
  const moved = await ok('moveJourney', { journeyId: 'b1', parentId: 'a1', position: 0 });
  assert.deepEqual(ids(moved.tree.roots), [['a1', [['b1', []]]]]);
  const stale = { journeyId: 'b1', parentId: null, position: 0, expectedUpdatedAt: b.updatedAt };
  assert.equal(await reason('moveJourney', stale), 'journey_changed');
  const renamed = await ok('updateJourney', {
    journeyId: 'a1',
    expectedUpdatedAt: a.updatedAt,
    name: 'A2',
  });
  assert.equal(renamed.tree.roots[0].name, 'A2');
  const preview = await ok('previewJourneyDeletion', { journeyId: 'b1' });
  const done = await ok('deleteJourneyWithRecords', {
    journeyId: 'b1',
    expectedDigest: preview.digest,
  });
  assert.deepEqual(ids(done.tree.roots), [['a1', []]]);
});

// Another program may leave the tree broken; a move must refuse it rather than loop.
test('a move refuses a stored parent cycle and a dangling parent, at once', async (t) => {
  const { dbPath, ok, refused } = await homeWithHost(t);
  const a = await ok('addJourney', { name: 'A' });
  const b = await ok('addJourney', { name: 'B', parentId: a.journeyId });
  const x = await ok('addJourney', { name: 'X' });
  const y = await ok('addJourney', { name: 'Y' });
  const orphan = await ok('addJourney', { name: 'Orphan' });
  withDatabase(dbPath, (db) => {
    db.prepare('UPDATE journeys SET parent_id = ? WHERE id = ?').run(b.journeyId, a.journeyId);
    db.prepare('UPDATE journeys SET parent_id = ? WHERE id = ?').run('gone', orphan.journeyId);
  });
  const cases = [
    { parent: b.journeyId, journey: x, reason: 'parent_cycle' },
    { parent: orphan.journeyId, journey: y, reason: 'dangling_parent' },
  ];
  for (const { parent, journey, reason } of cases) {
    const error = await refused('moveJourney', {
      journeyId: journey.journeyId,
      parentId: parent,
      position: 0,
      expectedUpdatedAt: journey.updatedAt,
    });
    assert.equal(error.name, 'JourneyCallRejectedError');
    assert.equal(error.reason, reason);
  }
  // Nothing moved.
  const { journeys: tree } = await ok('listJourneys');
  assert.equal(tree.find((journey) => journey.journeyId === x.journeyId).parentId, null);
});

test('a Journey deletion confirms its preview and takes exactly what it listed, after a backup', async (t) => {
  const { ok, refused, reason, dbPath } = await homeWithHost(t);
  const parent = await ok('addJourney', { name: 'Travel' });
  const child = await ok('addJourney', { name: 'Work 2', parentId: parent.journeyId });
  const other = await ok('addJourney', { name: 'Garden' });
  const { conversationId } = await ok('ensureConversation', ensure(child.journeyId, 's-1'));
  const kept = await ok('ensureConversation', ensure(other.journeyId, 's-9'));
  addMessage(dbPath, conversationId);
  addMessage(dbPath, conversationId);
  addMessage(dbPath, kept.conversationId);

  const parentPreview = await ok('previewJourneyDeletion', { journeyId: parent.journeyId });
  assert.deepEqual(parentPreview.children, [child.journeyId]);
  const request = (preview) => ({ journeyId: preview.journeyId, expectedDigest: preview.digest });
  assert.equal(
    (await refused('deleteJourneyWithRecords', request(parentPreview))).reason,
    `journey_has_children:${child.journeyId}`,
  );

  // What a home of another Ostrel program keeps besides: memories by Journey and linked to a
  // conversation, runtime sessions, rows kept by conversation, and an extension's table.
  withDatabase(dbPath, (db) => {
    db.exec('ALTER TABLE memories ADD COLUMN conversation_id TEXT');
    const memory = db.prepare(
      "INSERT INTO memories (content, created_at, journey_id, conversation_id) VALUES (?, 't', ?, ?)",
    );
    memory.run('ours', child.journeyId, null);
    memory.run('ours, from its conversation', child.journeyId, conversationId);
    memory.run('of another Journey, learned here', other.journeyId, conversationId);
    memory.run('of another Journey', other.journeyId, kept.conversationId);
    db.exec('CREATE TABLE runtime_sessions (id INTEGER PRIMARY KEY, journey_id TEXT)');
    db.prepare('INSERT INTO runtime_sessions (journey_id) VALUES (?)').run(child.journeyId);
    db.exec('CREATE TABLE conversation_embeddings (id INTEGER PRIMARY KEY, conversation_id TEXT)');
    db.prepare('INSERT INTO conversation_embeddings (conversation_id) VALUES (?)').run(conversationId);
    db.prepare('INSERT INTO conversation_embeddings (conversation_id) VALUES (?)').run(kept.conversationId);
    // A table name is the home's own data: a quote in it must stay inside the name.
    db.exec('CREATE TABLE "ext_a"" OR 1=1 --" (id INTEGER PRIMARY KEY, journey_id TEXT)');
    db.prepare('INSERT INTO "ext_a"" OR 1=1 --" (journey_id) VALUES (?)').run(child.journeyId);
    db.prepare('INSERT INTO "ext_a"" OR 1=1 --" (journey_id) VALUES (?)').run(other.journeyId);
  });
  const { memories } = await ok('listJourneyMemories', { journeyId: child.journeyId });
  assert.equal(memories.length, 2);

  let preview = await ok('previewJourneyDeletion', { journeyId: child.journeyId });
  assert.deepEqual(
    [preview.records, preview.contents, preview.detached, preview.extensions],
    [
      { conversations: 1, memories: 2, runtime_sessions: 1 },
      { conversation_embeddings: 1, messages: 2 },
      { memories: 1 },
      [{ extension: 'a" OR 1=1 --', table: 'ext_a" OR 1=1 --', rows: 1 }],
    ],
  );

  // What it would delete changed since the preview: the confirmation must come from a
  // preview of the current state.
  await ok('ensureConversation', ensure(child.journeyId, 's-2'));
  assert.equal(await reason('deleteJourneyWithRecords', request(preview)), 'journey_changed');

  preview = await ok('previewJourneyDeletion', { journeyId: child.journeyId });
  assert.equal(preview.records.conversations, 2);
  const done = await ok('deleteJourneyWithRecords', request(preview));
  assert.deepEqual(done.deleted.records, { conversations: 2, memories: 2, runtime_sessions: 1 });
  const bytes = fs.readFileSync(done.backup.path);
  assert.equal(done.backup.sha256, createHash('sha256').update(bytes).digest('hex'));
  // The backup was taken before anything went.
  withDatabase(done.backup.path, (db) => {
    assert.equal(db.prepare('SELECT count(*) AS n FROM journeys').get().n, 3);
    assert.equal(db.prepare('SELECT count(*) AS n FROM memories').get().n, 4);
  });
  withDatabase(dbPath, (db) => {
    const column = (sql) => db.prepare(sql).all().map((row) => Object.values(row)[0]);
    assert.deepEqual(column('SELECT content FROM memories ORDER BY id'), [
      'of another Journey, learned here',
      'of another Journey',
    ]);
    // The other Journey's memory stays, its link to the deleted conversation cleared.
    assert.deepEqual(column('SELECT conversation_id FROM memories ORDER BY id'), [null, kept.conversationId]);
    assert.deepEqual(column('SELECT journey_id FROM runtime_sessions'), []);
    assert.deepEqual(column('SELECT conversation_id FROM conversation_embeddings'), [kept.conversationId]);
    assert.deepEqual(column('SELECT journey_id FROM "ext_a"" OR 1=1 --"'), [other.journeyId]);
    assert.deepEqual(column('SELECT conversation_id FROM messages'), [kept.conversationId]);
  });
  assert.equal(await reason('readJourney', { journeyId: child.journeyId }), 'unknown_journey');
  assert.equal(
    (await refused('inspectConversation', { conversationId })).reason,
    'conversation_unavailable',
  );
  // Its parent has no children left and can go as well.
  const last = await ok('previewJourneyDeletion', { journeyId: parent.journeyId });
  await ok('deleteJourneyWithRecords', request(last));
  assert.deepEqual(
    (await ok('listJourneys')).journeys.map((journey) => journey.journeyId),
    [other.journeyId],
  );
});

test('the home stays current after these tables appear', async (t) => {
  const { ok } = await homeWithHost(t);
  await ok('addJourney', { name: 'Travel' });
  await ok('ensureConversation', ensure('travel', 's'));
  assert.deepEqual(await ok('inspectMigrationState'), { state: 'current' });
});

// memory.db may hold texts of any size written by another program; no list answer may grow
// past what Tesselin reads as one reply line, and a cut one says so.
test('list answers stay within one reply line and flag what they cut', async (t) => {
  const { dbPath, ok } = await homeWithHost(t);
  const huge = 'x'.repeat(9 * 1024 * 1024);
  const travel = await ok('addJourney', { name: 'Travel' });
  await ok('ensureConversation', ensure(travel.journeyId, 'session-1'));
  await ok('createPersona', { persona: 'guide', name: 'Guide', prompt: 'Lead.' });
  withDatabase(dbPath, (db) => {
    db.prepare('UPDATE conversations SET title = ?').run(huge);
    db.prepare('UPDATE personas SET name = ?, description = ?').run(huge, huge);
    db.prepare("INSERT INTO memories (content, created_at, journey_id) VALUES (?, 't', ?)").run(
      huge,
      travel.journeyId,
    );
    db.prepare(
      'WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1500) ' +
        "INSERT INTO journeys (id, name, description, parent_id, position, status, created_at, " +
        "updated_at) SELECT 'bulk-' || i, 'Bulk', ?, NULL, i, 'active', 't', 't' FROM n",
    ).run('d'.repeat(4000));
  });
  const size = (value) => Buffer.byteLength(JSON.stringify(value));

  const [persona] = await ok('listPersonas');
  assert.equal(persona.truncated, true);
  assert.equal(persona.name.length, 80);
  assert.equal(persona.description.length, 2000);

  const [row] = await ok('listJourneyConversations', { journeyId: travel.journeyId, limit: 10 });
  assert.equal(row.truncated, true);
  assert.ok(row.title.length < 2000);

  const listed = await ok('listJourneys');
  assert.ok(size(listed) < REPLY_LINE_LIMIT, `${size(listed)} bytes`);
  assert.equal(listed.truncated, true);
  assert.equal(listed.journeys[0].journeyId, travel.journeyId);

  const memories = await ok('listJourneyMemories', { journeyId: travel.journeyId });
  assert.ok(size(memories) < REPLY_LINE_LIMIT, `${size(memories)} bytes`);
  assert.equal(memories.memories[0].truncated, true);
  assert.equal(memories.truncated, false);
  const none = await ok('listJourneyMemories', { journeyId: travel.journeyId, limit: 1 });
  assert.equal(none.memories.length, 1);
});

test('a new home answers a tree with its first Journey, whose id every rule accepts', async (t) => {
  const { ok } = await homeWithHost(t, { keepSeed: true });
  const tree = await ok('readJourneyTree');
  assert.deepEqual(tree.findings, []);
  assert.equal(tree.roots.length, 1);
  const [first] = tree.roots;
  assert.equal(first.name, 'My first Journey');
  assert.match(first.id, MINTED_JOURNEY_ID);
  assert.ok(first.id.length <= 78);
  assert.equal(first.status, 'active');
  assert.ok(!('children' in first) && !('projectPath' in first), JSON.stringify(first));
  assert.equal((await ok('readJourney', { journeyId: first.id })).name, first.name);
});

test('the tree nests Journeys in order and notes the rows it cannot carry', async (t) => {
  const { ok, root, dbPath } = await homeWithHost(t);
  assert.deepEqual(await ok('readJourneyTree'), { roots: [], findings: [] });
  const top = await ok('addJourney', { name: 'Top' });
  const second = await ok('addJourney', { name: 'Second' });
  const child = await ok('addJourney', { name: 'Child', parentId: top.journeyId });
  await ok('addJourney', { name: 'Younger', parentId: top.journeyId });
  const folder = path.join(root, 'work');
  fs.mkdirSync(folder);
  await ok('setJourneyProjectPath', { journeyId: child.journeyId, projectPath: folder });
  // Rows another program may have left: a missing parent, a cycle, a blank name, and a
  // chain deeper than Tesselin's copy holds.
  withDatabase(dbPath, (db) => {
    const insert = db.prepare(
      "INSERT INTO journeys (id, name, parent_id, position, status, created_at, updated_at) " +
        "VALUES (?, ?, ?, ?, 'active', 't', 'u')",
    );
    insert.run('orphan', 'Orphan', 'gone', 0);
    insert.run('loop-a', 'A', 'loop-b', 0);
    insert.run('loop-b', 'B', 'loop-a', 0);
    insert.run('blank', '  ', null, 9);
    for (let level = 0; level <= 17; level += 1) {
      insert.run(`deep-${level}`, `Deep ${level}`, level === 0 ? null : `deep-${level - 1}`, 10);
    }
  });
  const tree = await ok('readJourneyTree');
  const names = (nodes) => nodes.map((node) => node.name);
  assert.deepEqual(names(tree.roots), ['Orphan', 'Top', 'Second', 'Deep 0']);
  const [, shownTop, shownSecond] = tree.roots;
  assert.equal(shownTop.id, top.journeyId);
  assert.deepEqual(names(shownTop.children), ['Child', 'Younger']);
  assert.equal(shownTop.children[0].projectPath, folder);
  assert.ok(!('children' in shownSecond) && !('projectPath' in shownSecond));
  assert.equal(shownSecond.id, second.journeyId);
  let deepest = tree.roots[3];
  let level = 0;
  while (deepest.children) {
    deepest = deepest.children[0];
    level += 1;
  }
  assert.equal(level, 16);
  assert.deepEqual(
    tree.findings.map((finding) => [finding.kind, finding.journeyId]).sort(),
    [
      ['dangling_parent', 'orphan'],
      ['too_deep', 'deep-17'],
      ['unnamed_journey', 'blank'],
      ['unreachable', 'loop-a'],
      ['unreachable', 'loop-b'],
    ],
  );
});
