// Pi's session files as Pi leaves them, read by every reader of the program beside Pi's own
// loader (pi_loader.mjs): a line a crash cut short that Pi repaired when it opened the file
// again, Pi's recovery from a context overflow, text typed since the last answer, and the
// older formats Pi migrates when it opens a file. The sessions are written in the test by
// the real pinned Pi against the stand-in model server; the older formats are Pi's own.
//
// Run by ctest with TESSELIN_COMMAND_DRIVER naming the driver program.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import zlib from 'node:zlib';

import { isCompactionRequest, startModelServer, textOf } from '../fixtures/model_server.mjs';
import { onlySession, piAgent, RpcPi } from '../fixtures/rpc_pi.mjs';
import { Driver, homeDataFolder } from './driver.mjs';
import { differences, readersBesidePi } from './pi_loader.mjs';

const FIXTURES = path.join(import.meta.dirname, '..', 'fixtures');
const OVERFLOW = 'Read the whole archive.';
const HOLD = 'Wait for the ferry.';
// The words of a provider that refuses a request too long for its model.
const TOO_LONG = "This model's maximum context length is 128000 tokens. However, your messages resulted in 210000 tokens.";
// Typed since the last answer: accented, emoji and Chinese text, which a count of bytes
// makes 1.5, 2 and 3 times longer than a count of characters.
const TYPED = 'Où est la gare? Ça coûte combien? 🚆🚆🚆 火车站在哪里？我要去上海。';

let home;
let driver;
let models;
let sessions;
let refused = 0;
let held = [];

function reply(request) {
  if (isCompactionRequest(request)) return { text: 'The traveller asked about trains and archives.' };
  const users = (request.messages ?? []).filter((m) => m.role === 'user').map((m) => textOf(m.content));
  const last = users.at(-1) ?? '';
  if (last.includes(HOLD)) return new Promise((answer) => held.push(answer));
  // The provider refuses the first request of the overflow once; Pi compacts and tries again.
  if (last.includes(OVERFLOW) && refused++ === 0) return { status: 400, message: TOO_LONG };
  return { text: `Answer ${users.length}: ${last.slice(0, 20)}` };
}

before(async () => {
  home = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'tesselin-pi-sessions-')));
  models = await startModelServer({ reply });
  // Without a low keep limit Pi refuses to compact a session this small; a refused request
  // is not retried here, so that the overflow goes straight to Pi's recovery.
  piAgent(home, models.baseUrl, { compaction: { keepRecentTokens: 1 }, retry: { enabled: false } });
  const installer = path.join(home, 'installer', 'fake_pi_installer.mjs');
  fs.mkdirSync(path.dirname(installer));
  fs.copyFileSync(path.join(FIXTURES, 'fake_pi_installer.mjs'), installer);
  driver = new Driver(home, [], { TESSELIN_TEST_PI_INSTALLER: installer });
  await driver.ok('create_ostrel_home', { userName: 'ana', folder: null });
  await driver.ok('install_pi');
  sessions = path.join(homeDataFolder(home), 'pi-sessions');
  fs.mkdirSync(sessions, { recursive: true });
});

after(async () => {
  for (const answer of held) answer({ text: 'late' });
  await driver?.stop();
  await models?.close();
  fs.rmSync(home, { recursive: true, force: true });
});

// A folder of its own for one Pi session, in the home's Pi sessions folder.
function sessionFolder(name) {
  const folder = path.join(sessions, name);
  fs.mkdirSync(folder, { recursive: true });
  fs.mkdirSync(path.join(home, 'work', name), { recursive: true });
  return folder;
}
const piIn = (name, args) => new RpcPi({ home, work: path.join(home, 'work', name), args });

// Makes the Journey thread T of j-1 name `file` as its active generation, and answers the
// arguments of the session commands.
function bind(file) {
  const sessionId = JSON.parse(fs.readFileSync(file, 'utf8').split('\n')[0]).id;
  const folder = path.join(homeDataFolder(home), 'journey-threads');
  fs.mkdirSync(folder, { recursive: true });
  fs.writeFileSync(path.join(folder, 'j-1.json'), JSON.stringify({
    schemaVersion: '1.0.0',
    thread: {
      journeyId: 'j-1', threadId: 'T', activeGeneration: 2,
      generations: [{
        generation: 2, status: 'ready', piSessionId: sessionId, piSessionFile: file,
        ostrelConversationId: 'oc-1', activationReceipt: { activatedAt: '2026-01-01T00:00:00.000Z' },
      }],
    },
  }));
  return { journeyId: 'j-1', threadId: 'T', generation: 2, sessionId, sessionFile: file };
}

