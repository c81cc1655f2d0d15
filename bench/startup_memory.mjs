// Start-up to the first painted frame and idle memory (PSS of every process of the
// program) of Tesselin, beside Debian's Chromium in app mode showing the same page.
// Run through bench/startup_memory.sh, which provides the display and the session bus.
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { extname, join, resolve } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

const repo = resolve(import.meta.dirname, '..');
const binary = process.env.TESSELIN_BINARY ?? join(repo, 'build', 'dev', 'app', 'tesselin');
const dist = process.env.TESSELIN_DIST ?? join(repo, 'build', 'dev', 'web-dist');
const runs = Number(process.env.RUNS ?? 5);
const idleMs = Number(process.env.IDLE_MS ?? 3000);

function descendants(root) {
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

function pssKiB(pids) {
  let total = 0;
  for (const pid of pids) {
    try {
      const rollup = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
      total += Number(/^Pss:\s+(\d+) kB/m.exec(rollup)?.[1] ?? 0);
    } catch {
      // gone
    }
  }
  return total;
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
  const pss = pssKiB(descendants(child.pid));
  child.kill('SIGKILL');
  await new Promise((done) => child.on('exit', done));
  rmSync(home, { recursive: true, force: true });
  return { ms: firstFrame - started, pss };
}

const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css',
  '.svg': 'image/svg+xml', '.png': 'image/png' };

// The same page for Chromium, over HTTP on loopback (module scripts do not load from file:).
async function serveDist() {
  const server = createServer((request, response) => {
    const path = new URL(request.url, 'http://x').pathname;
    const file = join(dist, path === '/' ? 'index.html' : path);
    if (!file.startsWith(dist) || !existsSync(file)) {
      response.writeHead(404).end();
      return;
    }
    response.writeHead(200, { 'content-type': types[extname(file)] ?? 'application/octet-stream' });
    response.end(readFileSync(file));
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

async function measureChromium(chromium, url) {
  const profile = mkdtempSync(join(tmpdir(), 'chromium-bench-'));
  const port = 9222 + Math.floor(Math.random() * 1000);
  const args = [`--app=${url}`, `--user-data-dir=${profile}`, `--remote-debugging-port=${port}`,
    '--no-first-run', '--disable-background-networking', '--disable-component-update',
    '--disable-sync', '--disable-quic', '--disable-gpu'];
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
  const pss = pssKiB(descendants(child.pid));
  const exited = new Promise((done) => child.on('exit', done));
  process.kill(-child.pid, 'SIGKILL');
  await exited;
  // A helper may still be on its way out and write into the profile for a moment.
  rmSync(profile, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
  return { ms: firstFrame - started, pss };
}

function report(name, samples) {
  const ms = median(samples.map((s) => s.ms));
  const mib = median(samples.map((s) => s.pss)) / 1024;
  console.log(`${name}: first frame ${ms.toFixed(0)} ms, idle PSS ${mib.toFixed(1)} MiB (median of ${samples.length})`);
  return { ms, mib };
}

const ours = [];
for (let i = 0; i < runs; i++) ours.push(await measureTesselin());
const tesselin = report('Tesselin', ours);

const chromium = ['/usr/bin/chromium', '/usr/bin/chromium-browser'].find((p) => existsSync(p));
if (!chromium) {
  console.log('Chromium: not installed (apt-get install chromium) - no comparison');
} else {
  const server = await serveDist();
  const url = `http://127.0.0.1:${server.address().port}/index.html`;
  const theirs = [];
  for (let i = 0; i < runs; i++) theirs.push(await measureChromium(chromium, url));
  server.close();
  const peer = report('Chromium --app', theirs);
  console.log(`ratio: first frame ${(tesselin.ms / peer.ms).toFixed(2)}, idle PSS ${(tesselin.mib / peer.mib).toFixed(2)}`);
}
