// The install root and what the installer keeps in it: the lock that lets one install run
// at a time, the log, the download cache and the staging folders. Nothing here follows a
// link: an entry that is a link where a folder or file of ours belongs is removed (the link
// itself, never what it points at), and the root itself must be a real folder.
import fs from 'node:fs';
import path from 'node:path';
import { fail } from './failure.mjs';

const NO_FOLLOW_NEW = fs.constants.O_WRONLY | fs.constants.O_CREAT | fs.constants.O_EXCL | fs.constants.O_NOFOLLOW;
const LEFTOVER = /^\.(staging|previous|check-home)-/;

export function checkInstallRoot(root) {
  let stat;
  try {
    stat = fs.lstatSync(root);
  } catch (error) {
    fail('invalid_target', `${root} cannot be examined: ${error.message}`);
  }
  if (!stat.isDirectory()) fail('invalid_target', `${root} is not a real folder`);
}

// The start time of a process in clock ticks since boot, so that a lock left by a process
// whose id has since been reused is seen as left behind.
function processStart(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2).split(' ')[19] ?? null;
  } catch {
    return null;
  }
}

function holderIsRunning(text) {
  let holder;
  try {
    holder = JSON.parse(text);
  } catch {
    return false;
  }
  if (!Number.isSafeInteger(holder?.pid) || holder.pid <= 0) return false;
  try {
    process.kill(holder.pid, 0);
  } catch (error) {
    if (error.code !== 'EPERM') return false;
  }
  const start = processStart(holder.pid);
  return start === null || holder.start === null || start === holder.start;
}

// Takes the root's lock, or answers null while another install holds it. A lock whose
// holder has ended is taken over.
export function takeInstallLock(root) {
  const file = path.join(root, '.install-lock');
  const content = JSON.stringify({ pid: process.pid, start: processStart(process.pid) });
  for (let attempt = 0; attempt < 2; attempt++) {
    let fd;
    try {
      fd = fs.openSync(file, NO_FOLLOW_NEW, 0o600);
    } catch (error) {
      if (error.code !== 'EEXIST') throw error;
      let text = '';
      try {
        const stat = fs.lstatSync(file);
        if (stat.isFile()) text = fs.readFileSync(file, 'utf8');
      } catch {
        continue;
      }
      if (holderIsRunning(text)) return null;
      fs.rmSync(file, { recursive: true, force: true });
      continue;
    }
    try {
      fs.writeSync(fd, content);
    } finally {
      fs.closeSync(fd);
    }
    return () => fs.rmSync(file, { force: true });
  }
  return null;
}

// The log of this run, started afresh; a link or folder in its place is removed, never
// written through.
export function openLog(root) {
  const file = path.join(root, 'install.log');
  fs.rmSync(file, { recursive: true, force: true });
  const fd = fs.openSync(file, NO_FOLLOW_NEW, 0o644);
  return (line) => {
    try {
      fs.writeSync(fd, `${new Date().toISOString()} ${line}\n`);
    } catch {
      // A log that cannot be written does not stop the install.
    }
  };
}

// A real folder of ours at `folder`, made when missing; anything else there is removed.
export function ensureOwnFolder(folder) {
  try {
    const stat = fs.lstatSync(folder);
    if (stat.isDirectory()) return;
    fs.rmSync(folder, { recursive: true, force: true });
  } catch (error) {
    if (error.code !== 'ENOENT') throw error;
  }
  fs.mkdirSync(folder, { mode: 0o755 });
}

const ASIDE_PREFIX = '.previous-';
// The install folders an install root holds: only those are ever put back.
const INSTALL_FOLDER = /^(pi|anthropic)-[0-9A-Za-z.+-]+$/;

// Where an install is moved while its replacement takes its place: a name fixed by the
// target, so that the next run, and the program, can put it back when a run was stopped
// between the two renames of the swap.
export function asidePath(target) {
  return path.join(path.dirname(target), `${ASIDE_PREFIX}${path.basename(target)}`);
}

function exists(file) {
  try {
    fs.lstatSync(file);
    return true;
  } catch (error) {
    if (error.code === 'ENOENT') return false;
    throw error;
  }
}

// What an earlier run left when it was stopped half-way. An install it had moved aside and
// not yet replaced is put back first; then the rest is removed. Only runs holding the lock
// call it.
export function removeLeftovers(root) {
  for (const name of fs.readdirSync(root)) {
    if (!name.startsWith(ASIDE_PREFIX)) continue;
    const aside = path.join(root, name);
    const target = path.join(root, name.slice(ASIDE_PREFIX.length));
    if (INSTALL_FOLDER.test(path.basename(target)) && fs.lstatSync(aside).isDirectory() && !exists(target)) {
      fs.renameSync(aside, target);
    }
  }
  for (const name of fs.readdirSync(root)) {
    if (LEFTOVER.test(name)) fs.rmSync(path.join(root, name), { recursive: true, force: true });
  }
}

export function makeScratchFolder(root, kind) {
  return fs.mkdtempSync(path.join(root, `.${kind}-`));
}

// Only a test's run stops here: once, after the install was moved aside, with the process
// id in the file the test named, until the test kills it.
function holdAfterMovingAsideForTesting() {
  const file = process.env.OSTREL_INSTALLER_TEST_HOLD_AFTER_ASIDE;
  if (file === undefined) return;
  let fd;
  try {
    fd = fs.openSync(file, NO_FOLLOW_NEW, 0o600);
  } catch {
    return;
  }
  fs.writeSync(fd, String(process.pid));
  fs.closeSync(fd);
  Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0);
}

// Puts the finished staging folder at the target. Whatever was at the target (an older
// install of the same pin, a half-written folder, a link) is moved aside first and removed
// only once the new install is in place; if the new one cannot be put there, the old one is
// put back, so a failed install never costs the one that worked. A run killed between the
// two renames leaves the old install aside under its fixed name, where the next run and the
// program find it.
export function replaceTarget(root, staging, target) {
  const aside = asidePath(target);
  fs.rmSync(aside, { recursive: true, force: true });
  let moved = false;
  try {
    fs.renameSync(target, aside);
    moved = true;
  } catch (error) {
    if (error.code !== 'ENOENT') throw error;
  }
  if (moved) holdAfterMovingAsideForTesting();
  try {
    fs.renameSync(staging, target);
  } catch (error) {
    if (moved && !exists(target)) fs.renameSync(aside, target);
    throw error;
  }
  if (moved) fs.rmSync(aside, { recursive: true, force: true });
}
