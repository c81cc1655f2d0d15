// The memory of a program's processes, read from /proc: the process tree under one
// process, and the PSS and USS (private clean and dirty pages) of a set of processes.
import { readdirSync, readFileSync } from 'node:fs';

export function descendants(root) {
  const parents = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      parents.set(Number(name), ppid);
    } catch {
      // gone
    }
  }
  const tree = new Set([root]);
  for (let grew = true; grew; ) {
    grew = false;
    for (const [pid, ppid] of parents) {
      if (!tree.has(pid) && tree.has(ppid)) {
        tree.add(pid);
        grew = true;
      }
    }
  }
  return [...tree];
}

// PSS, USS (private clean and dirty pages) and anonymous memory of the processes, in KiB.
export function memoryKiB(pids) {
  let pss = 0;
  let uss = 0;
  let anonymous = 0;
  for (const pid of pids) {
    try {
      const rollup = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
      const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+) kB`, 'm').exec(rollup)?.[1] ?? 0);
      pss += field('Pss');
      uss += field('Private_Clean') + field('Private_Dirty');
      anonymous += field('Anonymous');
    } catch {
      // gone
    }
  }
  return { pss, uss, anonymous };
}

