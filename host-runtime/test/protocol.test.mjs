import assert from 'node:assert/strict';
import { test } from 'node:test';

import { Host, startedHost } from './harness.mjs';

test('the first line is the ready handshake with integer versions and methods', async (t) => {
  const host = new Host();
  t.after(() => host.kill());
  const line = await host.nextLine();
  assert.match(line, /^\{"type":"ready","hostProtocol":1,"desktopApiVersion":1,"methods":\[/);
  const ready = JSON.parse(line);
  for (const method of [
    'createMarkedHome',
    'inspectHomeForAdoption',
    'adoptHome',
    'inspectMigrationState',
  ]) {
    assert.ok(ready.methods.includes(method), method);
  }
  const { code } = await host.end();
  assert.equal(code, 0);
  assert.equal(host.stderrText, '');
});

test('pipelined requests are answered one line each, in order, with their ids', async (t) => {
  const host = await startedHost(t);
  const ids = [1, 2, 3, 4, 5, 6, 7, 8];
  for (const id of ids) {
    const method = id % 2 === 0 ? 'inspectMigrationState' : 'noSuchMethod';
    host.send(JSON.stringify({ id, method, params: { dbPath: '/nonexistent/memory.db' } }));
  }
  for (const id of ids) {
    const reply = JSON.parse(await host.nextLine());
    assert.equal(reply.id, id);
    if (id % 2 === 0) assert.deepEqual(reply, { id, ok: true, result: { state: 'missing' } });
    else assert.equal(reply.error.reason, 'unknown_method');
  }
  const { code } = await host.end();
  assert.equal(code, 0);
  assert.equal(await host.nextLine(), null, 'nothing but replies on stdout');
});

test('refusals of the request itself', async (t) => {
  const host = await startedHost(t);
  const cases = [
    {
      line: '{"id":1,"method":"nope","params":{}}',
      reply: { id: 1, name: 'CoreCallMissingError', reason: 'unknown_method' },
    },
    {
      line: '{"id":2,"method":"inspectMigrationState","params":[]}',
      reply: { id: 2, name: 'HostRequestError', reason: 'invalid_request' },
    },
    {
      line: '{"id":3,"params":{}}',
      reply: { id: 3, name: 'HostRequestError', reason: 'invalid_request' },
    },
    {
      line: 'not json at all',
      reply: { id: null, name: 'HostRequestError', reason: 'malformed_request' },
    },
    {
      line: '{"id":"4","method":"nope","params":{}}',
      reply: { id: null, name: 'HostRequestError', reason: 'malformed_request' },
    },
    {
      line: '{"id":5,"method":"toString","params":{}}',
      reply: { id: 5, name: 'CoreCallMissingError', reason: 'unknown_method' },
    },
    {
      line: '{"id":6,"method":"inspectMigrationState","params":{"dbPath":"relative.db"}}',
      reply: { id: 6, name: 'CoreCallRejectedError', reason: 'invalid_request' },
    },
  ];
  for (const { line, reply } of cases) {
    host.send(line);
    const answer = JSON.parse(await host.nextLine());
    assert.equal(answer.id, reply.id, line);
    assert.equal(answer.ok, false, line);
    assert.equal(answer.error.name, reply.name, line);
    assert.equal(answer.error.reason, reply.reason, line);
    assert.equal(typeof answer.error.message, 'string', line);
  }
  assert.equal((await host.end()).code, 0);
});

test('blank lines and a carriage return before the newline are tolerated', async (t) => {
  const host = await startedHost(t);
  host.child.stdin.write('\n   \n{"id":1,"method":"nope","params":{}}\r\n');
  const reply = JSON.parse(await host.nextLine());
  assert.equal(reply.id, 1);
  assert.equal(reply.error.reason, 'unknown_method');
  assert.equal((await host.end()).code, 0);
});

test('an id beyond 2^53 comes back digit for digit', async (t) => {
  const host = await startedHost(t);
  host.send('{"id":18446744073709551615,"method":"nope","params":{}}');
  assert.match(await host.nextLine(), /^\{"id":18446744073709551615,"ok":false,/);
  assert.equal((await host.end()).code, 0);
});
