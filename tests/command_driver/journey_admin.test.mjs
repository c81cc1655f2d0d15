// Journey administration end to end: tree changes through the real host runtime and its
// memory.db, the registry republished after each, deletion with its preview, the ground of
// a new Journey, and the documentation tree of a real folder.
//
// Run by ctest with TESSELIN_COMMAND_DRIVER naming the driver program.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { Driver, homeDataFolder } from './driver.mjs';

let home;
let driver;
let firstId;

const SCHEMA = 'ostrel.journey-mutation@1.0';
const DESCRIPTION = 'A Journey made by the administration test.';
const MALFORMED = 'Journey mutation request is malformed.';
const STALE =
  'What this Journey holds changed since the list was shown. Review the new list and confirm again.';

before(async () => {
  home = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'tesselin-admin-')));
  driver = new Driver(home);
  await driver.ok('create_ostrel_home', { userName: 'ana', folder: null });
  firstId = JSON.parse(await driver.ok('refresh_journey_registry')).roots[0].id;
});

after(async () => {
  await driver.stop();
  fs.rmSync(home, { recursive: true, force: true });
});

const homeData = () => homeDataFolder(home);
const registryFile = () => fs.readFileSync(path.join(homeData(), 'journey-registry.json'), 'utf8');

const mutate = (operation, payload, extra = {}) => ({
  activeJourneyId: firstId,
  requestJson: JSON.stringify({ schemaVersion: SCHEMA, operation, payload }),
  ...extra,
});

// Applies a change and checks that the answer's registry is the one published.
async function change(operation, payload, extra) {
  const answer = JSON.parse(await driver.ok('mutate_journey_registry', mutate(operation, payload, extra)));
  assert.deepEqual(JSON.parse(registryFile()), answer.registry);
  assert.deepEqual(JSON.parse(await driver.ok('load_journey_registry')), answer.registry);
  return answer;
}

const find = (nodes, id) => {
  for (const node of nodes) {
    if (node.id === id) return node;
    const below = find(node.children ?? [], id);
    if (below) return below;
  }
  return undefined;
};
const shape = (nodes) => nodes.map((node) => [node.id, shape(node.children ?? [])]);

test('a tree three deep is made, renamed, moved and given a folder; each change republishes', async () => {
  const create = (slug, parentId) => ({ slug, name: slug, description: DESCRIPTION, parentId });
  await change('create_journey', create('trip'));
  await change('create_journey', create('leg', 'trip'));
  let { registry } = await change('create_journey', create('day', 'leg'));
  assert.deepEqual(shape(registry.roots), [[firstId, []], ['trip', [['leg', [['day', []]]]]]]);

  const leg = find(registry.roots, 'leg');
  ({ registry } = await change('update_journey', {
    journeyId: 'leg',
    expectedUpdatedAt: leg.updatedAt,
    name: 'First leg',
  }));
  assert.equal(find(registry.roots, 'leg').name, 'First leg');

  // A move into its own subtree is the host's refusal; nothing local changes, and a
  // refresh still shows what the host holds.
  const before = registryFile();
  assert.equal(
    await driver.error('mutate_journey_registry', mutate('move_journey', { journeyId: 'trip', parentId: 'day', position: 0 })),
    'A Journey cannot be moved under itself or one of its own Journeys.',
  );
  assert.equal(registryFile(), before);
  assert.deepEqual(shape(JSON.parse(await driver.ok('refresh_journey_registry')).roots), shape(registry.roots));

  // Without parentId the move goes to the top level.
  ({ registry } = await change('move_journey', { journeyId: 'day', position: 0 }));
  assert.deepEqual(shape(registry.roots), [['day', []], [firstId, []], ['trip', [['leg', []]]]]);

  const project = path.join(home, 'work', 'trip-files');
  fs.mkdirSync(project, { recursive: true });
  ({ registry } = await change('set_project_path', { journeyId: 'trip', projectPath: project }));
  assert.equal(find(registry.roots, 'trip').projectPath, project);
  ({ registry } = await change('clear_project_path', { journeyId: 'trip' }));
  assert.equal(find(registry.roots, 'trip').projectPath, undefined);
});

