// Downloads on a slow or stalling link, as the installer meets them: byte progress while a
// download runs, a connection that goes silent taken up where it stopped, and what a failed
// run downloaded kept for the next. The link's stall limit is shortened for the test (only a
// test's run can), so a stall costs a fraction of a second instead of a minute.

import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import test from 'node:test';
import {
  PI_NAME,
  PI_VERSION,
  fakePiTarball,
  installerArguments,
  lockfileFor,
  packageServer,
  readReceipt,
  runInstaller,
  tarballPath,
  targetFor,
  tempFolder,
} from './installer_harness.mjs';

const STALL_MS = 400;
const PI_URL = tarballPath(PI_NAME, PI_VERSION);

// The pinned stand-in Pi alone, its tarball of about `bytes`.
async function onePackagePin(t, bytes) {
  const server = await packageServer(t);
  const tarball = await fakePiTarball(t, { padding: bytes });
  const lock = lockfileFor(t, server, [{ key: `node_modules/${PI_NAME}`, name: PI_NAME, version: PI_VERSION, tarball, entry: { bin: { pi: 'bin/cli.js' } } }]);
  const root = path.join(tempFolder(t), 'pi');
  fs.mkdirSync(root);
  const argv = installerArguments({ lockfile: lock.file, sha256: lock.sha256, root });
  return { server, tarball, lock, root, argv, target: targetFor(root, lock.sha256) };
}

function install(pin) {
  return runInstaller(pin.argv, { registry: pin.server.url, env: { OSTREL_INSTALLER_TEST_STALL_MS: String(STALL_MS) } });
}

const downloads = (result) => result.events.filter((event) => event.event === 'progress' && event.phase === 'download');
const partialOf = (pin) =>
  path.join(pin.root, 'cache', `${createHash('sha256').update(JSON.parse(fs.readFileSync(pin.lock.file, 'utf8')).packages[`node_modules/${PI_NAME}`].integrity).digest('hex')}.tgz.partial`);

test('a slow download reports its bytes as they come, and a connection that stalls is taken up where it stopped', async (t) => {
  const pin = await onePackagePin(t, 600_000);
  const stallAt = 250_000;
  pin.server.behaviour.set(PI_URL, { rate: 300_000, stallAt });
  const result = await install(pin);
  assert.deepEqual(result.outcome, { event: 'installed' }, result.stderr);

  const progress = downloads(result);
  const size = pin.tarball.length;
  // Several reports within the one download, never going back, ending at its whole size.
  assert.ok(progress.filter((event) => event.done > 0 && event.done < size).length >= 3, JSON.stringify(progress));
  for (let at = 1; at < progress.length; at++) assert.ok(progress[at].done >= progress[at - 1].done);
  assert.deepEqual([progress.at(-1).done, progress.at(-1).total], [size, size]);
  assert.ok(progress.every((event) => event.done <= event.total));

  // The second connection asked for the rest only.
  assert.deepEqual(pin.server.ranges.map((request) => request.range), [null, `bytes=${stallAt}-`]);
  assert.equal(readReceipt(pin.target).version, PI_VERSION);
  assert.equal(fs.existsSync(path.join(pin.root, 'cache')), false);
});

test('a run whose link keeps stalling fails, keeps what it downloaded, and the next run takes it up', async (t) => {
  const pin = await onePackagePin(t, 300_000);
  const stallAt = 120_000;
  pin.server.behaviour.set(PI_URL, { rate: 600_000, stallAt, stallOnce: false });
  const failed = await install(pin);
  assert.deepEqual(failed.outcome, { event: 'failed', reason: 'download_failed' });
  // After the first, three attempts in a row brought nothing new.
  assert.deepEqual(pin.server.ranges.map((request) => request.range), [null, ...Array(3).fill(`bytes=${stallAt}-`)]);
  assert.equal(fs.statSync(partialOf(pin)).size, stallAt);
  assert.deepEqual(pin.tarball.subarray(0, stallAt), fs.readFileSync(partialOf(pin)));

  pin.server.behaviour.clear();
  pin.server.behaviour.set(PI_URL, { rate: 6_000_000 });
  pin.server.ranges.length = 0;
  const again = await install(pin);
  assert.deepEqual(again.outcome, { event: 'installed' }, again.stderr);
  assert.deepEqual(pin.server.ranges.map((request) => request.range), [`bytes=${stallAt}-`]);
  assert.ok(downloads(again).find((event) => event.done > 0).done >= stallAt, 'the kept bytes count as done from the start');
});

test('kept bytes of another copy of the file are dropped and the package is fetched whole', async (t) => {
  const pin = await onePackagePin(t, 50_000);
  fs.mkdirSync(path.join(pin.root, 'cache'));
  fs.writeFileSync(partialOf(pin), Buffer.alloc(20_000, 7));
  pin.server.behaviour.set(PI_URL, { rate: 6_000_000 });
  const result = await install(pin);
  assert.deepEqual(result.outcome, { event: 'installed' }, result.stderr);
  assert.deepEqual(pin.server.ranges.map((request) => request.range), ['bytes=20000-', null]);
  // A server that keeps answering another file fails as before.
  const other = await onePackagePin(t, 1_000);
  other.server.packages.set(PI_URL, Buffer.from('not the package'));
  assert.deepEqual((await install(other)).outcome, { event: 'failed', reason: 'integrity_mismatch' });
});
