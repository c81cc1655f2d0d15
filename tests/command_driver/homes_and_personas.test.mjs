// The home and persona commands end to end: the program's start-up on the headless shell
// (the command driver), the real host runtime beside it and a real memory.db.
//
// Run by ctest with TESSELIN_COMMAND_DRIVER naming the driver program.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { DatabaseSync } from 'node:sqlite';
import { after, before, test } from 'node:test';

import { Driver, IDENTIFIER } from './driver.mjs';

let home;
let driver;

before(() => {
  home = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'tesselin-homes-')));
  driver = new Driver(home);
});

after(async () => {
  await driver.stop();
  fs.rmSync(home, { recursive: true, force: true });
});

const appData = () => path.join(home, 'data', IDENTIFIER);
const binding = () => JSON.parse(fs.readFileSync(path.join(appData(), 'runtime-home.v2.json')));

test('a new home is created, bound and reported', async () => {
  const status = await driver.ok('create_ostrel_home', { userName: 'ana', folder: null });
  const ana = path.join(home, 'Ostrel Homes', 'ana');
  assert.equal(status.appDataRoot, appData());
  assert.equal(status.ostrelHome, ana);
  // The page hands the name typed at creation over to this user.
  assert.equal(status.ostrelUser, 'ana');
  assert.equal((await driver.ok('inspect_runtime_channel')).ostrelUser, 'ana');
  assert.equal(binding().homePath, ana);
  assert.ok(fs.statSync(path.join(ana, 'memory.db')).isFile());

  assert.equal(
    await driver.error('create_ostrel_home', { userName: 'ana', folder: null }),
    `${ana} already exists. Choose another name or another folder.`,
  );
  assert.equal(
    await driver.error('create_ostrel_home', { userName: 'Ana', folder: null }),
    'Your Ostrel name must use lowercase letters, digits and single hyphens, up to 80 characters.',
  );
  assert.equal(binding().homePath, ana);
});

test('a second home is bound, and the first again', async () => {
  const other = path.join(home, 'other');
  fs.mkdirSync(other);
  await driver.ok('create_ostrel_home', { userName: 'bo', folder: other });
  assert.equal(binding().homePath, path.join(other, 'bo'));
  const ana = path.join(home, 'Ostrel Homes', 'ana');
  const status = await driver.ok('bind_ostrel_home', { homePath: ana });
  assert.equal(status.ostrelHome, ana);
  assert.equal(status.ostrelUser, 'ana');
  assert.equal(binding().homePath, ana);

  const unmarked = path.join(home, 'unmarked');
  fs.mkdirSync(unmarked);
  await driver.error('bind_ostrel_home', { homePath: unmarked });
  assert.equal(binding().homePath, ana);
});

test('personas are created, changed, previewed and deleted with their tokens', async () => {
  const created = await driver.ok('create_persona', {
    request: { persona: 'guide', name: 'The Guide', prompt: 'Lead the way.' },
  });
  assert.equal(created.id, 'guide');
  assert.deepEqual(await driver.ok('load_persona_names'), { guide: 'The Guide' });
  assert.deepEqual(await driver.ok('list_personas'), [
    { id: 'guide', name: 'The Guide', description: created.description ?? null },
  ]);
  assert.equal(
    await driver.error('read_persona', { persona: 'Guide' }),
    'Persona request is malformed.',
  );

  const renamed = await driver.ok('update_persona', {
    request: { persona: 'guide', expectedUpdatedAt: created.updatedAt, name: 'The Pathfinder' },
  });
  assert.equal(renamed.name, 'The Pathfinder');
  assert.equal(
    await driver.error('update_persona', {
      request: { persona: 'guide', expectedUpdatedAt: created.updatedAt, name: 'Stale' },
    }),
    'This persona changed in Ostrel after it was opened. Reopen it and try again.',
  );
  assert.deepEqual(await driver.ok('load_persona_names'), { guide: 'The Pathfinder' });

  const preview = await driver.ok('preview_persona_deletion', { persona: 'guide' });
  assert.equal(preview.image, false);
  assert.match(preview.digest, /\S/);
  const stale = preview.digest === '0'.repeat(64) ? '1'.repeat(64) : '0'.repeat(64);
  assert.equal(
    await driver.error('delete_persona', { persona: 'guide', expectedDigest: stale }),
    'What this persona holds changed since the list was shown. Review the new list and confirm again.',
  );
  const deleted = await driver.ok('delete_persona', {
    persona: 'guide',
    expectedDigest: preview.digest,
  });
  assert.equal(deleted.problem, null);
  assert.deepEqual(await driver.ok('list_personas'), []);
  // A deletion leaves the remembered name in place.
  assert.deepEqual(await driver.ok('load_persona_names'), { guide: 'The Pathfinder' });
});

// A persona whose texts another program made huge must not break the host's replies: three
// broken exchanges in a row would leave the host unavailable until a restart.
test('oversized personas in memory.db are listed cut, again and again', async () => {
  const db = new DatabaseSync(path.join(home, 'Ostrel Homes', 'ana', 'memory.db'));
  try {
    const huge = 'x'.repeat(9 * 1024 * 1024);
    db.prepare(
      'INSERT INTO personas (id, name, description, prompt, routing_keywords, created_at, ' +
        "updated_at) VALUES ('huge', ?, ?, 'Speak.', '[]', 't', 't')",
    ).run(huge, huge);
  } finally {
    db.close();
  }
  for (let attempt = 0; attempt < 4; attempt += 1) {
    const [persona] = await driver.ok('list_personas');
    assert.equal(persona.id, 'huge');
    assert.equal(persona.name.length, 80);
    assert.equal(persona.description.length, 2000);
  }
});

test("the what's-new document is kept as it was sent", async () => {
  assert.equal(await driver.ok('load_whats_new_state'), null);
  const payload = '{ "schemaVersion": "1.0.0", "acknowledgedVersion": " ", "extra": [1] }';
  assert.equal(await driver.ok('save_whats_new_state', { payload }), null);
  assert.equal(await driver.ok('load_whats_new_state'), payload);
  assert.equal(
    await driver.error('save_whats_new_state', { payload: '{"schemaVersion":"2"}' }),
    'whats_new_state_invalid',
  );
  assert.equal(await driver.ok('load_whats_new_state'), payload);
});
