// The dedicated Journey conversation loads end to end: the program's start-up on the
// headless shell, a home made by the real host runtime, the files as the saves leave them.
//
// Run by ctest with TESSELIN_COMMAND_DRIVER naming the driver program.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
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
    'Could not resolve app data directory: Tesselin is unbound. Choose an Ostrel home made for Tesselin.';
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

test('without a thread id the Journey thread is loaded, its file from before generations migrated', async () => {
  const journeyId = 'j-m';
  const folder = path.join(homeData(), 'dedicated-journey-conversations');
  const legacy = path.join(folder, `${journeyId}.json`);
  const target = (generation) => path.join(folder, journeyId, `generation-${generation}.json`);
  const receipt = (generation) => path.join(folder, journeyId, `generation-${generation}.migration-receipt.json`);
  const load = async (generation = 1) => {
    const reply = await driver.call('load_dedicated_journey_conversation', { journeyId, generation });
    return 'ok' in reply ? reply.ok : { error: reply.error };
  };
  const document = (generation, note = '') =>
    `{"conversation":{"journeyId":"j-m","liveIdentity":{"journeyId":"j-m","harnessConversationId":"T","generation":${generation}},"messages":[]${note}}}`;
  const reset = () => {
    fs.rmSync(folder, { recursive: true, force: true });
    fs.mkdirSync(path.join(folder, journeyId), { recursive: true });
  };

  assert.deepEqual(await load(), { error: 'dedicated_projection_authority_missing' }, 'no thread record');
  fs.writeFileSync(
    path.join(homeData(), 'journey-threads', `${journeyId}.json`),
    JSON.stringify({ schemaVersion: '1.0.0', thread: { journeyId, threadId: 'T' } }),
  );
  reset();
  assert.equal(await load(), null, 'neither file: nothing, and nothing written');
  assert.deepEqual(fs.readdirSync(path.join(folder, journeyId)), []);

  // The first load copies, proves the copy and writes the receipt.
  fs.writeFileSync(legacy, document(1));
  assert.equal(await load(), document(1));
  assert.equal(fs.readFileSync(target(1), 'utf8'), document(1));
  const written = JSON.parse(fs.readFileSync(receipt(1), 'utf8'));
  assert.deepEqual(written, {
    generation: 1,
    journeyId,
    kind: 'root_projection_compatibility',
    payloadSha256: createHash('sha256').update(document(1)).digest('hex'),
    schemaVersion: '1.0.0',
    sourceRetained: true,
    threadId: 'T',
  });
  assert.equal(fs.readFileSync(legacy, 'utf8'), document(1), 'the legacy file is kept as it was');
  assert.equal(await load(), document(1), 'a later load trusts the valid receipt');

  // Once the Journey thread is saved the root projection differs from the legacy file; the
  // receipt proves the copy was made from this very legacy text, so the newer file is it.
  fs.writeFileSync(target(1), document(1, ',"later":true'));
  assert.equal(await load(), document(1, ',"later":true'));

  const receiptText = fs.readFileSync(receipt(1), 'utf8');
  for (const [tamper, label] of [
    [(r) => ({ ...r, sourceRetained: false }), 'sourceRetained false'],
    [(r) => ({ ...r, kind: 'other' }), 'another kind'],
    [(r) => ({ ...r, payloadSha256: r.payloadSha256.toUpperCase() }), 'an uppercase digest'],
  ]) {
    fs.writeFileSync(target(1), document(1));
    fs.writeFileSync(receipt(1), JSON.stringify(tamper(JSON.parse(receiptText))));
    assert.deepEqual(await load(), { error: 'dedicated_projection_invalid' }, label);
  }
  fs.writeFileSync(receipt(1), receiptText.padEnd(65_537, ' '));
  assert.deepEqual(await load(), { error: 'dedicated_projection_invalid' }, 'a receipt over 64 KiB');
  fs.writeFileSync(receipt(1), receiptText.padEnd(65_536, ' '));
  assert.equal(await load(), document(1), 'a receipt of exactly 64 KiB');

  // Without its receipt, an equal pair gets one; a different pair, or a receipt without its
  // source, cannot be proved.
  fs.rmSync(receipt(1));
  assert.equal(await load(), document(1));
  assert.ok(fs.existsSync(receipt(1)));
  fs.rmSync(receipt(1));
  fs.writeFileSync(target(1), document(1, ',"other":1'));
  assert.deepEqual(await load(), { error: 'dedicated_projection_migration_verification_failed' });
  fs.writeFileSync(receipt(1), receiptText);
  fs.rmSync(legacy);
  assert.deepEqual(await load(), { error: 'dedicated_projection_migration_verification_failed' });
  fs.rmSync(receipt(1));
  assert.equal(await load(), document(1, ',"other":1'), 'the ordinary case: only the root projection');

  // Only a legacy file written for the generation loaded migrates.
  reset();
  fs.writeFileSync(legacy, document(1));
  assert.deepEqual(await load(2), { error: 'dedicated_projection_authority_mismatch' });
  assert.deepEqual(fs.readdirSync(path.join(folder, journeyId)), []);
  const elsewhere = path.join(home, 'legacy-elsewhere.json');
  fs.writeFileSync(elsewhere, document(1));
  fs.rmSync(legacy);
  fs.symlinkSync(elsewhere, legacy);
  assert.deepEqual(await load(), { error: 'dedicated_projection_invalid' }, 'a linked legacy file');
  fs.rmSync(legacy);
});

