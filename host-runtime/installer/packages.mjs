// Fetches the packages' tarballs and unpacks them. A tarball is checked against the
// lockfile's integrity as a whole, before it is kept or unpacked; the unpacking writes
// only plain files and folders below the package's own folder and runs nothing.
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { Readable } from 'node:stream';
import { pipeline } from 'node:stream/promises';
import ssri from 'ssri';
import * as tar from 'tar';
import { fail, InstallFailure } from './failure.mjs';

const MAX_TARBALL_BYTES = 256 * 1024 * 1024;
const MAX_MANIFEST_BYTES = 1024 * 1024;
// A connection that sends nothing for this long is given up, so a stalled download cannot
// keep the install (and the program's install flag) waiting for ever.
const IDLE_LIMIT_MS = 60_000;
const ATTEMPTS = 3;

export function tarballUrl(registry, item) {
  const unscoped = item.name.startsWith('@') ? item.name.slice(item.name.indexOf('/') + 1) : item.name;
  return `${registry}/${item.name}/-/${unscoped}-${item.version}.tgz`;
}

// Runs `work` over `items` with at most `limit` at a time; the first failure wins, and the
// ones already running are waited for so that nothing writes after the caller moves on.
export async function inPool(items, limit, work) {
  let next = 0;
  let failure = null;
  async function lane() {
    while (failure === null && next < items.length) {
      const item = items[next++];
      try {
        await work(item);
      } catch (error) {
        failure ??= error;
      }
    }
  }
  await Promise.all(Array.from({ length: Math.min(limit, items.length) }, lane));
  if (failure !== null) throw failure;
}

function cacheName(integrity) {
  return `${createHash('sha256').update(integrity).digest('hex')}.tgz`;
}

// A kept tarball, when one is there and still matches; a damaged one is dropped.
function readCached(file, integrity) {
  let bytes;
  try {
    const fd = fs.openSync(file, fs.constants.O_RDONLY | fs.constants.O_NOFOLLOW);
    try {
      if (!fs.fstatSync(fd).isFile()) throw new Error('not a file');
      bytes = fs.readFileSync(fd);
    } finally {
      fs.closeSync(fd);
    }
  } catch (error) {
    if (error.code !== 'ENOENT') fs.rmSync(file, { recursive: true, force: true });
    return null;
  }
  if (ssri.checkData(bytes, integrity)) return bytes;
  fs.rmSync(file, { force: true });
  return null;
}

function keep(file, bytes) {
  const staging = `${file}.${process.pid}.tmp`;
  fs.rmSync(staging, { force: true });
  const fd = fs.openSync(
    staging,
    fs.constants.O_WRONLY | fs.constants.O_CREAT | fs.constants.O_EXCL | fs.constants.O_NOFOLLOW,
    0o600,
  );
  try {
    fs.writeSync(fd, bytes);
    fs.fsyncSync(fd);
  } finally {
    fs.closeSync(fd);
  }
  fs.renameSync(staging, file);
}

class RetryableDownload extends Error {}

async function downloadOnce(url) {
  const controller = new AbortController();
  let timer = setTimeout(() => controller.abort(), IDLE_LIMIT_MS);
  const idle = () => {
    clearTimeout(timer);
    timer = setTimeout(() => controller.abort(), IDLE_LIMIT_MS);
  };
  try {
    let response;
    try {
      response = await fetch(url, { signal: controller.signal });
    } catch (error) {
      throw new RetryableDownload(`${url}: ${error.cause?.message ?? error.message}`);
    }
    if (response.status !== 200) {
      await response.body?.cancel().catch(() => {});
      const detail = `${url} answered HTTP ${response.status}`;
      if (response.status >= 500 || response.status === 429) throw new RetryableDownload(detail);
      fail('download_failed', detail);
    }
    const chunks = [];
    let size = 0;
    try {
      for await (const chunk of response.body) {
        idle();
        size += chunk.byteLength;
        if (size > MAX_TARBALL_BYTES) {
          controller.abort();
          fail('unsafe_package', `${url} is larger than ${MAX_TARBALL_BYTES} bytes`);
        }
        chunks.push(chunk);
      }
    } catch (error) {
      if (error instanceof InstallFailure) throw error;
      throw new RetryableDownload(`${url} was cut off after ${size} bytes: ${error.cause?.message ?? error.message}`);
    }
    return Buffer.concat(chunks);
  } finally {
    clearTimeout(timer);
  }
}

