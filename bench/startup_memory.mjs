// Start-up to the first painted frame and idle memory of Tesselin, beside Debian's
// Chromium in app mode (the engine of Electron-based peers) showing the same page, in
// alternating runs, each program alone on the display. Memory is the PSS of every process
// of the program and, beside it, their USS (private pages only: what other programs on a
// shared machine, WebKit's among them, cannot lower by sharing libraries). Chromium's
// page gets a stand-in for the window shell's bridge that hands each call over HTTP to the
// real back end (the command driver, on a fresh home like the program's), so both show
// the same first screen; that back end's memory is reported apart, not counted as
// Chromium's. Run through bench/startup_memory.sh, which provides the display and the
// session bus and bounds the whole run in time.
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { dirname, extname, join, resolve } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

import { descendants, memoryKiB } from './memory.mjs';

const repo = resolve(import.meta.dirname, '..');
const binary = process.env.TESSELIN_BINARY ?? join(repo, 'build', 'dev', 'app', 'tesselin');
const dist = process.env.TESSELIN_DIST ?? join(repo, 'build', 'dev', 'web-dist');
const driverProgram = process.env.TESSELIN_COMMAND_DRIVER ?? join(dirname(binary), 'command_driver');
const runs = Number(process.env.RUNS ?? 5);
const idleMs = Number(process.env.IDLE_MS ?? 3000);

// Web engine processes of other programs (WebKit's or Chromium's) running beside `ours`
// (the measured tree, and any process whose command line names `own`: the profile of the
// Chromium measured): they share library pages with the measured ones and so lower their
// PSS, never their USS. "Alone" is when there are none.
function otherEngines(ours, own = null) {
  const mine = new Set(ours);
  const found = [];
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name) || mine.has(Number(name))) continue;
    try {
      const command = readFileSync(`/proc/${name}/cmdline`, 'utf8');
      // Chromium's crash handler leaves its tree but is no engine: it draws nothing.
      if ((own !== null && command.includes(own)) || command.includes('crashpad')) continue;
      if (/WebKitWebProcess|WebKitNetworkProcess|chromium/.test(command)) {
        found.push(command.split('\0')[0].split('/').pop());
      }
    } catch {
      // gone
    }
  }
  return found;
}

