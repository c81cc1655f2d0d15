import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { Host, runtimeCopy, startedHost } from './harness.mjs';

const modeEnv = (mode) => ({ OSTREL_HOST_TEST_MODE: mode });

test('handshake modes bend only the ready line', async (t) => {
  const cases = [
    ['protocol-2', '{"type":"ready","hostProtocol":2,"desktopApiVersion":1,"methods":[]}'],
    ['protocol-float', '{"type":"ready","hostProtocol":1.0,"desktopApiVersion":1,"methods":[]}'],
    ['api-float', '{"type":"ready","hostProtocol":1,"desktopApiVersion":1.0,"methods":[]}'],
    ['no-api-version', '{"type":"ready","hostProtocol":1,"methods":[]}'],
    ['no-methods', '{"type":"ready","hostProtocol":1,"desktopApiVersion":1}'],
  ];
  for (const [mode, line] of cases) {
    const host = new Host({ env: modeEnv(mode) });
    t.after(() => host.kill());
    assert.equal(await host.nextLine(), line, mode);
    assert.equal((await host.end()).code, 0, mode);
  }
});

test('log-before-ready writes a line on both streams before the handshake', async (t) => {
  const host = new Host({ env: modeEnv('log-before-ready') });
  t.after(() => host.kill());
  const first = await host.nextLine();
  assert.throws(() => JSON.parse(first));
  assert.equal(JSON.parse(await host.nextLine()).type, 'ready');
  assert.equal((await host.end()).code, 0);
  assert.match(host.stderrText, /starting/);
});

test('exit-at-once writes boom on stderr and exits 3 with nothing on stdout', async (t) => {
  const host = new Host({ env: modeEnv('exit-at-once') });
  t.after(() => host.kill());
  assert.equal(await host.nextLine(), null);
  assert.deepEqual(await host.exited, { code: 3, signal: null });
  assert.equal(host.stderrText, 'boom\n');
});

test('reply modes bend every reply', async (t) => {
  const cases = [
    ['no-result', '{"id":1,"ok":true}'],
    ['error-without-fields', '{"id":1,"ok":false}'],
    ['ok-string', '{"id":1,"ok":"yes","result":null}'],
    ['id-string', '{"id":"1","ok":true,"result":null}'],
    ['not-json', 'this reply is not JSON'],
    ['wrong-id', '{"id":2,"ok":true,"result":null}'],
  ];
  for (const [mode, line] of cases) {
    const host = await startedHost(t, { env: modeEnv(mode) });
    host.send('{"id":1,"method":"inspectMigrationState","params":{}}');
    assert.equal(await host.nextLine(), line, mode);
    assert.equal((await host.end()).code, 0, mode);
  }
});

test('two-replies answers each request twice', async (t) => {
  const host = await startedHost(t, { env: modeEnv('two-replies,echo') });
  host.send('{"id":1,"method":"m","params":{}}');
  const first = await host.nextLine();
  assert.equal(await host.nextLine(), first);
  assert.equal(JSON.parse(first).id, 1);
  assert.equal((await host.end()).code, 0);
});

test('big-reply writes a reply line of exactly the given size', async (t) => {
  for (const size of [8388608, 8388609]) {
    const host = await startedHost(t, { env: modeEnv(`big-reply:${size}`) });
    host.send('{"id":7,"method":"m","params":{}}');
    const line = await host.nextLine();
    assert.equal(Buffer.byteLength(line), size);
    assert.equal(JSON.parse(line).id, 7);
    assert.equal((await host.end()).code, 0);
  }
});

test('echo answers the method and params it received, also after a delay', async (t) => {
  const host = await startedHost(t, { env: modeEnv('echo,delay:30') });
  const params = { dbPath: '/home/ana/memory.db', request: { a: [1, { b: null }] } };
  const reply = await host.call('learnFromConversations', params);
  const result = { method: 'learnFromConversations', params };
  assert.deepEqual(reply, { id: 1, ok: true, result });
  assert.equal((await host.end()).code, 0);
});

test('stderr-secret puts the apiKey of params on stderr', async (t) => {
  const host = await startedHost(t, { env: modeEnv('stderr-secret,echo') });
  await host.call('deliverOstrelContext', { apiKey: 'sk-or-secret-123' });
  await host.end();
  assert.match(host.stderrText, /sk-or-secret-123/);
});

test('exit-on-request leaves without an answer', async (t) => {
  const host = await startedHost(t, { env: modeEnv('exit-on-request') });
  host.send('{"id":1,"method":"m","params":{}}');
  assert.equal(await host.nextLine(), null);
  assert.equal((await host.exited).code, 4);
});

// Only the environment, which Tesselin leaves empty, sets a mode: a file beside a shipped
// runtime must not make it misbehave.
test('a test-mode file beside the script sets no mode', async (t) => {
  const script = runtimeCopy(t);
  fs.writeFileSync(path.join(path.dirname(script), 'test-mode'), 'protocol-2\n');
  const host = new Host({ script });
  t.after(() => host.kill());
  assert.equal(JSON.parse(await host.nextLine()).hostProtocol, 1);
  assert.equal((await host.end()).code, 0);
});

test('an unknown or malformed mode stops the host before its handshake', async (t) => {
  for (const mode of ['no-such-mode', 'delay:soon', 'big-reply']) {
    const host = new Host({ env: modeEnv(mode) });
    t.after(() => host.kill());
    assert.equal(await host.nextLine(), null, mode);
    assert.equal((await host.exited).code, 2, mode);
    assert.match(host.stderrText, /test mode/, mode);
  }
});
