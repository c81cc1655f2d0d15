// A Journey's Desktop Conversation catalog end to end: the program's start-up on the
// headless shell, a home made by the real host runtime, catalogs written as the lifecycle
// operations leave them.
//
// Run by ctest with TESSELIN_COMMAND_DRIVER naming the driver program.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { Driver, homeDataFolder } from './driver.mjs';

let home;
let driver;

before(() => {
  home = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'tesselin-desktop-conversations-')));
  driver = new Driver(home);
});

after(async () => {
  await driver.stop();
  fs.rmSync(home, { recursive: true, force: true });
});

const journeyFolder = (journeyId) => path.join(homeDataFolder(home), 'conversation-spaces', journeyId);
const catalogFile = (journeyId) => path.join(journeyFolder(journeyId), 'catalog.json');
const at = '2026-12-01T10:00:00.000Z';

// One conversation as creation writes it, with `generations` generations (the last ready).
function entry(journeyId, n, { title = `Conversation ${n}`, generations = 1 } = {}) {
  const threadId = `thread-${n}`;
  return {
    schemaVersion: '1.0.0',
    journeyId,
    kind: 'desktop_conversation',
    conversationId: `conv-${n}`,
    threadId,
    title,
    updatedAt: at,
    messageCount: 0,
    availability: 'ready',
    sourceConversationId: null,
    sourceMessageLimit: null,
    zExtra: { kept: true },
    authority: {
      activeGeneration: generations,
      runtimeChannel: 'development',
      generations: Array.from({ length: generations }, (_, i) => ({
        generation: i + 1,
        status: i + 1 === generations ? 'ready' : 'inactive',
        piSessionId: `pi-${n}-${i + 1}`,
        piSessionFile: `/sessions/pi-${n}-${i + 1}.jsonl`,
        ostrelConversationId: `ost-${n}-${i + 1}`,
        createdAt: at,
        activatedAt: at,
        ...(i + 1 === generations ? {} : { closedAt: at }),
        activationReceipt: {
          schemaVersion: '1.0.0',
          journeyId,
          threadId,
          generation: i + 1,
          piSessionId: `pi-${n}-${i + 1}`,
          ostrelConversationId: `ost-${n}-${i + 1}`,
          mode: 'ostrel',
          commandAuthority: 'installed',
          runtimeChannel: 'development',
          activatedAt: at,
        },
      })),
    },
  };
}

function writeCatalog(journeyId, entries, extra = {}) {
  fs.mkdirSync(journeyFolder(journeyId), { recursive: true });
  const text = JSON.stringify({ schemaVersion: '1.0.0', journeyId, entries, ...extra }, null, 2);
  fs.writeFileSync(catalogFile(journeyId), text);
  return text;
}

// The text the program writes: keys of every object in byte order, two-space indent.
function sorted(value) {
  if (Array.isArray(value)) return value.map(sorted);
  if (value && typeof value === 'object') {
    return Object.fromEntries(Object.keys(value).sort().map((key) => [key, sorted(value[key])]));
  }
  return value;
}
const written = (document) => JSON.stringify(sorted(document), null, 2);

test('before a home is bound the load answers the unbound sentence; ids are checked', async () => {
  assert.equal(
    await driver.error('load_desktop_conversation_catalog', { journeyId: 'j1' }),
    'Could not resolve app data directory: Tesselin is unbound. Choose an Ostrel home made for Tesselin.',
  );
  await driver.ok('create_ostrel_home', { userName: 'ana', folder: null });
  assert.equal(
    await driver.error('load_desktop_conversation_catalog', { journeyId: 'j/1' }),
    'Journey id contains unsupported characters.',
  );
});

test('a Journey without a catalog lists the empty catalog and nothing is created', async () => {
  assert.deepEqual(await driver.ok('load_desktop_conversation_catalog', { journeyId: 'fresh' }), {
    schemaVersion: '1.0.0',
    journeyId: 'fresh',
    entries: [],
  });
  assert.equal(fs.existsSync(journeyFolder('fresh')), false);
});

test('the load answers the catalog as stored, keys it does not know included', async () => {
  writeCatalog('j1', [entry('j1', 2, { generations: 3 }), entry('j1', 1)], { note: 'kept' });
  const listed = await driver.ok('load_desktop_conversation_catalog', { journeyId: 'j1' });
  assert.equal(listed.note, 'kept');
  assert.deepEqual(listed.entries.map((e) => e.conversationId), ['conv-2', 'conv-1']);
  assert.deepEqual(listed.entries[0].zExtra, { kept: true });
});

