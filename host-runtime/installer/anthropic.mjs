// The Claude models install: the agent SDK and zod from the pinned lockfile, with only the
// Claude Code platform package that fits this machine, that Claude Code checked against the
// SDK's manifest and started once, and the provider's sources copied beside them.
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { fail } from './failure.mjs';
import { currentLibc, lockedPackages, packagesForThisMachine, readLockfileDocument } from './lockfile.mjs';
import { copySourceTree, sourceTreeSha256 } from './source-tree.mjs';
import { makeScratchFolder, replaceTarget } from './install-folder.mjs';

const SDK = '@anthropic-ai/claude-agent-sdk';
const MAX_SDK_MANIFEST_BYTES = 1024 * 1024;
export const PROVIDER_ENTRY = 'provider/src/index.ts';

// "linux-x64", "linux-x64-musl", "darwin-arm64", "win32-x64": the SDK's name for a machine.
export function platformKey() {
  return `${process.platform}-${process.arch}${currentLibc() === 'musl' ? '-musl' : ''}`;
}

function checkedSource(folder, expected) {
  let digest;
  try {
    digest = sourceTreeSha256(folder);
  } catch (error) {
    fail('source_mismatch', `${folder} cannot be read as the provider's sources: ${error.message}`);
  }
  if (digest !== expected) fail('source_mismatch', `${folder} has the digest ${digest}, the pin is ${expected}`);
}

function sha256File(file) {
  const hash = createHash('sha256');
  const fd = fs.openSync(file, fs.constants.O_RDONLY | fs.constants.O_NOFOLLOW);
  try {
    const buffer = Buffer.alloc(1 << 20);
    for (;;) {
      const got = fs.readSync(fd, buffer, 0, buffer.length, null);
      if (got === 0) break;
      hash.update(buffer.subarray(0, got));
    }
  } finally {
    fs.closeSync(fd);
  }
  return hash.digest('hex');
}

function readSdkManifest(staging) {
  const file = path.join(staging, 'node_modules', ...SDK.split('/'), 'manifest.json');
  try {
    const stat = fs.lstatSync(file);
    if (!stat.isFile() || stat.size > MAX_SDK_MANIFEST_BYTES) throw new Error('not a small plain file');
    return JSON.parse(fs.readFileSync(file, 'utf8'));
  } catch (error) {
    fail('unsafe_package', `${SDK} has no readable manifest.json: ${error.message}`);
  }
}

// The platform package's Claude Code, as the SDK's manifest describes it: its size and
// SHA-256 must be the manifest's. Answers its path, made executable.
function checkedClaudeCode(staging, packageName, key) {
  const manifest = readSdkManifest(staging);
  const entry = manifest?.platforms?.[key];
  if (typeof entry?.binary !== 'string' || !/^[A-Za-z0-9._-]+$/.test(entry.binary) ||
      typeof entry.checksum !== 'string' || !Number.isSafeInteger(entry.size)) {
    fail('platform_unsupported', `the manifest of ${SDK} lists no Claude Code for ${key}`);
  }
  const binary = path.join(staging, 'node_modules', ...packageName.split('/'), entry.binary);
  let stat;
  try {
    stat = fs.lstatSync(binary);
  } catch (error) {
    fail('integrity_mismatch', `${packageName} holds no ${entry.binary}: ${error.message}`);
  }
  if (!stat.isFile() || stat.size !== entry.size) {
    fail('integrity_mismatch', `${packageName}/${entry.binary} is not the ${entry.size} bytes the manifest lists`);
  }
  const digest = sha256File(binary);
  if (digest !== entry.checksum) {
    fail('integrity_mismatch', `${packageName}/${entry.binary} has SHA-256 ${digest}, the manifest lists ${entry.checksum}`);
  }
  fs.chmodSync(binary, 0o755);
  return { binary, version: manifest.version };
}

export async function installAnthropic(options, { log, progress, downloadAndUnpack, checkVersion, writeReceipt }) {
  checkedSource(options.source, options.sourceSha256);
  const expectedTarget = path.join(
    options.root,
    `anthropic-${options.sourceSha256.slice(0, 12)}-${options.lockSha256.slice(0, 12)}`,
  );
  if (options.target !== expectedTarget) {
    fail('invalid_target', `the target must be ${expectedTarget}, not ${options.target}`);
  }
  const locked = lockedPackages(readLockfileDocument(options.lockfile, options.lockSha256));
  if (!locked.some((item) => item.key === `node_modules/${SDK}`)) fail('lockfile_invalid', `the lockfile does not hold ${SDK}`);

  // Of the platform packages only this machine's, as npm would choose it.
  const key = platformKey();
  const platformName = `${SDK}-${key}`;
  const packages = packagesForThisMachine(locked);
  const platforms = packages.filter((item) => item.name.startsWith(`${SDK}-`));
  if (platforms.length !== 1 || platforms[0].name !== platformName || platforms[0].depth !== 1) {
    fail('platform_unsupported', `the lockfile has no single ${platformName} for this machine`);
  }
  log(`installing the Claude models provider with ${platformName}@${platforms[0].version}`);

  let staging = null;
  let cacheDir = null;
  let scratchHome = null;
  try {
    ({ staging, cacheDir } = await downloadAndUnpack(options.root, packages, log));
    scratchHome = makeScratchFolder(options.root, 'check-home');
    const checked = progress('check');
    checked(0, 1);
    const claude = checkedClaudeCode(staging, platformName, key);
    if (claude.version !== options.claudeCode) {
      fail('lockfile_invalid', `${SDK} carries Claude Code ${claude.version}, the pin is ${options.claudeCode}`);
    }
    const problem = await checkVersion(claude.binary, ['--version'], options.claudeCode, scratchHome);
    if (problem !== null) fail('check_failed', `claude --version: ${problem}`);

    const provider = path.join(staging, 'provider');
    copySourceTree(options.source, provider);
    checkedSource(provider, options.sourceSha256);
    checked(1, 1);

    writeReceipt(staging, {
      kind: 'anthropic',
      sourceSha256: options.sourceSha256,
      lockfileSha256: options.lockSha256,
      entry: PROVIDER_ENTRY,
      claudeCode: options.claudeCode,
    });
    replaceTarget(options.root, staging, options.target);
  } finally {
    if (staging !== null) fs.rmSync(staging, { recursive: true, force: true });
    if (scratchHome !== null) fs.rmSync(scratchHome, { recursive: true, force: true });
  }
  fs.rmSync(cacheDir, { recursive: true, force: true });
  log(`installed the Claude models provider in ${options.target}`);
}
