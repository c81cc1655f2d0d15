// The Journey registry, preferences and thread commands end to end: the program's start-up
// on the headless shell, the real host runtime beside it and a real memory.db.
//
// Run by ctest with TESSELIN_COMMAND_DRIVER naming the driver program.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { Driver, homeDataFolder } from './driver.mjs';

let home;
let driver;

before(() => {
  home = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'tesselin-journeys-')));
  driver = new Driver(home);
});

after(async () => {
  await driver.stop();
  fs.rmSync(home, { recursive: true, force: true });
});

const homeData = () => homeDataFolder(home);

test('before a home is bound the stores answer the unbound sentence', async () => {
  const unbound =
    'Could not resolve app data directory: Tesselin is unbound. Choose an Ostrel home made for Tesselin.';
  assert.equal(await driver.error('load_journey_registry'), unbound);
  assert.equal(await driver.error('load_journey_preferences'), unbound);
  assert.equal(await driver.error('save_journey_preferences', { payload: '{}' }), unbound);
});

test("a new home's registry holds its first Journey, refreshed from the host", async () => {
  await driver.ok('create_ostrel_home', { userName: 'ana', folder: null });
  assert.equal(await driver.ok('load_journey_registry'), null);
  const text = await driver.ok('refresh_journey_registry');
  const registry = JSON.parse(text);
  assert.equal(registry.schemaVersion, '0.1.0');
  assert.equal(registry.source, 'ostrel');
  assert.match(registry.syncedAt, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
  assert.ok(!('findings' in registry));
  assert.equal(registry.roots.length, 1);
  assert.equal(registry.roots[0].name, 'My first Journey');
  // The id must pass the checks of every Journey store and folder.
  assert.match(registry.roots[0].id, /^[a-z0-9]+(-[a-z0-9]+)*$/);
  assert.equal(await driver.ok('load_journey_registry'), text);
  assert.equal(fs.readFileSync(path.join(homeData(), 'journey-registry.json'), 'utf8'), text);
});

test("a Journey's folder is looked at through this build's binding, and a look makes nothing", async () => {
  const [journey] = JSON.parse(await driver.ok('load_journey_registry')).roots;
  const folder = path.join(home, 'Ostrel Journeys', journey.id);
  // Without Pi this build has no binding to run a turn from; the look says why.
  assert.equal(await driver.error('preview_journey_workspace', { journeyId: journey.id }),
    'Pi is not installed for Tesselin yet. Install it from the setup screen.');
  assert.equal(fs.existsSync(folder), false);
});

test('preferences come back as saved, and a store that cannot be read is not absence', async () => {
  assert.equal(await driver.ok('load_journey_preferences'), null);
  const payload = '{ "schemaVersion": "x", "theme": "café" }\n';
  assert.equal(await driver.ok('save_journey_preferences', { payload }), null);
  assert.equal(await driver.ok('load_journey_preferences'), payload);
  assert.match(
    await driver.error('save_journey_preferences', { payload: 5 }),
    /invalid type: integer `5`, expected a string/,
  );
  assert.equal(await driver.ok('load_journey_preferences'), payload);
  const file = path.join(homeData(), 'journey-preferences.json');
  fs.rmSync(file);
  fs.symlinkSync(path.join(home, 'elsewhere.json'), file);
  assert.match(await driver.error('load_journey_preferences'), /^Could not load Journey preferences: /);
  assert.match(
    await driver.error('save_journey_preferences', { payload: '{}' }),
    /^Could not save Journey preferences: /,
  );
  assert.ok(!fs.existsSync(path.join(home, 'elsewhere.json')));
  fs.rmSync(file);

  // A file that is not text: refused in the store's words, and kept beside as it was, so
  // the page's next save cannot replace it as if there had been none.
  const bytes = Buffer.from([0x7b, 0x22, 0xff, 0xfe, 0x22, 0x7d]);
  fs.writeFileSync(file, bytes);
  assert.equal(await driver.error('load_journey_preferences'),
    'Could not load Journey preferences: stream did not contain valid UTF-8');
  const aside = fs.readdirSync(homeData()).filter((name) => name.startsWith('journey-preferences.json.unreadable-'));
  assert.equal(aside.length, 1);
  assert.deepEqual(fs.readFileSync(path.join(homeData(), aside[0])), bytes);
  assert.equal(await driver.ok('save_journey_preferences', { payload: '{}' }), null);
  assert.deepEqual(fs.readFileSync(path.join(homeData(), aside[0])), bytes);
  fs.rmSync(path.join(homeData(), aside[0]));
});

test('thread records refuse another Journey and an unsafe id before anything is written', async () => {
  assert.equal(await driver.ok('load_journey_thread', { journeyId: 'trip' }), null);
  const payload = JSON.stringify({ schemaVersion: '1.0.0', thread: { journeyId: 'other' } });
  assert.equal(
    await driver.error('save_journey_thread', { journeyId: 'trip', payload }),
    'Journey thread authority does not match the requested Journey.',
  );
  assert.equal(
    await driver.error('load_journey_thread', { journeyId: '../x' }),
    'Journey id contains unsupported characters.',
  );
  assert.ok(!fs.existsSync(path.join(homeData(), 'journey-threads')));
});
