// Pi's own session loader on one session file, for transcript_bench to set beside ours:
// SessionManager.open, then the active branch and the model context Pi builds from it.
// Prints one JSON line: the best of `runs` loads in seconds and the peak resident memory.
//
//   node bench/pi_session_load.mjs <session.jsonl> [runs]
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const [file, runs = '3'] = process.argv.slice(2);
const root = path.resolve(import.meta.dirname, '..');
const pi = path.join(root, 'host-runtime', 'pi', 'node_modules', '@earendil-works',
  'pi-coding-agent', 'dist', 'index.js');
const { SessionManager } = await import(pathToFileURL(pi).href);

let best = Infinity;
let entries = 0;
for (let run = 0; run < Number(runs); run += 1) {
  const started = performance.now();
  const manager = SessionManager.open(file);
  const branch = manager.getBranch();
  const context = manager.buildSessionContext();
  best = Math.min(best, (performance.now() - started) / 1000);
  entries = branch.length;
  if (context.messages.length === 0) throw new Error("no context");
}
console.log(JSON.stringify({ seconds: best, peakRssMB: process.resourceUsage().maxRSS / 1000, entries }));
