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

// What an earlier run left when it was stopped half-way. Only runs holding the lock call it.
export function removeLeftovers(root) {
  for (const name of fs.readdirSync(root)) {
    if (LEFTOVER.test(name)) fs.rmSync(path.join(root, name), { recursive: true, force: true });
  }
}

export function makeScratchFolder(root, kind) {
  return fs.mkdtempSync(path.join(root, `.${kind}-`));
}

// Puts the finished staging folder at the target. Whatever was at the target (an older
// install of the same pin, a half-written folder, a link) is moved aside first and removed
// only once the new install is in place; if the new one cannot be put there, the old one is
// put back, so a failed install never costs the one that worked.
export function replaceTarget(root, staging, target) {
  let previous = null;
  try {
    fs.lstatSync(target);
    previous = makeScratchFolder(root, 'previous');
    fs.rmdirSync(previous);
    fs.renameSync(target, previous);
  } catch (error) {
    if (error.code !== 'ENOENT') throw error;
  }
  try {
    fs.renameSync(staging, target);
  } catch (error) {
    if (previous !== null) fs.renameSync(previous, target);
    throw error;
  }
  if (previous !== null) fs.rmSync(previous, { recursive: true, force: true });
}
