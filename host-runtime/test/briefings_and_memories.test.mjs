// A Journey's briefing, written through the companion's command line and read through the
// host, and the Journey's memories as the host lists them, on real memory.db files.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { homeWithHost, withDatabase } from './harness.mjs';

const CLI = fileURLToPath(new URL('../ostrel-cli.mjs', import.meta.url));

// The tool as Tesselin runs it: the home's variables only, the text on standard input.
function cli(home, args, { input = '', env } = {}) {
  const run = spawnSync(process.execPath, [CLI, ...args], {
    cwd: home,
    env: env ?? {
      OSTREL_HOME: home,
      OSTREL_USER: path.basename(home),
      DB_PATH: path.join(home, 'memory.db'),
      XDG_CONFIG_HOME: path.join(home, '.ostrel-desktop', 'no-user-configuration'),
    },
    input,
    encoding: 'utf8',
  });
  return { code: run.status, stdout: run.stdout, stderr: run.stderr };
}

test('a briefing set on standard input is what the host reads, with a token of its own', async (t) => {
  const { ok, home } = await homeWithHost(t);
  const journey = await ok('addJourney', { name: 'Travel' });
  const empty = await ok('readJourney', { journeyId: journey.journeyId });
  assert.equal(empty.content, '');

  const text = '# Travel\n\n## Language\n\nÉ português.\n';
  assert.deepEqual(cli(home, ['identity', 'set', 'journey', journey.journeyId], { input: text }), {
    code: 0,
    stdout: '',
    stderr: '',
  });
  const written = await ok('readJourney', { journeyId: journey.journeyId });
  assert.deepEqual({ ...written, updatedAt: undefined }, {
    id: journey.journeyId,
    name: 'Travel',
    content: text,
    updatedAt: undefined,
  });
  assert.notEqual(written.updatedAt, empty.updatedAt);
  // The tree's token is the Journey's own: a briefing write leaves copies of the tree current.
  const [node] = (await ok('readJourneyTree')).roots;
  assert.equal(node.updatedAt, journey.updatedAt);

  // The same text again is a new change, with a new token.
  assert.equal(cli(home, ['identity', 'set', 'journey', journey.journeyId], { input: text }).code, 0);
  assert.notEqual((await ok('readJourney', { journeyId: journey.journeyId })).updatedAt, written.updatedAt);

  // From a file, and read back by `get` exactly.
  const file = path.join(home, 'briefing.md');
  fs.writeFileSync(file, 'From a file.');
  assert.equal(cli(home, ['identity', 'set', 'journey', journey.journeyId, '--file', file]).code, 0);
  assert.deepEqual(cli(home, ['identity', 'get', 'journey', journey.journeyId]), {
    code: 0,
    stdout: 'From a file.',
    stderr: '',
  });
});

test('the tool refuses with one reason line and leaves the briefing as it was', async (t) => {
  const { ok, home } = await homeWithHost(t);
  const { journeyId } = await ok('addJourney', { name: 'Travel' });
  assert.equal(cli(home, ['identity', 'set', 'journey', journeyId], { input: 'Kept.' }).code, 0);
  const set = (input, extra = []) => cli(home, ['identity', 'set', 'journey', journeyId, ...extra], { input });
  const cases = [
    [set(' \n\t\n'), 1, 'Error: A briefing cannot be empty.\n'],
    [set(Buffer.from([0x23, 0xff, 0xfe])), 1, 'Error: The briefing is not UTF-8 text.\n'],
    [cli(home, ['identity', 'set', 'journey', 'nobody'], { input: 'x' }), 1,
      'Error: The home keeps no such Journey.\n'],
    [set('x', ['--file', path.join(home, 'missing.md')]), 1,
      `Error: Could not read ${path.join(home, 'missing.md')}: ENOENT\n`],
    [set('x', ['--file', home]), 1, `Error: ${home} is not a file.\n`],
    [cli(home, ['identity', 'set', 'journey', journeyId], { input: 'x', env: {} }), 1,
      'Error: No Ostrel home is named: set DB_PATH or OSTREL_HOME.\n'],
    [cli(home, ['identity', 'set', 'journey', '../x'], { input: 'x' }), 2,
      'Error: The Journey id is 1 to 128 letters, digits, "-" or "_".\n'],
    [cli(home, ['identity', 'drop', 'journey', journeyId]), 2, undefined],
  ];
  for (const [run, code, stderr] of cases) {
    assert.equal(run.code, code, run.stderr);
    assert.equal(run.stdout, '');
    if (stderr !== undefined) assert.equal(run.stderr, stderr);
    else assert.match(run.stderr, /^Error: usage: /);
  }
  assert.equal((await ok('readJourney', { journeyId })).content, 'Kept.');
});

