// What a Journey's deletion takes, end to end: Journeys made through the real host runtime,
// their threads and Desktop Conversations made with the real pinned Pi, and a deletion that
// must take exactly the Pi sessions the deleted Journey's records name, with ids long enough
// to be cut when they are minted.
//
// Run by ctest with TESSELIN_COMMAND_DRIVER naming the driver program.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { Setup } from './conversation_lifecycle_harness.mjs';

const SCHEMA = 'ostrel.journey-mutation@1.0';

let setup;
let driver;
let firstId;

before(async () => {
  setup = await new Setup().start('tesselin-journey-deletion-');
  driver = setup.driver;
  firstId = JSON.parse(await driver.ok('refresh_journey_registry')).roots[0].id;
});

after(() => setup.stop());

const mutate = (operation, payload) =>
  driver.ok('mutate_journey_registry', {
    activeJourneyId: firstId,
    requestJson: JSON.stringify({ schemaVersion: SCHEMA, operation, payload }),
  });

async function createJourney(slug) {
  await mutate('create_journey', { slug, name: `Journey ${slug.length}`, description: 'Made by the deletion test.' });
}

async function createConversation(journeyId, title) {
  return driver.ok('create_desktop_conversation', { journeyId, journeyName: 'Long Journey', title });
}

// Every Pi session file the Journey's thread record and catalog name.
async function namedSessions(journeyId) {
  const thread = JSON.parse(await driver.ok('load_journey_thread', { journeyId })).thread;
  const catalog = await driver.ok('load_desktop_conversation_catalog', { journeyId });
  return [
    ...thread.generations,
    ...catalog.entries.flatMap((entry) => entry.authority.generations),
  ].map((generation) => path.basename(generation.piSessionFile));
}

test('deleting a Journey takes its own Pi sessions and leaves those of a Journey whose id begins with its', async () => {
  const a = `a${'b'.repeat(63)}`;
  const b = `${a}-b`;
  for (const id of [a, b]) {
    await createJourney(id);
    await driver.ok('provision_journey_thread', { journeyId: id, journeyName: 'Long Journey' });
  }
  // b's restart session carries the same 64 characters of the id as a's would.
  await driver.ok('restart_journey_thread', { journeyId: b, journeyName: 'Long Journey' });
  await driver.ok('restart_journey_thread', { journeyId: a, journeyName: 'Long Journey' });
  const mine = await createConversation(a, 'Mine');
  await driver.ok('restart_desktop_conversation', { journeyId: a, conversationId: mine.conversationId });
  await createConversation(b, 'Theirs');

  const sessions = setup.sessionsFolder();
  const ofA = await namedSessions(a);
  const ofB = await namedSessions(b);
  assert.equal(ofA.length, 4);
  assert.equal(ofB.length, 3);
  for (const name of [...ofA, ...ofB]) assert.ok(fs.existsSync(path.join(sessions, name)), name);

  const preview = JSON.parse(await driver.ok('preview_journey_deletion', { journeyId: a }));
  assert.equal(preview.busy, null);
  assert.equal(preview.tesselin.pi_session, 4);
  const { deletion } = JSON.parse(await mutate('delete_journey', { journeyId: a, expectedDigest: preview.ostrel.digest }));
  assert.deepEqual(deletion.problems, []);
  for (const name of ofA) {
    assert.ok(!fs.existsSync(path.join(sessions, name)), `${name} of the deleted Journey is gone`);
    assert.ok(fs.existsSync(path.join(deletion.movedAside, 'pi-sessions', name)), `${name} is moved aside`);
  }
  for (const name of ofB) assert.ok(fs.existsSync(path.join(sessions, name)), `${name} of the other Journey stays`);
  // The other Journey goes on as it was.
  assert.deepEqual(await namedSessions(b), ofB);
});

