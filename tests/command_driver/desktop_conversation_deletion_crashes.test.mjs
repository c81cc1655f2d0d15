// A Desktop Conversation's deletion with the program killed (SIGKILL) at every durable step:
// the next start's catalog load must finish it and leave one consistent catalog, with no session file or companion conversation the catalog does not list.
//
// Run by ctest with TESSELIN_COMMAND_DRIVER naming the driver program.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { Setup } from './conversation_lifecycle_harness.mjs';
import { IDENTIFIER } from './driver.mjs';

let setup;
let driver;

before(async () => {
  setup = await new Setup().start('tesselin-deletion-crashes-');
  driver = setup.driver;
});

after(() => setup.stop());

const create = (journeyId, title) =>
  driver.ok('create_desktop_conversation', { journeyId, journeyName: 'Crash', title });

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
