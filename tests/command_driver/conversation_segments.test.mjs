// The Conversation Segments of a thread generation end to end: the program's start-up on the
// headless shell, a home made by the real host runtime, a Pi session file and a Desktop
// Conversation catalog as Pi and the lifecycle leave them.
//
// Run by ctest with TESSELIN_COMMAND_DRIVER naming the driver program.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { Driver, homeDataFolder } from './driver.mjs';

let home;
let driver;
let session;

before(async () => {
  home = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'tesselin-segments-')));
  // The thread authority is checked against this build's channel, which needs Pi installed:
  // the installer stand-in of tests/fixtures lays one down.
  const installer = path.join(home, 'installer', 'fake_pi_installer.mjs');
  fs.mkdirSync(path.dirname(installer));
  fs.copyFileSync(path.resolve(import.meta.dirname, '..', 'fixtures', 'fake_pi_installer.mjs'), installer);
  driver = new Driver(home, [], { TESSELIN_TEST_PI_INSTALLER: installer });
  await driver.ok('create_ostrel_home', { userName: 'ana', folder: null });
  await driver.ok('install_pi');
  session = path.join(homeDataFolder(home), 'pi-sessions', 's1.jsonl');
  writeCatalog();
  fs.mkdirSync(path.dirname(session), { recursive: true });
  fs.writeFileSync(session, header + msg('m1', null, 'user') + msg('m2', 'm1', 'assistant') +
    msg('m3', 'm2', 'user') + msg('m4', 'm3', 'assistant'));
  writeDedicated(['T1', 'm1', 'm2'], ['T2', 'm3', 'm4']);
});

after(async () => {
  await driver.stop();
  fs.rmSync(home, { recursive: true, force: true });
});

const at = '2026-12-01T10:00:00.000Z';
const header = `${JSON.stringify({ type: 'session', version: 3, id: 's1', timestamp: at, cwd: '/' })}\n`;
const msg = (id, parentId, role) =>
  `${JSON.stringify({ type: 'message', id, parentId, timestamp: `t-${id}`, message: { role, content: `text ${id}` } })}\n`;

function writeCatalog() {
  const receipt = {
    schemaVersion: '1.0.0', journeyId: 'js', threadId: 'thread-1', generation: 1, piSessionId: 's1',
    ostrelConversationId: 'ost-1', mode: 'ostrel', commandAuthority: 'installed', runtimeChannel: 'user', activatedAt: at,
  };
  const entry = {
    schemaVersion: '1.0.0', journeyId: 'js', kind: 'desktop_conversation', conversationId: 'conv-1',
    threadId: 'thread-1', title: 'Segments', updatedAt: at, messageCount: 0, availability: 'ready',
    sourceConversationId: null, sourceMessageLimit: null,
    authority: {
      activeGeneration: 1, runtimeChannel: 'user',
      generations: [{ generation: 1, status: 'ready', piSessionId: 's1', piSessionFile: session,
        ostrelConversationId: 'ost-1', createdAt: at, activatedAt: at, activationReceipt: receipt }],
    },
  };
  const folder = path.join(homeDataFolder(home), 'conversation-spaces', 'js');
  fs.mkdirSync(folder, { recursive: true });
  fs.writeFileSync(path.join(folder, 'catalog.json'),
    JSON.stringify({ schemaVersion: '1.0.0', journeyId: 'js', entries: [entry] }));
}

const dedicatedFile = () =>
  path.join(homeDataFolder(home), 'dedicated-journey-conversations', 'js', 'threads', 'thread-1', 'generation-1.json');
function writeDedicated(...turns) {
  fs.mkdirSync(path.dirname(dedicatedFile()), { recursive: true });
  fs.writeFileSync(dedicatedFile(), JSON.stringify({
    conversation: {
      id: 'thread-1', journeyId: 'js', messages: [],
      reconciliation: { turns: turns.map(([turnId, userEntryId, assistantEntryId]) => ({ turnId, pi: { userEntryId, assistantEntryId } })) },
    },
  }));
}

