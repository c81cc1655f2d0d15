// The composer drafts store end to end: the program's start-up on the headless shell, a home
// made by the real host runtime, the drafts file as the saves leave it.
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
  home = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'tesselin-composer-drafts-')));
  driver = new Driver(home);
});

after(async () => {
  await driver.stop();
  fs.rmSync(home, { recursive: true, force: true });
});

const draftsFile = () => path.join(homeDataFolder(home), 'composer-drafts.json');
const setAside = () =>
  fs.readdirSync(homeDataFolder(home)).filter((name) => name.startsWith('composer-drafts.json.unreadable-'));
const savedAt = '2026-12-01T10:00:00.000Z';
const document10 = (drafts) => JSON.stringify({ schemaVersion: '1.0.0', savedAt, drafts });
const document11 = (drafts, queued) => JSON.stringify({ schemaVersion: '1.1.0', savedAt, drafts, queued });

test('before a home is bound both commands answer the unbound sentence', async () => {
  const unbound =
    'Could not resolve app data directory: Tesselin is unbound. Choose an Ostrel home made for Tesselin.';
  assert.equal(await driver.error('load_composer_drafts', {}), unbound);
  assert.equal(await driver.error('save_composer_drafts', { payload: document10({}) }), unbound);
});

test('without a file the load answers null; saves come back byte for byte', async () => {
  await driver.ok('create_ostrel_home', { userName: 'ana', folder: null });
  assert.equal(await driver.ok('load_composer_drafts', {}), null);
  assert.equal(fs.existsSync(draftsFile()), false, 'the load creates nothing');

  const many = Object.fromEntries(Array.from({ length: 256 }, (_, i) => [`j-${i}`, `draft ${i} é 🙂`]));
  // Written by hand with odd spacing: the store keeps the text, it never re-serializes it.
  const spaced = document10(many).replace('{', '{ ');
  assert.equal(await driver.ok('save_composer_drafts', { payload: spaced }), null);
  assert.equal(fs.readFileSync(draftsFile(), 'utf8'), spaced);
  assert.equal(await driver.ok('load_composer_drafts', {}), spaced);

  const queued = document11(
    { j1: ' ' },
    { j1: ['a'.repeat(25_599), 'b'.repeat(25_599)], 'j2_x': Array.from({ length: 20 }, () => 'm') },
  );
  await driver.ok('save_composer_drafts', { payload: queued });
  assert.equal(await driver.ok('load_composer_drafts', {}), queued);
  assert.equal(
    fs.readdirSync(homeDataFolder(home)).filter((name) => name.startsWith('composer-drafts')).length,
    1,
    'no staging file is left beside the document',
  );
});

