// A Desktop Conversation's reset with the program killed (SIGKILL) at every durable step:
// the next start's catalog load must finish it one generation on and leave one consistent
// catalog, with no session file or companion conversation the catalog does not list.
//
// Run by ctest with TESSELIN_COMMAND_DRIVER naming the driver program.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { after, before, test } from 'node:test';

import { Setup } from './conversation_lifecycle_harness.mjs';

let setup;
let driver;

before(async () => {
  setup = await new Setup().start('tesselin-reset-crashes-');
  driver = setup.driver;
});

after(() => setup.stop());

const create = (journeyId, title) =>
  driver.ok('create_desktop_conversation', { journeyId, journeyName: 'Crash', title });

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
