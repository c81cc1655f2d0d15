// Reads the pinned lockfile into the list of packages to put in place. Everything in it
// later becomes part of a download address or a folder path, so every key, name and
// version is held to a strict form here, and every package must carry a strong integrity:
// nothing is ever installed that cannot be checked.
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import ssri from 'ssri';
import { fail } from './failure.mjs';

const MAX_LOCKFILE_BYTES = 16 * 1024 * 1024;
// npm's own name rule, with the capitals that old packages still carry.
const PACKAGE_NAME = /^(?:@[A-Za-z0-9~-][A-Za-z0-9._~-]*\/)?[A-Za-z0-9~-][A-Za-z0-9._~-]*$/;
const VERSION =
  /^(?:0|[1-9]\d*)\.(?:0|[1-9]\d*)\.(?:0|[1-9]\d*)(?:-[0-9A-Za-z.-]+)?(?:\+[0-9A-Za-z.-]+)?$/;
const STRONG_ALGORITHMS = ['sha512', 'sha384', 'sha256'];

// The lockfile's parsed document, once its digest is the pinned one.
export function readLockfileDocument(lockfilePath, expectedSha256) {
  let bytes;
  try {
    const fd = fs.openSync(lockfilePath, fs.constants.O_RDONLY | fs.constants.O_NOFOLLOW);
    try {
      const size = fs.fstatSync(fd).size;
      if (size > MAX_LOCKFILE_BYTES) fail('lockfile_invalid', `${lockfilePath} is ${size} bytes`);
      bytes = fs.readFileSync(fd);
    } finally {
      fs.closeSync(fd);
    }
  } catch (error) {
    if (error.reason) throw error;
    fail('lockfile_invalid', `cannot read ${lockfilePath}: ${error.message}`);
  }
  const digest = createHash('sha256').update(bytes).digest('hex');
  if (digest !== expectedSha256) {
    fail('lockfile_mismatch', `${lockfilePath} has SHA-256 ${digest}, the pin is ${expectedSha256}`);
  }
  let document;
  try {
    document = JSON.parse(bytes.toString('utf8'));
  } catch (error) {
    fail('lockfile_invalid', `${lockfilePath} is not JSON: ${error.message}`);
  }
  return document;
}

export function readLockfile(lockfilePath, expectedSha256) {
  return planFromLockfile(readLockfileDocument(lockfilePath, expectedSha256));
}