test('a damaged catalog answers its sentence, is set aside, and the Journey goes on', async () => {
  const damaged = [
    ['{"schemaVersion":', 'Desktop Conversation catalog is invalid.'],
    [JSON.stringify({ schemaVersion: '1.0.0', journeyId: 'J2', entries: [] }), 'Desktop Conversation catalog Journey authority is invalid.'],
  ];
  for (const [text, sentence] of damaged) {
    fs.rmSync(journeyFolder('j2'), { recursive: true, force: true });
    fs.mkdirSync(journeyFolder('j2'), { recursive: true });
    fs.writeFileSync(catalogFile('j2'), text);
    assert.equal(await driver.error('load_desktop_conversation_catalog', { journeyId: 'j2' }), sentence);
    // Kept beside, byte for byte, for the user to recover; never replaced by an empty one.
    const aside = fs.readdirSync(journeyFolder('j2')).filter((name) => name.startsWith('catalog.json.unreadable-'));
    assert.equal(aside.length, 1, sentence);
    assert.equal(fs.readFileSync(path.join(journeyFolder('j2'), aside[0]), 'utf8'), text);
    assert.equal((await driver.ok('load_desktop_conversation_catalog', { journeyId: 'j2' })).entries.length, 0);
  }
  // An entry that breaks a rule (here the same conversation twice) costs only that entry:
  // nothing is set aside.
  fs.rmSync(journeyFolder('j2'), { recursive: true, force: true });
  fs.mkdirSync(journeyFolder('j2'), { recursive: true });
  fs.writeFileSync(catalogFile('j2'), JSON.stringify({ schemaVersion: '1.0.0', journeyId: 'j2', entries: [entry('j2', 1), entry('j2', 1)] }));
  const partly = await driver.ok('load_desktop_conversation_catalog', { journeyId: 'j2' });
  assert.deepEqual(partly.entries.map((e) => e.conversationId), ['conv-1']);
  assert.deepEqual(partly.leftOutEntries.map((e) => [e.position, e.reason]),
    [[1, 'Desktop Conversation catalog contains incomplete authority.']]);
  assert.ok(!fs.readdirSync(journeyFolder('j2')).some((name) => name.includes('unreadable')));
  // A rename does not write over a damaged catalog either: it refuses.
  fs.writeFileSync(catalogFile('j2'), '{"schemaVersion":');
  assert.equal(
    await driver.error('rename_desktop_conversation', { journeyId: 'j2', conversationId: 'conv-1', title: 'New' }),
    'Desktop Conversation catalog is invalid.',
  );
  assert.equal(fs.readFileSync(catalogFile('j2'), 'utf8'), '{"schemaVersion":');
});

// Written past its bound by another program, a catalog is not set aside: its list keeps
// what fits, says what it could not read, and a change that does not grow it keeps the rest.
test('a catalog over its bound lists what fits and keeps the rest', async () => {
  const big = (n) => ({ ...entry('j8', n), zExtra: { notes: 'n'.repeat(400_000) } });
  const text = writeCatalog('j8', [big(1), big(2), big(3)]);
  assert.ok(text.length > 1_048_576);
  const listed = await driver.ok('load_desktop_conversation_catalog', { journeyId: 'j8' });
  assert.deepEqual(listed.entries.map((e) => e.conversationId), ['conv-1', 'conv-2']);
  assert.deepEqual(listed.leftOutEntries, [
    { position: 2, conversationId: 'conv-3', reason: 'Desktop Conversation catalog exceeded its bounded size.' },
  ]);
  assert.deepEqual(fs.readdirSync(journeyFolder('j8')), ['catalog.json']);
  assert.equal(fs.readFileSync(catalogFile('j8'), 'utf8'), text);

  await driver.ok('rename_desktop_conversation', { journeyId: 'j8', conversationId: 'conv-1', title: 'Conversation 9' });
  const stored = JSON.parse(fs.readFileSync(catalogFile('j8'), 'utf8'));
  assert.deepEqual(stored.entries.map((e) => [e.conversationId, e.title]),
    [['conv-1', 'Conversation 9'], ['conv-2', 'Conversation 2'], ['conv-3', 'Conversation 3']]);
  assert.equal(
    await driver.error('rename_desktop_conversation', { journeyId: 'j8', conversationId: 'conv-2', title: 'A longer title than it had' }),
    'Could not durably rename Desktop Conversation.',
  );
});

