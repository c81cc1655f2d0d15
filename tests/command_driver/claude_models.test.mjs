// The Claude models install end to end: the program's start-up on the headless shell, beside
// a copy of the laid-out runtime folder whose Claude models pin names a lockfile of the
// test's own, and the runtime's real installer fetching those packages from a package server
// on 127.0.0.1.
//
// Run by ctest with TESSELIN_COMMAND_DRIVER naming the driver program.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { eventually } from '../fixtures/eventually.mjs';
import { claudeModelsPackages, lockfileFor, packageServer, readReceipt } from '../../host-runtime/test/installer_harness.mjs';
import { Driver, IDENTIFIER } from './driver.mjs';
import { copyProgram } from './program_copy.mjs';

const REPO = path.resolve(import.meta.dirname, '..', '..');

let home;
let driver;
let runtime;
let server;
const cleanups = [];

const appData = () => path.join(home, 'data', IDENTIFIER);
const root = () => path.join(appData(), 'anthropic');

before(async () => {
  home = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'tesselin-claude-models-')));
  // What the harness asks of a test's context: the package server and the tarballs'
  // folders go at the end.
  const t = { after: (done) => cleanups.push(done) };
  server = await packageServer(t);
  const lock = lockfileFor(t, server, await claudeModelsPackages(t));
  const program = copyProgram(path.join(home, 'program'), { anthropicLockfile: lock.file });
  runtime = path.join(home, 'program', 'ostrel-host');
  const saved = process.env.TESSELIN_COMMAND_DRIVER;
  process.env.TESSELIN_COMMAND_DRIVER = program;
  // Pi comes from the Pi installer's stand-in: the binding reports Claude models only
  // once Pi is there.
  const piInstaller = path.join(home, 'fake_pi_installer.mjs');
  fs.copyFileSync(path.join(REPO, 'tests', 'fixtures', 'fake_pi_installer.mjs'), piInstaller);
  driver = new Driver(home, [], { OSTREL_INSTALLER_TEST_REGISTRY: server.url, TESSELIN_TEST_PI_INSTALLER: piInstaller });
  process.env.TESSELIN_COMMAND_DRIVER = saved;
  await driver.ok('create_ostrel_home', { userName: 'ana', folder: null });
  await driver.ok('install_pi');
});

after(async () => {
  await driver.stop();
  for (const done of cleanups.reverse()) await done();
  fs.rmSync(home, { recursive: true, force: true });
});

test('a Claude models install fetches the pinned packages, reports its progress and is then installed', async () => {
  assert.equal(await driver.ok('update_anthropic_provider'), null, 'nothing to update');
  assert.equal(server.requests.length, 0);
  assert.equal((await driver.ok('inspect_runtime_channel')).anthropicInstalled, false);

  const before = driver.events.length;
  const installed = await driver.call('install_anthropic_provider');
  assert.deepEqual(installed, { ok: null }, fs.readFileSync(path.join(root(), 'install.log'), 'utf8'));
  const progress = driver.events.slice(before).filter((line) => line.event === 'anthropic-install-progress');
  assert.deepEqual([...new Set(progress.map((line) => line.payload.phase))], ['download', 'unpack', 'check']);
  assert.ok(progress.every(({ payload }) => Object.keys(payload).sort().join() === 'done,phase,total'));
  assert.equal((await driver.ok('inspect_runtime_channel')).anthropicInstalled, true);

  const pin = JSON.parse(fs.readFileSync(path.join(runtime, 'pin-receipt.json'), 'utf8')).anthropic;
  const target = path.join(root(), `anthropic-${pin.sourceSha256.slice(0, 12)}-${pin.lockfileSha256.slice(0, 12)}`);
  assert.equal(readReceipt(target).kind, 'anthropic');
  assert.ok(fs.statSync(path.join(target, 'node_modules', '@anthropic-ai', 'claude-agent-sdk-linux-x64', 'claude')).isFile());
  assert.deepEqual(fs.readdirSync(path.join(target, 'provider', 'src')).sort(), fs.readdirSync(path.join(runtime, 'anthropic', 'provider', 'src')).sort());
  // Only this machine's Claude Code was fetched.
  assert.ok(server.requests.every((request) => !request.includes('win32')));
});

// ---- The Claude sign-in, through the install's Claude Code (the stand-in of tests/fixtures) ----