const segmentsFolder = () => path.join(homeDataFolder(home), 'conversation-segments', 'js', 'thread-1');
const manifestFile = () => path.join(segmentsFolder(), 'generation-1.json');
const projectionFile = (name) => path.join(segmentsFolder(), 'generation-1.segments', name);
const named = { journeyId: 'js', threadId: 'thread-1', generation: 1, sessionId: 's1' };
const withFile = () => ({ ...named, sessionFile: session });
const sha = (text) => crypto.createHash('sha256').update(text).digest('hex');

// A projection of `count` messages whose last reconciled turn is `lastTurn`.
const projection = (count, lastTurn) => JSON.stringify({
  conversation: {
    id: 'thread-1', journeyId: 'js',
    messages: Array.from({ length: count }, (_, i) => ({ id: `m${i}` })),
    ...(lastTurn ? { reconciliation: { turns: [{ turnId: lastTurn }] } } : {}),
  },
  liveIdentity: { journeyId: 'js', harnessConversationId: 'thread-1', generation: 1, piSessionId: 's1' },
});
const publish = (projections) =>
  driver.call('publish_conversation_segment_projections', { ...withFile(), projections });
const loads = async () => {
  const answer = (reply) => ('ok' in reply ? reply.ok : { error: reply.error });
  return [
    answer(await driver.call('load_current_conversation_segment_projection', withFile())),
    answer(await driver.call('load_conversation_segment_projections', withFile())),
  ];
};

test('before a refresh there is no manifest and nothing to load', async () => {
  assert.equal(await driver.ok('load_conversation_segments', named), null);
  assert.deepEqual(await loads(), [null, { error: 'Conversation Segment manifest is unavailable.' }]);
  assert.equal(
    await driver.error('load_conversation_segments', { ...named, generation: 0 }),
    'Conversation Segment generation must be positive.',
  );
  assert.equal(
    await driver.error('load_conversation_segments', { ...named, threadId: 'a.b' }),
    'Pi session id contains unsupported characters.',
  );
});

test('a refresh cuts the session, stores the manifest and the load gives it back', async () => {
  const manifest = await driver.ok('refresh_conversation_segments', withFile());
  assert.deepEqual(
    manifest.segments.map((s) => [s.segmentId, s.status, s.turnCount, s.firstTurnId, s.lastTurnId]),
    [['segment-1', 'current', 2, 'T1', 'T2']],
  );
  const bytes = fs.readFileSync(manifestFile(), 'utf8');
  assert.deepEqual(Object.keys(JSON.parse(bytes)), [
    'generation', 'journeyId', 'piSessionId', 'schemaVersion', 'segments', 'sourceEntryCount', 'threadId',
  ]);
  assert.equal(bytes, JSON.stringify(JSON.parse(bytes), null, 2));
  assert.deepEqual(await driver.ok('load_conversation_segments', named), manifest);
  // Nothing changed, nothing differs: the manifest holds no time of its own.
  await driver.ok('refresh_conversation_segments', withFile());
  assert.equal(fs.readFileSync(manifestFile(), 'utf8'), bytes);

  assert.equal(
    await driver.error('load_conversation_segments', { ...named, sessionId: 's2' }),
    'Conversation Segment manifest authority mismatch.',
  );
  // The gate compares the file exactly as recorded.
  assert.equal(
    await driver.error('refresh_conversation_segments', { ...withFile(), sessionFile: `${path.dirname(session)}//s1.jsonl` }),
    'Pi session inspection authority does not match the active Conversation generation.',
  );
});

