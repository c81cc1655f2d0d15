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
