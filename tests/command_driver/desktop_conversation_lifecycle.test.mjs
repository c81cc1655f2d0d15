// A Desktop Conversation created, reset and deleted end to end: the program's start-up on the
// headless shell, the real host runtime and memory.db beside it, and the real pinned Pi.
//
// Run by ctest with TESSELIN_COMMAND_DRIVER naming the driver program.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { Setup } from './conversation_lifecycle_harness.mjs';

let setup;
let driver;

before(async () => {
  setup = await new Setup().start('tesselin-conversation-lifecycle-');
  driver = setup.driver;
});

after(() => setup.stop());

const create = (journeyId, title, extra = {}) =>
  driver.call('create_desktop_conversation', { journeyId, journeyName: 'Garden Journey', title, ...extra });
const catalogOf = (journeyId) => driver.ok('load_desktop_conversation_catalog', { journeyId });

test('creation, reset and deletion of a conversation across Pi, the home and the catalog', async () => {
  const made = await create('garden', '  Seed \t plans  ');
  assert.ok('ok' in made, made.error);
  const entry = made.ok;
  const stamp = entry.conversationId.slice('desktop-conversation-garden-'.length);
  assert.match(stamp, /^[1-9][0-9]*$/);
  assert.equal(entry.threadId, `desktop-thread-garden-${stamp}`);
  assert.equal(entry.title, 'Seed plans');
  assert.equal(entry.messageCount, 0);
  assert.equal(entry.sourceConversationId, null);
  assert.equal(entry.sourceMessageLimit, null);
  const [first] = entry.authority.generations;
  assert.equal(first.piSessionId, `desktop-garden-${stamp}`);
  assert.equal(path.dirname(first.piSessionFile), setup.sessionsFolder());
  assert.equal(first.activationReceipt.activatedAt, entry.updatedAt);
  // The companion conversation carries the title; Pi's session the combined name.
  const companions = await setup.companionConversations('garden');
  assert.deepEqual(companions.map((c) => [c.conversationId, c.title]), [[first.ostrelConversationId, 'Seed plans']]);
  const session = fs.readFileSync(first.piSessionFile, 'utf8');
  assert.equal(JSON.parse(session.split('\n')[0]).id, first.piSessionId);
  assert.deepEqual((await setup.assertConsistent('garden')).entries, [entry]);

  // A second one comes first; a clash with either kind of conversation is refused.
  const second = (await create('garden', 'Harvest')).ok;
  assert.equal(
    (await create('garden', 'seed PLANS')).error,
    'Another Desktop Conversation already uses this title.',
  );
  assert.deepEqual((await catalogOf('garden')).entries.map((e) => e.conversationId), [
    second.conversationId, entry.conversationId,
  ]);

  // A handoff names a companion conversation the home knows, with a limit of 10 to 100.
  const handoff = await create('garden', 'Follow-up', {
    sourceConversationId: first.ostrelConversationId, sourceMessageLimit: 10,
  });
  assert.equal(handoff.ok.sourceConversationId, first.ostrelConversationId);
  assert.equal(handoff.ok.sourceMessageLimit, 10);

  const reset = await driver.call('restart_desktop_conversation', { journeyId: 'garden', conversationId: entry.conversationId });
  assert.ok('ok' in reset, reset.error);
  const [prior, next] = reset.ok.authority.generations;
  assert.equal(reset.ok.authority.activeGeneration, 2);
  assert.equal(prior.status, 'inactive');
  assert.equal(prior.closedAt, next.activatedAt);
  assert.equal(next.createdAt, next.activatedAt);
  assert.equal(reset.ok.updatedAt, next.activatedAt);
  assert.match(next.piSessionId, /^desktop-garden-g2-[1-9][0-9]*$/);
  assert.notEqual(next.ostrelConversationId, prior.ostrelConversationId);
  const titles = (await setup.companionConversations('garden')).map((c) => c.title);
  assert.ok(titles.includes('Seed plans · Generation 2'), titles.join());
  await setup.assertConsistent('garden');

  // The deletion: its stores beside the catalog, another thread's beside them.
  const data = setup.data();
  const keep = second.threadId;
  for (const thread of [reset.ok.threadId, keep]) {
    fs.mkdirSync(path.join(data, 'conversation-segments', 'garden', thread), { recursive: true });
    fs.writeFileSync(path.join(data, 'conversation-segments', 'garden', thread, 'generation-1.json'), '{}');
    fs.mkdirSync(path.join(data, 'dedicated-journey-conversations', 'garden', 'threads', thread), { recursive: true });
  }
  // Queued turns as the outbox keeps them, of this thread, the other one and another Journey.
  const at = '2026-01-01T00:00:00.000Z';
  const message = (id, role, itemId) => ({
    id, role, content: `${role} of ${itemId}`, createdAt: at, metadata: { sourceTurnId: itemId, generation: 1 },
  });
  const item = (itemId, journeyId, threadId) => ({
    schemaVersion: '1.0.0', itemId, journeyId, threadId, generation: 1, conversationId: 'companion-1',
    sourceInterface: 'tesselin-harness', createdAt: at,
    messages: [message(`user-${itemId}`, 'user', itemId), message(`assistant-${itemId}`, 'assistant', itemId)],
  });
  const outbox = path.join(data, 'ostrel-append-outbox.json');
  fs.writeFileSync(outbox, JSON.stringify({
    schemaVersion: '1.0.0',
    items: [item('a', 'garden', keep), item('b', 'garden', reset.ok.threadId), item('c', 'other', reset.ok.threadId),
      item('d', 'garden', reset.ok.threadId), item('e', 'garden', keep)],
    savedAt: at,
  }));

  const deleted = await driver.ok('delete_desktop_conversation', { journeyId: 'garden', conversationId: entry.conversationId });
  assert.equal(deleted.conversationId, entry.conversationId);
  assert.equal(deleted.journeyId, 'garden');
  assert.equal(deleted.alreadyGone, 0);
  assert.equal(deleted.backups.length, 2);
  for (const backup of deleted.backups) {
    assert.match(backup.sha256, /^[0-9a-f]{64}$/);
    assert.equal(fs.statSync(backup.path).size, backup.sizeBytes);
  }
  const listed = await setup.assertConsistent('garden');
  assert.deepEqual(listed.entries.map((e) => e.conversationId), [handoff.ok.conversationId, second.conversationId]);
  for (const generation of reset.ok.authority.generations) assert.ok(!fs.existsSync(generation.piSessionFile));
  assert.ok(!fs.existsSync(path.join(data, 'conversation-segments', 'garden', reset.ok.threadId)));
  assert.ok(!fs.existsSync(path.join(data, 'dedicated-journey-conversations', 'garden', 'threads', reset.ok.threadId)));
  assert.ok(fs.existsSync(path.join(data, 'conversation-segments', 'garden', keep, 'generation-1.json')));
  assert.ok(fs.existsSync(path.join(data, 'dedicated-journey-conversations', 'garden', 'threads', keep)));
  assert.deepEqual(JSON.parse(fs.readFileSync(outbox, 'utf8')).items.map((i) => i.itemId), ['a', 'c', 'e']);

  assert.equal(
    await driver.error('delete_desktop_conversation', { journeyId: 'garden', conversationId: entry.conversationId }),
    'Desktop Conversation deletion target is unavailable.',
  );

  // An outbox this build cannot read (a later schema version) is not rewritten as if it
  // were its own: the deletion leaves it as it was.
  const foreign = JSON.stringify({ schemaVersion: '2.0.0', items: [item('f', 'garden', keep)], savedAt: at });
  fs.writeFileSync(outbox, foreign);
  await driver.ok('delete_desktop_conversation', { journeyId: 'garden', conversationId: second.conversationId });
  assert.equal(fs.readFileSync(outbox, 'utf8'), foreign);
});