const claudeFolder = () => path.join(home, '.fake-claude');
const claudeControl = (settings) => fs.writeFileSync(path.join(claudeFolder(), 'control.json'), JSON.stringify(settings));
const claudeRuns = () => fs.readFileSync(path.join(claudeFolder(), 'runs.jsonl'), 'utf8').trim().split('\n').map((line) => JSON.parse(line));
const loginEvent = (session, kind) => (line) => line.event === 'pi-login-event' && line.payload.session === session && line.payload.kind === kind;
const finalEvent = (session) => (line) => line.event === 'pi-login-event' && line.payload.session === session && ['done', 'failed'].includes(line.payload.kind);

// The first event `wanted` accepts, also one that came before this was asked: a session's
// first events may reach the driver before the answer of the call that started it.
const eventOf = (wanted) => {
  const seen = driver.events.find(wanted);
  return seen ? Promise.resolve(seen) : driver.nextEvent(wanted);
};

// Whether the process still runs once it had its time to end; an ended one not yet reaped
// counts as ended.
async function runningAfterAWhile(pid) {
  const running = () => {
    try {
      return !fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].startsWith('Z');
    } catch {
      return false;
    }
  };
  return eventually(() => !running(), `process ${pid} to end`).then(() => false, () => running());
}

function installStandIn() {
  const [pinned] = fs.readdirSync(root()).filter((name) => name.startsWith('anthropic-'));
  const claude = path.join(root(), pinned, 'node_modules', '@anthropic-ai', 'claude-agent-sdk-linux-x64', 'claude');
  fs.copyFileSync(path.join(REPO, 'tests', 'fixtures', 'fake_claude.mjs'), claude);
  fs.mkdirSync(claudeFolder(), { recursive: true });
  fs.rmSync(path.join(claudeFolder(), 'state.json'), { force: true });
  claudeControl({});
}

test('the Claude sign-in shows the address printed on the line after "visit:", passes the code on and ends signed in', async () => {
  installStandIn();
  assert.deepEqual(await driver.ok('inspect_claude_sign_in'), { signedIn: false });

  const session = await driver.ok('start_claude_login');
  const address = await eventOf(loginEvent(session, 'authUrl'));
  assert.equal(address.payload.url, 'https://claude.ai/oauth/authorize?code=true&client_id=9d1c250a&response_type=code&state=fake-state');
  const prompt = await eventOf(loginEvent(session, 'prompt'));
  assert.deepEqual(prompt.payload, {
    kind: 'prompt', session, id: 'code', prompt: 'manual_code',
    message: 'Code from the sign-in page, only if it shows one', placeholder: 'Paste the code',
  });
  const ended = driver.nextEvent(finalEvent(session));
  assert.equal(await driver.ok('answer_claude_login', { session, promptId: 'code', value: '  code-from-the-page\n' }), null);
  assert.deepEqual((await ended).payload, {
    kind: 'done', session, provider: 'claude-code', ready: { type: 'oauth', source: 'Claude sign-in' },
  });
  assert.deepEqual(await driver.ok('inspect_claude_sign_in'), { signedIn: true, method: 'claude.ai' });

  // Claude Code gets only its small environment, in the application data folder.
  const login = claudeRuns().find((run) => run.argv.join(' ') === 'auth login --claudeai');
  assert.deepEqual(Object.keys(login.env).sort(), ['HOME', 'PATH', 'USERPROFILE']);
  assert.equal(login.env.HOME, home);
  assert.equal(login.cwd, appData());

  assert.deepEqual(await driver.ok('sign_out_of_claude'), { signedIn: false });
  assert.equal(await driver.error('answer_claude_login', { session, promptId: 'code', value: 'x' }), 'That sign-in has ended.');
});