test('publish, then both loads verify the files against the receipt', async () => {
  const current = projection(4, 'T2');
  assert.deepEqual(await publish([{ segmentId: 'segment-1', status: 'current', payload: current }]), { ok: 4 });
  const receipt = JSON.parse(fs.readFileSync(projectionFile('complete.json'), 'utf8'));
  assert.deepEqual(receipt, {
    closedMessageCounts: [],
    currentLastTurnId: 'T2', currentSegmentId: 'segment-1', generation: 1, historicalMessageCount: 0,
    journeyId: 'js', manifestSha256: sha(fs.readFileSync(manifestFile())), piSessionId: 's1',
    projectionHashes: [{ segmentId: 'segment-1', sha256: sha(current) }], schemaVersion: '1.0.0',
    threadId: 'thread-1', totalMessageCount: 4,
  });
  assert.deepEqual(await loads(), [current, [{ segmentId: 'segment-1', status: 'current', payload: current }]]);
  // The same bundle again keeps one hash per segment; the array form is the same payload.
  assert.deepEqual(await publish([['segment-1', 'current', current]]), { ok: 4 });
  assert.equal(JSON.parse(fs.readFileSync(projectionFile('complete.json'), 'utf8')).projectionHashes.length, 1);
});

test('a compaction closes the first segment; the next publish replaces its former current file', async () => {
  fs.appendFileSync(session,
    `${JSON.stringify({ type: 'compaction', id: 'c1', parentId: 'm4', firstKeptEntryId: 'm3', summary: 'sum', timestamp: 'tc' })}\n` +
    msg('m5', 'c1', 'user') + msg('m6', 'm5', 'assistant'));
  writeDedicated(['T1', 'm1', 'm2'], ['T2', 'm3', 'm4'], ['T3', 'm5', 'm6']);
  // A turn the last publish did not see: the current load is stale, the full load still works.
  const [stale, all] = await loads();
  assert.equal(stale, null);
  assert.equal(all.length, 1);

  await driver.ok('refresh_conversation_segments', withFile());
  const mismatch = { error: 'Conversation Segment receipt authority mismatch.' };
  assert.deepEqual(await loads(), [mismatch, mismatch], 'new manifest bytes invalidate the receipt');

  const closed = projection(6, 'T2');
  const current = projection(2, 'T3');
  assert.deepEqual(
    await publish([
      { segmentId: 'segment-1', status: 'closed', payload: closed },
      { segmentId: 'segment-2', status: 'current', payload: current },
    ]),
    { ok: 8 },
  );
  assert.equal(fs.readFileSync(projectionFile('segment-1.json'), 'utf8'), closed);
  // Only the current one again: the closed file stays, its count comes from the receipt.
  const later = projection(3, 'T3');
  assert.deepEqual(await publish([{ segmentId: 'segment-2', status: 'current', payload: later }]), { ok: 9 });
  // A closed projection without messages never replaces a published one.
  assert.deepEqual(
    await publish([
      { segmentId: 'segment-1', status: 'closed', payload: projection(0) },
      { segmentId: 'segment-2', status: 'current', payload: later },
    ]),
    { ok: 9 },
  );
  assert.equal(fs.readFileSync(projectionFile('segment-1.json'), 'utf8'), closed);
  assert.deepEqual(await loads(), [
    later,
    [{ segmentId: 'segment-1', status: 'closed', payload: closed }, { segmentId: 'segment-2', status: 'current', payload: later }],
  ]);

  // One byte changed on disk is caught by both loads.
  fs.writeFileSync(projectionFile('segment-2.json'), later.replace('m0', 'm9'));
  assert.deepEqual(await loads(), [
    { error: 'Current Conversation Segment projection failed verification.' },
    { error: 'Conversation Segment projection failed verification.' },
  ]);
});

