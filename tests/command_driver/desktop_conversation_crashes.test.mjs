// A Desktop Conversation's creation, reset and deletion with the program killed (SIGKILL) at
// every durable step: the next start's catalog load must finish the operation and leave one
// consistent catalog, with no session file or companion conversation it does not list.
//
// Run by ctest with TESSELIN_COMMAND_DRIVER naming the driver program.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { IDENTIFIER } from './driver.mjs';
import { Setup } from './conversation_lifecycle_harness.mjs';

let setup;
let driver;

before(async () => {
  setup = await new Setup().start('tesselin-conversation-crashes-');
  driver = setup.driver;
});

after(() => setup.stop());

const create = (journeyId, title) =>
  driver.ok('create_desktop_conversation', { journeyId, journeyName: 'Crash', title });

for (const step of ['creation-reserved', 'creation-pi-session', 'creation-conversation', 'creation-provisioned',
  'creation-published']) {
  test(`a creation killed at ${step} is finished by the next load, with the ids it reserved`, async () => {
    const journey = `c-${step}`;
    const kept = await create(journey, 'Kept');
    await setup.killedAt(step, 'create_desktop_conversation', { journeyId: journey, journeyName: 'Crash', title: 'Fresh' });
    const reserved = JSON.parse(fs.readFileSync(setup.record(journey, 'creation'), 'utf8'));
    const catalog = await setup.assertConsistent(journey);
    assert.deepEqual(catalog.entries.map((e) => e.conversationId), [reserved.conversationId, kept.conversationId]);
    assert.equal(catalog.entries[0].title, 'Fresh');
    assert.equal(catalog.entries[0].authority.generations[0].piSessionId, reserved.requestedPiSessionId);
  });
}

test('a creation call after a killed one answers the interrupted conversation, not a second', async () => {
  const journey = 'c-again';
  await setup.killedAt('creation-pi-session', 'create_desktop_conversation', { journeyId: journey, journeyName: 'Crash', title: 'First' });
  const answered = await create(journey, 'Whatever else');
  assert.equal(answered.title, 'First');
  assert.equal((await setup.assertConsistent(journey)).entries.length, 1);
});

for (const step of ['reset-reserved', 'reset-provisioned', 'reset-published']) {
  test(`a reset killed at ${step} leaves the conversation exactly one generation on`, async () => {
    const journey = `r-${step}`;
    const made = await create(journey, 'Resettable');
    await setup.killedAt(step, 'restart_desktop_conversation', { journeyId: journey, conversationId: made.conversationId });
    const reserved = JSON.parse(fs.readFileSync(setup.record(journey, 'reset'), 'utf8'));
    const [entry] = (await setup.assertConsistent(journey)).entries;
    assert.equal(entry.authority.activeGeneration, 2);
    assert.equal(entry.authority.generations[1].piSessionId, reserved.requestedPiSessionId);
  });
}

for (const step of ['deletion-reserved', 'deletion-companion', 'deletion-receipt', 'deletion-companions-deleted',
  'deletion-catalog', 'deletion-storage']) {
  test(`a deletion killed at ${step} is finished by the next load`, async () => {
    const journey = `d-${step}`;
    const kept = await create(journey, 'Kept');
    const doomed = await create(journey, 'Doomed');
    const reset = await driver.ok('restart_desktop_conversation', { journeyId: journey, conversationId: doomed.conversationId });
    await setup.killedAt(step, 'delete_desktop_conversation', { journeyId: journey, conversationId: doomed.conversationId });
    assert.ok(fs.existsSync(setup.record(journey, 'deletion')), 'the deletion was left unfinished');
    const catalog = await setup.assertConsistent(journey);
    assert.deepEqual(catalog.entries.map((e) => e.conversationId), [kept.conversationId]);
    for (const generation of reset.authority.generations) assert.ok(!fs.existsSync(generation.piSessionFile));
  });
}