test('a refused payload answers its sentence and leaves the stored document as it was', async () => {
  const stored = document10({ kept: 'text' });
  await driver.ok('save_composer_drafts', { payload: stored });
  const tooMany = Object.fromEntries(Array.from({ length: 257 }, (_, i) => [`k${i}`, 'x']));
  const cases = [
    [`${document10({ a: 'x'.repeat(1_048_576) })}`, 'Composer draft storage exceeds its size limit.'],
    ['{"schemaVersion":', 'Composer draft storage is malformed.'],
    [JSON.stringify({ schemaVersion: '1.0.0', savedAt, drafts: {}, extra: 1 }), 'Composer draft storage has an invalid shape.'],
    ['[]', 'Composer draft storage has an invalid shape.'],
    [JSON.stringify({ schemaVersion: '1.2.0', savedAt, drafts: {} }), 'Composer draft storage has invalid metadata.'],
    [JSON.stringify({ schemaVersion: '1.0.0', savedAt: 'yesterday', drafts: {} }), 'Composer draft storage has invalid metadata.'],
    [document10(tooMany), 'Composer draft storage has invalid entries.'],
    [JSON.stringify({ schemaVersion: '1.0.0', savedAt, drafts: [] }), 'Composer draft storage has invalid entries.'],
    [document10({ a: '🙂'.repeat(51_201) }), 'Composer draft storage has an invalid draft.'],
    [document10({ a: '' }), 'Composer draft storage has an invalid draft.'],
    [document10({ 'a.b': 'x' }), 'Composer draft storage has an invalid draft.'],
    [document10({ ['k'.repeat(641)]: 'x' }), 'Composer draft storage has an invalid draft.'],
    [document11({}, {}), 'Composer draft storage has an invalid queue.'],
    [document11({}, { a: Array.from({ length: 21 }, () => 'm') }), 'Composer draft storage has an invalid queued message.'],
    [document11({}, { a: ['ok', ' \t'] }), 'Composer draft storage has an invalid queued message.'],
    [document11({}, { a: ['a'.repeat(25_600), 'b'.repeat(25_599)] }), 'Composer draft storage has an invalid queued message.'],
  ];
  for (const [payload, sentence] of cases) {
    assert.equal(await driver.error('save_composer_drafts', { payload }), sentence, payload.slice(0, 80));
  }
  // The limits themselves are accepted.
  await driver.ok('save_composer_drafts', { payload: document10({ a: '🙂'.repeat(51_200), ['k'.repeat(640)]: 'x' }) });
  await driver.ok('save_composer_drafts', { payload: stored });
  assert.equal(await driver.ok('load_composer_drafts', {}), stored);
});

test('a stored file that cannot be given back is set aside, never replaced as if absent', async () => {
  const damaged = '{"schemaVersion":"1.0.0","savedAt":"' + savedAt + '","drafts":{"j1":"half a';
  // The page saves without loading first when the user types after a failed restore: the
  // damaged file must survive that save.
  fs.writeFileSync(draftsFile(), damaged);
  const fresh = document10({ j1: 'new' });
  await driver.ok('save_composer_drafts', { payload: fresh });
  assert.equal(fs.readFileSync(draftsFile(), 'utf8'), fresh);
  assert.deepEqual(setAside().map((name) => fs.readFileSync(path.join(homeDataFolder(home), name), 'utf8')), [damaged]);

  // At start the load reports it and moves it aside; the next start finds no file.
  for (const name of setAside()) fs.rmSync(path.join(homeDataFolder(home), name));
  fs.writeFileSync(draftsFile(), damaged);
  assert.equal(await driver.error('load_composer_drafts', {}), 'Composer draft storage is malformed.');
  assert.equal(setAside().length, 1);
  assert.equal(await driver.ok('load_composer_drafts', {}), null);

  const cases = [
    [() => fs.writeFileSync(draftsFile(), ' '.repeat(1_048_577)), 'Composer draft storage is not a bounded regular file.'],
    [() => fs.mkdirSync(draftsFile()), 'Composer draft storage is not a bounded regular file.'],
    [() => fs.symlinkSync(path.join(home, 'elsewhere.json'), draftsFile()), 'Composer draft storage is not a bounded regular file.'],
    [() => fs.writeFileSync(draftsFile(), Buffer.from([0x7b, 0xff])), 'Could not load Composer drafts: the file is not UTF-8 text.'],
    [() => fs.writeFileSync(draftsFile(), document10({ 'a.b': 'x' })), 'Composer draft storage has an invalid draft.'],
  ];
  fs.writeFileSync(path.join(home, 'elsewhere.json'), fresh);
  for (const [make, sentence] of cases) {
    for (const name of setAside()) fs.rmSync(path.join(homeDataFolder(home), name), { recursive: true });
    make();
    assert.equal(await driver.error('load_composer_drafts', {}), sentence);
    assert.equal(setAside().length, 1, sentence);
    assert.equal(await driver.ok('load_composer_drafts', {}), null);
  }
  assert.equal(fs.readFileSync(path.join(home, 'elsewhere.json'), 'utf8'), fresh, 'a link is never followed');
});