test('requests that break a rule are malformed and reach no host', async () => {
  const before = registryFile();
  const raw = (request) => ({ activeJourneyId: firstId, requestJson: JSON.stringify(request) });
  const cases = [
    'not json',
    JSON.stringify({ schemaVersion: SCHEMA, operation: 'create_journey', payload: {}, extra: 1 }),
    JSON.stringify({ schemaVersion: 'ostrel.journey-mutation@1.1', operation: 'move_journey', payload: { journeyId: 'a', position: 0 } }),
    JSON.stringify({ schemaVersion: SCHEMA, operation: 'clear_project_path', payload: { journeyId: 'trip', projectPath: null } }),
    JSON.stringify({ schemaVersion: SCHEMA, operation: 'delete_journey', payload: { journeyId: 'trip', expectedDigest: '' } }),
    JSON.stringify({ schemaVersion: SCHEMA, operation: 'delete_journey', payload: { journeyId: 'trip', expectedDigest: 'x', deleteProjectFolder: 'true' } }),
    JSON.stringify({ schemaVersion: SCHEMA, operation: 'rename_journey', payload: { journeyId: 'trip' } }),
  ];
  for (const requestJson of cases) {
    const answer = await driver.error('mutate_journey_registry', { activeJourneyId: firstId, requestJson });
    assert.equal(answer, MALFORMED, requestJson);
  }
  assert.equal(
    await driver.error('mutate_journey_registry', raw({ schemaVersion: SCHEMA, operation: 'delete_journey', payload: { journeyId: 5, expectedDigest: 'x' } })),
    'Journey deletion target is missing.',
  );
  assert.equal(
    await driver.error('mutate_journey_registry', mutate('delete_journey', { journeyId: firstId, expectedDigest: 'x' })),
    'Deleting the active Journey requires an explicit replacement Journey.',
  );
  assert.equal(
    await driver.error('mutate_journey_registry', mutate('delete_journey', { journeyId: firstId, expectedDigest: 'x' }, { replacementJourneyId: firstId })),
    'Replacement Journey authority is invalid.',
  );
  assert.equal(registryFile(), before);
});

test('a deletion confirms its preview and moves the local records aside', async () => {
  const data = homeData();
  // The thread record names its session; the session file carries that session's header.
  const sessionId = 'tesselin-day-g1-abc';
  const session = `pi-sessions/20250101T000000_${sessionId}.jsonl`;
  const contents = {
    'journey-threads/day.json': JSON.stringify({
      thread: { generations: [{ piSessionId: sessionId, piSessionFile: path.join(data, session) }] },
    }),
    'turn-journal/day.json': 'turn-journal/day.json',
    [session]: `${JSON.stringify({ type: 'session', id: sessionId })}\n`,
  };
  const records = Object.keys(contents);
  for (const record of records) {
    fs.mkdirSync(path.dirname(path.join(data, record)), { recursive: true });
    fs.writeFileSync(path.join(data, record), contents[record]);
  }
  // Sessions no record of this Journey names stay where they are, whatever their names.
  const others = ['pi-sessions/x_desktop-day2-0123456789abcdef.jsonl', 'pi-sessions/x_desktop-day-0123456789abcdef.jsonl'];
  for (const other of others) fs.writeFileSync(path.join(data, other), 'other');

  const preview = JSON.parse(await driver.ok('preview_journey_deletion', { journeyId: 'day' }));
  assert.equal(preview.busy, null);
  assert.equal(preview.folder, null);
  assert.deepEqual(preview.tesselin, { pi_session: 1, thread: 1, turn_journal: 1 });
  assert.match(preview.ostrel.digest, /^[0-9a-f]{64}$/);

  assert.equal(
    await driver.error('mutate_journey_registry', mutate('delete_journey', { journeyId: 'day', expectedDigest: '0'.repeat(64) })),
    STALE,
  );
  for (const record of records) assert.ok(fs.existsSync(path.join(data, record)), record);

  const { deletion, registry } = await change('delete_journey', { journeyId: 'day', expectedDigest: preview.ostrel.digest });
  assert.equal(find(registry.roots, 'day'), undefined);
  assert.deepEqual(deletion.problems, []);
  assert.equal(deletion.folder, null);
  assert.match(deletion.backup, /\.ostrel-desktop/);
  assert.match(deletion.movedAside, /deleted-journeys\/\d{8}T\d{6}Z-day$/);
  for (const record of records) {
    assert.ok(!fs.existsSync(path.join(data, record)), record);
    assert.equal(fs.readFileSync(path.join(deletion.movedAside, record), 'utf8'), contents[record]);
  }
  for (const other of others) assert.ok(fs.existsSync(path.join(data, other)), other);
  assert.equal(
    await driver.error('preview_journey_deletion', { journeyId: '../day' }),
    'Journey id contains unsupported characters.',
  );
});