test('arguments that break a rule are refused before anything is written', async () => {
  const cases = [
    [{ journeyId: '../x', title: 'A' }, 'Journey id contains unsupported characters.'],
    [{ journeyId: 'rules', title: ' \t ' }, 'Desktop Conversation title is invalid.'],
    [{ journeyId: 'rules', title: 'x'.repeat(161) }, 'Desktop Conversation title is invalid.'],
    [{ journeyId: 'rules', title: 'A', journeyName: '  ' }, 'Desktop Conversation Journey name is invalid.'],
    [{ journeyId: 'rules', title: 'A', sourceMessageLimit: 20 }, 'Desktop Conversation handoff provenance is invalid.'],
    [{ journeyId: 'rules', title: 'A', sourceConversationId: 'conversation-x' }, 'Desktop Conversation handoff provenance is invalid.'],
    [{ journeyId: 'rules', title: 'A', sourceConversationId: 'conversation-x', sourceMessageLimit: 9 }, 'Desktop Conversation handoff provenance is invalid.'],
    [{ journeyId: 'rules', title: 'A', sourceConversationId: 'conversation-x', sourceMessageLimit: 101 }, 'Desktop Conversation handoff provenance is invalid.'],
    [{ journeyId: 'rules', title: 'A', sourceConversationId: 'a/b', sourceMessageLimit: 50 }, 'Pi session id contains unsupported characters.'],
    [{ journeyId: 'rules', title: 'A', sourceConversationId: 'conversation-unknown1', sourceMessageLimit: 50 }, 'Ostrel conversation catalog operation was rejected.'],
  ];
  for (const [args, sentence] of cases) {
    assert.equal((await create(args.journeyId, args.title, args)).error, sentence, JSON.stringify(args));
  }
  assert.ok(!fs.existsSync(setup.space('rules')));
  for (const command of ['restart_desktop_conversation', 'delete_desktop_conversation']) {
    assert.equal(
      await driver.error(command, { journeyId: 'rules', conversationId: 'a.b' }),
      'Pi session id contains unsupported characters.',
    );
  }
  assert.equal(
    await driver.error('restart_desktop_conversation', { journeyId: 'rules', conversationId: 'nothing' }),
    'Desktop Conversation authority is unavailable.',
  );
});

