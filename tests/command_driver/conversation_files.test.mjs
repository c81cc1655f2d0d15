// The dedicated Journey conversation loads end to end: the program's start-up on the
// headless shell, a home made by the real host runtime, the files as the saves leave them.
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
  home = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'tesselin-conversation-files-')));
  driver = new Driver(home);
});

after(async () => {
  await driver.stop();
  fs.rmSync(home, { recursive: true, force: true });
});

const homeData = () => homeDataFolder(home);

const both = async (args) => {
  const answer = async (command) => {
    const reply = await driver.call(command, args);
    return 'ok' in reply ? reply.ok : { error: reply.error };
  };
  return [
    await answer('load_dedicated_journey_conversation'),
    await answer('load_dedicated_journey_conversation_metadata'),
  ];
};

const args = (threadId, generation = 2) => ({ journeyId: 'j-1', generation, threadId });

test('before a home is bound the loads answer the unbound sentence', async () => {
  const unbound =
    'Could not resolve app data directory: Tesselin is unbound. Choose a Ostrel home made for Tesselin.';
  assert.deepEqual(await both(args('T')), [{ error: unbound }, { error: unbound }]);
});

test('the Journey thread record chooses the file; the text comes back as stored', async () => {
  await driver.ok('create_ostrel_home', { userName: 'ana', folder: null });
  assert.deepEqual(await both(args('T')), [null, null]);

  const root = path.join(homeData(), 'dedicated-journey-conversations', 'j-1');
  const document =
    '{"schemaVersion":"0.9.0","savedAt":"2025-01-01T00:00:00Z","conversation":{"id":"T",' +
    '"journeyId":"j-1","messages":[{"id":"m1","role":"user","content":"hi \\ud800"}],' +
    '"liveIdentity":{"generation":2,"harnessConversationId":"T"},"zeta":1}}';
  fs.mkdirSync(path.join(root, 'threads', 'T'), { recursive: true });
  fs.writeFileSync(path.join(root, 'threads', 'T', 'generation-2.json'), document);
  // Without a thread record even the Journey's own thread lives under threads/.
  const [text, metadata] = await both(args('T'));
  assert.equal(text, document);
  assert.deepEqual(JSON.parse(metadata), {
    conversation: {
      id: 'T',
      journeyId: 'j-1',
      liveIdentity: { generation: 2, harnessConversationId: 'T' },
      messages: [],
    },
    savedAt: '2025-01-01T00:00:00Z',
    schemaVersion: '0.9.0',
  });
  assert.equal(
    metadata,
    '{"conversation":{"id":"T","journeyId":"j-1","liveIdentity":{"generation":2,' +
      '"harnessConversationId":"T"},"messages":[]},"savedAt":"2025-01-01T00:00:00Z",' +
      '"schemaVersion":"0.9.0"}',
  );

  // Once the record names T, T's file is the Journey-level one.
  fs.mkdirSync(path.join(homeData(), 'journey-threads'), { recursive: true });
  fs.writeFileSync(
    path.join(homeData(), 'journey-threads', 'j-1.json'),
    JSON.stringify({ schemaVersion: '1.0.0', thread: { journeyId: 'j-1', threadId: 'T' } }),
  );
  assert.deepEqual(await both(args('T')), [null, null]);
  fs.writeFileSync(path.join(root, 'generation-2.json'), 'not json');
  assert.deepEqual(await both(args('T')), ['not json', { error: 'dedicated_projection_invalid' }]);
  assert.deepEqual(await both(args('child')), [null, null]);

  // A record that is there but damaged is not taken for none: T's file is not looked for
  // under threads/, where a save would then write beside the real one.
  fs.writeFileSync(path.join(homeData(), 'journey-threads', 'j-1.json'), '{"thread":');
  const [damaged] = await both(args('T'));
  assert.match(damaged.error, /^Could not parse Journey thread/);
  fs.rmSync(path.join(homeData(), 'journey-threads', 'j-1.json'));
});

test('links, folders and unreadable text answer their codes, never absence', async () => {
  const root = path.join(homeData(), 'dedicated-journey-conversations', 'j-1', 'threads', 'c');
  fs.mkdirSync(root, { recursive: true });
  const file = path.join(root, 'generation-1.json');
  const target = path.join(home, 'elsewhere.json');
  fs.writeFileSync(target, '{"conversation":{}}');
  fs.symlinkSync(target, file);
  const invalid = { error: 'dedicated_projection_invalid' };
  assert.deepEqual(await both(args('c', 1)), [invalid, invalid]);
  fs.rmSync(target);
  assert.deepEqual(await both(args('c', 1)), [null, null]);
  fs.rmSync(file);
  fs.mkdirSync(file);
  assert.deepEqual(await both(args('c', 1)), [invalid, invalid]);
  fs.rmdirSync(file);
  fs.writeFileSync(file, Buffer.from([0x7b, 0xff, 0x7d]));
  const unavailable = { error: 'dedicated_projection_unavailable' };
  assert.deepEqual(await both(args('c', 1)), [unavailable, unavailable]);
});

test('ids and the generation are checked before any file', async () => {
  const generation = { error: 'Dedicated conversation generation must be positive.' };
  assert.deepEqual(await both(args('T', 0)), [generation, generation]);
  assert.deepEqual(await both(args('child', 0)), [generation, generation]);
  const thread = { error: 'Pi session id contains unsupported characters.' };
  assert.deepEqual(await both(args('../T', 0)), [thread, thread]);
  const journey = { error: 'Journey id contains unsupported characters.' };
  assert.deepEqual(await both({ journeyId: 'j/1', generation: 1, threadId: 'T' }), [journey, journey]);
  const [, negative] = await both({ journeyId: 'j-1', generation: -1, threadId: 'T' });
  assert.ok(negative.error, 'a negative generation is refused');
});
