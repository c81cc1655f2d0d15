// The command driver beside a copy of the laid-out runtime folder whose pins name lockfiles
// of the test's own, so the runtime's real installer fetches the test's packages from a
// package server on 127.0.0.1. The Node executable and the program are linked (they are
// large and not changed), the scripts copied, and the pin receipt made again from what is
// there.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

const REPO = path.resolve(import.meta.dirname, '..', '..');

// `pi` is {lockfile, package, version}: the Pi pin, its runtime manifest naming the package;
// `anthropicLockfile` the Claude models lockfile. Answers the copied driver's path.
export function copyProgram(folder, { pi, anthropicLockfile } = {}) {
  const built = path.dirname(process.env.TESSELIN_COMMAND_DRIVER);
  fs.mkdirSync(folder);
  fs.linkSync(process.env.TESSELIN_COMMAND_DRIVER, path.join(folder, 'command_driver'));
  const from = path.join(built, 'ostrel-host');
  const to = path.join(folder, 'ostrel-host');
  fs.cpSync(from, to, { recursive: true, filter: (source) => source !== path.join(from, 'node', 'bin', 'node') });
  fs.linkSync(path.join(from, 'node', 'bin', 'node'), path.join(to, 'node', 'bin', 'node'));
  if (pi !== undefined) {
    fs.copyFileSync(pi.lockfile, path.join(to, 'pi', 'package-lock.json'));
    const manifest = JSON.parse(fs.readFileSync(path.join(to, 'pi', 'package.json'), 'utf8'));
    manifest.dependencies = { [pi.package]: pi.version };
    fs.writeFileSync(path.join(to, 'pi', 'package.json'), `${JSON.stringify(manifest, null, 2)}\n`);
  }
  if (anthropicLockfile !== undefined) fs.copyFileSync(anthropicLockfile, path.join(to, 'anthropic', 'package-lock.json'));
  const receipt = JSON.parse(fs.readFileSync(path.join(from, 'pin-receipt.json'), 'utf8'));
  const files = Object.keys(receipt.files).flatMap((file) => ['--file', file]);
  const made = spawnSync(process.execPath, [
    path.join(REPO, 'tools', 'make_pin_receipt.mjs'),
    '--out', path.join(to, 'pin-receipt.json'),
    '--platform', receipt.platform,
    '--host', path.join(to, 'host.mjs'),
    '--node', path.join(to, 'node', 'bin', 'node'),
    '--pi-package-json', path.join(to, 'pi', 'package.json'),
    '--pi-lockfile', path.join(to, 'pi', 'package-lock.json'),
    '--digest', `/piInstaller/sha256=${path.join(to, 'pi-install.mjs')}`,
    '--digest', `/ostrelContext/sha256=${path.join(to, 'ostrel-context.mjs')}`,
    ...(receipt.piAuth ? ['--digest', `/piAuth/sha256=${path.join(to, 'pi-auth.mjs')}`] : []),
    '--anthropic-package-json', path.join(to, 'anthropic', 'package.json'),
    '--anthropic-lockfile', path.join(to, 'anthropic', 'package-lock.json'),
    '--anthropic-source', path.join(to, 'anthropic', 'provider'),
    '--root', to,
    ...files,
  ], { encoding: 'utf8' });
  assert.equal(made.status, 0, made.stderr);
  return path.join(folder, 'command_driver');
}
