// A Journey's thread end to end: the program's start-up on the headless shell, the real host
// runtime and memory.db beside it, and the real pinned Pi (installed by tools/setup, laid
// into the application data folder as the Pi installer would). The program is also killed
// with SIGKILL at every durable step of provisioning and restart, and the next call must
// end with one thread, one Pi session file and one companion conversation per generation.
//
// Run by ctest with TESSELIN_COMMAND_DRIVER naming the driver program.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { env, Setup } from './conversation_lifecycle_harness.mjs';
import { Driver, homeDataFolder } from './driver.mjs';

const PROVISIONING = 'tesselin-journey-provisioning';
const RESTART = 'tesselin-journey-restart';

let home;
let driver;
let setup;

before(async () => {
  setup = await new Setup().start('tesselin-journey-threads-');
  ({ home, driver } = setup);
});

after(async () => {
  await setup?.stop();
});

const data = () => homeDataFolder(home);
const recordFile = (journey) => path.join(data(), 'journey-threads', `${journey}.json`);
const operationFile = (journey) => path.join(data(), 'journey-thread-operations', `${journey}.json`);
const phases = (from, event, journey) =>
  driver.events
    .slice(from)
    .filter((e) => e.event === event && e.payload.journeyId === journey)
    .map((e) => e.payload.phase);

// The Pi session files that carry `id` in their header.
function sessionFiles(id) {
  const folder = path.join(data(), 'pi-sessions');
  return fs
    .readdirSync(folder)
    .filter((name) => JSON.parse(fs.readFileSync(path.join(folder, name), 'utf8').split('\n')[0]).id === id);
}

async function companionConversations(journey) {
  const catalog = await driver.ok('load_ostrel_conversation_catalog', { journeyId: journey, limit: 100 });
  return catalog.entries.map((entry) => entry.conversationId).sort();
}

// Everything a consistent thread holds: the record, no operation left, one session file
// for each generation's id (the one the record names) and one conversation per generation.
async function assertConsistent(journey, generations) {
  const record = JSON.parse(fs.readFileSync(recordFile(journey), 'utf8'));
  const thread = record.thread;
  assert.equal(thread.activeGeneration, generations);
  assert.equal(thread.generations.length, generations);
  assert.ok(!fs.existsSync(operationFile(journey)), 'no operation record is left');
  assert.deepEqual(
    fs.readdirSync(path.dirname(recordFile(journey))).filter((name) => name.startsWith(`${journey}.`)),
    [`${journey}.json`],
  );
  for (const generation of thread.generations) {
    assert.deepEqual(sessionFiles(generation.piSessionId), [path.basename(generation.piSessionFile)]);
  }
  assert.deepEqual(
    await companionConversations(journey),
    thread.generations.map((g) => g.ostrelConversationId).sort(),
  );
  return thread;
}

test('a Journey gets its thread from the real Pi and the host, then restarts it', async () => {
  const from = driver.events.length;
  const thread = await driver.ok('provision_journey_thread', { journeyId: 'travel', journeyName: '  Trip\tto  Lisbon ' });
  assert.deepEqual(phases(from, PROVISIONING, 'travel'), [
    'reserving_operation', 'creating_pi_session', 'creating_ostrel_conversation',
    'activating_journey_context', 'verifying_authority', 'publishing_ready_thread',
  ]);
  const [first] = thread.generations;
  assert.match(first.piSessionId, /^tesselin-travel-g1-[0-9a-f]+$/);
  assert.equal(first.piSessionName, 'Trip to Lisbon · Tesselin · Generation 1');
  assert.equal(path.dirname(first.piSessionFile), path.join(data(), 'pi-sessions'));
  // The header this program wrote, naming the folder the provisioning Pi ran in.
  const header = JSON.parse(fs.readFileSync(first.piSessionFile, 'utf8').split('\n')[0]);
  assert.deepEqual(Object.keys(header), ['cwd', 'id', 'timestamp', 'type', 'version']);
  assert.equal(header.id, first.piSessionId);
  assert.equal(thread.runtimeChannel, 'user');
  assert.deepEqual(JSON.parse(await driver.ok('load_journey_thread', { journeyId: 'travel' })).thread, thread);
  await assertConsistent('travel', 1);

  const again = await driver.ok('provision_journey_thread', { journeyId: 'travel', journeyName: 'Other' });
  assert.deepEqual(again, thread);

  const restartFrom = driver.events.length;
  const restarted = await driver.ok('restart_journey_thread', { journeyId: 'travel', journeyName: 'Trip to Lisbon' });
  assert.deepEqual(phases(restartFrom, RESTART, 'travel'), [
    'reserving_generation', 'creating_pi_session', 'creating_ostrel_conversation',
    'activating_journey_context', 'verifying_replacement', 'switching_generation',
  ]);
  assert.equal(restarted.generations[0].status, 'inactive');
  assert.equal(restarted.generations[1].status, 'ready');
  assert.match(restarted.generations[1].piSessionId, /^tesselin-travel-g2-[0-9a-f]+$/);
  await assertConsistent('travel', 2);
});