function isObject(value) {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

// "node_modules/a/node_modules/@s/b" -> ["a", "@s/b"], or null when the key has another form.
function keyNames(key) {
  const prefix = 'node_modules/';
  if (!key.startsWith(prefix)) return null;
  const names = key.slice(prefix.length).split('/node_modules/');
  return names.every((name) => PACKAGE_NAME.test(name)) ? names : null;
}

// The command-line script of a package, in the form the program accepts for "bin".
function checkedBinPath(text) {
  if (typeof text !== 'string' || text === '' || text.startsWith('/') || text.includes('\\')) return null;
  return text.split('/').every((part) => part !== '' && part !== '..') ? text : null;
}

// The pinned package's command-line script: its only one, or the one named "pi".
function pinnedBin(entry) {
  const bin = entry.bin;
  if (!isObject(bin)) return null;
  const names = Object.keys(bin);
  const chosen = names.length === 1 ? names[0] : names.includes('pi') ? 'pi' : null;
  return chosen === null ? null : checkedBinPath(bin[chosen]);
}

// Every package the lockfile puts in place, each held to the forms above.
export function lockedPackages(document) {
  if (!isObject(document) || ![2, 3].includes(document.lockfileVersion) || !isObject(document.packages)) {
    fail('lockfile_invalid', 'the lockfile is not an npm lockfile of version 2 or 3');
  }
  const packages = [];
  for (const [key, entry] of Object.entries(document.packages)) {
    if (key === '') continue;
    const names = keyNames(key);
    if (names === null || !isObject(entry)) fail('lockfile_invalid', `the lockfile holds the entry "${key}"`);
    // Bundled packages come inside their parent's tarball; extraneous ones npm ci leaves out.
    if (entry.inBundle === true || entry.extraneous === true) continue;
    if (entry.link === true) fail('lockfile_invalid', `${key} is a link, which is never installed`);
    const name = entry.name ?? names[names.length - 1];
    if (typeof name !== 'string' || !PACKAGE_NAME.test(name)) fail('lockfile_invalid', `${key} has a bad name`);
    if (typeof entry.version !== 'string' || !VERSION.test(entry.version)) {
      fail('lockfile_invalid', `${key} has the version ${JSON.stringify(entry.version)}`);
    }
    const integrity = typeof entry.integrity === 'string' ? ssri.parse(entry.integrity, { strict: true }) : null;
    if (integrity === null || !STRONG_ALGORITHMS.some((algorithm) => integrity[algorithm]?.length > 0)) {
      fail('lockfile_invalid', `${key} has no SHA-2 integrity`);
    }
    const binTargets = [];
    if (isObject(entry.bin)) {
      for (const target of Object.values(entry.bin)) {
        const checked = checkedBinPath(target);
        if (checked !== null) binTargets.push(checked.replace(/^(\.\/)+/, ''));
      }
    }
    packages.push({
      key,
      name,
      version: entry.version,
      integrity: integrity.toString(),
      depth: names.length,
      optional: entry.optional === true,
      os: entry.os,
      cpu: entry.cpu,
      libc: entry.libc,
      binTargets,
      hasInstallScript: entry.hasInstallScript === true,
    });
  }
  return packages;
}

// The root's dependencies, by name.
export function rootDependencies(document) {
  const root = document.packages[''];
  return isObject(root) && isObject(root.dependencies) ? Object.keys(root.dependencies) : [];
}

export function planFromLockfile(document) {
  const packages = lockedPackages(document);
  const dependencies = rootDependencies(document);
  if (dependencies.length !== 1) {
    fail('lockfile_invalid', 'the lockfile must pin exactly one package');
  }
  const pinnedName = dependencies[0];
  const pinnedEntry = document.packages[`node_modules/${pinnedName}`];
  const pinned = packages.find((item) => item.key === `node_modules/${pinnedName}`);
  if (pinned === undefined) fail('lockfile_invalid', `the lockfile does not hold ${pinnedName}`);
  const bin = pinnedBin(pinnedEntry);
  if (bin === null) fail('lockfile_invalid', `${pinnedName} has no command-line script the program can run`);
  return { pinned: { package: pinned.name, version: pinned.version, bin }, packages };
}

// npm's rule for "os", "cpu" and "libc": a "!name" excludes, and any plain name listed must
// include the value.
function listAllows(list, value) {
  if (list === undefined) return true;
  const items = typeof list === 'string' ? [list] : Array.isArray(list) ? list : null;
  if (items === null || items.some((item) => typeof item !== 'string')) return false;
  if (items.includes(`!${value}`)) return false;
  const wanted = items.filter((item) => !item.startsWith('!'));
  return wanted.length === 0 || wanted.includes(value);
}

export function currentLibc() {
  if (process.platform !== 'linux') return undefined;
  return process.report.getReport().header.glibcVersionRuntime ? 'glibc' : 'musl';
}

// The packages this machine needs: optional ones made for other machines are left out, as
// npm leaves them out; a required one made for another machine ends the install.
export function packagesForThisMachine(packages) {
  const libc = currentLibc();
  const kept = [];
  for (const item of packages) {
    const fits =
      listAllows(item.os, process.platform) &&
      listAllows(item.cpu, process.arch) &&
      (item.libc === undefined || (libc !== undefined && listAllows(item.libc, libc)));
    if (fits) kept.push(item);
    else if (!item.optional) fail('platform_unsupported', `${item.key} is not made for ${process.platform}-${process.arch}`);
  }
  return kept;
}