test('a deletion killed after the home deleted a Journey\'s last conversation still finishes', async () => {
  // The home then no longer knows the Journey and says so; that must not pass for "nothing
  // was deleted", which would abandon the deletion and list a conversation the home lost.
  const journey = 'd-last';
  const only = await create(journey, 'Only');
  await setup.killedAt('deletion-companion', 'delete_desktop_conversation', { journeyId: journey, conversationId: only.conversationId });
  const catalog = await setup.assertConsistent(journey);
  assert.deepEqual(catalog.entries, []);
  assert.ok(!fs.existsSync(only.authority.generations[0].piSessionFile));
});

test('a creation killed after its publish is settled by the next load though the entry was renamed meanwhile', async () => {
  // The rename does not run the recoveries; a finished creation must still be recognised by
  // its ids rather than wedge every later load and creation of the Journey.
  const journey = 'c-renamed';
  await setup.killedAt('creation-published', 'create_desktop_conversation', { journeyId: journey, journeyName: 'Crash', title: 'Before' });
  const reserved = JSON.parse(fs.readFileSync(setup.record(journey, 'creation'), 'utf8'));
  await driver.ok('rename_desktop_conversation', { journeyId: journey, conversationId: reserved.conversationId, title: 'After' });
  const catalog = await setup.assertConsistent(journey);
  assert.deepEqual(catalog.entries.map((e) => [e.conversationId, e.title]), [[reserved.conversationId, 'After']]);
  assert.equal((await create(journey, 'Another')).title, 'Another');
});

test('a deletion the home stops after it deleted one companion conversation keeps its record and is finished later', async () => {
  const journey = 'd-stopped';
  const doomed = await create(journey, 'Doomed');
  await driver.ok('restart_desktop_conversation', { journeyId: journey, conversationId: doomed.conversationId });
  await setup.killedAt('deletion-receipt', 'delete_desktop_conversation', { journeyId: journey, conversationId: doomed.conversationId });
  // The home can no longer copy itself, so it refuses the second deletion.
  const binding = JSON.parse(fs.readFileSync(path.join(setup.home, 'data', IDENTIFIER, 'runtime-home.v2.json'), 'utf8'));
  const backups = path.join(binding.homePath, '.ostrel-desktop', 'backups');
  fs.renameSync(backups, `${backups}.moved`);
  fs.writeFileSync(backups, 'not a folder');
  try {
    assert.equal(
      await driver.error('load_desktop_conversation_catalog', { journeyId: journey }),
      'Ostrel could not take and check a copy of your home, so nothing was deleted. Make room on the disk and try again.' +
        " Tesselin will finish deleting this conversation the next time it loads this Journey's conversations.",
    );
    const record = JSON.parse(fs.readFileSync(setup.record(journey, 'deletion'), 'utf8'));
    assert.equal(record.receipts.length, 1);
    assert.match(record.receipts[0].backup.sha256, /^[0-9a-f]{64}$/);
  } finally {
    fs.rmSync(backups);
    fs.renameSync(`${backups}.moved`, backups);
  }
  assert.deepEqual((await setup.assertConsistent(journey)).entries, []);
});

test('a reset of another conversation first finishes the interrupted one and says so', async () => {
  const journey = 'r-other';
  const a = await create(journey, 'Conversation A');
  const b = await create(journey, 'Conversation B');
  await setup.killedAt('reset-reserved', 'restart_desktop_conversation', { journeyId: journey, conversationId: a.conversationId });
  assert.equal(
    await driver.error('restart_desktop_conversation', { journeyId: journey, conversationId: b.conversationId }),
    'Recovered Desktop Conversation reset belongs to another conversation.',
  );
  const again = await driver.ok('restart_desktop_conversation', { journeyId: journey, conversationId: b.conversationId });
  assert.equal(again.authority.activeGeneration, 2);
  const catalog = await setup.assertConsistent(journey);
  assert.deepEqual(catalog.entries.map((e) => e.authority.activeGeneration), [2, 2]);
});
