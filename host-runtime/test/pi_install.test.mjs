// The Pi installer run as Tesselin runs it, against a package server on 127.0.0.1.

import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import test from 'node:test';
import {
  FAKE_PI_CLI,
  PI_NAME,
  PI_VERSION,
  fakePiTarball,
  installerArguments,
  lockfileFor,
  manifest,
  packTarball,
  packageServer,
  readReceipt,
  runInstaller,
  startInstaller,
  tarballPath,
  targetFor,
  tempFolder,
} from './installer_harness.mjs';

// A pinned stand-in Pi with a script that must never run, two versions of one dependency
// (one nested below Pi), a scoped package with a script of its own, and an optional package
// for another machine. `change` may alter the package list before the lockfile is written.
async function smallPin(t, { change = () => {}, cli = FAKE_PI_CLI } = {}) {
  const server = await packageServer(t);
  const marker = path.join(tempFolder(t), 'script-ran');
  const run = `node -e "require('fs').writeFileSync(${JSON.stringify(marker)}, '')"`;
  const packages = [
    {
      key: `node_modules/${PI_NAME}`,
      name: PI_NAME,
      version: PI_VERSION,
      tarball: await fakePiTarball(t, { cli, extra: { scripts: { preinstall: run, install: run, postinstall: run } } }),
      entry: { hasInstallScript: true, bin: { pi: 'bin/cli.js' } },
    },
    {
      key: 'node_modules/dep-a',
      name: 'dep-a',
      version: '2.0.0',
      tarball: await packTarball(t, {
        'package.json': manifest('dep-a', '2.0.0'),
        'index.js': 'module.exports = 2;\n',
        'link.js': { link: 'index.js' },
        'outside.txt': { link: '/etc/hostname' },
      }),
    },
    {
      key: `node_modules/${PI_NAME}/node_modules/dep-a`,
      name: 'dep-a',
      version: '1.0.0',
      tarball: await packTarball(t, { 'package.json': manifest('dep-a', '1.0.0'), 'index.js': 'module.exports = 1;\n' }),
    },
    {
      key: 'node_modules/@test/scoped',
      name: '@test/scoped',
      version: '0.1.0-beta.2',
      tarball: await packTarball(t, {
        'package.json': manifest('@test/scoped', '0.1.0-beta.2', { bin: { tool: 'lib/tool.js' } }),
        'lib/tool.js': { text: '#!/usr/bin/env node\n', mode: 0o600 },
        'lib/data.txt': { text: 'data\n', mode: 0o600 },
      }),
      entry: { bin: { tool: 'lib/tool.js' } },
    },
    {
      key: 'node_modules/other-machine',
      name: 'other-machine',
      version: '1.0.0',
      tarball: await packTarball(t, { 'package.json': manifest('other-machine', '1.0.0') }),
      entry: { optional: true, os: ['win32'], cpu: ['arm64'] },
    },
  ];
  await change(packages, t);
  const lock = lockfileFor(t, server, packages);
  const root = path.join(tempFolder(t), 'pi');
  fs.mkdirSync(root);
  const target = targetFor(root, lock.sha256);
  const argv = installerArguments({ lockfile: lock.file, sha256: lock.sha256, root });
  return { server, lock, root, target, argv, marker, packages };
}

function install(pin, argv = pin.argv) {
  return runInstaller(argv, { registry: pin.server.url });
}

