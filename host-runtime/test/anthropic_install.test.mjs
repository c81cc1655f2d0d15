// The installer's Claude models form, run as Tesselin runs it, against a package server on
// 127.0.0.1 with a stand-in SDK and Claude Code.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import test from 'node:test';
import { sourceTreeSha256 } from '../installer/source-tree.mjs';
import {
  SDK_NAME,
  anthropicArguments,
  anthropicTarget,
  claudeModelsPackages,
  fakeClaudeCode,
  lockfileFor,
  packageServer,
  providerSource,
  readReceipt,
  runInstaller,
  tarballPath,
  tempFolder,
} from './installer_harness.mjs';

async function claudePin(t, options = {}) {
  const server = await packageServer(t);
  const packages = await claudeModelsPackages(t, options);
  const lock = lockfileFor(t, server, options.change ? options.change(packages) : packages);
  const source = providerSource(t);
  const root = path.join(tempFolder(t), 'anthropic');
  fs.mkdirSync(root);
  const settings = { source, sourceSha256: sourceTreeSha256(source), lockfile: lock.file, sha256: lock.sha256, root };
  return { server, settings, target: anthropicTarget(root, settings.sourceSha256, lock.sha256) };
}

test('an install puts the SDK, only this machine\'s Claude Code and the provider in place', async (t) => {
  const { server, settings, target } = await claudePin(t);
  const run = await runInstaller(anthropicArguments(settings), { registry: server.url, cwd: settings.root });
  assert.equal(run.code, 0, run.stderr);
  assert.deepEqual(run.outcome, { event: 'installed' });
  assert.deepEqual(readReceipt(target), {
    kind: 'anthropic',
    sourceSha256: settings.sourceSha256,
    lockfileSha256: settings.sha256,
    entry: 'provider/src/index.ts',
    claudeCode: '2.1.358',
  });
  assert.equal(sourceTreeSha256(path.join(target, 'provider')), settings.sourceSha256);
  const claude = path.join(target, 'node_modules', '@anthropic-ai', 'claude-agent-sdk-linux-x64', 'claude');
  assert.equal(fs.statSync(claude).mode & 0o111, 0o111);
  assert.deepEqual(fs.readdirSync(path.join(target, 'node_modules', '@anthropic-ai')).sort(), [
    'claude-agent-sdk',
    'claude-agent-sdk-linux-x64',
  ]);
  assert.ok(!server.requests.includes(tarballPath(`${SDK_NAME}-win32-x64`, '0.3.358')));
  assert.deepEqual(
    [...new Set(run.events.filter((event) => event.event === 'progress').map((event) => event.phase))],
    ['download', 'unpack', 'check'],
  );
});

test('a failed install names its reason and leaves nothing at the target', async (t) => {
  const cases = [
    {
      name: 'sources that are not the pinned ones',
      reason: 'source_mismatch',
      change: ({ settings }) => fs.appendFileSync(path.join(settings.source, 'src', 'index.ts'), '// changed\n'),
      downloads: false,
    },
    {
      name: 'a Claude Code whose digest is not the manifest\'s',
      reason: 'integrity_mismatch',
      options: { listed: { checksum: 'f'.repeat(64) } },
    },
    {
      name: 'a Claude Code of another size',
      reason: 'integrity_mismatch',
      options: { listed: { size: 3 } },
    },
    { name: 'no platform package for this machine', reason: 'platform_unsupported', options: { platform: 'darwin-arm64' }, downloads: false },
    { name: 'an SDK carrying another Claude Code', reason: 'lockfile_invalid', options: { manifestVersion: '2.1.1' } },
    {
      name: 'a Claude Code that does not start',
      reason: 'check_failed',
      options: { binary: fakeClaudeCode({ version: '9.9.9' }) },
    },
    {
      name: 'another target',
      reason: 'invalid_target',
      change: ({ settings }) => (settings.target = path.join(settings.root, 'anthropic-elsewhere')),
      downloads: false,
    },
  ];
  for (const { name, reason, options, change, downloads = true } of cases) {
    await t.test(name, async (t) => {
      const pin = await claudePin(t, options);
      change?.(pin);
      const run = await runInstaller(anthropicArguments(pin.settings), { registry: pin.server.url, cwd: pin.settings.root });
      assert.equal(run.code, 1, run.stderr);
      assert.deepEqual(run.outcome, { event: 'failed', reason });
      assert.ok(!fs.existsSync(pin.target));
      assert.equal(pin.server.requests.length > 0, downloads);
      assert.deepEqual(fs.readdirSync(pin.settings.root).filter((entry) => entry.startsWith('.')).sort(), []);
    });
  }
});

test('the Claude models form takes exactly its 16 arguments', async (t) => {
  const { server, settings } = await claudePin(t);
  const argv = anthropicArguments(settings);
  for (const changed of [argv.slice(0, -2), ['--kind', 'pi', ...argv.slice(2)], argv.map((item) => (item === '2.1.358' ? '2.1 358' : item))]) {
    const run = await runInstaller(changed, { registry: server.url, cwd: settings.root });
    assert.deepEqual(run.outcome, { event: 'failed', reason: 'usage' });
  }
});