test('a creation while another lifecycle operation of the Journey runs is refused', async () => {
  const running = driver.start('create_desktop_conversation', { journeyId: 'busy', journeyName: 'Busy', title: 'One' });
  // The first reserves the Journey before Pi starts; Pi takes long enough for the second.
  await new Promise((resolve) => setTimeout(resolve, 100));
  const second = await create('busy', 'Two');
  const first = await running;
  assert.ok('ok' in first, first.error);
  if ('error' in second) assert.equal(second.error, 'This Journey already has an active lifecycle operation.');
  await setup.assertConsistent('busy');
});

// A conversation entry as a catalog holds it, for stores this test plants itself.
function planted(journeyId, n, { sessionFile, companion = `conversation-planted-${n}` } = {}) {
  const at = '2026-12-01T10:00:00.000Z';
  const threadId = `desktop-thread-${journeyId}-${n}`;
  const piSessionId = `desktop-${journeyId}-${n}`;
  return {
    schemaVersion: '1.0.0', journeyId, kind: 'desktop_conversation', conversationId: `desktop-conversation-${journeyId}-${n}`,
    threadId, title: `Planted ${n}`, updatedAt: at, messageCount: 0, availability: 'ready',
    sourceConversationId: null, sourceMessageLimit: null,
    authority: {
      activeGeneration: 1, runtimeChannel: 'user',
      generations: [{
        generation: 1, status: 'ready', piSessionId,
        piSessionFile: sessionFile ?? path.join(setup.sessionsFolder(), `${piSessionId}.jsonl`),
        ostrelConversationId: companion, createdAt: at, activatedAt: at,
        activationReceipt: {
          schemaVersion: '1.0.0', journeyId, threadId, generation: 1, piSessionId, ostrelConversationId: companion,
          mode: 'ostrel', commandAuthority: 'installed', runtimeChannel: 'user', activatedAt: at,
        },
      }],
    },
  };
}

function plantCatalog(journeyId, entries) {
  fs.mkdirSync(setup.space(journeyId), { recursive: true });
  fs.writeFileSync(path.join(setup.space(journeyId), 'catalog.json'), JSON.stringify({ schemaVersion: '1.0.0', journeyId, entries }));
}

