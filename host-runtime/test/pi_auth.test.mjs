// The sign-in helper as Tesselin runs it (an emptied environment but PATH and HOME) against
// the real pinned Pi that tools/setup installs in pi/node_modules.

import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import test from 'node:test';
import { fileURLToPath } from 'node:url';

import { tempFolder } from './harness.mjs';

const HELPER = fileURLToPath(new URL('../pi-auth.mjs', import.meta.url));
const PI = fileURLToPath(
  new URL('../pi/node_modules/@earendil-works/pi-coding-agent/dist/bundle/cli.js', import.meta.url),
);
const NODE = process.execPath;

function environment(home) {
  return { PATH: path.dirname(NODE), HOME: home, USERPROFILE: home };
}

function agentFolder(home) {
  return path.join(home, '.pi', 'agent');
}

// A models.json provider on the loopback, with its own key, as a user with a local server has.
function writeModelsJson(home) {
  fs.mkdirSync(agentFolder(home), { recursive: true });
  fs.writeFileSync(
    path.join(agentFolder(home), 'models.json'),
    JSON.stringify({
      providers: {
        local: {
          baseUrl: 'http://127.0.0.1:9/v1',
          api: 'openai-completions',
          apiKey: 'local-key',
          models: [{ id: 'canned', name: 'Canned', reasoning: false, input: ['text'], contextWindow: 1000, maxTokens: 100, cost: { input: 0, output: 0, cacheRead: 0, cacheWrite: 0 } }],
        },
      },
    }),
  );
}

function runOnce(home, args) {
  const run = spawnSync(NODE, [HELPER, ...args], { env: environment(home), encoding: 'utf8', timeout: 60_000 });
  const lines = run.stdout.split('\n').filter(Boolean).map((line) => JSON.parse(line));
  return { code: run.status, lines, stderr: run.stderr };
}

function status(home) {
  const { lines } = runOnce(home, ['status', '--pi', PI]);
  assert.equal(lines.length, 1);
  assert.equal(lines[0].event, 'status');
  return new Map(lines[0].providers.map((row) => [row.id, row]));
}

