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
// A connection that sends nothing for this long is given up and taken up again where it
// stopped, so a stalled download cannot keep the install waiting for ever. The program's own
// limit (no event line for five minutes) is the backstop behind it: bytes arriving are
// reported at least every REPORT_INTERVAL_MS, so the longest a run stays silent is one stall
// that ends an attempt which brought bytes, then ATTEMPTS stalls in a row with their pauses,
// about four minutes. Only a test's run may shorten it.
const STALL_LIMIT_MS = Number(process.env.OSTREL_INSTALLER_TEST_STALL_MS) || 60_000;
// Attempts in a row that bring no new byte; one that does starts the count again.
const ATTEMPTS = 3;
// Byte progress goes out at most this often while bytes arrive.
const REPORT_INTERVAL_MS = 250;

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

// How much of a download is kept so far: the size of its partial file, which must be a
// plain file of ours (anything else there is removed).
function partialSize(file) {
  try {
    const stat = fs.lstatSync(file);
    if (stat.isFile()) return stat.size;
    fs.rmSync(file, { recursive: true, force: true });
  } catch (error) {
    if (error.code !== 'ENOENT') throw error;
  }
  return 0;
}

// The bytes received over every download, against the sizes the server announced; a
// download not started yet counts as large as the mean of those known, so the total is an
// estimate until every download has begun and exact after.
class DownloadMeter {
  constructor(count, report) {
    this.count = count;
    this.report = report;
    this.sizes = new Map();
    this.received = new Map();
    this.last = 0;
  }

  start(key, already, size) {
    this.sizes.set(key, size);
    this.received.set(key, already);
    this.send(false);
  }

  add(key, bytes) {
    this.received.set(key, (this.received.get(key) ?? 0) + bytes);
    this.send(false);
  }

  finish(key, size) {
    this.sizes.set(key, size);
    this.received.set(key, size);
    this.send(true);
  }

  send(always) {
    const now = Date.now();
    if (!always && now - this.last < REPORT_INTERVAL_MS) return;
    this.last = now;
    let done = 0;
    let known = 0;
    for (const [key, received] of this.received) {
      done += received;
      known += Math.max(this.sizes.get(key) ?? 0, received);
    }
    const started = this.received.size;
    const estimate = started === 0 ? 0 : Math.round(((this.count - started) * known) / started);
    this.report(done, Math.max(known + estimate, done, 1));
  }
}

class RetryableDownload extends Error {}

function contentLength(response) {
  const text = response.headers.get('content-length');
  return text !== null && /^[0-9]+$/.test(text) ? Number(text) : null;
}