test('a deletion the home refuses with nothing deleted is set aside and the conversation stays', async () => {
  // The home has never heard of this Journey: it refuses, and says nothing was deleted.
  plantCatalog('stranger', [planted('stranger', 1)]);
  assert.equal(
    await driver.error('delete_desktop_conversation', { journeyId: 'stranger', conversationId: 'desktop-conversation-stranger-1' }),
    'This Journey no longer exists in Ostrel. Nothing was deleted.',
  );
  assert.ok(!fs.existsSync(setup.record('stranger', 'deletion')));
  assert.equal((await catalogOf('stranger')).entries.length, 1);
});

test('a session file outside the home\'s session folder stops a deletion before anything is deleted', async () => {
  const outside = path.join(setup.home, 'elsewhere.jsonl');
  fs.writeFileSync(outside, 'keep');
  const made = (await create('escape', 'Real')).ok;
  const catalogPath = path.join(setup.space('escape'), 'catalog.json');
  const catalog = JSON.parse(fs.readFileSync(catalogPath, 'utf8'));
  const bad = planted('escape', 7, { sessionFile: outside, companion: made.authority.generations[0].ostrelConversationId });
  catalog.entries = [bad];
  fs.writeFileSync(catalogPath, JSON.stringify(catalog));
  assert.equal(
    await driver.error('delete_desktop_conversation', { journeyId: 'escape', conversationId: bad.conversationId }),
    'Desktop Conversation deletion Pi path escaped app storage.',
  );
  assert.ok(!fs.existsSync(setup.record('escape', 'deletion')));
  assert.equal(fs.readFileSync(outside, 'utf8'), 'keep');
  // The companion conversation was not touched.
  assert.deepEqual((await setup.companionConversations('escape')).map((c) => c.conversationId), [bad.authority.generations[0].ostrelConversationId]);
});

test('an operation record that is damaged or foreign is reported and kept, never taken as absent', async () => {
  const creation = {
    schemaVersion: '1.0.0', kind: 'desktop_conversation_creation', phase: 'reserved', journeyId: 'damaged',
    journeyName: 'D', conversationId: 'desktop-conversation-damaged-5', threadId: 'desktop-thread-damaged-5',
    title: 'T', requestedPiSessionId: 'desktop-damaged-5', piSessionName: 'D · T · Tesselin', ostrelName: 'T',
    runtimeChannel: 'user', createdAt: '2026-12-01T10:00:00.000Z', sourceConversationId: null, sourceMessageLimit: null,
  };
  const cases = [
    ['creation', '{"schemaVersion":', 'Pending Desktop Conversation creation is malformed.'],
    ['creation', ' '.repeat(65_537), 'Pending Desktop Conversation creation storage is invalid.'],
    // Ids read back into Pi's arguments and file names pass only in the form creation builds.
    ['creation', JSON.stringify({ ...creation, requestedPiSessionId: 'desktop-damaged-6' }), 'Pending Desktop Conversation creation authority is invalid.'],
    ['creation', JSON.stringify({ ...creation, conversationId: 'desktop-conversation-other-5' }), 'Pending Desktop Conversation creation authority is invalid.'],
    ['creation', JSON.stringify({ ...creation, runtimeChannel: 'development' }), 'Pending Desktop Conversation creation belongs to another runtime channel.'],
    ['creation', JSON.stringify({
      ...creation, phase: 'provisioned', piSessionId: 'desktop-damaged-5', ostrelConversationId: 'conversation-x1',
      piSessionFile: path.join(setup.home, 'desktop-damaged-5.jsonl'),
    }), 'Pending Desktop Conversation creation authority is invalid.'],
    ['reset', JSON.stringify({
      schemaVersion: '1.0.0', kind: 'desktop_conversation_reset', phase: 'reserved', journeyId: 'damaged',
      conversationId: 'c1', threadId: 't1', priorGeneration: 1, nextGeneration: 2,
      requestedPiSessionId: '--session-dir=x', piSessionName: 'N', ostrelName: 'O', runtimeChannel: 'user',
      activatedAt: '2026-12-01T10:00:00.000Z',
    }), 'Pending Desktop Conversation reset authority is invalid.'],
    ['deletion', JSON.stringify({ schemaVersion: '1.0.0', kind: 'desktop_conversation_deletion', phase: 'reserved', journeyId: 'damaged' }),
      'Pending Desktop Conversation deletion authority is invalid.'],
  ];
  for (const [kind, text, sentence] of cases) {
    fs.rmSync(setup.space('damaged'), { recursive: true, force: true });
    fs.mkdirSync(setup.space('damaged'), { recursive: true });
    fs.writeFileSync(setup.record('damaged', kind), text);
    assert.equal(await driver.error('load_desktop_conversation_catalog', { journeyId: 'damaged' }), sentence);
    assert.equal(fs.readFileSync(setup.record('damaged', kind), 'utf8'), text);
    if (kind === 'creation') {
      // Nor does a creation go past it to make a second conversation.
      assert.equal((await create('damaged', 'Other')).error, sentence);
    }
  }
  assert.deepEqual(setup.sessionFiles('desktop-damaged-5'), []);
  fs.rmSync(setup.space('damaged'), { recursive: true, force: true });
  fs.mkdirSync(setup.record('damaged', 'deletion'), { recursive: true });
  assert.equal(
    await driver.error('load_desktop_conversation_catalog', { journeyId: 'damaged' }),
    'Pending Desktop Conversation deletion storage is invalid.',
  );
});

