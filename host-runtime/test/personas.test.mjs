import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { homeWithHost, tempFolder, withDatabase } from './harness.mjs';

const PERSONA_REFUSAL = 'PersonaCallRejectedError';



const guide = { persona: 'guide', name: 'The Guide', prompt: 'Lead the way.' };

test('a persona is created, read, listed and changed with its token', async (t) => {
  const { host, ok, refused } = await homeWithHost(t);
  assert.deepEqual(await ok('listPersonas'), [], 'a new home has no personas and needs no table');

  const created = await ok('createPersona', {
    ...guide,
    name: '  The Guide ',
    description: 'Chosen for directions.',
    routingKeywords: ['map', ' route '],
  });
  assert.equal(created.id, 'guide');
  assert.equal(created.name, 'The Guide');
  assert.equal(created.prompt, 'Lead the way.');
  assert.deepEqual(created.routingKeywords, ['map', 'route']);
  assert.match(created.updatedAt, /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z#[0-9a-f]+$/);
  assert.deepEqual(await ok('readPersona', { persona: 'guide' }), created);

  const plain = await ok('createPersona', { persona: 'a-1', name: 'A', prompt: 'p' });
  assert.equal(plain.description, null);
  assert.deepEqual(plain.routingKeywords, []);
  assert.deepEqual(await ok('listPersonas'), [
    { id: 'a-1', name: 'A', description: null },
    { id: 'guide', name: 'The Guide', description: 'Chosen for directions.' },
  ]);

  const renamed = await ok('updatePersona', {
    persona: 'guide',
    expectedUpdatedAt: created.updatedAt,
    name: 'The Pathfinder',
  });
  assert.equal(renamed.name, 'The Pathfinder');
  assert.equal(renamed.prompt, created.prompt, 'fields not named stay');
  assert.notEqual(renamed.updatedAt, created.updatedAt);

  const stale = await refused('updatePersona', {
    persona: 'guide',
    expectedUpdatedAt: created.updatedAt,
    name: 'Stale',
  });
  assert.deepEqual([stale.name, stale.reason], [PERSONA_REFUSAL, 'persona_changed']);
  assert.equal((await ok('readPersona', { persona: 'guide' })).name, 'The Pathfinder');

  // Null and empty texts remove; every change gives a new token, even several within one
  // millisecond.
  let token = renamed.updatedAt;
  const seen = new Set([created.updatedAt, token]);
  for (const change of [
    { name: null },
    { description: '' },
    { routingKeywords: null },
    { prompt: 'Lead on.' },
    { prompt: 'Lead on.' },
  ]) {
    const changed = await ok('updatePersona', {
      persona: 'guide',
      expectedUpdatedAt: token,
      ...change,
    });
    assert.ok(!seen.has(changed.updatedAt), `a fresh token after ${JSON.stringify(change)}`);
    seen.add(changed.updatedAt);
    token = changed.updatedAt;
  }
  const last = await ok('readPersona', { persona: 'guide' });
  assert.deepEqual(
    [last.name, last.description, last.routingKeywords, last.prompt],
    [null, null, [], 'Lead on.'],
  );
  assert.equal((await host.end()).code, 0);
});

test('persona refusals name their reason', async (t) => {
  const { dbPath, host, ok, refused, call } = await homeWithHost(t);
  const created = await ok('createPersona', guide);
  const update = (change) => ({
    persona: 'guide',
    expectedUpdatedAt: created.updatedAt,
    ...change,
  });
  const another = (change) => ({ ...guide, persona: 'x', ...change });
  const cases = [
    ['readPersona', { persona: 'Guide' }, 'invalid_persona_id'],
    ['readPersona', { persona: 'a--b' }, 'invalid_persona_id'],
    ['readPersona', { persona: 'a-' }, 'invalid_persona_id'],
    ['readPersona', { persona: '' }, 'invalid_persona_id'],
    ['readPersona', { persona: 'a'.repeat(81) }, 'invalid_persona_id'],
    ['readPersona', { persona: 7 }, 'invalid_persona_id'],
    ['readPersona', { persona: 'nobody' }, 'unknown_persona'],
    ['previewPersonaDeletion', { persona: 'nobody' }, 'unknown_persona'],
    ['deletePersona', { persona: 'nobody', expectedDigest: 'a'.repeat(64) }, 'unknown_persona'],
    ['createPersona', guide, 'persona_exists'],
    ['createPersona', another({ name: undefined }), 'invalid_name'],
    ['createPersona', another({ name: '   ' }), 'invalid_name'],
    ['createPersona', another({ name: 'two\nlines' }), 'invalid_name'],
    ['createPersona', another({ name: 'é'.repeat(81) }), 'invalid_name'],
    ['createPersona', another({ prompt: '' }), 'invalid_prompt'],
    ['createPersona', another({ prompt: ' \n ' }), 'invalid_prompt'],
    ['createPersona', another({ description: 'd'.repeat(2001) }), 'invalid_description'],
    ['createPersona', another({ description: 5 }), 'invalid_description'],
    ['createPersona', another({ routingKeywords: 'map' }), 'invalid_routing_keywords'],
    ['createPersona', another({ routingKeywords: [''] }), 'invalid_routing_keywords'],
    ['createPersona', another({ routingKeywords: ['a\tb'] }), 'invalid_routing_keywords'],
    ['createPersona', another({ routingKeywords: ['k'.repeat(81)] }), 'invalid_routing_keywords'],
    [
      'createPersona',
      another({ routingKeywords: Array(201).fill('k') }),
      'invalid_routing_keywords',
    ],
    ['createPersona', another({ id: 'x' }), 'invalid_request'],
    ['updatePersona', update({ name: '' }), 'invalid_name'],
    ['updatePersona', update({ prompt: null }), 'invalid_prompt'],
    ['updatePersona', update({ description: 'd'.repeat(2001) }), 'invalid_description'],
    ['updatePersona', update({ routingKeywords: [1] }), 'invalid_routing_keywords'],
    ['updatePersona', update({}), 'invalid_request'],
    ['updatePersona', update({ name: 'N', expectedUpdatedAt: '' }), 'invalid_request'],
    ['updatePersona', update({ name: 'N', persona: 'nobody' }), 'unknown_persona'],
    ['updatePersona', update({ name: 'N', expectedUpdatedAt: 'not the token' }), 'persona_changed'],
  ];
  for (const [method, request, reason] of cases) {
    const error = await refused(method, request);
    const label = `${method} ${JSON.stringify(request).slice(0, 120)}`;
    assert.equal(error.name, PERSONA_REFUSAL, label);
    assert.equal(error.reason, reason, label);
  }
  // The limits themselves pass, and no refusal changed the persona.
  const longest = await ok('createPersona', {
    persona: `a-${'b'.repeat(78)}`,
    name: 'é'.repeat(80),
    prompt: 'p',
    description: 'd'.repeat(2000),
    routingKeywords: Array(200).fill('k'.repeat(80)),
  });
  assert.equal(longest.routingKeywords.length, 200);
  assert.deepEqual(await ok('readPersona', { persona: 'guide' }), created);

  const noRequest = await call('readPersona', undefined);
  assert.deepEqual(
    [noRequest.error.name, noRequest.error.reason],
    [PERSONA_REFUSAL, 'invalid_request'],
  );
  const gone = path.join(path.dirname(dbPath), 'gone.db');
  const missing = await host.call('listPersonas', { dbPath: gone });
  assert.equal(missing.error.reason, 'no_database');
  assert.equal(fs.existsSync(gone), false, 'no database is made');
  assert.equal((await host.end()).code, 0);
});

test('details that cannot be read block every change but the prompt', async (t) => {
  const { dbPath, host, ok, refused } = await homeWithHost(t);
  await ok('createPersona', guide);
  withDatabase(dbPath, (db) =>
    db.prepare("UPDATE personas SET routing_keywords = 'not json' WHERE id = 'guide'").run(),
  );
  const read = await ok('readPersona', { persona: 'guide' });
  assert.equal(read.routingKeywords, null);
  assert.equal(read.detailsReadable, false);
  const refusal = await refused('updatePersona', {
    persona: 'guide',
    expectedUpdatedAt: read.updatedAt,
    name: 'New',
  });
  assert.equal(refusal.reason, 'metadata_unreadable');
  const saved = await ok('updatePersona', {
    persona: 'guide',
    expectedUpdatedAt: read.updatedAt,
    prompt: 'Only this.',
  });
  assert.equal(saved.prompt, 'Only this.');
  assert.equal((await host.end()).code, 0);
});

// The rows a deletion counts, in tables a home may carry: two of each for "guide", one for
// someone else.
function holdings(dbPath) {
  withDatabase(dbPath, (db) => {
    db.exec(`
      CREATE TABLE runtime_sessions (id INTEGER PRIMARY KEY, persona TEXT);
      CREATE TABLE persona_descriptors (id INTEGER PRIMARY KEY, persona TEXT);
      CREATE TABLE persona_extension_bindings (id INTEGER PRIMARY KEY, persona TEXT);
      CREATE TABLE journeys (id TEXT PRIMARY KEY, default_persona TEXT);
      INSERT INTO runtime_sessions (persona) VALUES ('guide'), ('guide'), ('other');
      INSERT INTO persona_descriptors (persona) VALUES ('guide'), ('guide'), ('other');
      INSERT INTO persona_extension_bindings (persona) VALUES ('guide');
      INSERT INTO journeys VALUES ('j-2', 'guide'), ('j-1', 'guide'), ('j-3', 'other');
      INSERT INTO ostrel_meta VALUES ('sticky_persona', 'guide');
    `);
  });
}

function canonical(value) {
  if (Array.isArray(value)) return `[${value.map(canonical).join(',')}]`;
  if (value !== null && typeof value === 'object') {
    return `{${Object.keys(value)
      .sort()
      .map((key) => `${JSON.stringify(key)}:${canonical(value[key])}`)
      .join(',')}}`;
  }
  return JSON.stringify(value);
}

test('a deletion is previewed, confirmed by its digest, backed up and carried out', async (t) => {
  const { home, dbPath, host, ok, refused } = await homeWithHost(t);
  await ok('createPersona', guide);
  await ok('createPersona', { ...guide, persona: 'other' });

  const bare = await ok('previewPersonaDeletion', { persona: 'other' });
  assert.deepEqual(bare.kept, { conversations: 0, memories: 0, runtime_sessions: 0 });

  holdings(dbPath);
  const preview = await ok('previewPersonaDeletion', { persona: 'guide' });
  const { digest, ...shown } = preview;
  assert.deepEqual(shown, {
    persona: 'guide',
    heirs: [],
    kept: { conversations: 0, memories: 0, runtime_sessions: 2 },
    deleted: { descriptors: 2, identity_integrations: 0, extension_bindings: 1 },
    cleared: { journey_defaults: ['j-1', 'j-2'], sticky_default: true },
  });
  assert.equal(digest, createHash('sha256').update(canonical(shown)).digest('hex'));
  assert.deepEqual(await ok('previewPersonaDeletion', { persona: 'guide' }), preview, 'stable');

  // Anything the preview counts moves the digest; the old one is then refused.
  withDatabase(dbPath, (db) => db.exec("INSERT INTO runtime_sessions (persona) VALUES ('guide')"));
  const stale = await refused('deletePersona', { persona: 'guide', expectedDigest: digest });
  assert.deepEqual([stale.name, stale.reason], [PERSONA_REFUSAL, 'persona_changed']);
  const fresh = await ok('previewPersonaDeletion', { persona: 'guide' });
  assert.notEqual(fresh.digest, digest);
  assert.equal((await ok('readPersona', { persona: 'guide' })).id, 'guide', 'nothing was deleted');

  const deleted = await ok('deletePersona', {
    persona: 'guide',
    expectedDigest: fresh.digest.toUpperCase(),
  });
  const backup = deleted.backup.path;
  assert.ok(backup.startsWith(path.join(home, '.ostrel-desktop', 'backups') + path.sep), backup);
  withDatabase(backup, (copy) => {
    const row = copy.prepare("SELECT id FROM personas WHERE id = 'guide'").get();
    assert.equal(row?.id, 'guide', 'the backup was taken before the deletion');
  });
  assert.deepEqual(await ok('listPersonas'), [
    { id: 'other', name: 'The Guide', description: null },
  ]);
  assert.equal((await refused('readPersona', { persona: 'guide' })).reason, 'unknown_persona');
  withDatabase(dbPath, (db) => {
    const count = (sql) => Number(Object.values(db.prepare(sql).get())[0]);
    assert.equal(count("SELECT count(*) FROM runtime_sessions WHERE persona = 'guide'"), 3, 'kept');
    assert.equal(count("SELECT count(*) FROM persona_descriptors WHERE persona = 'guide'"), 0);
    assert.equal(count('SELECT count(*) FROM persona_descriptors'), 1, "others' rows stay");
    assert.equal(count('SELECT count(*) FROM persona_extension_bindings'), 0);
    assert.equal(count('SELECT count(*) FROM journeys WHERE default_persona IS NULL'), 2);
    assert.equal(count("SELECT count(*) FROM ostrel_meta WHERE key = 'sticky_persona'"), 0);
  });
  assert.equal((await host.end()).code, 0);
});

test('a persona that others inherit from is kept', async (t) => {
  const { dbPath, host, ok, refused } = await homeWithHost(t);
  for (const persona of ['parent', 'child-b', 'child-a']) {
    await ok('createPersona', { ...guide, persona });
  }
  withDatabase(dbPath, (db) =>
    db.exec("UPDATE personas SET inherits = 'parent' WHERE id LIKE 'child-%'"),
  );
  const preview = await ok('previewPersonaDeletion', { persona: 'parent' });
  assert.deepEqual(preview.heirs, ['child-a', 'child-b']);
  const refusal = await refused('deletePersona', {
    persona: 'parent',
    expectedDigest: preview.digest,
  });
  assert.deepEqual([refusal.name, refusal.reason], [PERSONA_REFUSAL, 'persona_has_heirs']);
  assert.equal((await ok('readPersona', { persona: 'parent' })).id, 'parent');

  // Once the heirs are gone, so may the parent go.
  for (const persona of ['child-a', 'child-b']) {
    const { digest } = await ok('previewPersonaDeletion', { persona });
    await ok('deletePersona', { persona, expectedDigest: digest });
  }
  const { digest, heirs } = await ok('previewPersonaDeletion', { persona: 'parent' });
  assert.deepEqual(heirs, []);
  await ok('deletePersona', { persona: 'parent', expectedDigest: digest });
  assert.deepEqual(await ok('listPersonas'), []);
  assert.equal((await host.end()).code, 0);
});

test('a deletion whose backup fails deletes nothing', async (t) => {
  const { home, host, ok, refused } = await homeWithHost(t);
  await ok('createPersona', guide);
  const { digest } = await ok('previewPersonaDeletion', { persona: 'guide' });
  // A file where the backups folder should be.
  fs.writeFileSync(path.join(home, '.ostrel-desktop', 'backups'), 'in the way');
  const refusal = await refused('deletePersona', { persona: 'guide', expectedDigest: digest });
  assert.deepEqual([refusal.name, refusal.reason], [PERSONA_REFUSAL, 'backup_failed']);
  assert.equal((await ok('readPersona', { persona: 'guide' })).id, 'guide');
  await host.end();
});

test('a deletion refuses a linked backups folder and writes nothing through it', async (t) => {
  const { root, home, host, ok, refused } = await homeWithHost(t);
  await ok('createPersona', guide);
  const { digest } = await ok('previewPersonaDeletion', { persona: 'guide' });
  const outside = path.join(root, 'outside');
  fs.mkdirSync(outside);
  fs.symlinkSync(outside, path.join(home, '.ostrel-desktop', 'backups'));
  const refusal = await refused('deletePersona', { persona: 'guide', expectedDigest: digest });
  assert.deepEqual([refusal.name, refusal.reason], [PERSONA_REFUSAL, 'backup_failed']);
  assert.deepEqual(fs.readdirSync(outside), []);
  assert.equal((await ok('readPersona', { persona: 'guide' })).id, 'guide');
  await host.end();
});

test('homes made before personas, and adopted ones, stay current and usable', async (t) => {
  const { dbPath, host, ok } = await homeWithHost(t);
  await ok('createPersona', guide);
  const state = await host.call('inspectMigrationState', { dbPath });
  assert.deepEqual(state.result, { state: 'current' }, 'the personas table is no schema change');

  const foreign = path.join(tempFolder(t), 'old');
  fs.mkdirSync(foreign);
  withDatabase(path.join(foreign, 'memory.db'), (db) =>
    db.exec('CREATE TABLE personas (id TEXT PRIMARY KEY, label TEXT)'),
  );
  const inspected = await host.call('inspectHomeForAdoption', { request: { homePath: foreign } });
  const adopted = await host.call('adoptHome', {
    request: { homePath: foreign, expectedPending: inspected.result.report.pending },
  });
  assert.equal(adopted.ok, true, JSON.stringify(adopted));
  // Its own personas table is not one this host wrote: refused, and left as it was.
  const listed = await host.call('listPersonas', { dbPath: path.join(foreign, 'memory.db') });
  assert.deepEqual([listed.ok, listed.error?.reason], [false, 'database_not_current']);
  assert.equal((await host.end()).code, 0);
});