test('a save takes a text the page cut inside a character, and so does every save after it', async () => {
  // What the page's JSON.stringify makes of a reasoning text cut between the two halves of
  // an emoji: the lone half as its escape.
  const cut = '😀'.slice(0, 1);
  const document = (messages) => ({
    schemaVersion: '0.9.0',
    conversation: {
      id: 'C',
      journeyId: 'j-cut',
      messages,
      liveIdentity: { journeyId: 'j-cut', generation: 1, harnessConversationId: 'C', activationReceiptActivatedAt: '2026-01-01T00:00:00.000Z' },
      reasoning: `Thinking ${cut}`,
    },
    savedAt: '2026-01-01T00:00:01.000Z',
  });
  const first = JSON.stringify(document([{ id: 'm1', role: 'user', content: 'one', createdAt: '2026-01-01T00:00:00.000Z' }]));
  assert.match(first, /\\ud83d/);
  const save = (payload) => driver.ok('save_dedicated_journey_conversation', { journeyId: 'j-cut', generation: 1, payload });
  assert.equal(await save(first), null);
  const file = path.join(homeData(), 'dedicated-journey-conversations', 'j-cut', 'threads', 'C', 'generation-1.json');
  assert.equal(fs.readFileSync(file, 'utf8'), first, 'kept byte for byte as sent');
  // The next save reads the stored file to carry its messages forward.
  const second = JSON.stringify(document([
    { id: 'm1', role: 'user', content: 'one', createdAt: '2026-01-01T00:00:00.000Z' },
    { id: 'm2', role: 'assistant', content: `two ${cut}`, createdAt: '2026-01-01T00:00:02.000Z' },
  ]));
  assert.equal(await save(second), null);
  assert.equal(fs.readFileSync(file, 'utf8'), second);
});

test('a lifecycle save cannot move the conversation to another Pi session or companion conversation', async () => {
  const activatedAt = '2026-01-01T00:00:00.000Z';
  const generation = {
    generation: 1, status: 'ready', piSessionId: 'tesselin-j-auth-g1-1', piSessionFile: '/sessions/s.jsonl',
    ostrelConversationId: 'conversation-1', activationReceipt: { activatedAt },
  };
  // The record as the page keeps it: a name it cut inside a character holds the lone half
  // as its escape, and the record is still the thread's authority.
  fs.mkdirSync(path.join(homeData(), 'journey-threads'), { recursive: true });
  const record = JSON.stringify({
    schemaVersion: '1.0.0',
    thread: { journeyId: 'j-auth', threadId: 'A', title: `Trip ${'😀'.slice(0, 1)}`, activeGeneration: 1, generations: [generation] },
  });
  assert.match(record, /\\ud83d/);
  fs.writeFileSync(path.join(homeData(), 'journey-threads', 'j-auth.json'), record);
  const live = {
    journeyId: 'j-auth', generation: 1, harnessConversationId: 'A', activationReceiptActivatedAt: activatedAt,
    piSessionId: generation.piSessionId, piSessionFile: generation.piSessionFile, ostrelConversationId: 'conversation-1',
  };
  const save = (liveIdentity) => driver.call('save_dedicated_journey_conversation', {
    journeyId: 'j-auth', generation: 1,
    payload: JSON.stringify({ schemaVersion: '0.9.0', conversation: { id: 'A', journeyId: 'j-auth', messages: [], liveIdentity }, savedAt: activatedAt }),
  });
  assert.deepEqual(await save(live), { ok: null });
  for (const changed of [{ piSessionId: 'tesselin-j-auth-g1-2' }, { piSessionFile: '/elsewhere.jsonl' },
    { ostrelConversationId: 'conversation-2' }, { activationReceiptActivatedAt: '2026-02-01T00:00:00.000Z' }]) {
    assert.deepEqual(await save({ ...live, ...changed }), { error: 'dedicated_projection_authority_mismatch' }, JSON.stringify(changed));
  }
});