// TESSELIN_AGREEMENT_FILE, when set, gathers every comparison as a JSON line (a table of
// how far another build's readers agree with Pi's loader).
async function agreeWithPi(file) {
  const rows = await readersBesidePi(driver, bind(file), file);
  if (process.env.TESSELIN_AGREEMENT_FILE) {
    fs.appendFileSync(process.env.TESSELIN_AGREEMENT_FILE,
      `${JSON.stringify({ session: path.basename(path.dirname(file)), rows })}\n`);
  }
  assert.deepEqual(differences(rows), [], JSON.stringify(rows, null, 1));
  return Object.fromEntries(rows.map((row) => [row.reader, row.ours]));
}

test('a session Pi repaired after a crash cut its last line is read as Pi reads it', async () => {
  const folder = sessionFolder('repaired');
  const first = piIn('repaired', ['--session-dir', folder]);
  await first.turn('p1', 'Where is the station?');
  await first.turn('p2', 'And the harbour?');
  await first.close();
  const file = onlySession(folder);
  // A crash in the middle of a write: the file ends inside its last line.
  const text = fs.readFileSync(file, 'utf8');
  const last = text.lastIndexOf('\n', text.length - 2) + 1;
  fs.writeFileSync(file, text.slice(0, last + Math.floor((text.length - last) / 2)));
  // Pi opens it again, passes over the cut line, ends it and goes on after it.
  const again = piIn('repaired', ['--session', file]);
  await again.turn('p3', 'And the museum?');
  await again.close();
  const read = await agreeWithPi(file);
  assert.equal(read['damaged lines'], 1);
  // The turn before the cut and the turn after it are both whole.
  assert.equal(read['completed turns'].length, 2);
});

test('after Pi recovers from a context overflow, the chapter and the meter are what Pi sends', async () => {
  const folder = sessionFolder('overflow');
  const pi = piIn('overflow', ['--session-dir', folder]);
  await pi.turn('p1', 'Where is the station?');
  await pi.turn('p2', OVERFLOW);
  await pi.close();
  const file = onlySession(folder);
  const lines = fs.readFileSync(file, 'utf8').trim().split('\n').map((line) => JSON.parse(line));
  // What Pi 1.10 writes when it recovers: the refused answer, an edit that leaves it out of
  // what Pi sends, a compaction, and the answer to the retry.
  const refusal = lines.find((l) => l.message?.stopReason === 'error');
  assert.match(refusal.message.errorMessage, /maximum context length/);
  assert.ok(lines.some((l) => l.type === 'context_edit' && l.targetId === refusal.id && l.replacement === null));
  assert.ok(lines.some((l) => l.type === 'compaction'));
  const read = await agreeWithPi(file);
  assert.ok(!read['current chapter'].some(([id]) => id === refusal.id), 'the refused answer is shown');
});

test('the meter counts what was typed since the last answer as Pi counts it', async () => {
  const folder = sessionFolder('typed');
  const pi = piIn('typed', ['--session-dir', folder]);
  await pi.turn('p1', 'Where is the station?');
  // The question is in the session while the model has not answered it yet.
  const asked = pi.next((r) => r.type === 'message_end' && r.message?.role === 'user', 'the question');
  await pi.command({ id: 'p2', type: 'prompt', message: `${HOLD} ${TYPED}` });
  await asked;
  const file = onlySession(folder);
  for (let tries = 0; !fs.readFileSync(file, 'utf8').includes('火车站'); tries += 1) {
    assert.ok(tries < 200, 'Pi did not write the question');
    await new Promise((resolve) => setTimeout(resolve, 25));
  }
  try {
    const read = await agreeWithPi(file);
    assert.ok(read['context tokens'] > 0);
  } finally {
    await pi.command({ id: 'a1', type: 'abort' });
    await pi.close();
  }
});

// Pi's own repository keeps a session of its first format (no ids, compactions naming the
// first entry they kept by its place); the second format is the current one with its
// version 2 header.
test('sessions of Pi\'s older formats are read as Pi migrates them, and the file is left as it is', async () => {
  const folder = sessionFolder('formats');
  const v1 = path.join(folder, 'pi-format-1.jsonl');
  fs.writeFileSync(v1, zlib.gunzipSync(fs.readFileSync(path.join(FIXTURES, 'sessions', 'pi-format-1.jsonl.gz'))));
  const kept = fs.readFileSync(v1);
  const read = await agreeWithPi(v1);
  assert.ok(read['current chapter'].length > 0, 'the conversation reads as empty');
  assert.ok(read['completed turns'].length >= 5);
  assert.deepEqual(fs.readFileSync(v1), kept);

  const current = sessionFolder('format-2');
  const pi = piIn('format-2', ['--session-dir', current]);
  await pi.turn('p1', 'Where is the station?');
  await pi.close();
  const v2 = onlySession(current);
  const text = fs.readFileSync(v2, 'utf8').replace('"version":3', '"version":2');
  fs.writeFileSync(v2, text);
  await agreeWithPi(v2);
  assert.equal(fs.readFileSync(v2, 'utf8'), text);
});