test('a refused code ends the sign-in with Claude Code\'s reason, without the code in it', async () => {
  installStandIn();
  const session = await driver.ok('start_claude_login');
  await eventOf(loginEvent(session, 'prompt'));
  const ended = driver.nextEvent(finalEvent(session));
  assert.equal(await driver.ok('answer_claude_login', { session, promptId: 'code', value: 'secret-code-4711' }), null);
  const { payload } = await ended;
  assert.equal(payload.kind, 'failed');
  assert.match(payload.message, /^The Claude sign-in did not finish: Couldn't log in: the code .* was not accepted$/);
  assert.ok(!JSON.stringify(driver.events).includes('secret-code-4711'));
});

test('while the Claude sign-in runs no other starts, and a cancel ends Claude Code with its group', async () => {
  installStandIn();
  claudeControl({ loginHangs: true });
  const session = await driver.ok('start_claude_login');
  await eventOf(loginEvent(session, 'prompt'));
  const busy = 'A sign-in is already in progress. Finish or cancel it first.';
  assert.equal(await driver.error('start_claude_login'), busy);
  assert.equal(await driver.error('start_pi_login', { provider: 'openai', loginType: 'api_key' }), busy);
  assert.equal(await driver.error('sign_out_of_claude'), 'A sign-in is in progress. Finish or cancel it first.');
  assert.deepEqual(await driver.ok('inspect_claude_sign_in'), { signedIn: false }, 'status still answers');

  const grandchild = Number(fs.readFileSync(path.join(claudeFolder(), 'grandchild.pid'), 'utf8'));
  const ended = driver.nextEvent(finalEvent(session));
  assert.equal(await driver.ok('cancel_claude_login', { session }), null);
  assert.deepEqual((await ended).payload, { kind: 'failed', session, message: 'Sign-in cancelled.' });
  assert.equal(await runningAfterAWhile(grandchild), false, 'what Claude Code started went with it');
  assert.equal(await driver.ok('cancel_claude_login', { session }), null, 'an ended session cancels as nothing');
  claudeControl({});
});

// The real Claude Code, offline, when TESSELIN_REAL_CLAUDE_CODE names its binary (the
// linux-x64 platform package's `claude`): what it shows signed out, and the sign-in address
// as it really prints it. Never a key: offline it would retry for minutes.
const realClaudeCode = process.env.TESSELIN_REAL_CLAUDE_CODE;
test('the real Claude Code, signed out, and the address of its sign-in', { skip: realClaudeCode ? false : 'TESSELIN_REAL_CLAUDE_CODE is not set' }, async () => {
  const [pinned] = fs.readdirSync(root()).filter((name) => name.startsWith('anthropic-'));
  const claude = path.join(root(), pinned, 'node_modules', '@anthropic-ai', 'claude-agent-sdk-linux-x64', 'claude');
  fs.rmSync(claude);
  fs.copyFileSync(realClaudeCode, claude);
  fs.chmodSync(claude, 0o755);
  try {
    assert.deepEqual(await driver.ok('inspect_claude_sign_in'), { signedIn: false });
    const session = await driver.ok('start_claude_login');
    const address = await eventOf(loginEvent(session, 'authUrl'));
    assert.match(address.payload.url, /^https:\/\/claude\.ai\/oauth\/authorize\?/);
    const ended = driver.nextEvent(finalEvent(session));
    assert.equal(await driver.ok('cancel_claude_login', { session }), null);
    assert.deepEqual((await ended).payload, { kind: 'failed', session, message: 'Sign-in cancelled.' });
  } finally {
    fs.rmSync(claude);
  }
});

test('with the pinned install sound an update runs nothing, and an older install is replaced', async () => {
  const requests = server.requests.length;
  assert.equal(await driver.ok('update_anthropic_provider'), null);
  assert.equal(server.requests.length, requests);

  // Only an install of an earlier pin is left: the update brings the pinned one.
  const [pinned] = fs.readdirSync(root()).filter((name) => name.startsWith('anthropic-'));
  fs.renameSync(path.join(root(), pinned), path.join(root(), 'anthropic-000000000000-000000000000'));
  assert.equal((await driver.ok('inspect_runtime_channel')).anthropicUpdating, true);
  assert.equal(await driver.ok('update_anthropic_provider'), null);
  assert.equal((await driver.ok('inspect_runtime_channel')).anthropicInstalled, true);
  assert.ok(fs.existsSync(path.join(root(), 'anthropic-000000000000-000000000000')), 'earlier installs stay');
});

test('an install root that is a file is refused before any installer starts', async () => {
  fs.rmSync(root(), { recursive: true, force: true });
  fs.writeFileSync(root(), '');
  const requests = server.requests.length;
  assert.equal(await driver.error('install_anthropic_provider'), `${root()} is not a folder Tesselin made.`);
  assert.equal(server.requests.length, requests);
  fs.rmSync(root());
});