test('a deleted Journey takes its briefing with it', async (t) => {
  const { ok, home, dbPath } = await homeWithHost(t);
  const { journeyId } = await ok('addJourney', { name: 'Travel', slug: 'travel' });
  assert.equal(cli(home, ['identity', 'set', 'journey', journeyId], { input: 'Gone soon.' }).code, 0);
  const preview = await ok('previewJourneyDeletion', { journeyId });
  await ok('deleteJourneyWithRecords', { journeyId, expectedDigest: preview.digest });
  withDatabase(dbPath, (db) => {
    assert.equal(db.prepare('SELECT count(*) AS n FROM journey_briefings').get().n, 0);
  });
  // A Journey of the same id made again starts without one.
  await ok('addJourney', { name: 'Travel', slug: 'travel' });
  assert.equal((await ok('readJourney', { journeyId })).content, '');
});

test("a Journey's memories: newest first, its own only, with the fields the home keeps", async (t) => {
  const { ok, reason, dbPath } = await homeWithHost(t);
  const { journeyId } = await ok('addJourney', { name: 'Travel' });
  const other = await ok('addJourney', { name: 'Work' });
  assert.deepEqual(await ok('listJourneyMemories', { journeyId }), {
    journeyId, memories: [], truncated: false,
  });
  withDatabase(dbPath, (db) => {
    // A home of this host's own learning: the text alone.
    db.prepare("INSERT INTO memories (content, created_at, journey_id) VALUES (?, 't1', ?)")
      .run(`  First line of a plain memory ${'x'.repeat(100)}\nsecond line`, journeyId);
    for (const column of ['memory_type', 'title', 'layer', 'persona', 'conversation_id', 'readiness_state']) {
      db.exec(`ALTER TABLE memories ADD COLUMN ${column} TEXT`);
    }
    const add = db.prepare(
      'INSERT INTO memories (content, created_at, journey_id, memory_type, title, layer, persona, ' +
        'conversation_id, readiness_state) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)',
    );
    add.run('We go by train.', 't2', journeyId, 'decision', 'Trains', 'core', 'guide', 'c-1', 'ready');
    add.run('Not this one.', 't3', other.journeyId, 'decision', 'Other', null, null, null, null);
    add.run('Kept whole.', 't4', journeyId, 'learning', 'Learned', null, null, null, null);
  });
  const listed = await ok('listJourneyMemories', { journeyId });
  assert.equal(listed.truncated, false);
  assert.deepEqual(listed.memories.map((memory) => memory.content), [
    'Kept whole.',
    'We go by train.',
    `  First line of a plain memory ${'x'.repeat(100)}\nsecond line`,
  ]);
  assert.deepEqual(listed.memories[1], {
    id: listed.memories[1].id,
    memoryType: 'decision',
    title: 'Trains',
    content: 'We go by train.',
    createdAt: 't2',
    layer: 'core',
    persona: 'guide',
    conversationId: 'c-1',
    readinessState: 'ready',
  });
  assert.match(listed.memories[1].id, /^[0-9]+$/);
  // Null columns are left out; a memory without a title is named by its first line.
  assert.deepEqual(Object.keys(listed.memories[0]), ['id', 'memoryType', 'title', 'content', 'createdAt']);
  assert.equal(listed.memories[2].memoryType, '');
  assert.equal(listed.memories[2].title, `First line of a plain memory ${'x'.repeat(50)}…`);

  const limited = await ok('listJourneyMemories', { journeyId, limit: 2 });
  assert.deepEqual([limited.memories.length, limited.truncated], [2, true]);
  for (const limit of [0, 201, 1.5, '2']) {
    assert.equal(await reason('listJourneyMemories', { journeyId, limit }), 'invalid_request');
  }
  assert.equal(await reason('listJourneyMemories', { journeyId: 'nobody' }), 'unknown_journey');
});
