// The Pi install through the program and the runtime's real installer, beside a copy of the
// runtime folder whose Pi pin names a stand-in Pi of the test's own, served by a package
// server of the test on 127.0.0.1: an install killed half-way through its swap, and a
// download on a slow link that stalls.
//
// The slow link is scaled down for `make test`: about 3.8 MB at 2 Mbit/s, three times the
// silence the test build lets the program allow (its limit, and the installer's stall limit,
// are shortened). The shortened limit must still outlast the run's own silences (Node
// starting the installer, the check of the unpacked Pi), which a busy machine stretches to
// seconds. TESSELIN_SLOW_LINK_FULL=1 serves a 130 MB package at 2 Mbit/s with the limits
// the program ships with, which takes about ten minutes (`make slow-install-check`).
//
// Run by ctest with TESSELIN_COMMAND_DRIVER naming the driver program.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, test } from 'node:test';

import {
  PI_NAME,
  PI_VERSION,
  fakePiTarball,
  lockfileFor,
  packageServer,
  readReceipt,
  tarballPath,
} from '../../host-runtime/test/installer_harness.mjs';
import { Driver, IDENTIFIER } from './driver.mjs';
import { copyProgram } from './program_copy.mjs';

const FULL = process.env.TESSELIN_SLOW_LINK_FULL === '1';
const cleanups = [];
// What the harness asks of a test's context.
const context = { after: (done) => cleanups.push(done) };

after(async () => {
  for (const done of cleanups.reverse()) await done();
});

// A home, the program copied beside a runtime pinned to a stand-in Pi of `padding` random
// bytes, and the driver started with `env`.
async function setUp(name, { padding = 0, env = {}, timeoutSeconds = 60 } = {}) {
  const home = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), `tesselin-${name}-`)));
  cleanups.push(() => fs.rmSync(home, { recursive: true, force: true }));
  const server = await packageServer(context);
  const tarball = await fakePiTarball(context, { padding });
  const lock = lockfileFor(context, server, [{ key: `node_modules/${PI_NAME}`, name: PI_NAME, version: PI_VERSION, tarball, entry: { bin: { pi: 'bin/cli.js' } } }]);
  const program = copyProgram(path.join(home, 'program'), { pi: { lockfile: lock.file, package: PI_NAME, version: PI_VERSION } });
  const saved = process.env.TESSELIN_COMMAND_DRIVER;
  process.env.TESSELIN_COMMAND_DRIVER = program;
  const driver = new Driver(home, ['--timeout', String(timeoutSeconds)], { OSTREL_INSTALLER_TEST_REGISTRY: server.url, ...env });
  process.env.TESSELIN_COMMAND_DRIVER = saved;
  cleanups.push(() => driver.stop());
  await driver.ok('create_ostrel_home', { userName: 'ana', folder: null });
  const root = path.join(home, 'data', IDENTIFIER, 'pi');
  const target = path.join(root, `pi-${PI_VERSION}-${lock.sha256.slice(0, 12)}`);
  return { home, server, tarball, driver, root, target };
}

async function contentOf(file) {
  for (;;) {
    try {
      const text = fs.readFileSync(file, 'utf8');
      if (text !== '') return text;
    } catch (error) {
      if (error.code !== 'ENOENT') throw error;
    }
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

test('an install killed between the two renames of its swap leaves the working Pi where the program finds it', { skip: FULL }, async () => {
  const hold = path.join(os.tmpdir(), `tesselin-swap-hold-${process.pid}`);
  cleanups.push(() => fs.rmSync(hold, { force: true }));
  const { driver, root, target } = await setUp('swap', { env: { OSTREL_INSTALLER_TEST_HOLD_AFTER_ASIDE: hold } });
  assert.equal(await driver.ok('install_pi'), null);
  assert.equal((await driver.ok('inspect_runtime_channel')).piInstalled, true);

  // Installing again moves the working install aside, and is killed there.
  const installing = driver.start('install_pi');
  const pid = Number(await contentOf(hold));
  assert.equal(fs.existsSync(target), false);
  process.kill(pid, 'SIGKILL');
  const killed = await installing;
  assert.match(killed.error, /^Pi could not be installed\. Try again; details are in /);

  const channel = await driver.ok('inspect_runtime_channel');
  assert.equal(channel.piInstalled, true);
  assert.equal(readReceipt(target).version, PI_VERSION);
  assert.deepEqual(fs.readdirSync(root).filter((name) => name.startsWith('.previous-')), []);
  // The next install goes through (the hold is spent) and leaves nothing of the killed one.
  assert.equal(await driver.ok('install_pi'), null);
  assert.deepEqual(fs.readdirSync(root).filter((name) => name.startsWith('.')), []);
});

test('a download slower than the program allows for silence completes, reporting its bytes, and a stall is taken up where it stopped', async () => {
  const rate = 250_000; // 2 Mbit/s
  const scaled = FULL
    ? { padding: 130_000_000, env: {}, timeoutSeconds: 1800 }
    : { padding: 3_750_000, env: { TESSELIN_TEST_INSTALLER_IDLE_MS: '5000', OSTREL_INSTALLER_TEST_STALL_MS: '1500' } };
  const { driver, server, tarball, target } = await setUp('slow-link', scaled);
  const stallAt = Math.floor(tarball.length * 0.4);
  server.behaviour.set(tarballPath(PI_NAME, PI_VERSION), { rate, stallAt });

  const before = driver.events.length;
  const started = Date.now();
  const answer = await driver.call('install_pi');
  const seconds = (Date.now() - started) / 1000;
  assert.deepEqual(answer, { ok: null }, answer.error);
  assert.equal(readReceipt(target).version, PI_VERSION);
  // The stall is taken up where it stopped. A busy machine may hold the link still long
  // enough for another take-up; each one goes on from where the bytes had come to, and
  // none starts over.
  const ranges = server.ranges.map((request) => request.range);
  assert.equal(ranges[0], null);
  const offsets = ranges.slice(1).map((range) => Number(/^bytes=([0-9]+)-$/.exec(range ?? '')?.[1] ?? NaN));
  assert.ok(offsets.includes(stallAt), ranges.join());
  assert.ok(offsets.every((offset, at) => offset > 0 && offset >= (offsets[at - 1] ?? 0)), ranges.join());

  const downloads = driver.events.slice(before).filter((line) => line.event === 'pi-install-progress' && line.payload.phase === 'download').map((line) => line.payload);
  assert.ok(downloads.filter((report) => report.done > 0 && report.done < tarball.length).length >= 10, `${downloads.length} reports`);
  assert.deepEqual(downloads.at(-1), { phase: 'download', done: tarball.length, total: tarball.length });
  if (FULL) console.log(`# ${tarball.length} bytes at ${rate * 8} bit/s with one stall: installed in ${seconds.toFixed(1)} s, ${downloads.length} download reports`);
});
