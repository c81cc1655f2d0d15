// The commands that read a conversation's Pi session, end to end: the program's start-up on
// the headless shell, a home made by the real host runtime, a Journey thread whose
// generation names a session file the real Pi wrote (tests/fixtures/sessions).
//
// Run by ctest with TESSELIN_COMMAND_DRIVER naming the driver program.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { Driver, homeDataFolder } from './driver.mjs';

const FIXTURES = path.join(import.meta.dirname, '..', 'fixtures', 'sessions');
const COMMANDS = [
  'load_dedicated_pi_transcript',
  'inspect_dedicated_pi_transcript',
  'inspect_pi_session_leaf',
  'load_dedicated_pi_user_entries',
  'read_pi_session_context_stats',
];

let home;
let driver;
let sessions;

before(async () => {
  home = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'tesselin-transcripts-')));
  // The thread authority's channel is checked against this build's binding, which needs
  // Pi: the installer's stand-in provides one.
  const piInstaller = path.join(home, 'fake_pi_installer.mjs');
  fs.copyFileSync(path.join(FIXTURES, '..', 'fake_pi_installer.mjs'), piInstaller);
  driver = new Driver(home, [], { TESSELIN_TEST_PI_INSTALLER: piInstaller });
  await driver.ok('create_ostrel_home', { userName: 'ana', folder: null });
  await driver.ok('install_pi');
  sessions = path.join(homeDataFolder(home), 'pi-sessions');
  fs.mkdirSync(sessions, { recursive: true });
  for (const name of fs.readdirSync(FIXTURES).filter((file) => file.endsWith('.jsonl'))) {
    fs.copyFileSync(path.join(FIXTURES, name), path.join(sessions, name));
  }
});

after(async () => {
  await driver.stop();
  fs.rmSync(home, { recursive: true, force: true });
});

