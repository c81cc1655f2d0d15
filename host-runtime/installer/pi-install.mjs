// Installs the pinned Pi, or the pinned Claude models provider, from its lockfile into one
// install folder of the install root.
//
//   node pi-install.mjs --lockfile FILE --lock-sha256 HEX --pi-root DIR --target DIR
//   node pi-install.mjs --kind anthropic --source DIR --source-sha256 HEX --claude-code VERSION
//        --lockfile FILE --lock-sha256 HEX --pi-root DIR --target DIR
//
// Tesselin runs it with the runtime's own Node, an empty environment and the install root
// as working folder, reads the JSON event lines it writes on standard output and names
// install.log of the install root in its messages. The last line is {"event":"installed"}
// (exit 0) or {"event":"failed","reason":CODE} (exit 1).
//
// The install is built in a staging folder of the install root: every tarball checked
// against the lockfile's integrity before it is kept or unpacked, no package script run,
// the tree laid out as the lockfile's keys say, Pi started once with --version, the receipt
// written; only then does the staging folder take the target's place.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import tls from 'node:tls';
import { fileURLToPath } from 'node:url';
import { installAnthropic } from './anthropic.mjs';
import { fail, InstallFailure } from './failure.mjs';
import {
  checkInstallRoot,
  ensureOwnFolder,
  makeScratchFolder,
  openLog,
  removeLeftovers,
  replaceTarget,
  takeInstallLock,
} from './install-folder.mjs';
import { packagesForThisMachine, readLockfile } from './lockfile.mjs';
import { fetchTarballs, inPool, unpackPackage } from './packages.mjs';

const CHECK_LIMIT_MS = 60_000;
const SETTINGS_FILE = 'pi-install.json';
// Read only from the environment, which Tesselin clears for the installer: a test's own
// run is the only one that can point the installer at another package server.
const TEST_REGISTRY_VARIABLE = 'OSTREL_INSTALLER_TEST_REGISTRY';

function emit(event) {
  fs.writeSync(1, `${JSON.stringify(event)}\n`);
}

function progress(phase) {
  return (done, total) => emit({ event: 'progress', phase, done, total: Math.max(total, 1) });
}

const PI_ARGUMENTS = { '--lockfile': 'lockfile', '--lock-sha256': 'lockSha256', '--pi-root': 'root', '--target': 'target' };
const ANTHROPIC_ARGUMENTS = {
  ...PI_ARGUMENTS,
  '--kind': 'kind',
  '--source': 'source',
  '--source-sha256': 'sourceSha256',
  '--claude-code': 'claudeCode',
};

function parseArguments(argv) {
  const anthropic = argv[0] === '--kind';
  const names = anthropic ? ANTHROPIC_ARGUMENTS : PI_ARGUMENTS;
  const count = Object.keys(names).length * 2;
  const options = {};
  if (argv.length !== count) fail('usage', `expected ${count} arguments, got ${argv.length}`);
  for (let at = 0; at < argv.length; at += 2) {
    const key = names[argv[at]];
    if (key === undefined || key in options) fail('usage', `unexpected argument ${argv[at]}`);
    options[key] = argv[at + 1];
  }
  if (anthropic && options.kind !== 'anthropic') fail('usage', `there is no kind ${options.kind}`);
  const digests = anthropic ? ['lockSha256', 'sourceSha256'] : ['lockSha256'];
  for (const key of digests) {
    if (!/^[0-9a-f]{64}$/.test(options[key])) fail('usage', `${key} is not 64 lowercase hex digits`);
  }
  if (anthropic && !/^[0-9A-Za-z.+-]{1,64}$/.test(options.claudeCode)) fail('usage', 'the Claude Code version has another form');
  for (const key of anthropic ? ['lockfile', 'root', 'target', 'source'] : ['lockfile', 'root', 'target']) {
    const value = options[key];
    if (!path.isAbsolute(value) || path.resolve(value) !== value) fail('usage', `${value} is not an absolute, normal path`);
  }
  return options;
}

function checkedRegistry(text, protocols) {
  let url;
  try {
    url = new URL(text);
  } catch {
    return null;
  }
  if (!protocols.includes(url.protocol) || url.username || url.password || url.search || url.hash) return null;
  return `${url.origin}${url.pathname.replace(/\/+$/, '')}`;
}

// The package server comes from the runtime's settings file beside this script, which the
// runtime's pin receipt covers; it must be HTTPS.
function registryBase() {
  const override = process.env[TEST_REGISTRY_VARIABLE];
  if (override !== undefined) {
    return checkedRegistry(override, ['http:', 'https:']) ?? fail('usage', `${TEST_REGISTRY_VARIABLE} is not a URL`);
  }
  const file = path.join(path.dirname(fileURLToPath(import.meta.url)), SETTINGS_FILE);
  let settings;
  try {
    settings = JSON.parse(fs.readFileSync(file, 'utf8'));
  } catch (error) {
    fail('usage', `cannot read ${file}: ${error.message}`);
  }
  const registry = typeof settings?.registry === 'string' ? checkedRegistry(settings.registry, ['https:']) : null;
  return registry ?? fail('usage', `${file} names no HTTPS registry`);
}

// Node's own CA list alone does not verify every chain a machine's network presents; with
// the environment cleared, the system's store is added here.
function trustSystemCertificates(log) {
  try {
    tls.setDefaultCACertificates([...tls.getCACertificates('bundled'), ...tls.getCACertificates('system')]);
  } catch (error) {
    log(`the system's certificates could not be added: ${error.message}`);
  }
}