test('a second lifecycle call or a save while one runs is refused at once', async () => {
  const running = driver.start('provision_journey_thread', { journeyId: 'busy', journeyName: 'Busy' });
  // The first has reserved the Journey once its first phase is out.
  await driver.nextEvent((e) => e.event === PROVISIONING && e.payload.journeyId === 'busy');
  const [second, third, save] = await Promise.all([
    driver.call('provision_journey_thread', { journeyId: 'busy', journeyName: 'Busy' }),
    driver.call('restart_journey_thread', { journeyId: 'busy', journeyName: 'Busy' }),
    driver.call('save_journey_thread', {
      journeyId: 'busy',
      payload: JSON.stringify({ schemaVersion: '1.0.0', thread: { journeyId: 'busy' } }),
    }),
  ]);
  const first = await running;
  assert.ok('ok' in first, first.error);
  // Answers that came while the first ran are refusals; later ones act on its thread.
  for (const answer of [second, third, save]) {
    if ('error' in answer) {
      assert.ok(
        ['This Journey is already being started.', 'This Journey already has an active lifecycle operation.',
          'A saved Journey thread must keep the Pi session and Ostrel conversation of every generation it had.']
          .includes(answer.error),
        answer.error,
      );
    }
  }
  assert.equal(second.error ?? 'returned', 'This Journey is already being started.');
  await assertConsistent('busy', JSON.parse(fs.readFileSync(recordFile('busy'), 'utf8')).thread.activeGeneration);
});

test('a bad Journey id or a damaged operation record is refused and nothing runs', async () => {
  assert.equal(
    await driver.error('provision_journey_thread', { journeyId: '../x', journeyName: 'X' }),
    'Journey id contains unsupported characters.',
  );
  assert.match(
    await driver.error('provision_journey_thread', { journeyId: 'x' }),
    /missing required key journeyName/,
  );
  fs.mkdirSync(path.dirname(operationFile('damaged')), { recursive: true });
  const planted = JSON.stringify({
    schemaVersion: '1.0.0', operationId: 'start-damaged-g1-1', journeyId: 'damaged',
    threadId: 'tesselin-thread-damaged', generation: 1, piSessionId: '--session-dir=/tmp', status: 'provisioning',
  });
  fs.writeFileSync(operationFile('damaged'), planted);
  assert.equal(
    await driver.error('provision_journey_thread', { journeyId: 'damaged', journeyName: 'D' }),
    'Recovered Journey start operation is invalid.',
  );
  assert.equal(fs.readFileSync(operationFile('damaged'), 'utf8'), planted);
  assert.ok(!fs.existsSync(recordFile('damaged')));
  assert.deepEqual(sessionFiles('--session-dir=/tmp'), []);
});

// Starts a program that kills itself at `step`, runs `command`, and waits for its death.
async function killedAt(step, command, args) {
  const doomed = new Driver(home, [], { ...env, TESSELIN_TEST_LIFECYCLE_KILL_AT: step });
  const died = new Promise((resolve) => doomed.child.on('exit', (code, signal) => resolve(signal)));
  doomed.start(command, args);
  assert.equal(await died, 'SIGKILL', `the program stopped itself at ${step}`);
}

for (const step of ['provisioning-reserved', 'provisioning-pi-session', 'provisioning-conversation', 'provisioning-published']) {
  test(`a program killed at ${step} leaves a provisioning the next call finishes`, async () => {
    const journey = `crash-${step}`;
    await killedAt(step, 'provision_journey_thread', { journeyId: journey, journeyName: 'Crash' });
    const reserved = fs.existsSync(operationFile(journey))
      ? JSON.parse(fs.readFileSync(operationFile(journey), 'utf8')).piSessionId
      : null;
    const thread = await driver.ok('provision_journey_thread', { journeyId: journey, journeyName: 'Crash' });
    if (reserved !== null) assert.equal(thread.generations[0].piSessionId, reserved);
    await assertConsistent(journey, 1);
  });
}

for (const step of ['restart-reserved', 'restart-pi-session', 'restart-conversation', 'restart-published']) {
  test(`a program killed at ${step} leaves a restart the next call finishes`, async () => {
    const journey = `crash-${step}`;
    await driver.ok('provision_journey_thread', { journeyId: journey, journeyName: 'Crash' });
    await killedAt(step, 'restart_journey_thread', { journeyId: journey, journeyName: 'Crash' });
    const reserved = JSON.parse(fs.readFileSync(operationFile(journey), 'utf8')).piSessionId;
    const thread = await driver.ok('restart_journey_thread', { journeyId: journey, journeyName: 'Crash' });
    assert.equal(thread.generations[1].piSessionId, reserved);
    await assertConsistent(journey, 2);
    // The thread is whole again: a further restart makes generation 3.
    await driver.ok('restart_journey_thread', { journeyId: journey, journeyName: 'Crash' });
    await assertConsistent(journey, 3);
  });
}