// The lines of a session file by entry id, and its header.
function readSession(file) {
  const lines = fs.readFileSync(file, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
  return { header: lines[0], byId: new Map(lines.slice(1).map((line) => [line.id, line])) };
}

// Makes the Journey thread T of j-1 name `file` as its generation 2 (active unless told),
// and answers the arguments that name it.
function bind(file, { status = 'ready', active = 2, sessionId = readSession(file).header.id } = {}) {
  const folder = path.join(homeDataFolder(home), 'journey-threads');
  fs.mkdirSync(folder, { recursive: true });
  const generation = {
    generation: 2,
    status,
    piSessionId: sessionId,
    piSessionFile: file,
    ostrelConversationId: 'oc-1',
    activationReceipt: { activatedAt: '2026-01-01T00:00:00.000Z' },
  };
  fs.writeFileSync(
    path.join(folder, 'j-1.json'),
    JSON.stringify({
      schemaVersion: '1.0.0',
      thread: { journeyId: 'j-1', threadId: 'T', activeGeneration: active, generations: [generation] },
    }),
  );
  return { journeyId: 'j-1', threadId: 'T', generation: 2, sessionId, sessionFile: file };
}

const fixture = (name) => path.join(sessions, `${name}.jsonl`);

async function answers(args) {
  const all = {};
  for (const command of COMMANDS) {
    const reply = await driver.call(command, args);
    all[command] = 'ok' in reply ? reply.ok : { error: reply.error };
  }
  return all;
}

test('a plain turn and a tool call come back as the turns, entries and leaf Pi wrote', async () => {
  const plain = fixture('plain_turn');
  const { byId } = readSession(plain);
  const got = await answers(bind(plain));
  const turn = {
    userEntryId: '2e7c48f8',
    assistantEntryId: '31db3b9f',
    userText: 'Say hello.',
    userPromptEnvelope: 'raw',
    assistantText: 'Answer to: Say hello.',
    // The model change and thinking level count; Pi's opening system message does not.
    entryCount: 4,
    startedAt: byId.get('2e7c48f8').timestamp,
    committedAt: byId.get('31db3b9f').timestamp,
  };
  assert.deepEqual(got.load_dedicated_pi_transcript, [turn]);
  const summary = got.inspect_dedicated_pi_transcript;
  assert.deepEqual(summary.turns, [turn]);
  assert.equal(summary.activeEntryCount, 4);
  assert.deepEqual(
    summary.entries.map((e) => [e.entryId, e.role, e.visibleText]),
    [['2e7c48f8', 'user', 'Say hello.'], ['31db3b9f', 'assistant', 'Answer to: Say hello.']],
  );
  assert.deepEqual(summary.entries[1].nativeContent, byId.get('31db3b9f').message.content);
  assert.equal(summary.entries[1].provider, 'fixture');
  assert.deepEqual(got.inspect_pi_session_leaf, {
    entryId: '31db3b9f',
    entryType: 'message',
    role: 'assistant',
    stopReason: 'stop',
    timestamp: byId.get('31db3b9f').timestamp,
  });
  assert.deepEqual(got.load_dedicated_pi_user_entries, [
    { userEntryId: '2e7c48f8', userText: 'Say hello.', recordedAt: byId.get('2e7c48f8').timestamp },
  ]);
  assert.deepEqual(got.read_pi_session_context_stats, {
    status: 'available',
    snapshot: { tokens: 12, providerModel: 'fixture/canned', estimated: false },
  });

  const tools = await answers(bind(fixture('tool_call')));
  assert.deepEqual(
    tools.load_dedicated_pi_transcript.map((t) => [t.userEntryId, t.assistantEntryId, t.assistantText, t.entryCount]),
    [['c8ea8d5b', '45fb2d5a', 'The note reads: The note says hello.', 6]],
  );
  const result = tools.inspect_dedicated_pi_transcript.entries.find((e) => e.role === 'toolResult');
  assert.equal(result.toolName, 'read');
  assert.equal(result.isError, false);
  assert.equal(result.visibleText, 'The note says hello.');
  const call = tools.inspect_dedicated_pi_transcript.entries.find((e) => e.entryId === '32d1957e');
  assert.equal(call.stopReason, 'toolUse');
  assert.equal(call.nativeContent[0].type, 'toolCall');

  // The view's form of the same session: the tool call as it was, the result's text left out.
  const view = await driver.ok('inspect_dedicated_pi_transcript', { ...bind(fixture('tool_call')), detail: 'view' });
  assert.equal(view.turns, undefined);
  const viewed = view.entries.find((e) => e.role === 'toolResult');
  assert.deepEqual([viewed.toolCallId, viewed.isError, viewed.visibleText, viewed.nativeContent], [result.toolCallId, false, '', null]);
  assert.deepEqual(view.entries.find((e) => e.entryId === '32d1957e').nativeContent[0], call.nativeContent[0]);
  const refused = await driver.call('inspect_dedicated_pi_transcript', { ...bind(fixture('tool_call')), detail: 'everything' });
  assert.equal(refused.error, 'Pi transcript detail is unsupported.');
});

test('a compacted session: the current chapter, its closure and the usage after it', async () => {
  const file = fixture('compaction');
  const { byId } = readSession(file);
  const args = bind(file);
  const summary = await driver.ok('inspect_dedicated_pi_transcript', { ...args, scope: 'current_segment' });
  assert.deepEqual(summary.window, {
    scope: 'current_segment',
    fromEntryId: 'af383aa4',
    omittedEntryCount: 3,
    omittedChapterCount: 0,
  });
  assert.deepEqual(summary.chapterClosures, [
    {
      firstKeptEntryId: 'af383aa4',
      summaryHead: byId.get('95bbffed').summary.slice(0, 400),
      closedAt: byId.get('95bbffed').timestamp,
    },
  ]);
  assert.deepEqual(summary.entries.map((e) => e.entryId), ['af383aa4', '9f754e3a', '699d5464']);
  assert.equal(summary.turns.length, 3);
  assert.equal(summary.compactionCount, 1);
  assert.equal(summary.incompleteUserEntryId, null);
  assert.deepEqual(await driver.ok('read_pi_session_context_stats', args), {
    status: 'available',
    snapshot: { tokens: 13, providerModel: 'fixture/canned', estimated: false },
  });
  assert.equal(
    await driver.error('inspect_dedicated_pi_transcript', { ...args, scope: 'everything' }),
    'Pi transcript scope is unsupported.',
  );

  // A steered turn gives two user entries; an aborted run leaves its user entry waiting.
  const steered = await driver.ok('load_dedicated_pi_user_entries', bind(fixture('steered_turn')));
  assert.deepEqual(steered.map((e) => e.userText), ['Tell a long story.', 'Make it short instead.']);
  const aborted = await answers(bind(fixture('aborted_run')));
  assert.deepEqual(aborted.load_dedicated_pi_transcript, []);
  assert.equal(aborted.inspect_dedicated_pi_transcript.incompleteUserEntryId, '47ad4604');
  assert.equal(aborted.inspect_pi_session_leaf.stopReason, 'aborted');
  // The aborted reply's usage is no report: the words so far are estimated.
  assert.equal(aborted.read_pi_session_context_stats.snapshot.estimated, true);
});

test('bad input answers its code through the gate', async () => {
  const plain = fixture('plain_turn');
  const args = bind(plain);
  const everyCommand = (message) => Object.fromEntries(COMMANDS.map((c) => [c, { error: message }]));

  // Another conversation's session file, with its own id: not this thread's generation.
  const other = { ...args, sessionId: readSession(fixture('tool_call')).header.id, sessionFile: fixture('tool_call') };
  assert.deepEqual(
    await answers(other),
    everyCommand('Pi session inspection authority does not match the active Conversation generation.'),
  );
  // The right file under another id fails the header check.
  assert.deepEqual(
    await answers({ ...args, sessionId: 'someone-else' }),
    everyCommand('Pi session does not match native authority.'),
  );

  // A link inside the roots to the real file: read through by the whole-file readers,
  // refused by those that take only the file itself.
  const link = path.join(sessions, 'link.jsonl');
  fs.symlinkSync(plain, link);
  const linked = await answers(bind(link));
  assert.equal(linked.load_dedicated_pi_transcript.length, 1);
  assert.deepEqual(linked.inspect_dedicated_pi_transcript, { error: 'Dedicated Pi session JSONL is unavailable.' });
  assert.deepEqual(linked.inspect_pi_session_leaf, {
    error: 'Dedicated Pi session JSONL exceeds its inspection bound.',
  });
  assert.equal(linked.load_dedicated_pi_user_entries.length, 1);
  assert.equal(linked.read_pi_session_context_stats.status, 'available');

  // A link out of the roots is refused before anything is read.
  const outside = path.join(home, 'outside.jsonl');
  fs.copyFileSync(plain, outside);
  const escape = path.join(sessions, 'escape.jsonl');
  fs.symlinkSync(outside, escape);
  assert.deepEqual(
    await answers(bind(escape)),
    everyCommand('Ostrel reconciliation session is outside the allowed Pi sessions roots.'),
  );

  // A file past the byte bound (sparse: nothing is written to disk).
  const huge = path.join(sessions, 'huge.jsonl');
  fs.copyFileSync(plain, huge);
  fs.truncateSync(huge, 2 ** 30 + 1);
  const hugeArgs = bind(huge, { sessionId: args.sessionId });
  assert.deepEqual(await answers(hugeArgs), everyCommand('Dedicated Pi session exceeds its byte bound.'));

  // No authority at all: the file's damaged body is never read.
  const damaged = path.join(sessions, 'damaged.jsonl');
  fs.writeFileSync(damaged, `${fs.readFileSync(plain, 'utf8').split('\n')[0]}\nnot json\n`);
  const orphan = { ...bind(damaged, { sessionId: args.sessionId }), threadId: 'nobody' };
  for (const [command, answer] of Object.entries(await answers(orphan))) {
    assert.ok(answer.error, `${command} answered without authority`);
    assert.doesNotMatch(answer.error, /invalid/, command);
  }

  // An inactive generation is read only when asked for, and only by the summary.
  const inactive = bind(plain, { status: 'inactive', active: 3 });
  assert.deepEqual(await answers(inactive), everyCommand('Dedicated active generation is missing.'));
  const recorded = await driver.ok('inspect_dedicated_pi_transcript', {
    ...inactive,
    allowInactiveGeneration: true,
  });
  assert.equal(recorded.turns.length, 1);
});

test('the context of a conversation whose session file is gone is missing, not a failure', async () => {
  const file = path.join(sessions, 'gone.jsonl');
  fs.copyFileSync(fixture('plain_turn'), file);
  const args = bind(file);
  fs.rmSync(file);
  assert.deepEqual(await driver.ok('read_pi_session_context_stats', args), {
    status: 'missing', reason: 'session_file_missing', snapshot: null,
  });
  // Only for the file the conversation's authority names: another path is still refused.
  assert.ok((await driver.call('read_pi_session_context_stats', { ...args, sessionFile: path.join(sessions, 'other.jsonl') })).error);
  // The readers that need the file still say it is not there.
  assert.ok((await driver.call('load_dedicated_pi_transcript', args)).error);
});

test('the commands answer while Pi appends to the session, never with a torn entry', async () => {
  const file = path.join(sessions, 'growing.jsonl');
  fs.copyFileSync(fixture('plain_turn'), file);
  const args = bind(file);
  const written = new Map();
  let parent = '31db3b9f';
  let writing = true;
  const writer = (async () => {
    // A few MB at most: enough lines to land in the middle of many reads.
    for (let i = 0; writing && i < 800; i += 1) {
      for (const role of ['user', 'assistant']) {
        const id = `${role[0]}${String(i).padStart(7, '0')}`;
        const text = `${role} ${i} ${'words '.repeat(200)}`;
        const message = { role, content: [{ type: 'text', text }] };
        if (role === 'assistant') Object.assign(message, { stopReason: 'stop', provider: 'p', model: 'm', usage: { totalTokens: i + 1 } });
        const line = `${JSON.stringify({ type: 'message', id, parentId: parent, timestamp: `t${i}`, message })}\n`;
        // Half a line, a pause for the readers to find it, then the rest.
        const cut = Math.floor(line.length / 2);
        fs.appendFileSync(file, line.slice(0, cut));
        await new Promise((resolve) => setTimeout(resolve, 1));
        fs.appendFileSync(file, line.slice(cut));
        written.set(id, text);
        parent = id;
        await new Promise((resolve) => setTimeout(resolve, 1));
      }
    }
  })();
  try {
    for (let round = 0; round < 12; round += 1) {
      const replies = await Promise.all(COMMANDS.map((command) => driver.start(command, args)));
      for (const [index, reply] of replies.entries()) {
        assert.ok('ok' in reply, `${COMMANDS[index]} failed in round ${round}: ${reply.error}`);
      }
      const [turns, summary, leaf, users, stats] = replies.map((reply) => reply.ok);
      for (const turn of turns.slice(1)) {
        assert.equal(turn.userText, written.get(turn.userEntryId).trim());
        assert.equal(turn.assistantText, written.get(turn.assistantEntryId).trim());
      }
      for (const entry of summary.entries.slice(2)) assert.equal(entry.visibleText, written.get(entry.entryId).trim());
      for (const entry of users.slice(1)) assert.equal(entry.userText, written.get(entry.userEntryId).trim());
      if (leaf.entryId !== '31db3b9f') assert.ok(written.has(leaf.entryId), `leaf ${leaf.entryId}`);
      assert.equal(stats.status, 'available');
    }
  } finally {
    writing = false;
    await writer;
  }
});

// A session of `turns` turns whose every `every`th turn is followed by a compaction that
// keeps the turn before it, in the plain turn's session (its header and first entries).
function chapteredSession(name, turns, every, userText = (i) => `question ${i}`) {
  const file = path.join(sessions, `${name}.jsonl`);
  const lines = [fs.readFileSync(fixture('plain_turn'), 'utf8').trimEnd()];
  let parent = '31db3b9f';
  let kept = '2e7c48f8';
  const add = (entry) => {
    lines.push(JSON.stringify({ parentId: parent, timestamp: `2026-01-01T00:00:${String(lines.length % 60).padStart(2, '0')}.000Z`, ...entry }));
    parent = entry.id;
  };
  for (let i = 0; i < turns; i += 1) {
    add({ type: 'message', id: `u${i}`, message: { role: 'user', content: [{ type: 'text', text: userText(i) }] } });
    add({ type: 'message', id: `a${i}`, message: { role: 'assistant', content: [{ type: 'text', text: `answer ${i}` }], stopReason: 'stop', provider: 'p', model: 'm' } });
    if (i % every === every - 1) {
      add({ type: 'compaction', id: `k${i}`, summary: `Chapter ${i}`, firstKeptEntryId: kept });
    }
    kept = `u${i}`;
  }
  fs.writeFileSync(file, `${lines.join('\n')}\n`);
  return file;
}

test('a long session is read page by page: the pages put together are the whole of it', async () => {
  const args = bind(chapteredSession('chapters', 60, 10));
  const view = { ...args, detail: 'view' };
  const current = await driver.ok('inspect_dedicated_pi_transcript', { ...view, scope: 'current_segment', paged: true });
  assert.equal(current.chapterClosures.length, 6);
  const pages = [];
  let cursor = current.window.earlierCursor;
  while (cursor !== null) {
    const page = await driver.ok('inspect_dedicated_pi_transcript', { ...view, before: cursor });
    assert.equal(page.window.scope, 'chapter');
    pages.unshift(page.entries);
    cursor = page.window.earlierCursor;
  }
  assert.equal(pages.length, 6);
  const complete = await driver.ok('inspect_dedicated_pi_transcript', { ...view, scope: 'complete' });
  assert.deepEqual([...pages.flat(), ...current.entries], complete.entries);
  // Without asking for pages, the answer is as it always was.
  assert.equal('earlierCursor' in complete.window, false);

  // Several chapters in one answer: the current chapter with every one before it, and a
  // page of three chapters from the first cursor, each the pages put together.
  const all = await driver.ok('inspect_dedicated_pi_transcript', { ...view, scope: 'current_segment', paged: true, chapters: 1000 });
  assert.deepEqual(all.entries, complete.entries);
  assert.equal(all.window.chapterCount, 7);
  assert.equal(all.window.earlierCursor, null);
  assert.equal(all.window.currentCursor, current.window.earlierCursor);
  assert.equal(all.window.currentEntryCount, current.entries.length);
  const three = await driver.ok('inspect_dedicated_pi_transcript', { ...view, before: current.window.earlierCursor, chapters: 3 });
  assert.equal(three.window.chapterCount, 3);
  assert.deepEqual(three.entries, pages.slice(3).flat());
  assert.match(await driver.error('inspect_dedicated_pi_transcript', { ...view, before: current.window.earlierCursor, chapters: 'three' }), /chapters/);

  // A chapter far up alone: the first chapter, passing over the five between, named by
  // the cursor its own page is read above; and past the root, nothing.
  const second = await driver.ok('inspect_dedicated_pi_transcript', { ...view, before: current.window.earlierCursor, chapters: 5 });
  const alone = await driver.ok('inspect_dedicated_pi_transcript', { ...view, before: current.window.earlierCursor, skip: 5 });
  assert.deepEqual(alone.entries, pages[0]);
  assert.deepEqual(alone.window, { scope: 'chapter', fromEntryId: null, earlierCursor: null, chapterCount: 1, belowCursor: second.window.earlierCursor });
  const firstPage = await driver.ok('inspect_dedicated_pi_transcript', { ...view, before: alone.window.belowCursor });
  assert.deepEqual(firstPage.entries, pages[0]);
  const past = await driver.ok('inspect_dedicated_pi_transcript', { ...view, before: current.window.earlierCursor, skip: 6 });
  assert.deepEqual([past.entries, past.window.chapterCount, past.window.belowCursor], [[], 0, null]);
  assert.match(await driver.error('inspect_dedicated_pi_transcript', { ...view, before: current.window.earlierCursor, skip: -1 }), /skip/);

  // The user entries, newest page first, are the whole list too.
  const users = await driver.ok('load_dedicated_pi_user_entries', args);
  const first = await driver.ok('load_dedicated_pi_user_entries', { ...args, paged: true });
  assert.deepEqual(first, { userEntries: users, earlierCursor: null });

  // A cursor whose line no longer holds its entry, or no cursor at all.
  const [offset, id] = current.window.earlierCursor.split(':');
  assert.equal(
    await driver.error('inspect_dedicated_pi_transcript', { ...view, before: `${Number(offset) + 1}:${id}` }),
    'Dedicated Pi session changed while it was read.',
  );
  assert.equal(await driver.error('inspect_dedicated_pi_transcript', { ...view, before: 'nowhere' }), 'Pi transcript page cursor is invalid.');
});

test('an answer that would pass its bound is refused with a sentence; its pages are not', async () => {
  // 70 user entries of 1 MB: more than the 64 MiB a whole answer of turns or user entries
  // may hold.
  const args = bind(chapteredSession('long_texts', 70, 1000, (i) => `${i} ${'word '.repeat(200_000)}`));
  assert.equal(await driver.error('load_dedicated_pi_transcript', args), 'Dedicated Pi transcript exceeds its answer bound.');
  assert.equal(await driver.error('load_dedicated_pi_user_entries', args), 'Dedicated Pi user entries exceed their answer bound.');
  let page = await driver.ok('load_dedicated_pi_user_entries', { ...args, paged: true });
  const seen = [...page.userEntries];
  while (page.earlierCursor !== null) {
    page = await driver.ok('load_dedicated_pi_user_entries', { ...args, before: page.earlierCursor });
    assert.ok(page.userEntries.length > 0);
    seen.unshift(...page.userEntries);
  }
  // The plain turn's own question first, then the 70.
  assert.deepEqual(seen.map((entry) => entry.userEntryId), ['2e7c48f8', ...Array.from({ length: 70 }, (_, i) => `u${i}`)]);
});