// A login child: lines() gives each event line as it comes; send() writes a line to it.
function startLogin(home, provider, type, deviceIdFile) {
  const child = spawn(NODE, [HELPER, 'login', '--provider', provider, '--type', type, '--device-id-file', deviceIdFile, '--pi', PI], {
    env: environment(home),
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  const seen = [];
  let waiter = null;
  let stdout = '';
  let stderr = '';
  child.stderr.on('data', (chunk) => { stderr += chunk; });
  readline.createInterface({ input: child.stdout }).on('line', (line) => {
    stdout += `${line}\n`;
    seen.push(JSON.parse(line));
    waiter?.();
  });
  const exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
  return {
    send: (object) => child.stdin.write(`${JSON.stringify(object)}\n`),
    async next(wanted) {
      for (;;) {
        const found = seen.find(wanted);
        if (found) return found;
        await new Promise((resolve) => { waiter = resolve; });
      }
    },
    async end() {
      const code = await exited;
      return { code, seen, stdout, stderr };
    },
  };
}

test('a provider of models.json is ready without a stored sign-in, and cannot be disconnected here', (t) => {
  const home = tempFolder(t);
  writeModelsJson(home);
  const rows = status(home);
  // Its key is Pi's configuration, and its models carry the names the file gives them.
  assert.deepEqual(rows.get('local'), {
    id: 'local', name: 'local', apiKey: true, oauth: false, stored: false,
    ready: { type: 'api_key', source: 'configured API key' }, keySource: 'models_json',
    models: [{ id: 'canned', name: 'Canned' }],
  });
  // Built-in providers are listed with the ways Pi offers to sign in to them.
  const anthropic = rows.get('anthropic');
  assert.equal(anthropic.apiKey, true);
  assert.equal(anthropic.oauth, true);
  assert.equal(typeof anthropic.oauthName, 'string');
  assert.equal(anthropic.ready, null);

  assert.deepEqual(runOnce(home, ['logout', '--provider', 'local', '--pi', PI]).lines, [{ event: 'failed', reason: 'not_stored' }]);
  assert.deepEqual(runOnce(home, ['logout', '--provider', 'nobody', '--pi', PI]).lines, [{ event: 'failed', reason: 'unknown_provider' }]);
});

test('a models.json Pi cannot use is reported in Pi\'s own words, beside the providers it still has', (t) => {
  const cases = [
    ['a missing comma', '{"providers": {"local": {"baseUrl": "http://127.0.0.1:9/v1" "api": "openai-completions"}}}',
      /^Failed to parse models\.json: .*JSON at position \d+/],
    ['a value of the wrong kind', '{"providers": {"local": {"baseUrl": 9}}}',
      /^Invalid models\.json schema:\n {2}- providers\.local\.baseUrl: /],
  ];
  for (const [what, text, words] of cases) {
    const home = tempFolder(t);
    fs.mkdirSync(agentFolder(home), { recursive: true });
    const file = path.join(agentFolder(home), 'models.json');
    fs.writeFileSync(file, text);
    const { lines } = runOnce(home, ['status', '--pi', PI]);
    assert.equal(lines.length, 1, what);
    assert.match(lines[0].problem, words, what);
    assert.ok(lines[0].problem.endsWith(`File: ${file}`), what);
    assert.equal(lines[0].providers.some((row) => row.id === 'local'), false, what);
    assert.ok(lines[0].providers.some((row) => row.id === 'anthropic'), what);
  }
  // A key from the environment is told apart from one of models.json; a sound file says nothing.
  const home = tempFolder(t);
  writeModelsJson(home);
  const run = spawnSync(NODE, [HELPER, 'status', '--pi', PI], {
    env: { ...environment(home), OPENAI_API_KEY: 'sk-from-the-environment' }, encoding: 'utf8', timeout: 60_000,
  });
  const [line] = run.stdout.split('\n').filter(Boolean).map((text) => JSON.parse(text));
  assert.equal('problem' in line, false);
  const openai = line.providers.find((row) => row.id === 'openai');
  assert.equal(openai.keySource, 'environment');
  assert.equal(openai.stored, false);
  assert.equal('models' in openai, false);
});

test('an API key is kept in Pi\'s own store, never written out, and removed again', async (t) => {
  const home = tempFolder(t);
  const key = 'sk-test-0123456789abcdef';
  const login = startLogin(home, 'openai', 'api_key', path.join(home, 'device-id'));
  const prompt = await login.next((line) => line.event === 'prompt');
  assert.equal(prompt.kind, 'secret');
  assert.match(prompt.id, /^.{1,32}$/);
  login.send({ answer: { id: prompt.id, value: key } });
  const { code, seen, stdout, stderr } = await login.end();
  assert.equal(code, 0);
  assert.deepEqual(seen.at(-1), { event: 'done', provider: 'openai', ready: { type: 'api_key', source: 'stored credential' } });
  assert.ok(!stdout.includes(key) && !stderr.includes(key));

  // Where every Pi turn reads it.
  const stored = JSON.parse(fs.readFileSync(path.join(agentFolder(home), 'auth.json'), 'utf8'));
  assert.deepEqual(stored.openai, { type: 'api_key', key });
  assert.equal(status(home).get('openai').stored, true);

  assert.deepEqual(runOnce(home, ['logout', '--provider', 'openai', '--pi', PI]).lines, [{ event: 'disconnected', provider: 'openai' }]);
  const after = status(home).get('openai');
  assert.equal(after.stored, false);
  assert.equal(after.ready, null);
});

test('a cancel closes the open question and ends the sign-in as cancelled', async (t) => {
  const home = tempFolder(t);
  const login = startLogin(home, 'anthropic', 'oauth', path.join(home, 'device-id'));
  const select = await login.next((line) => line.event === 'select');
  assert.ok(select.options.length >= 1);
  login.send({ cancel: true });
  const { code, seen } = await login.end();
  assert.equal(code, 1);
  assert.deepEqual(seen.slice(-2), [{ event: 'prompt_closed', id: select.id }, { event: 'failed', reason: 'cancelled' }]);
});

test('bad command lines, unknown providers and ways Pi does not offer are refused', (t) => {
  const home = tempFolder(t);
  const device = path.join(home, 'device-id');
  const cases = [
    [['bogus'], 'usage'],
    [['login', '--provider', 'openai', '--type', 'password', '--device-id-file', device, '--pi', PI], 'usage'],
    [['status', '--pi', PI, '--pi', PI], 'usage'],
    [['login', '--provider', 'nobody', '--type', 'api_key', '--device-id-file', device, '--pi', PI], 'unknown_provider'],
    [['login', '--provider', 'openai-codex', '--type', 'api_key', '--device-id-file', device, '--pi', PI], 'unsupported_login'],
    [['status', '--pi', path.join(home, 'no-pi', 'cli.js')], 'pi_unavailable'],
  ];
  for (const [args, reason] of cases) {
    assert.deepEqual(runOnce(home, args).lines, [{ event: 'failed', reason }], args.join(' '));
  }
});
