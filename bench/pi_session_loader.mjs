// Pi's own session loader on one session file, for pi_session_bench to set beside ours:
//   node pi_session_loader.mjs <Pi package folder> <session file>
// Loads the file once with Pi's SessionManager and its active branch, and prints one JSON
// line: the time of the load and the processor time it took (Node's own threads included)
// in milliseconds, the entries it holds, the resident memory before the load and the
// process's peak, in MB.
import { readFileSync } from "node:fs";
import path from "node:path";
import { pathToFileURL } from "node:url";

// The peak of this process alone: getrusage's maxRSS carries over what the parent had when
// it started this one.
function peakRssKB() {
  const status = readFileSync("/proc/self/status", "utf8");
  return Number(/^VmHWM:\s*(\d+)/m.exec(status)[1]);
}

const [packageFolder, sessionFile] = process.argv.slice(2);
const { SessionManager } = await import(
  pathToFileURL(path.join(packageFolder, "dist", "index.js")).href
);
const before = process.memoryUsage().rss;
const cpuBefore = process.cpuUsage();
const started = performance.now();
const manager = SessionManager.open(sessionFile, path.dirname(sessionFile));
const branch = manager.getBranch();
const ms = performance.now() - started;
const cpu = process.cpuUsage(cpuBefore);
process.stdout.write(
  `${JSON.stringify({
    ms,
    cpuMs: (cpu.user + cpu.system) / 1e3,
    entries: branch.length,
    rssBeforeMB: before / 1e6,
    peakRssMB: peakRssKB() / 1e3,
  })}\n`,
);