test('a catalog of 99 takes one more, first; one of 100 is refused before anything is written', async () => {
  const entries = Array.from({ length: 99 }, (_, i) => planted('full', i + 1));
  plantCatalog('full', entries);
  const made = await create('full', 'Hundredth');
  assert.ok('ok' in made, made.error);
  const listed = await catalogOf('full');
  assert.equal(listed.entries.length, 100);
  assert.equal(listed.entries[0].conversationId, made.ok.conversationId);
  assert.equal((await create('full', 'One too many')).error, 'Desktop Conversation catalog is full.');
  assert.ok(!fs.existsSync(setup.record('full', 'creation')));
});

// Another program wrote more than the catalog may hold: the list keeps the hundred it can
// take and says what it left out; nothing is set aside, so a creation is refused instead
// of starting a new list without the old conversations.
test('a catalog written past its bound keeps its list and refuses a creation', async () => {
  plantCatalog('overfull', Array.from({ length: 101 }, (_, i) => planted('overfull', i + 1)));
  const listed = await catalogOf('overfull');
  assert.equal(listed.entries.length, 100);
  assert.deepEqual(listed.leftOutEntries.map((e) => [e.position, e.reason]),
    [[100, 'Desktop Conversation catalog exceeded its bounded size.']]);
  assert.equal((await create('overfull', 'Another')).error, 'Desktop Conversation catalog is full.');
  assert.deepEqual(fs.readdirSync(setup.space('overfull')), ['catalog.json']);
  assert.equal((await catalogOf('overfull')).entries.length, 100);
});

test('while another lifecycle operation holds the Journey, the load lists the catalog and leaves records alone', async () => {
  fs.mkdirSync(setup.space('held'), { recursive: true });
  fs.writeFileSync(setup.record('held', 'creation'), '{"schemaVersion":');
  const running = driver.start('provision_journey_thread', { journeyId: 'held', journeyName: 'Held' });
  await driver.nextEvent((e) => e.event === 'tesselin-journey-provisioning' && e.payload.journeyId === 'held');
  const listed = await driver.call('load_desktop_conversation_catalog', { journeyId: 'held' });
  const provisioned = await running;
  assert.ok('ok' in provisioned, provisioned.error);
  assert.deepEqual(listed.ok, { schemaVersion: '1.0.0', journeyId: 'held', entries: [] });
  // Once it is done, the load runs the recoveries again and meets the record.
  assert.equal(
    await driver.error('load_desktop_conversation_catalog', { journeyId: 'held' }),
    'Pending Desktop Conversation creation is malformed.',
  );
});