test('a rename normalizes the title, keeps every other key and refuses a clash', async () => {
  const stored = [entry('j3', 2, { title: 'Garden plans' }), entry('j3', 1, { title: 'Kitchen' })];
  writeCatalog('j3', stored);
  const rename = (conversationId, title) =>
    driver.call('rename_desktop_conversation', { journeyId: 'j3', conversationId, title });

  const renamed = await rename('conv-1', '  The\tnew \u00a0 kitchen  ');
  assert.equal(renamed.ok.title, 'The new kitchen');
  const expected = structuredClone(stored);
  expected[1].title = 'The new kitchen';
  assert.deepEqual(renamed.ok, expected[1]);
  assert.equal(
    fs.readFileSync(catalogFile('j3'), 'utf8'),
    written({ schemaVersion: '1.0.0', journeyId: 'j3', entries: expected }),
  );

  const before = fs.readFileSync(catalogFile('j3'), 'utf8');
  const refusals = [
    ['conv-1', 'garden   PLANS', 'Another Desktop Conversation already uses this title.'],
    ['conv-1', ' \t ', 'Desktop Conversation title is invalid.'],
    ['conv-1', 'x'.repeat(161), 'Desktop Conversation title is invalid.'],
    ['conv-9', 'Free title', 'Desktop Conversation rename target is unavailable.'],
    ['conv.1', 'Free title', 'Pi session id contains unsupported characters.'],
  ];
  for (const [id, title, sentence] of refusals) {
    assert.deepEqual(await rename(id, title), { error: sentence }, title);
  }
  assert.equal(fs.readFileSync(catalogFile('j3'), 'utf8'), before, 'a refused rename writes nothing');
  // Its own title in another letter case, and the longest title, are accepted.
  assert.equal((await rename('conv-2', 'GARDEN plans')).ok.title, 'GARDEN plans');
  assert.equal((await rename('conv-2', `${'é'.repeat(157)} xy`)).ok.title.length, 160);
});

test('a reconciliation records the page view of the active generation only', async () => {
  writeCatalog('j4', [entry('j4', 1, { generations: 2 })]);
  const reconcile = (changes) =>
    driver.call('reconcile_desktop_conversation_catalog_entry', {
      journeyId: 'j4',
      threadId: 'thread-1',
      generation: 2,
      updatedAt: '2026-12-02T08:00:00+01:00',
      messageCount: 1_000_000,
      ...changes,
    });
  const done = await reconcile({});
  assert.equal(done.ok.updatedAt, '2026-12-02T08:00:00+01:00', 'kept as received');
  assert.equal(done.ok.messageCount, 1_000_000);
  const stored = JSON.parse(fs.readFileSync(catalogFile('j4'), 'utf8')).entries[0];
  assert.deepEqual(stored, done.ok);
  // A smaller count replaces the stored one all the same.
  assert.equal((await reconcile({ messageCount: 3 })).ok.messageCount, 3);

  const before = fs.readFileSync(catalogFile('j4'), 'utf8');
  const refusals = [
    [{ messageCount: 1_000_001 }, 'Desktop Conversation catalog metadata is invalid.'],
    [{ updatedAt: 'tomorrow' }, 'Desktop Conversation catalog metadata is invalid.'],
    [{ generation: 1 }, 'Desktop Conversation catalog generation authority mismatch.'],
    [{ threadId: 'thread-9' }, 'Desktop Conversation catalog authority is unavailable.'],
    [{ threadId: 'a/b' }, 'Pi session id contains unsupported characters.'],
  ];
  for (const [changes, sentence] of refusals) {
    assert.deepEqual(await reconcile(changes), { error: sentence }, JSON.stringify(changes));
  }
  assert.equal(fs.readFileSync(catalogFile('j4'), 'utf8'), before);
});

test('a change that would take the catalog past its bound is refused, the catalog kept', async () => {
  // Written as the program writes it, 50 bytes under the bound; a 160-character title adds 155.
  const document = (padding, title = 'Short') => ({
    schemaVersion: '1.0.0', journeyId: 'j5', entries: [entry('j5', 1, { title })], padding,
  });
  const base = Buffer.byteLength(written(document('')));
  const text = written(document('p'.repeat(1_048_576 - 50 - base)));
  fs.mkdirSync(journeyFolder('j5'), { recursive: true });
  fs.writeFileSync(catalogFile('j5'), text);
  assert.equal((await driver.ok('load_desktop_conversation_catalog', { journeyId: 'j5' })).entries[0].title, 'Short');

  const title = 'T'.repeat(160);
  assert.equal(
    await driver.error('rename_desktop_conversation', { journeyId: 'j5', conversationId: 'conv-1', title }),
    'Could not durably rename Desktop Conversation.',
  );
  assert.equal(fs.readFileSync(catalogFile('j5'), 'utf8'), text);
  // A change that stays within the bound goes through.
  assert.equal((await driver.ok('rename_desktop_conversation', { journeyId: 'j5', conversationId: 'conv-1', title: 'Longer' })).title, 'Longer');
  assert.equal((await driver.ok('load_desktop_conversation_catalog', { journeyId: 'j5' })).entries[0].title, 'Longer');
});