function loadAverage() {
  return readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

async function measureTesselin() {
  const home = mkdtempSync(join(tmpdir(), 'tesselin-bench-'));
  const started = Date.now();
  const child = spawn(binary, [], {
    env: { ...process.env, HOME: home, XDG_DATA_HOME: join(home, 'data'),
      TESSELIN_FIRST_FRAME_PROBE: '1', WEBKIT_DISABLE_DMABUF_RENDERER: '1' },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  const firstFrame = await new Promise((done, fail) => {
    let text = '';
    const timer = setTimeout(() => fail(new Error('no first frame within 30 s')), 30000);
    child.stderr.on('data', (chunk) => {
      text += chunk;
      const match = /first-frame-epoch-ms ([\d.]+)/.exec(text);
      if (match) {
        clearTimeout(timer);
        done(Number(match[1]));
      }
    });
  });
  await sleep(idleMs);
  const tree = descendants(child.pid);
  const memory = memoryKiB(tree);
  const others = otherEngines(tree);
  child.kill('SIGKILL');
  await new Promise((done) => child.on('exit', done));
  rmSync(home, { recursive: true, force: true });
  return { ms: firstFrame - started, ...memory, others };
}

const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css',
  '.svg': 'image/svg+xml', '.png': 'image/png' };

// The stand-in for the window shell's bridge: every call goes to the back end behind the
// server; events never come (the first screen at rest has none).
const bridgeStub = `
  window.__TESSELIN_IPC__ = {
    next: 1,
    invoke(command, args) {
      const body = JSON.stringify({ command, args: args instanceof Uint8Array ? {} : (args ?? {}) });
      return fetch('/__invoke', { method: 'POST', body })
        .then((response) => response.json())
        .then((answer) => ('ok' in answer ? answer.ok : Promise.reject(new Error(answer.error))));
    },
    listen() { return this.next++; },
    unlisten() {},
  };
`;

// The same page for Chromium, over HTTP on loopback (module scripts do not load from file:),
// with the bridge's stand-in loaded before the page's own scripts; each call is handed to
// the command driver of the run.
async function serveDist(backEnd) {
  const server = createServer((request, response) => {
    const path = new URL(request.url, 'http://x').pathname;
    if (path === '/__bridge.js') {
      response.writeHead(200, { 'content-type': 'text/javascript' }).end(bridgeStub);
      return;
    }
    if (path === '/__invoke' && request.method === 'POST') {
      let body = '';
      request.on('data', (chunk) => { body += chunk; });
      request.on('end', async () => {
        const { command, args } = JSON.parse(body);
        const answer = await backEnd().call(command, args);
        response.writeHead(200, { 'content-type': 'application/json' }).end(JSON.stringify(answer));
      });
      return;
    }
    const file = join(dist, path === '/' ? 'index.html' : path);
    if (!file.startsWith(dist) || !existsSync(file)) {
      response.writeHead(404).end();
      return;
    }
    let bytes = readFileSync(file);
    if (extname(file) === '.html') {
      bytes = Buffer.from(bytes.toString('utf8').replace('<head>', '<head><script src="/__bridge.js"></script>'));
    }
    response.writeHead(200, { 'content-type': types[extname(file)] ?? 'application/octet-stream' });
    response.end(bytes);
  });
  await new Promise((done) => server.listen(0, '127.0.0.1', done));
  return server;
}

async function cdpEvaluate(port, expression) {
  const deadline = Date.now() + 30000;
  for (;;) {
    try {
      const targets = await (await fetch(`http://127.0.0.1:${port}/json/list`)).json();
      const page = targets.find((t) => t.type === 'page');
      if (page) {
        const socket = new WebSocket(page.webSocketDebuggerUrl);
        await new Promise((done, fail) => {
          socket.onopen = done;
          socket.onerror = fail;
        });
        const answer = await new Promise((done) => {
          socket.onmessage = (message) => done(JSON.parse(message.data));
          socket.send(JSON.stringify({ id: 1, method: 'Runtime.evaluate',
            params: { expression, awaitPromise: true, returnByValue: true } }));
        });
        socket.close();
        return answer.result.result.value;
      }
    } catch {
      // not up yet
    }
    if (Date.now() > deadline) throw new Error('Chromium did not come up');
    await sleep(20);
  }
}

async function measureChromium(chromium, url, startBackEnd) {
  const backEnd = await startBackEnd();
  const profile = mkdtempSync(join(tmpdir(), 'chromium-bench-'));
  const port = 9222 + Math.floor(Math.random() * 1000);
  const args = [`--app=${url}`, `--user-data-dir=${profile}`, `--remote-debugging-port=${port}`,
    '--no-first-run', '--disable-background-networking', '--disable-component-update',
    '--disable-sync', '--disable-quic', '--disable-gpu', '--password-store=basic'];
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  const started = Date.now();
  // Its own process group, so the helpers it starts end with it.
  const child = spawn(chromium, args, { stdio: 'ignore', detached: true });
  // Waits for the page's load, then two animation frames, as the program's probe does.
  const firstFrame = await cdpEvaluate(port, `new Promise((done) => {
      const frames = () => requestAnimationFrame(() => requestAnimationFrame(
        () => done(performance.timeOrigin + performance.now())));
      if (document.readyState === 'complete') frames(); else addEventListener('load', frames);
    })`);
  await sleep(idleMs);
  const tree = descendants(child.pid);
  const memory = memoryKiB(tree);
  const others = otherEngines(tree, profile);
  const backEndMemory = memoryKiB(descendants(backEnd.pid));
  const exited = new Promise((done) => child.on('exit', done));
  process.kill(-child.pid, 'SIGKILL');
  await exited;
  await backEnd.stop();
  // A helper may still be on its way out and write into the profile for a moment.
  rmSync(profile, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
  return { ms: firstFrame - started, ...memory, backEndPss: backEndMemory.pss, others };
}

function report(name, samples) {
  const ms = median(samples.map((s) => s.ms));
  const pss = median(samples.map((s) => s.pss)) / 1024;
  const uss = median(samples.map((s) => s.uss)) / 1024;
  console.log(`${name}: first frame ${ms.toFixed(0)} ms, idle PSS ${pss.toFixed(1)} MiB, USS ${uss.toFixed(1)} MiB (median of ${samples.length})`);
  const others = samples.map((s) => s.others).reduce((most, next) => (next.length > most.length ? next : most), []);
  if (others.length > 0) {
    console.log(`  not alone: up to ${others.length} web engine processes of other programs ran beside it (${[...new Set(others)].join(', ')}), which lowers its PSS, not its USS`);
  }
  return { ms, pss, uss };
}

console.log(`load ${loadAverage()}`);
// Other programs' web engines share library pages with the measured ones and take the
// cores the first frame waits for: the figures are only taken with the display alone.
// BESIDE_OTHERS=1 measures anyway, for a look, and says the figures are not the goal's.
const besideOthers = process.env.BESIDE_OTHERS === '1';
function refuseBesideOthers() {
  const others = otherEngines([process.pid]);
  if (others.length === 0) return;
  const names = [...new Set(others)].join(', ');
  if (besideOthers) {
    console.log(`not alone: ${others.length} web engine processes of other programs run (${names}); measured anyway, not the goal's figures`);
    return;
  }
  console.log(`Not measured: ${others.length} web engine processes of other programs run (${names}). The figures need the machine to itself; BESIDE_OTHERS=1 measures anyway.`);
  process.exit(2);
}
refuseBesideOthers();
const chromium = ['/usr/bin/chromium', '/usr/bin/chromium-browser'].find((p) => existsSync(p));
if (!chromium) console.log('Chromium: not installed (apt-get install chromium) - no comparison');
let backEnd = null;
const server = chromium ? await serveDist(() => backEnd) : null;
const url = server ? `http://127.0.0.1:${server.address().port}/index.html` : '';
// A back end of its own for each of Chromium's runs, on a fresh home as the program's.
async function startBackEnd() {
  process.env.TESSELIN_COMMAND_DRIVER = driverProgram;
  const { Driver } = await import('../tests/command_driver/driver.mjs');
  const home = mkdtempSync(join(tmpdir(), 'tesselin-bench-backend-'));
  const driver = new Driver(home);
  backEnd = driver;
  return {
    pid: driver.child.pid,
    async stop() {
      await driver.stop();
      rmSync(home, { recursive: true, force: true });
    },
  };
}
const ours = [];
const theirs = [];
for (let i = 0; i < runs; i++) {
  refuseBesideOthers();
  ours.push(await measureTesselin());
  if (chromium) theirs.push(await measureChromium(chromium, url, startBackEnd));
}
server?.close();
const tesselin = report('Tesselin', ours);
if (chromium) {
  const peer = report('Chromium --app', theirs);
  console.log(`  Chromium's back end (the command driver, not counted): PSS ${(median(theirs.map((s) => s.backEndPss)) / 1024).toFixed(1)} MiB`);
  const ratio = (value, goal) => `${value.toFixed(2)} (goal at most ${goal.toFixed(2)}: ${value <= goal ? 'met' : 'not met'})`;
  console.log(`ratio: first frame ${ratio(tesselin.ms / peer.ms, 0.7)}, idle PSS ${(tesselin.pss / peer.pss).toFixed(2)}, USS ${ratio(tesselin.uss / peer.uss, 0.5)}`);
}
console.log(`load after ${loadAverage()}`);