// The file's text once it exists and is not empty.
async function waitForFile(file) {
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

function entries(folder) {
  return fs.readdirSync(folder).sort();
}

function piVersion(target) {
  const home = fs.mkdtempSync(path.join(path.dirname(target), 'home-'));
  try {
    const cli = path.join(target, 'node_modules', PI_NAME, 'bin', 'cli.js');
    const ran = spawnSync(process.execPath, [cli, '--version'], { env: { HOME: home, USERPROFILE: home }, encoding: 'utf8' });
    return ran.stdout.trim();
  } finally {
    fs.rmSync(home, { recursive: true });
  }
}

test('a whole install lays the tree out as the lockfile says, runs no script and writes the receipt', async (t) => {
  const pin = await smallPin(t);
  const result = await install(pin);
  assert.equal(result.code, 0, result.stderr);
  assert.deepEqual(result.outcome, { event: 'installed' });

  const progress = result.events.filter((event) => event.event === 'progress');
  for (const event of progress) {
    assert.deepEqual(Object.keys(event), ['event', 'phase', 'done', 'total']);
    assert.ok(Number.isInteger(event.done) && event.total >= 1 && event.done <= event.total);
  }
  const phases = progress.map((event) => event.phase).filter((phase, at, all) => phase !== all[at - 1]);
  assert.deepEqual(phases, ['download', 'unpack', 'check']);
  const last = (phase) => progress.filter((event) => event.phase === phase).at(-1);
  // Downloads count bytes, the tarballs of this machine's four packages at the end.
  const bytes = pin.packages.filter((item) => item.name !== 'other-machine').reduce((sum, item) => sum + item.tarball.length, 0);
  assert.deepEqual([last('download').done, last('download').total], [bytes, bytes]);
  assert.deepEqual([last('unpack').done, last('unpack').total], [4, 4]);
  assert.deepEqual([last('check').done, last('check').total], [1, 1]);

  assert.deepEqual(readReceipt(pin.target), {
    package: PI_NAME,
    version: PI_VERSION,
    lockfileSha256: pin.lock.sha256,
    bin: 'bin/cli.js',
  });
  const modules = path.join(pin.target, 'node_modules');
  assert.equal(fs.readFileSync(path.join(modules, 'dep-a', 'index.js'), 'utf8'), 'module.exports = 2;\n');
  assert.equal(fs.readFileSync(path.join(modules, PI_NAME, 'node_modules', 'dep-a', 'index.js'), 'utf8'), 'module.exports = 1;\n');
  assert.deepEqual(entries(path.join(modules, 'dep-a')), ['index.js', 'package.json'], 'links are dropped');
  assert.equal(fs.statSync(path.join(modules, '@test', 'scoped', 'lib', 'tool.js')).mode & 0o777, 0o755);
  assert.equal(fs.statSync(path.join(modules, '@test', 'scoped', 'lib', 'data.txt')).mode & 0o777, 0o644);
  assert.equal(fs.existsSync(path.join(modules, 'other-machine')), false);
  assert.ok(!pin.server.requests.includes(tarballPath('other-machine', '1.0.0')));
  assert.equal(fs.existsSync(pin.marker), false, 'a package script ran');

  // Only the log and the install remain: no cache, staging folder or lock.
  assert.deepEqual(entries(pin.root), ['install.log', path.basename(pin.target)].sort());
  assert.match(fs.readFileSync(path.join(pin.root, 'install.log'), 'utf8'), /@test\/fake-pi has install scripts; none is run/);
  assert.equal(piVersion(pin.target), PI_VERSION);
});

test('a failed download or a package that is not the expected one keeps the working install', async (t) => {
  const cases = [
    { name: 'a tarball that does not match its integrity', serve: (server, url) => server.packages.set(url, Buffer.from('not the package')), reason: 'integrity_mismatch' },
    { name: 'a download cut off', serve: (server, url) => server.behaviour.set(url, 'cut'), reason: 'download_failed' },
    { name: 'a package the server does not have', serve: (server, url) => server.behaviour.set(url, 404), reason: 'download_failed' },
    { name: 'a server failing', serve: (server, url) => server.behaviour.set(url, 503), reason: 'download_failed' },
  ];
  for (const item of cases) {
    await t.test(item.name, async (t) => {
      const pin = await smallPin(t);
      assert.equal((await install(pin)).code, 0);
      const before = fs.statSync(pin.target).ino;

      const url = tarballPath('dep-a', '2.0.0');
      const good = pin.server.packages.get(url);
      item.serve(pin.server, url);
      const failed = await install(pin);
      assert.equal(failed.code, 1);
      assert.deepEqual(failed.outcome, { event: 'failed', reason: item.reason });
      assert.equal(fs.statSync(pin.target).ino, before);
      assert.equal(readReceipt(pin.target).lockfileSha256, pin.lock.sha256);
      assert.equal(piVersion(pin.target), PI_VERSION);
      assert.match(fs.readFileSync(path.join(pin.root, 'install.log'), 'utf8'), new RegExp(`failed \\(${item.reason}\\)`));
      assert.ok(entries(pin.root).every((name) => !name.startsWith('.')), `leftovers: ${entries(pin.root)}`);

      // What was downloaded is kept: the next try asks only for the package that failed.
      pin.server.packages.set(url, good);
      pin.server.behaviour.clear();
      pin.server.requests.length = 0;
      const again = await install(pin);
      assert.deepEqual(again.outcome, { event: 'installed' }, again.stderr);
      assert.deepEqual(pin.server.requests, [url]);
    });
  }
});

test('a failure before anything is in place answers its code and leaves no install', async (t) => {
  const otherManifest = async (packages, t) => {
    packages[1].tarball = await packTarball(t, { 'package.json': manifest('dep-a', '2.0.1'), 'index.js': '' });
  };
  const cases = [
    { name: "a package.json naming another version", change: otherManifest, reason: 'unsafe_package' },
    { name: 'a Pi that does not start', cli: 'process.exit(1);', reason: 'check_failed' },
    { name: 'a Pi that does not answer its version', cli: 'console.log("0.0.1");', reason: 'check_failed' },
    { name: 'a required package for another machine', change: (packages) => (packages[1].entry = { os: ['win32'] }), reason: 'platform_unsupported' },
    { name: 'a package with a SHA-1 integrity only', change: (packages) => (packages[1].entry = { integrity: 'sha1-2jmj7l5rSw0yVb/vlWAYkK/YBwk=' }), reason: 'lockfile_invalid' },
    { name: 'a package without integrity', change: (packages) => (packages[1].entry = { integrity: undefined }), reason: 'lockfile_invalid' },
    { name: 'a key that climbs out of node_modules', change: (packages) => (packages[1].key = 'node_modules/../../escape'), reason: 'lockfile_invalid' },
    { name: 'a linked package', change: (packages) => (packages[1].entry = { link: true }), reason: 'lockfile_invalid' },
    { name: 'a version that is not one', change: (packages) => (packages[1].version = '2.0.0/../../x'), reason: 'lockfile_invalid' },
    { name: 'a lockfile that does not match its pin', argv: (argv) => argv.with(3, 'f'.repeat(64)), reason: 'lockfile_mismatch' },
    { name: "a target that is not the pin's folder", argv: (argv, pin) => argv.with(7, path.join(pin.root, 'pi-9.9.9-000000000000')), reason: 'invalid_target' },
    { name: 'a target outside the install root', argv: (argv, pin) => argv.with(7, path.join(path.dirname(pin.root), path.basename(pin.target))), reason: 'invalid_target' },
    { name: 'an argument missing', argv: (argv) => argv.slice(0, 6), reason: 'usage', noLog: true },
    { name: 'an unknown argument', argv: (argv) => argv.with(4, '--root'), reason: 'usage', noLog: true },
  ];
  for (const item of cases) {
    await t.test(item.name, async (t) => {
      const pin = await smallPin(t, { change: item.change, cli: item.cli });
      const result = await install(pin, item.argv ? item.argv(pin.argv, pin) : pin.argv);
      assert.equal(result.code, 1);
      assert.deepEqual(result.outcome, { event: 'failed', reason: item.reason });
      assert.match(result.stderr, new RegExp(`^pi-install: ${item.reason}: `));
      assert.deepEqual(
        entries(pin.root).filter((name) => name !== 'cache'),
        item.noLog ? [] : ['install.log'],
      );
      assert.equal(fs.existsSync(pin.marker), false);
    });
  }
});

test('an install root that is not a real folder is refused and nothing is written through it', async (t) => {
  const cases = [
    { name: 'a link to a folder', make: (root, elsewhere) => fs.symlinkSync(elsewhere, root) },
    { name: 'a file', make: (root) => fs.writeFileSync(root, '') },
    { name: 'missing', make: () => {} },
  ];
  for (const item of cases) {
    await t.test(item.name, async (t) => {
      const pin = await smallPin(t);
      fs.rmdirSync(pin.root);
      const elsewhere = tempFolder(t);
      item.make(pin.root, elsewhere);
      const result = await install(pin);
      assert.deepEqual(result.outcome, { event: 'failed', reason: 'invalid_target' });
      assert.deepEqual(entries(elsewhere), []);
      assert.equal(pin.server.requests.length, 0);
    });
  }
});

test('whatever sits at the target is replaced by a whole install and never followed', async (t) => {
  const cases = [
    { name: 'a link to a folder elsewhere', make: (target, elsewhere) => fs.symlinkSync(elsewhere, target) },
    {
      name: 'a half-written install',
      make: (target) => {
        fs.mkdirSync(path.join(target, 'node_modules', 'dep-a'), { recursive: true });
        fs.writeFileSync(path.join(target, 'node_modules', 'dep-a', 'stray.js'), '');
      },
    },
    {
      name: 'a damaged receipt',
      make: (target) => {
        fs.mkdirSync(target);
        fs.writeFileSync(path.join(target, 'install-receipt.json'), '{"package": ');
      },
    },
    { name: 'a file', make: (target) => fs.writeFileSync(target, 'x') },
  ];
  for (const item of cases) {
    await t.test(item.name, async (t) => {
      const pin = await smallPin(t);
      const elsewhere = tempFolder(t);
      fs.writeFileSync(path.join(elsewhere, 'keep.txt'), 'kept');
      item.make(pin.target, elsewhere);
      const result = await install(pin);
      assert.deepEqual(result.outcome, { event: 'installed' }, result.stderr);
      assert.ok(fs.lstatSync(pin.target).isDirectory());
      assert.equal(readReceipt(pin.target).version, PI_VERSION);
      assert.equal(fs.existsSync(path.join(pin.target, 'node_modules', 'dep-a', 'stray.js')), false);
      assert.deepEqual(entries(elsewhere), ['keep.txt']);
      assert.equal(fs.readFileSync(path.join(elsewhere, 'keep.txt'), 'utf8'), 'kept');
      assert.deepEqual(entries(pin.root), ['install.log', path.basename(pin.target)].sort());
    });
  }
});

// A run moves the working install aside, then puts the new one in its place. Killed between
// the two renames, it leaves no install at the target: the next run puts the working one
// back before anything else, so even a run that then fails costs nothing.
test('a run killed between the two renames of its swap loses nothing: the next run puts the install back', async (t) => {
  const pin = await smallPin(t);
  assert.equal((await install(pin)).code, 0);
  const working = fs.statSync(pin.target).ino;
  const hold = path.join(tempFolder(t), 'held');
  const held = await startInstaller(pin.argv, { registry: pin.server.url, env: { OSTREL_INSTALLER_TEST_HOLD_AFTER_ASIDE: hold } });
  const pid = Number(await waitForFile(hold));
  assert.equal(fs.existsSync(pin.target), false);
  process.kill(pid, 'SIGKILL');
  assert.equal((await held.ended).code, null);
  const staged = entries(pin.root).filter((name) => name.startsWith('.staging-'));
  assert.equal(staged.length, 1);

  // The next run cannot download anything, and still leaves the working install in place.
  pin.server.behaviour.set(tarballPath(PI_NAME, PI_VERSION), 404);
  pin.server.behaviour.set(tarballPath('dep-a', '2.0.0'), 404);
  fs.rmSync(path.join(pin.root, 'cache'), { recursive: true, force: true });
  const failed = await install(pin);
  assert.deepEqual(failed.outcome, { event: 'failed', reason: 'download_failed' });
  assert.equal(fs.statSync(pin.target).ino, working);
  assert.equal(piVersion(pin.target), PI_VERSION);
  assert.ok(entries(pin.root).every((name) => !name.startsWith('.')), `leftovers: ${entries(pin.root)}`);
});

test('what a stopped run left in the install root is cleared, and links there are not followed', async (t) => {
  const pin = await smallPin(t);
  const elsewhere = tempFolder(t);
  fs.mkdirSync(path.join(pin.root, '.staging-abc123'));
  fs.writeFileSync(path.join(pin.root, '.staging-abc123', 'half.js'), '');
  // Aside with no install folder of that name to go back to, or a link: removed, not restored.
  fs.mkdirSync(path.join(pin.root, '.previous-Xy12Ab'));
  fs.symlinkSync(elsewhere, path.join(pin.root, `.previous-${path.basename(pin.target)}`));
  fs.symlinkSync(elsewhere, path.join(pin.root, 'cache'));
  fs.symlinkSync(path.join(elsewhere, 'log'), path.join(pin.root, 'install.log'));
  const result = await install(pin);
  assert.deepEqual(result.outcome, { event: 'installed' }, result.stderr);
  assert.deepEqual(entries(elsewhere), []);
  assert.ok(fs.lstatSync(path.join(pin.root, 'install.log')).isFile());
  assert.deepEqual(entries(pin.root), ['install.log', path.basename(pin.target)].sort());
});

test('a kept download that no longer matches its integrity is fetched again', async (t) => {
  const pin = await smallPin(t);
  pin.server.behaviour.set(tarballPath(PI_NAME, PI_VERSION), 503);
  assert.equal((await install(pin)).outcome.reason, 'download_failed');
  const cache = path.join(pin.root, 'cache');
  const { integrity } = JSON.parse(fs.readFileSync(pin.lock.file, 'utf8')).packages['node_modules/dep-a'];
  const kept = path.join(cache, `${createHash('sha256').update(integrity).digest('hex')}.tgz`);
  fs.writeFileSync(kept, 'damaged');
  pin.server.behaviour.clear();
  pin.server.requests.length = 0;
  const result = await install(pin);
  assert.deepEqual(result.outcome, { event: 'installed' }, result.stderr);
  assert.deepEqual(pin.server.requests.sort(), [tarballPath(PI_NAME, PI_VERSION), tarballPath('dep-a', '2.0.0')].sort());
});

test('a second install while one runs answers already_installing; a lock whose holder ended is taken over', async (t) => {
  const pin = await smallPin(t);
  const held = tarballPath('dep-a', '2.0.0');
  pin.server.behaviour.set(held, 'hold');
  const first = await startInstaller(pin.argv, { registry: pin.server.url });
  await pin.server.whenHeld();

  const second = await install(pin);
  assert.deepEqual(second.outcome, { event: 'failed', reason: 'already_installing' });
  assert.deepEqual(second.events, [second.outcome]);

  pin.server.behaviour.delete(held);
  pin.server.release();
  const done = await first.ended;
  assert.deepEqual(done.outcome, { event: 'installed' }, done.stderr);
  assert.match(fs.readFileSync(path.join(pin.root, 'install.log'), 'utf8'), /installed @test\/fake-pi@1\.2\.3/);

  // A process that has ended holds nothing.
  const ended = spawnSync(process.execPath, ['-e', 'console.log(process.pid)'], { encoding: 'utf8' });
  fs.writeFileSync(path.join(pin.root, '.install-lock'), JSON.stringify({ pid: Number(ended.stdout), start: '1' }));
  assert.deepEqual((await install(pin)).outcome, { event: 'installed' });
  assert.equal(fs.existsSync(path.join(pin.root, '.install-lock')), false);
});
