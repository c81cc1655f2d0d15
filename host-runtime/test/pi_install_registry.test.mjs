// One real install of the pinned Pi from the package registry, with the settings the
// runtime ships. The install is kept under build/ and reused while its receipt is whole,
// so only the first run of a checkout pays for it; the installed Pi is run every time.

import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import test from 'node:test';
import { fileURLToPath } from 'node:url';
import { installerArguments, runInstaller, tempFolder } from './installer_harness.mjs';

const RUNTIME_SOURCES = fileURLToPath(new URL('..', import.meta.url));
const LOCKFILE = path.join(RUNTIME_SOURCES, 'pi', 'package-lock.json');
const ROOT = path.join(RUNTIME_SOURCES, '..', 'build', 'pi-install-cache', 'pi');
// The same lockfile installed by npm ci (tools/setup), to compare the trees with.
const NPM_TREE = path.join(RUNTIME_SOURCES, 'pi', 'node_modules');

function pin() {
  const lockfile = JSON.parse(fs.readFileSync(LOCKFILE, 'utf8'));
  const [name] = Object.keys(lockfile.packages[''].dependencies);
  const entry = lockfile.packages[`node_modules/${name}`];
  const sha256 = createHash('sha256').update(fs.readFileSync(LOCKFILE)).digest('hex');
  return {
    receipt: { package: name, version: entry.version, lockfileSha256: sha256, bin: Object.values(entry.bin)[0] },
    target: path.join(ROOT, `pi-${entry.version}-${sha256.slice(0, 12)}`),
  };
}

function isWhole(target, receipt) {
  try {
    const kept = JSON.parse(fs.readFileSync(path.join(target, 'install-receipt.json'), 'utf8'));
    assert.deepEqual(kept, receipt);
    return fs.lstatSync(path.join(target, 'node_modules', receipt.package, receipt.bin)).isFile();
  } catch {
    return false;
  }
}

// Every entry below `folder` as "type mode size path", npm's own additions left out.
function listing(folder) {
  const lines = [];
  const walk = (relative) => {
    for (const name of fs.readdirSync(path.join(folder, relative))) {
      const inner = path.join(relative, name);
      if (inner === '.bin' || inner === '.package-lock.json') continue;
      const stat = fs.lstatSync(path.join(folder, inner));
      const type = stat.isDirectory() ? 'd' : stat.isFile() ? 'f' : 'other';
      lines.push(`${type} ${(stat.mode & 0o777).toString(8)} ${stat.isFile() ? stat.size : ''} ${inner}`);
      if (stat.isDirectory()) walk(inner);
    }
  };
  walk('');
  return lines.sort();
}

test('the pinned Pi installs from the registry and runs', async (t) => {
  const { receipt, target } = pin();
  if (!isWhole(target, receipt)) {
    fs.rmSync(ROOT, { recursive: true, force: true });
    fs.mkdirSync(ROOT, { recursive: true });
    const argv = installerArguments({ lockfile: LOCKFILE, sha256: receipt.lockfileSha256, root: ROOT, target });
    const result = await runInstaller(argv, { deadlineMs: 240000 });
    assert.deepEqual(result.outcome, { event: 'installed' }, result.stderr);
    assert.ok(result.events.some((event) => event.phase === 'download'));
    assert.deepEqual(JSON.parse(fs.readFileSync(path.join(target, 'install-receipt.json'), 'utf8')), receipt);
    if (fs.existsSync(NPM_TREE)) {
      assert.deepEqual(listing(path.join(target, 'node_modules')), listing(NPM_TREE));
    }
  }

  const home = tempFolder(t);
  const ran = spawnSync(process.execPath, [path.join(target, 'node_modules', receipt.package, receipt.bin), '--version'], {
    cwd: home,
    env: { HOME: home },
    encoding: 'utf8',
    timeout: 60000,
  });
  assert.equal(ran.status, 0, ran.stderr);
  assert.equal(ran.stdout.trim(), receipt.version);
});
