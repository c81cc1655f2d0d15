// A Desktop Conversation's creation with the program killed (SIGKILL) at every durable step:
// the next start's catalog load must finish it with the ids it reserved and leave one
// consistent catalog, with no session file or companion conversation the catalog does not list.
//
// Run by ctest with TESSELIN_COMMAND_DRIVER naming the driver program.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { after, before, test } from 'node:test';

import { Setup } from './conversation_lifecycle_harness.mjs';

let setup;
let driver;

before(async () => {
  setup = await new Setup().start('tesselin-creation-crashes-');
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