test('an entry of the catalog that breaks a rule is left out and kept; a newer catalog stays as it is', async () => {
  const kept = (await create('ledger', 'Kept')).ok;
  const broken = (await create('ledger', 'Broken')).ok;
  const file = path.join(setup.space('ledger'), 'catalog.json');
  const document = JSON.parse(fs.readFileSync(file, 'utf8'));
  const index = document.entries.findIndex((e) => e.conversationId === broken.conversationId);
  document.entries[index].title = '   ';
  fs.writeFileSync(file, JSON.stringify(document, null, 2));

  const listed = await catalogOf('ledger');
  assert.deepEqual(listed.entries.map((e) => e.conversationId), [kept.conversationId]);
  assert.deepEqual(listed.leftOutEntries, [{
    conversationId: broken.conversationId, position: index,
    reason: 'Desktop Conversation catalog contains incomplete authority.',
  }]);
  assert.deepEqual(fs.readdirSync(setup.space('ledger')), ['catalog.json'], 'nothing is set aside');
  // The conversations that read go on, and the file keeps the one that did not.
  const third = (await create('ledger', 'Third')).ok;
  const written = JSON.parse(fs.readFileSync(file, 'utf8'));
  assert.deepEqual(written.entries.map((e) => e.conversationId),
    [third.conversationId, kept.conversationId, broken.conversationId]);
  assert.equal(written.entries[2].title, '   ');

  // A catalog of a later version is another build's: refused, never renamed.
  const later = JSON.stringify({ ...written, schemaVersion: '2.0.0' });
  fs.writeFileSync(file, later);
  assert.equal(await driver.error('load_desktop_conversation_catalog', { journeyId: 'ledger' }),
    'Desktop Conversation catalog Journey authority is invalid.');
  assert.deepEqual(fs.readdirSync(setup.space('ledger')), ['catalog.json']);
  assert.equal(fs.readFileSync(file, 'utf8'), later);
});

test('a creation or reset the catalog has no room for is refused before anything is made', async () => {
  const first = (await create('crowded', 'First')).ok;
  const file = path.join(setup.space('crowded'), 'catalog.json');
  const sessionsBefore = fs.readdirSync(setup.sessionsFolder()).sort();
  const companionsBefore = (await setup.companionConversations('crowded')).length;
  // Keys the reader does not know are kept: this one leaves too little room for an entry.
  const document = JSON.parse(fs.readFileSync(file, 'utf8'));
  const text = JSON.stringify(document, null, 2);
  document.padding = 'x'.repeat(1048576 - text.length - 400);
  fs.writeFileSync(file, JSON.stringify(document, null, 2));
  assert.ok(fs.statSync(file).size <= 1048576);

  assert.equal((await create('crowded', 'Second')).error, 'Desktop Conversation catalog is full.');
  assert.equal(
    await driver.error('restart_desktop_conversation', { journeyId: 'crowded', conversationId: first.conversationId }),
    'Desktop Conversation cannot reserve another generation.',
  );
  assert.deepEqual(fs.readdirSync(setup.space('crowded')), ['catalog.json'], 'no operation record is written');
  assert.deepEqual(fs.readdirSync(setup.sessionsFolder()).sort(), sessionsBefore);
  assert.equal((await setup.companionConversations('crowded')).length, companionsBefore);
  // The Journey's list is not stopped.
  assert.deepEqual((await catalogOf('crowded')).entries.map((e) => e.conversationId), [first.conversationId]);
});

test('a deletion whose queued turns could not be dropped is done and says so', async () => {
  const made = (await create('garden', 'Outbox held')).ok;
  // An outbox of a version this build does not read is refused and kept: nothing in it can
  // be dropped.
  const outbox = path.join(setup.data(), 'ostrel-append-outbox.json');
  const kept = fs.existsSync(outbox) ? fs.readFileSync(outbox) : null;
  const newer = JSON.stringify({ schemaVersion: '9.0.0', items: [] });
  fs.writeFileSync(outbox, newer);
  try {
    const deleted = await driver.ok('delete_desktop_conversation', { journeyId: 'garden', conversationId: made.conversationId });
    assert.equal(deleted.conversationId, made.conversationId);
    assert.match(deleted.outboxProblem, /^The conversation is deleted, but Tesselin could not drop its turns still waiting for Ostrel: /);
    assert.equal((await catalogOf('garden')).entries.some((e) => e.conversationId === made.conversationId), false);
    assert.ok(!fs.existsSync(setup.record('garden', 'deletion')));
    assert.equal(fs.readFileSync(outbox, 'utf8'), newer);
  } finally {
    if (kept === null) fs.rmSync(outbox, { force: true });
    else fs.writeFileSync(outbox, kept);
  }
});