// One request for what is still missing of the download in `partial`: a range from where
// the kept bytes end (a server that answers with the whole file starts it over), appended as
// it arrives, so a connection cut off or stalled leaves what came for the next attempt, and
// for the next run when this one fails.
async function downloadOnce(url, partial, meter, key) {
  const controller = new AbortController();
  let timer = setTimeout(() => controller.abort(), STALL_LIMIT_MS);
  const alive = () => {
    clearTimeout(timer);
    timer = setTimeout(() => controller.abort(), STALL_LIMIT_MS);
  };
  let fd = null;
  try {
    let offset = partialSize(partial);
    let response;
    try {
      response = await fetch(url, { signal: controller.signal, headers: offset > 0 ? { range: `bytes=${offset}-` } : {} });
    } catch (error) {
      throw new RetryableDownload(`${url}: ${error.cause?.message ?? error.message}`);
    }
    let size = contentLength(response);
    if (response.status === 206 && offset > 0) {
      const range = /^bytes ([0-9]+)-([0-9]+)\/([0-9]+|\*)$/.exec(response.headers.get('content-range') ?? '');
      if (range === null || Number(range[1]) !== offset) {
        await response.body?.cancel().catch(() => {});
        fs.rmSync(partial, { force: true });
        throw new RetryableDownload(`${url} answered another range than bytes=${offset}-`);
      }
      size = range[3] === '*' ? (size === null ? null : offset + size) : Number(range[3]);
    } else if (response.status === 200) {
      offset = 0;
    } else {
      await response.body?.cancel().catch(() => {});
      const detail = `${url} answered HTTP ${response.status}`;
      if (response.status === 416 && offset > 0) {
        fs.rmSync(partial, { force: true });
        throw new RetryableDownload(detail);
      }
      if (response.status >= 500 || response.status === 429) throw new RetryableDownload(detail);
      fail('download_failed', detail);
    }
    if (size !== null && size > MAX_TARBALL_BYTES) {
      controller.abort();
      fail('unsafe_package', `${url} is larger than ${MAX_TARBALL_BYTES} bytes`);
    }
    fd = fs.openSync(
      partial,
      fs.constants.O_WRONLY | fs.constants.O_CREAT | fs.constants.O_NOFOLLOW | (offset > 0 ? fs.constants.O_APPEND : fs.constants.O_TRUNC),
      0o600,
    );
    meter.start(key, offset, size);
    let received = offset;
    try {
      for await (const chunk of response.body) {
        alive();
        received += chunk.byteLength;
        if (received > MAX_TARBALL_BYTES) {
          controller.abort();
          fail('unsafe_package', `${url} is larger than ${MAX_TARBALL_BYTES} bytes`);
        }
        fs.writeSync(fd, chunk);
        meter.add(key, chunk.byteLength);
      }
    } catch (error) {
      if (error instanceof InstallFailure) throw error;
      throw new RetryableDownload(`${url} was cut off after ${received} bytes: ${error.cause?.message ?? error.message}`);
    }
    if (size !== null && received !== size) {
      throw new RetryableDownload(`${url} ended after ${received} of ${size} bytes`);
    }
    fs.fsyncSync(fd);
    return { resumed: offset > 0 };
  } finally {
    clearTimeout(timer);
    if (fd !== null) fs.closeSync(fd);
  }
}

// The whole download, taken up again after each connection that fails or stalls, from where
// it stopped; given up after ATTEMPTS in a row that brought nothing new.
async function download(url, partial, meter, key, log) {
  let fruitless = 0;
  let resumed = false;
  for (;;) {
    const before = partialSize(partial);
    try {
      const result = await downloadOnce(url, partial, meter, key);
      return { resumed: resumed || result.resumed };
    } catch (error) {
      if (!(error instanceof RetryableDownload)) throw error;
      fruitless = partialSize(partial) > before ? 0 : fruitless + 1;
      resumed = true;
      log(`download of ${url} interrupted (${fruitless} of ${ATTEMPTS} in a row without a byte): ${error.message}`);
      if (fruitless >= ATTEMPTS) fail('download_failed', error.message);
      // A pause that grows with each failure, short beside the stall limit.
      await new Promise((resolve) => setTimeout(resolve, Math.min(500 * Math.max(fruitless, 1), STALL_LIMIT_MS / 4)));
    }
  }
}

// Every distinct tarball once, from the cache when it holds a sound copy; each is checked
// against its integrity before it is kept, and the map answers the bytes by integrity. The
// progress is in bytes: the download phase's done and total (see DownloadMeter).
export async function fetchTarballs(packages, { registry, cacheDir, log, progress }) {
  const distinct = new Map();
  for (const item of packages) distinct.set(item.integrity, item);
  const tarballs = new Map();
  const meter = new DownloadMeter(distinct.size, progress);
  meter.send(true);
  await inPool([...distinct.values()], 8, async (item) => {
    const cached = path.join(cacheDir, cacheName(item.integrity));
    let bytes = readCached(cached, item.integrity);
    if (bytes === null) {
      const url = tarballUrl(registry, item);
      const partial = `${cached}.partial`;
      for (let whole = false; ; whole = true) {
        const { resumed } = await download(url, partial, meter, item.integrity, log);
        bytes = fs.readFileSync(partial);
        if (ssri.checkData(bytes, item.integrity)) break;
        fs.rmSync(partial, { force: true });
        // Bytes kept from before may belong to another copy of the file: once more, whole.
        if (!resumed || whole) fail('integrity_mismatch', `${url} does not match the integrity of ${item.key}`);
        log(`${url} did not match its integrity once taken up again; fetching it whole`);
        meter.start(item.integrity, 0, null);
      }
      fs.renameSync(partial, cached);
    }
    tarballs.set(item.integrity, bytes);
    meter.finish(item.integrity, bytes.length);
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
