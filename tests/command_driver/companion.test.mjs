// The companion's side end to end: its conversation catalog and the learning pass, through
// the program's start-up on the headless shell (the command driver, with a shortened
// learning schedule) and the real host runtime with a real memory.db.
//
// Run by ctest with TESSELIN_COMMAND_DRIVER naming the driver program.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { DatabaseSync } from 'node:sqlite';
import { after, before, test } from 'node:test';

import { eventually } from '../fixtures/eventually.mjs';
import { Driver, IDENTIFIER } from './driver.mjs';

let home;
let driver;
let database;

before(() => {
  home = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'tesselin-companion-')));
  // A pass every 200 ms, the first one at once.
  driver = new Driver(home, ['--learning', '0:200']);
});

after(async () => {
  await driver.stop();
  fs.rmSync(home, { recursive: true, force: true });
});

const appData = () => path.join(home, 'data', IDENTIFIER);

// The rows a companion conversation would have; written straight into the home's
// database, as the companion's own tools do.
function addConversation(id, journeyId, title, messages) {
  database.prepare(
    "INSERT INTO conversations (id, journey_id, title, started_at) VALUES (?, ?, ?, '2026-12-01T10:00:00Z')",
  ).run(id, journeyId, title);
  for (const [role, content] of messages) {
    database.prepare(
      "INSERT INTO messages (conversation_id, role, content, created_at) VALUES (?, ?, ?, '2026-12-01T10:01:00Z')",
    ).run(id, role, content);
  }
}

test('no pass runs while no home is bound', async () => {
  await new Promise((resolve) => setTimeout(resolve, 600));
  assert.equal(await driver.ok('ostrel_learning_status'), null);
});

test('the catalog of a Journey lists its companion conversations, and renames one', async () => {
  await driver.ok('create_ostrel_home', { userName: 'ana', folder: null });
  database = new DatabaseSync(path.join(home, 'Ostrel Homes', 'ana', 'memory.db'));
  database.exec('PRAGMA busy_timeout = 5000');
  addConversation('conversation-first-1', 'travel', 'Packing list', [['user', 'Pack the tent.']]);
  addConversation('conversation-second-2', 'travel', '', []);
  addConversation('conversation-other-3', 'work', 'Elsewhere', []);

  assert.equal(
    await driver.error('load_ostrel_conversation_catalog', { journeyId: 'travel', limit: 0 }),
    'Ostrel conversation catalog limit is invalid.',
  );
  assert.equal(
    await driver.error('load_ostrel_conversation_catalog', { journeyId: 'travel', limit: 70000 }),
    'invalid args `limit` for command `load_ostrel_conversation_catalog`: invalid value: integer `70000`, expected u16',
  );
  const catalog = await driver.ok('load_ostrel_conversation_catalog', {
    journeyId: 'travel',
    limit: 10,
  });
  assert.equal(catalog.operation, 'catalog');
  const titles = Object.fromEntries(catalog.entries.map((e) => [e.conversationId, e.title]));
  assert.deepEqual(titles, {
    'conversation-first-1': 'Packing list',
    'conversation-second-2': 'Untitled conversation',
  });

  const renamed = await driver.ok('rename_ostrel_conversation', {
    journeyId: 'travel',
    conversationId: 'conversation-second-2',
    title: '  Route   planning ',
  });
  assert.equal(renamed.title, 'Route planning');
  assert.equal(
    await driver.error('rename_ostrel_conversation', {
      journeyId: 'travel',
      conversationId: 'conversation-first-1',
      title: 'ROUTE planning',
    }),
    'Another Conversation already uses this title.',
  );
  assert.equal(
    await driver.error('open_ostrel_conversation_in_terminal', {
      journeyId: 'travel',
      conversationId: 'conversation-first-1',
      messageLimit: 20,
    }),
    'Terminal recall is not available in Tesselin yet.',
  );
});

test('the learning pass reports a missing key, then learns once a key is kept', async () => {
  const noKey = await eventually(async () => {
    const status = await driver.ok('ostrel_learning_status');
    return status?.outcome === 'no_key' ? status : null;
  }, 'a pass without a key');
  assert.match(noKey.at, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/);
  assert.equal(noKey.message, null);

  fs.writeFileSync(path.join(appData(), 'openrouter-key.secret'), 'sk-or-test-key\n');
  const learned = await eventually(async () => {
    const status = await driver.ok('ostrel_learning_status');
    return status?.outcome === 'learned' ? status : null;
  }, 'a pass that learned');
  // The bridge's values keep their keys sorted; the page reads them by name.
  assert.deepEqual(Object.keys(learned).sort(), [
    'at', 'failed', 'memories', 'message', 'outcome', 'pieces', 'skipped', 'waiting',
  ]);
  await eventually(() => {
    const row = database.prepare("SELECT count(*) AS n FROM memories WHERE content = 'Pack the tent.'").get();
    return row.n === 1;
  }, 'the message learned into a memory');
  database.close();
});