test('a folder the user chose is never emptied, even when asked', async () => {
  const project = path.join(home, 'work', 'mine');
  fs.mkdirSync(project, { recursive: true });
  fs.writeFileSync(path.join(project, 'notes.md'), 'keep');
  await change('create_journey', { slug: 'mine', name: 'Mine', description: DESCRIPTION, projectPath: project });
  const preview = JSON.parse(await driver.ok('preview_journey_deletion', { journeyId: 'mine' }));
  assert.deepEqual(preview.folder, {
    path: project,
    refusal: 'The project folder was not made by Tesselin for this Journey, so its contents are not deleted.',
  });
  assert.equal(
    await driver.error('mutate_journey_registry', mutate('delete_journey', { journeyId: 'mine', expectedDigest: preview.ostrel.digest, deleteProjectFolder: true })),
    'The project folder was not made by Tesselin for this Journey, so its contents are not deleted. Nothing was deleted.',
  );
  assert.ok(find(JSON.parse(registryFile()).roots, 'mine'));
  const { deletion } = await change('delete_journey', { journeyId: 'mine', expectedDigest: preview.ostrel.digest, deleteProjectFolder: false });
  assert.equal(deletion.folder, null);
  assert.equal(deletion.movedAside, null);
  assert.equal(fs.readFileSync(path.join(project, 'notes.md'), 'utf8'), 'keep');
});

