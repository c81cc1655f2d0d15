// The retirement of the legacy parity namespace end to end: the program's start-up on the
// headless shell, a fixture tree in the application data folder, the receipts it leaves.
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
  home = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'tesselin-legacy-parity-')));
  driver = new Driver(home);
});

after(async () => {
  await driver.stop();
  fs.rmSync(home, { recursive: true, force: true });
});

const appData = () => path.join(home, 'data', IDENTIFIER);
const space = () => path.join(appData(), 'journey-conversations');
const receipts = () => path.join(appData(), 'retired-parity-state', 'receipts');
const receipt = (slug) => JSON.parse(fs.readFileSync(path.join(receipts(), `${slug}.receipt.json`), 'utf8'));
const conversationOf = (journeyId) => JSON.stringify({ conversation: { journeyId, messages: [] } });
const put = (relative, text) => {
  fs.mkdirSync(path.dirname(path.join(space(), relative)), { recursive: true });
  fs.writeFileSync(path.join(space(), relative), text);
};

test('no namespace: nothing to retire and no receipt folder', async () => {
  // The command runs before any home is bound: the namespace is not per home.
  assert.deepEqual(await driver.ok('retire_legacy_parity_state', {}), { retired: 0, retained: 0, alreadyRetired: 0 });
  assert.equal(fs.existsSync(path.join(appData(), 'retired-parity-state')), false);
});

test('every file is classified, receipted, and only superseded ones leave the namespace', async () => {
  put('j1.json', conversationOf('j1'));
  put('j1.json.bak', conversationOf('j1'));
  put('j2.json', conversationOf('j3'));
  put('j4.json', '{"conversation":');
  put('notes.txt', 'not a record');
  put('bad name.json', conversationOf('bad name'));
  put(path.join('old', 'j5.json.1'), conversationOf('j5'));
  put(path.join('kept', 'j6.json'), '[]');
  const outside = path.join(home, 'outside.json');
  fs.writeFileSync(outside, conversationOf('j7'));
  fs.symlinkSync(outside, path.join(space(), 'j7.json'));

  assert.deepEqual(await driver.ok('retire_legacy_parity_state', {}), { retired: 3, retained: 5, alreadyRetired: 0 });

  const expected = {
    j1_json: ['journey_conversation_projection', 'superseded_by_dedicated_thread', 'retired', 'j1'],
    j1_json_bak: ['journey_conversation_backup', 'superseded_by_dedicated_thread', 'retired', 'j1'],
    j2_json: ['journey_conversation_projection', 'journey_authority_mismatch', 'retained', 'j2'],
    j4_json: ['journey_conversation_projection', 'invalid_record', 'retained', 'j4'],
    old_j5_json_1: ['journey_conversation_backup', 'superseded_by_dedicated_thread', 'retired', 'j5'],
    kept_j6_json: ['journey_conversation_backup', 'journey_authority_mismatch', 'retained', 'j6'],
    j7_json: ['journey_conversation_projection', 'unsafe_file_type', 'retained', 'j7'],
  };
  assert.deepEqual(fs.readdirSync(receipts()).sort(), Object.keys(expected).map((slug) => `${slug}.receipt.json`).sort());
  for (const [slug, [pathClass, reasonCode, status, journeyId]] of Object.entries(expected)) {
    const written = receipt(slug);
    assert.deepEqual(Object.keys(written), ['journeyId', 'pathClass', 'reasonCode', 'retiredAt', 'schemaVersion', 'status']);
    assert.deepEqual(
      { journeyId: written.journeyId, pathClass: written.pathClass, reasonCode: written.reasonCode, status: written.status },
      { journeyId, pathClass, reasonCode, status },
      slug,
    );
    assert.match(written.retiredAt, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
  }
  assert.equal(fs.readFileSync(path.join(receipts(), 'j1_json.receipt.json'), 'utf8'), JSON.stringify(receipt('j1_json'), null, 2));

  // What stays: the kept files, the link (its target untouched), the folder that still holds
  // a file; the emptied folder "old" is gone.
  assert.deepEqual(fs.readdirSync(space()).sort(), ['bad name.json', 'j2.json', 'j4.json', 'j7.json', 'kept', 'notes.txt']);
  assert.equal(fs.readFileSync(outside, 'utf8'), conversationOf('j7'));
  // A retired file is moved out of the namespace, not destroyed: a Journey whose dedicated
  // thread was never written in this home keeps its conversation.
  const retired = path.join(appData(), 'retired-parity-state', 'retired');
  assert.equal(fs.readFileSync(path.join(retired, 'j1.json'), 'utf8'), conversationOf('j1'));
  assert.equal(fs.readFileSync(path.join(retired, 'old', 'j5.json.1'), 'utf8'), conversationOf('j5'));

  // Again: nothing more to retire, the kept files counted again.
  assert.deepEqual(await driver.ok('retire_legacy_parity_state', {}), { retired: 0, retained: 5, alreadyRetired: 0 });
  assert.equal(receipt('j1_json').status, 'retired');

  // A second file of the same name retired later does not replace the first one kept.
  put('j1.json', conversationOf('j1').replace('[]', '[1]'));
  assert.deepEqual(await driver.ok('retire_legacy_parity_state', {}), { retired: 1, retained: 5, alreadyRetired: 0 });
  const copies = fs.readdirSync(retired).filter((name) => name.startsWith('j1.json'));
  assert.equal(copies.length, 3, copies.join());
});

test('a namespace that is a link is refused and not walked', async () => {
  const real = path.join(home, 'real-space');
  fs.renameSync(space(), real);
  fs.symlinkSync(real, space());
  assert.equal(await driver.error('retire_legacy_parity_state', {}), 'Legacy parity namespace is not a safe directory.');
  assert.ok(fs.existsSync(path.join(real, 'j2.json')));
});