test('a refused bundle writes nothing and the receipt stays', async () => {
  const receipt = fs.readFileSync(projectionFile('complete.json'), 'utf8');
  const current = projection(1, 'T3');
  const cases = [
    [[], 'Conversation Segment projection bundle exceeds its bound.'],
    [[{ segmentId: 'segment-7', status: 'current', payload: current }], 'Conversation Segment projection is not declared by its manifest.'],
    [[{ segmentId: 'segment-2', status: 'Current', payload: current }], 'Conversation Segment projection metadata is invalid.'],
    [[{ segmentId: 'segment-2', status: 'closed', payload: current }], 'Conversation Segment projection metadata is invalid.'],
    [[{ segmentId: 'segment-2', status: 'current', payload: '{' }], 'Conversation Segment projection is malformed.'],
    [[{ segmentId: 'segment-2', status: 'current', payload: '{"liveIdentity":{}}' }], 'Conversation Segment projection has no Conversation.'],
    [[{ segmentId: 'segment-2', status: 'current', payload: '{"conversation":{}}' }], 'Conversation Segment projection has no authority.'],
    [[{ segmentId: 'segment-2', status: 'current', payload: '{"conversation":{},"liveIdentity":{}}' }], 'Conversation Segment projection messages are invalid.'],
    [[{ segmentId: 'segment-2', status: 'current', payload: current.replace('"generation":1', '"generation":"1"') }], 'Conversation Segment projection authority mismatch.'],
    [[{ segmentId: 'segment-1', status: 'closed', payload: projection(0) }], 'Conversation Segment projection bundle has no current state.'],
  ];
  for (const [projections, sentence] of cases) {
    assert.deepEqual(await publish(projections), { error: sentence }, sentence);
  }
  assert.equal(fs.readFileSync(projectionFile('complete.json'), 'utf8'), receipt);
  const extra = await publish([{ segmentId: 'segment-2', status: 'current', payload: current, note: 'x' }]);
  assert.match(extra.error, /^invalid args `projections` for command `publish_conversation_segment_projections`: unknown field `note`/);
});

test('a manifest changed by hand cannot name a file outside the projection folder', async () => {
  const manifest = JSON.parse(fs.readFileSync(manifestFile(), 'utf8'));
  manifest.segments[1].segmentId = '../../../escaped';
  fs.writeFileSync(manifestFile(), JSON.stringify(manifest, null, 2));
  const outside = path.join(segmentsFolder(), 'generation-1.segments', '../../../escaped.json');
  assert.deepEqual(
    await publish([{ segmentId: '../../../escaped', status: 'current', payload: projection(1, 'T3') }]),
    { error: 'Conversation Segment projection is not declared by its manifest.' },
  );
  assert.equal(fs.existsSync(outside), false);
  assert.deepEqual((await loads())[1], { error: 'Conversation Segment receipt authority mismatch.' });
});

test('each closed segment of the manifest counts once, however often it is written', async () => {
  // The manifest again as the session cuts it (the test before changed it by hand), then a
  // second compaction: two closed segments and a current one.
  fs.appendFileSync(session,
    `${JSON.stringify({ type: 'compaction', id: 'c2', parentId: 'm6', firstKeptEntryId: 'm5', summary: 'sum', timestamp: 'tc2' })}\n` +
    msg('m7', 'c2', 'user') + msg('m8', 'm7', 'assistant'));
  writeDedicated(['T1', 'm1', 'm2'], ['T2', 'm3', 'm4'], ['T3', 'm5', 'm6'], ['T4', 'm7', 'm8']);
  await driver.ok('refresh_conversation_segments', withFile());
  const closed1 = projection(6, 'T2');
  const closed2 = projection(4, 'T3');
  assert.deepEqual(await publish([
    { segmentId: 'segment-1', status: 'closed', payload: closed1 },
    { segmentId: 'segment-2', status: 'closed', payload: closed2 },
    { segmentId: 'segment-3', status: 'current', payload: projection(2, 'T4') },
  ]), { ok: 12 });
  // The first closed file is lost and published again beside the current one alone: it
  // counts once, and the second closed segment keeps its recorded count.
  fs.rmSync(projectionFile('segment-1.json'));
  assert.deepEqual(await publish([
    { segmentId: 'segment-1', status: 'closed', payload: closed1 },
    { segmentId: 'segment-3', status: 'current', payload: projection(3, 'T4') },
  ]), { ok: 13 });
  const receipt = JSON.parse(fs.readFileSync(projectionFile('complete.json'), 'utf8'));
  assert.equal(receipt.historicalMessageCount, 10);
  assert.deepEqual(receipt.closedMessageCounts, [
    { messageCount: 6, segmentId: 'segment-1' }, { messageCount: 4, segmentId: 'segment-2' },
  ]);
});