test('a new Journey gets its ground in the planned folder; only that folder is ever emptied', async () => {
  const root = path.join(home, 'Ostrel Journeys');
  const folder = path.join(root, 'grounded');
  const preview = await driver.ok('preview_journey_ground', { request: { slug: 'grounded', parentId: null } });
  assert.deepEqual(preview, {
    folder,
    source: 'default_root',
    existing: 'nothing',
    wouldAdd: ['project/readme.md', 'project/history.md', 'process/agreements.md', 'product/readme.md', 'product/decisions.md'],
    alreadyThere: [],
  });
  const prepared = await driver.ok('prepare_journey_ground', {
    request: ['grounded', 'Grounded', DESCRIPTION, null, null],
  });
  assert.deepEqual(prepared, { folder, foldersCreated: [root, folder] });
  await change('create_journey', { slug: 'grounded', name: 'Grounded', description: DESCRIPTION, projectPath: folder });
  // A file already there is left alone.
  fs.mkdirSync(path.join(folder, 'process'));
  fs.writeFileSync(path.join(folder, 'process', 'agreements.md'), 'ours');
  const settled = await driver.ok('settle_journey_ground', {
    request: { folder, name: 'Grounded', description: '   ', outcome: 'registered', language: 'pt-BR' },
  });
  assert.deepEqual(settled.leftAlone, [`${folder}/process/agreements.md`]);
  assert.equal(settled.created.length, 4);
  assert.deepEqual(settled.foldersCreated, [root, folder, `${folder}/project`, `${folder}/product`]);
  assert.equal(fs.readFileSync(path.join(folder, 'process', 'agreements.md'), 'utf8'), 'ours');
  const readme = fs.readFileSync(path.join(folder, 'project', 'readme.md'), 'utf8');
  assert.match(readme, /^# Grounded\n\n## Propósito\n\nAinda não escrito\./);
  assert.match(
    fs.readFileSync(path.join(folder, 'project', 'history.md'), 'utf8'),
    /^# Histórico\n\n- \d{4}-\d\d-\d\d: A Journey começou\.\n$/,
  );

  // Emptying the folder takes a link inside away as a link; its target stays.
  const outside = path.join(home, 'outside');
  fs.mkdirSync(outside);
  fs.writeFileSync(path.join(outside, 'kept.txt'), 'kept');
  fs.symlinkSync(outside, path.join(folder, 'linked'));
  const preview2 = JSON.parse(await driver.ok('preview_journey_deletion', { journeyId: 'grounded' }));
  assert.deepEqual(preview2.folder, { path: folder, refusal: null });
  // Asking for the folder with a digest of no preview shown is refused.
  assert.equal(
    await driver.error('mutate_journey_registry', mutate('delete_journey', { journeyId: 'grounded', expectedDigest: 'f'.repeat(64), deleteProjectFolder: true })),
    STALE,
  );
  const { deletion } = await change('delete_journey', {
    journeyId: 'grounded',
    expectedDigest: preview2.ostrel.digest,
    deleteProjectFolder: true,
  });
  assert.deepEqual(deletion.folder, { path: folder, removed: 4 });
  assert.deepEqual(deletion.problems, []);
  assert.deepEqual(fs.readdirSync(folder), []);
  assert.equal(fs.readFileSync(path.join(outside, 'kept.txt'), 'utf8'), 'kept');
});

test('a folder laid for a deleted Journey is never emptied for the next Journey that uses it', async () => {
  const folder = path.join(home, 'Ostrel Journeys', 'first-owner');
  await driver.ok('prepare_journey_ground', { request: { slug: 'first-owner', name: 'First', description: DESCRIPTION } });
  await change('create_journey', { slug: 'first-owner', name: 'First', description: DESCRIPTION, projectPath: folder });
  await driver.ok('settle_journey_ground', {
    request: { folder, name: 'First', description: DESCRIPTION, outcome: 'registered' },
  });
  const first = JSON.parse(await driver.ok('preview_journey_deletion', { journeyId: 'first-owner' }));
  assert.deepEqual(first.folder, { path: folder, refusal: null });
  // Deleted without its folder: the folder and its files stay, and are the user's now.
  await change('delete_journey', { journeyId: 'first-owner', expectedDigest: first.ostrel.digest, deleteProjectFolder: false });
  fs.writeFileSync(path.join(folder, 'mine.md'), 'the user\'s');

  for (const slug of ['second-owner', 'first-owner']) {
    await change('create_journey', { slug, name: 'Again', description: DESCRIPTION, projectPath: folder });
    const preview = JSON.parse(await driver.ok('preview_journey_deletion', { journeyId: slug }));
    assert.equal(preview.folder.refusal,
      'The project folder was not made by Tesselin for this Journey, so its contents are not deleted.');
    assert.equal(
      await driver.error('mutate_journey_registry', mutate('delete_journey', { journeyId: slug, expectedDigest: preview.ostrel.digest, deleteProjectFolder: true })),
      'The project folder was not made by Tesselin for this Journey, so its contents are not deleted. Nothing was deleted.',
    );
    await change('delete_journey', { journeyId: slug, expectedDigest: preview.ostrel.digest, deleteProjectFolder: false });
  }
  assert.equal(fs.readFileSync(path.join(folder, 'mine.md'), 'utf8'), 'the user\'s');
});

test('the ground refuses links, bad outcomes and unprepared folders', async () => {
  const root = path.join(home, 'Ostrel Journeys');
  fs.symlinkSync(path.join(home, 'outside'), path.join(root, 'linked-one'));
  assert.equal(
    await driver.error('prepare_journey_ground', { request: { slug: 'linked-one', name: 'L', description: '' } }),
    `${root}/linked-one is a link, and a Journey's folder is not made through a link.`,
  );
  assert.equal(
    await driver.error('settle_journey_ground', { request: { folder: `${root}/x`, name: 'X', description: '', outcome: 'Registered' } }),
    'Unknown outcome "Registered" for a Journey\'s folder.',
  );
  assert.equal(
    await driver.error('settle_journey_ground', { request: { folder: `${root}/x`, name: 'X', description: '', outcome: 'registered' } }),
    `${root}/x was not prepared, so no starting files were made in it.`,
  );
  assert.match(
    await driver.error('prepare_journey_ground', { request: ['a', 'b'] }),
    /invalid length 2, expected struct JourneyGroundRequest with 5 elements$/,
  );
  assert.match(
    await driver.error('preview_journey_ground', { request: { parentId: null } }),
    /missing field `slug`$/,
  );
  // A refused registration takes back the empty folders prepare made, and keeps the rest.
  const prepared = await driver.ok('prepare_journey_ground', { request: { slug: 'refused', name: 'R', description: '' } });
  fs.writeFileSync(path.join(prepared.folder, 'added.txt'), 'x');
  const settled = await driver.ok('settle_journey_ground', {
    request: { folder: prepared.folder, name: 'R', description: '', outcome: 'refused' },
  });
  assert.deepEqual(settled.kept, [prepared.folder]);
  assert.ok(fs.existsSync(path.join(prepared.folder, 'added.txt')));
});

test('the documentation tree lists one folder of the real workspace', async () => {
  const workspace = path.join(home, 'work', 'docs-ws');
  fs.mkdirSync(path.join(workspace, 'Zeta'), { recursive: true });
  fs.mkdirSync(path.join(workspace, 'node_modules'));
  fs.mkdirSync(path.join(workspace, 'guide', 'deep'), { recursive: true });
  for (const name of ['alpha.md', 'Banana.txt', 'apple.SVG', '.hidden', 'Readme', 'readme']) {
    fs.writeFileSync(path.join(workspace, name), 'x');
  }
  fs.symlinkSync(path.join(home, 'outside'), path.join(workspace, 'linked'));
  execFileSync('mkfifo', [path.join(workspace, 'pipe.md')]);
  // A name that is not UTF-8.
  fs.writeFileSync(Buffer.concat([Buffer.from(`${workspace}/`), Buffer.from([0x6e, 0xff, 0x2e, 0x6d, 0x64])]), 'x');
  await change('create_journey', { slug: 'docs', name: 'Docs', description: DESCRIPTION, projectPath: workspace });

  const listing = await driver.ok('list_journey_documentation', { journeyId: 'docs', relativePath: '  ' });
  assert.equal(listing.status, 'ready');
  assert.equal(listing.rootLabel, 'docs-ws');
  assert.deepEqual(
    listing.items.map((item) => [item.name, item.kind, item.previewKind]),
    [
      ['guide', 'folder', 'unavailable'],
      ['Zeta', 'folder', 'unavailable'],
      ['alpha.md', 'file', 'markdown'],
      ['apple.SVG', 'file', 'image'],
      ['Banana.txt', 'file', 'text'],
      ['n\uFFFD.md', 'file', 'markdown'],
      ['pipe.md', 'file', 'markdown'],
      ['Readme', 'file', 'unavailable'],
      ['readme', 'file', 'unavailable'],
    ],
  );
  const alpha = listing.items.find((item) => item.name === 'alpha.md');
  assert.equal(alpha.sizeBytes, 1);
  assert.equal(alpha.childrenLoaded, true);
  assert.equal(typeof alpha.modifiedAt, 'number');
  assert.ok(!('sizeBytes' in listing.items[0]));

  const guide = await driver.ok('list_journey_documentation', { journeyId: 'docs', relativePath: 'guide' });
  assert.deepEqual(guide.items.map((item) => item.relativePath), ['guide/deep']);
  assert.equal((await driver.ok('list_journey_documentation', { journeyId: 'docs', relativePath: 'guide\\deep' })).status, 'empty');
  const outsideVisible = 'Artifact path is outside the visible Journey workspace.';
  for (const relativePath of ['guide/', 'guide//deep', './guide', 'guide/../Zeta', '/guide', 'C:x', '.hidden', 'node_modules', 'Zeta/build']) {
    assert.equal(await driver.error('list_journey_documentation', { journeyId: 'docs', relativePath }), outsideVisible, relativePath);
  }
  assert.equal(
    await driver.error('list_journey_documentation', { journeyId: 'docs', relativePath: 'linked' }),
    'Symbolic-link folders are outside the Artifacts boundary.',
  );
  assert.equal(
    await driver.error('list_journey_documentation', { journeyId: 'docs', relativePath: 'alpha.md' }),
    'Artifact folder is outside the allowed Journey root.',
  );
  assert.equal(
    await driver.error('list_journey_documentation', { journeyId: 'docs', relativePath: Array(17).fill('x').join('/') }),
    'Journey workspace hierarchy exceeds the bounded depth limit.',
  );
  assert.equal(
    await driver.error('list_journey_documentation', { journeyId: 'docs', relativePath: 'missing' }),
    'Could not resolve the selected Journey folder.',
  );
});