// Starts a freshly unpacked program once, with an empty home of its own and nothing else
// in its environment, and wants `version` among the words it prints.
export function checkVersion(program, args, version, scratchHome) {
  return new Promise((resolve) => {
    const child = spawn(program, args, {
      cwd: scratchHome,
      env: { HOME: scratchHome, USERPROFILE: scratchHome },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let output = '';
    let errors = '';
    child.stdout.setEncoding('utf8').on('data', (text) => {
      if (output.length < 65536) output += text;
    });
    child.stderr.setEncoding('utf8').on('data', (text) => {
      if (errors.length < 65536) errors += text;
    });
    const timer = setTimeout(() => child.kill('SIGKILL'), CHECK_LIMIT_MS);
    child.on('error', (error) => {
      clearTimeout(timer);
      resolve(`could not start: ${error.message}`);
    });
    child.on('close', (code, signal) => {
      clearTimeout(timer);
      if (code === 0 && output.trim().split(/\s+/).includes(version)) resolve(null);
      else resolve(`exit ${code ?? signal}, output ${JSON.stringify(output.trim())}, errors ${JSON.stringify(errors.trim())}`);
    });
  });
}

export function writeReceipt(folder, receipt) {
  const file = path.join(folder, 'install-receipt.json');
  const staging = `${file}.tmp`;
  const fd = fs.openSync(staging, 'wx', 0o644);
  try {
    fs.writeSync(fd, `${JSON.stringify(receipt, null, 2)}\n`);
    fs.fsyncSync(fd);
  } finally {
    fs.closeSync(fd);
  }
  fs.renameSync(staging, file);
}

// Every package downloaded (or taken from the cache), checked and unpacked into a new
// staging folder of the root, parents before the packages nested in them. The caller
// removes the staging folder.
export async function downloadAndUnpack(root, packages, log) {
  const registry = registryBase();
  log(`${packages.length} packages from ${registry}`);
  for (const item of packages) {
    if (item.hasInstallScript) log(`${item.key} has install scripts; none is run`);
  }
  trustSystemCertificates(log);

  const cacheDir = path.join(root, 'cache');
  ensureOwnFolder(cacheDir);
  const tarballs = await fetchTarballs(packages, { registry, cacheDir, log, progress: progress('download') });

  const staging = makeScratchFolder(root, 'staging');
  const unpacked = progress('unpack');
  let done = 0;
  unpacked(done, packages.length);
  const depths = [...new Set(packages.map((item) => item.depth))].sort((a, b) => a - b);
  try {
    for (const depth of depths) {
      await inPool(
        packages.filter((item) => item.depth === depth),
        4,
        async (item) => {
          await unpackPackage(staging, item, tarballs.get(item.integrity));
          unpacked(++done, packages.length);
        },
      );
    }
  } catch (error) {
    fs.rmSync(staging, { recursive: true, force: true });
    throw error;
  }
  tarballs.clear();
  return { staging, cacheDir };
}

async function install(options, log) {
  const { pinned, packages: locked } = readLockfile(options.lockfile, options.lockSha256);
  const expectedTarget = path.join(options.root, `pi-${pinned.version}-${options.lockSha256.slice(0, 12)}`);
  if (options.target !== expectedTarget) {
    fail('invalid_target', `the target must be ${expectedTarget}, not ${options.target}`);
  }
  const packages = packagesForThisMachine(locked);
  log(`installing ${pinned.package}@${pinned.version}`);
  let staging = null;
  let cacheDir = null;
  let scratchHome = null;
  try {
    ({ staging, cacheDir } = await downloadAndUnpack(options.root, packages, log));
    scratchHome = makeScratchFolder(options.root, 'check-home');
    const checked = progress('check');
    checked(0, 1);
    const entry = path.join(staging, 'node_modules', ...pinned.package.split('/'), ...pinned.bin.split('/'));
    const problem = await checkVersion(process.execPath, [entry, '--version'], pinned.version, scratchHome);
    if (problem !== null) fail('check_failed', `${pinned.package} --version: ${problem}`);
    checked(1, 1);

    writeReceipt(staging, {
      package: pinned.package,
      version: pinned.version,
      lockfileSha256: options.lockSha256,
      bin: pinned.bin,
    });
    replaceTarget(options.root, staging, options.target);
  } finally {
    if (staging !== null) fs.rmSync(staging, { recursive: true, force: true });
    if (scratchHome !== null) fs.rmSync(scratchHome, { recursive: true, force: true });
  }
  // What was downloaded is kept only for a failed install to take up again.
  fs.rmSync(cacheDir, { recursive: true, force: true });
  log(`installed ${pinned.package}@${pinned.version} in ${options.target}`);
}

async function main() {
  let log = () => {};
  let release = null;
  try {
    const options = parseArguments(process.argv.slice(2));
    checkInstallRoot(options.root);
    release = takeInstallLock(options.root);
    if (release === null) fail('already_installing', 'another install holds the lock');
    log = openLog(options.root);
    // First of all, before this run can fail: an install an earlier run left aside goes back.
    removeLeftovers(options.root);
    if (options.kind === 'anthropic') {
      await installAnthropic(options, { log, progress, downloadAndUnpack, checkVersion, writeReceipt });
    } else {
      await install(options, log);
    }
    emit({ event: 'installed' });
    return 0;
  } catch (error) {
    const reason = error instanceof InstallFailure ? error.reason : 'failed';
    const detail = error instanceof InstallFailure ? error.message : error.stack;
    log(`failed (${reason}): ${detail}`);
    process.stderr.write(`pi-install: ${reason}: ${detail}\n`);
    emit({ event: 'failed', reason });
    return 1;
  } finally {
    release?.();
  }
}

// Exits at once: the fetch client's idle connections would otherwise hold the process.
process.exit(await main());