async function download(url, log) {
  for (let attempt = 1; ; attempt++) {
    try {
      return await downloadOnce(url);
    } catch (error) {
      if (!(error instanceof RetryableDownload)) throw error;
      log(`download attempt ${attempt} failed: ${error.message}`);
      if (attempt === ATTEMPTS) fail('download_failed', error.message);
      await new Promise((resolve) => setTimeout(resolve, 500 * attempt));
    }
  }
}

// Every distinct tarball once, from the cache when it holds a sound copy; each is checked
// against its integrity before it is kept, and the map answers the bytes by integrity.
export async function fetchTarballs(packages, { registry, cacheDir, log, progress }) {
  const distinct = new Map();
  for (const item of packages) distinct.set(item.integrity, item);
  const tarballs = new Map();
  let done = 0;
  progress(done, distinct.size);
  await inPool([...distinct.values()], 8, async (item) => {
    const cached = path.join(cacheDir, cacheName(item.integrity));
    let bytes = readCached(cached, item.integrity);
    if (bytes === null) {
      const url = tarballUrl(registry, item);
      bytes = await download(url, log);
      if (!ssri.checkData(bytes, item.integrity)) {
        fail('integrity_mismatch', `${url} does not match the integrity of ${item.key}`);
      }
      keep(cached, bytes);
    }
    tarballs.set(item.integrity, bytes);
    progress(++done, distinct.size);
  });
  return tarballs;
}

// pacote's rules, so the tree is the one npm would lay out: links are dropped, .gitignore
// becomes .npmignore, files are at least rw-r--r-- and the package's scripts are executable.
function unpackOptions(cwd, binTargets) {
  const sawIgnores = new Set();
  return {
    cwd,
    strip: 1,
    noChmod: true,
    noMtime: true,
    preserveOwner: false,
    filter: (name, entry) => {
      if (!/File$/.test(entry.type)) return false;
      const inPackage = entry.path.replace(/^[^\\/]*\//, '');
      entry.mode = (entry.mode | 0o666) | (binTargets.includes(inPackage) ? 0o111 : 0) | 0o600;
      const base = path.posix.basename(entry.path);
      if (base === '.npmignore') {
        sawIgnores.add(entry.path);
      } else if (base === '.gitignore') {
        const renamed = entry.path.replace(/\.gitignore$/, '.npmignore');
        if (sawIgnores.has(renamed)) return false;
        entry.path = renamed;
      }
      return true;
    },
  };
}

function readManifest(folder) {
  const file = path.join(folder, 'package.json');
  try {
    const fd = fs.openSync(file, fs.constants.O_RDONLY | fs.constants.O_NOFOLLOW);
    try {
      const stat = fs.fstatSync(fd);
      if (!stat.isFile() || stat.size > MAX_MANIFEST_BYTES) return null;
      return JSON.parse(fs.readFileSync(fd, 'utf8'));
    } finally {
      fs.closeSync(fd);
    }
  } catch {
    return null;
  }
}

export async function unpackPackage(stagingDir, item, tarball) {
  const folder = path.join(stagingDir, ...item.key.split('/'));
  fs.mkdirSync(folder, { recursive: true });
  try {
    await pipeline(Readable.from([tarball]), tar.x(unpackOptions(folder, item.binTargets)));
  } catch (error) {
    fail('unsafe_package', `${item.key} could not be unpacked: ${error.message}`);
  }
  const manifest = readManifest(folder);
  if (manifest?.name !== item.name || manifest?.version !== item.version) {
    fail(
      'unsafe_package',
      `${item.key} unpacked as ${manifest?.name}@${manifest?.version}, the lockfile says ${item.name}@${item.version}`,
    );
  }
}
