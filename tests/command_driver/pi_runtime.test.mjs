// The Pi runtime's commands end to end: the program's start-up on the headless shell (the
// command driver) with a home made by the real host runtime beside it.
//
// Run by ctest with TESSELIN_COMMAND_DRIVER naming the driver program.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { Driver, IDENTIFIER } from './driver.mjs';

let home;
let driver;

before(() => {
  home = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'tesselin-pi-runtime-')));
  driver = new Driver(home);
});

after(async () => {
  await driver.stop();
  fs.rmSync(home, { recursive: true, force: true });
});

const appData = () => path.join(home, 'data', IDENTIFIER);
// The one home bound here has the one per-home data folder.
const timings = (journey) => {
  const [homeId] = fs.readdirSync(path.join(appData(), 'homes'));
  return path.join(appData(), 'homes', homeId, 'settlement-timings', `${journey}.json`);
};
const record = (runId, extra = {}) => ({ journeyId: 'travel', runId, phases: [], ...extra });

test('without a bound home a timing has nowhere to go', async () => {
  assert.equal(
    await driver.error('append_settlement_timing', { journeyId: 'travel', record: record('r0') }),
    'settlement_timing_unavailable',
  );
});

test('the page appends timing records to the Journey of the bound home', async () => {
  await driver.ok('create_ostrel_home', { userName: 'ana', folder: null });

  assert.equal(
    await driver.ok('append_settlement_timing', {
      journeyId: 'travel',
      record: record('r1', { zeta: 1, alpha: { b: 1, a: 2 } }),
    }),
    null,
  );
  await driver.ok('append_settlement_timing', { journeyId: 'travel', record: record('r2') });

  const text = fs.readFileSync(timings('travel'), 'utf8');
  const document = JSON.parse(text);
  assert.deepEqual(Object.keys(document), ['journeyId', 'records', 'savedAt', 'schemaVersion']);
  assert.equal(document.schemaVersion, '0.1.0');
  assert.match(document.savedAt, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
  assert.deepEqual(document.records.map((r) => r.runId), ['r1', 'r2']);
  // Stored with its keys sorted at every depth, whatever order the page sent.
  assert.deepEqual(Object.keys(document.records[0]), ['alpha', 'journeyId', 'phases', 'runId', 'zeta']);
  assert.deepEqual(Object.keys(document.records[0].alpha), ['a', 'b']);
  assert.ok(text.startsWith('{\n  "journeyId": "travel",\n'));
});

test('a record the store refuses is answered with its code and changes nothing', async () => {
  const before = fs.readFileSync(timings('travel'), 'utf8');
  const cases = [
    [{ journeyId: 'travel', record: record('r', { journeyId: 'Travel' }) },
      'settlement_timing_record_journey_mismatch'],
    [{ journeyId: 'travel', record: record('') }, 'settlement_timing_record_invalid'],
    [{ journeyId: 'travel', record: ['travel', 'r', []] }, 'settlement_timing_record_invalid'],
    [{ journeyId: 'travel', record: record('r', { pad: 'x'.repeat(32768) }) },
      'settlement_timing_record_oversized'],
    [{ journeyId: '../travel', record: record('r') }, 'Journey id contains unsupported characters.'],
    [{ journeyId: 'travel' }, 'command append_settlement_timing missing required key record'],
  ];
  for (const [args, error] of cases) {
    assert.equal(await driver.error('append_settlement_timing', args), error);
  }
  assert.equal(fs.readFileSync(timings('travel'), 'utf8'), before);
});

// What the page gets keeps the order of the record's members, not an order of the keys'
// own: the capacity snapshot is a fixed record.
test('an answer reaches the page with its members in the order of its record', async () => {
  const snapshot = await driver.ok('inspect_pi_invocations');
  assert.deepEqual(Object.keys(snapshot),
    ['schemaVersion', 'limit', 'journeyWorkspaceShare', 'processCapacityInUse', 'entries']);
});