test('a thread of a Journey id of 78 characters keeps its own model in the agent settings', async () => {
  const id = `c${'d'.repeat(77)}`;
  await createJourney(id);
  const entry = await createConversation(id, 'Long one');
  assert.ok(entry.threadId.length > 80, entry.threadId);
  const settings = {
    schemaVersion: '1.1.0',
    globalProfile: { model: { provider: 'fixture', model: 'canned' }, thinkingLevel: 'pi-default', invocationMode: 'ostrel' },
    journeyOverrides: {},
    conversationOverrides: { [`${id}|${entry.threadId}`]: { model: { provider: 'fixture', model: 'other' } } },
  };
  const payload = JSON.stringify(settings, null, 2);
  assert.equal(await driver.ok('save_agent_settings', { payload }), null);
  assert.equal(await driver.ok('load_agent_settings'), payload);
});

// A deletion killed after the host deleted the Journey leaves its record; the Journey made
// again with the same id must not inherit the old one's thread, conversations or folder.
test('a deletion cut short after the host deleted is finished before the id is used again', async () => {
  const id = 'made-twice';
  const description = 'Made by the deletion test, twice.';
  const folder = path.join(setup.home, 'Ostrel Journeys', id);
  const lay = async (request) => {
    const prepared = await driver.ok('prepare_journey_ground', { request: { slug: id, name: 'Twice', description, ...request } });
    await mutate('create_journey', { slug: id, name: 'Twice', description, projectPath: prepared.folder });
    await driver.ok('settle_journey_ground', { request: { folder: prepared.folder, name: 'Twice', description, outcome: 'registered' } });
    return prepared.folder;
  };
  assert.equal(await lay({}), folder);
  await driver.ok('provision_journey_thread', { journeyId: id, journeyName: 'Twice' });
  const old = await createConversation(id, 'Old plans');
  const preview = JSON.parse(await driver.ok('preview_journey_deletion', { journeyId: id }));
  assert.deepEqual(preview.folder, { path: folder, refusal: null });

  await setup.killedAt('journey-deletion-host-deleted', 'mutate_journey_registry', {
    activeJourneyId: firstId,
    requestJson: JSON.stringify({
      schemaVersion: SCHEMA,
      operation: 'delete_journey',
      payload: { journeyId: id, expectedDigest: preview.ostrel.digest, deleteProjectFolder: false },
    }),
  });
  const pending = path.join(setup.data(), 'deleted-journeys', `pending-${id}.json`);
  assert.ok(fs.existsSync(pending), 'the cut-short deletion left its record');

  // The user keeps working in the folder, and makes the Journey again there.
  fs.writeFileSync(path.join(folder, 'notes.md'), 'the user\'s own');
  assert.equal(await lay({ folder }), folder);
  assert.ok(!fs.existsSync(pending), 'the record is finished with');
  assert.equal(await driver.ok('load_journey_thread', { journeyId: id }), null);
  const catalog = await driver.ok('load_desktop_conversation_catalog', { journeyId: id });
  assert.deepEqual(catalog.entries, []);
  const aside = fs.readdirSync(path.join(setup.data(), 'deleted-journeys')).filter((name) => name.endsWith(`-${id}`));
  assert.equal(aside.length, 1);
  assert.ok(fs.existsSync(path.join(setup.data(), 'deleted-journeys', aside[0], 'journey-threads', `${id}.json`)));
  assert.ok(!JSON.stringify(catalog).includes(old.conversationId));

  // The folder is the user's now: its contents are never emptied with the new Journey.
  const again = JSON.parse(await driver.ok('preview_journey_deletion', { journeyId: id }));
  assert.deepEqual(again.tesselin, {});
  assert.equal(again.folder.refusal,
    'The project folder was not made by Tesselin for this Journey, so its contents are not deleted.');
  const request = (deleteProjectFolder) => ({
    activeJourneyId: firstId,
    requestJson: JSON.stringify({
      schemaVersion: SCHEMA,
      operation: 'delete_journey',
      payload: { journeyId: id, expectedDigest: again.ostrel.digest, deleteProjectFolder },
    }),
  });
  assert.match(await driver.error('mutate_journey_registry', request(true)), /Nothing was deleted\.$/);
  const { deletion } = JSON.parse(await driver.ok('mutate_journey_registry', request(false)));
  assert.deepEqual(deletion.problems, []);
  assert.equal(fs.readFileSync(path.join(folder, 'notes.md'), 'utf8'), 'the user\'s own');
});
