// The transcript view with a conversation of 2,000 turns, measured in a browser page:
// how long it takes to open, the longest task while it opens and while it is scrolled
// from the end to the top (reading and merging the transcript, and drawing it, are told
// apart), and each frame while an answer of 100,000 characters streams in (one chunk of
// 100 characters a frame). The view is mounted alone, with a stand-in
// window shell that answers the transcript inspection; it runs in Debian's Chromium
// (apt-get install chromium), driven over its DevTools protocol on 127.0.0.1.
//
//   node bench/transcript_view.mjs
//
// Prints one JSON line. The targets: no task over 200 ms while opening and scrolling,
// every streamed frame under 50 ms.
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { extname, join, resolve } from 'node:path';
import { pathToFileURL } from 'node:url';

const repo = resolve(import.meta.dirname, '..');
const web = join(repo, 'web');
const turns = Number(process.env.TURNS ?? 2000);
const streamChars = Number(process.env.STREAM_CHARS ?? 100_000);

const page = `
import { createRoot } from "react-dom/client";
import { flushSync } from "react-dom";
import { initialProjection, loadTranscript, setLoadedConversation, TranscriptView } from ${JSON.stringify(join(web, 'src/transcript/index.ts'))};
import { rootStore } from ${JSON.stringify(join(web, 'src/store/index.ts'))};

const turns = ${turns};
const streamChars = ${streamChars};
const entries = [];
let clock = Date.UTC(2026, 0, 1);
const at = () => new Date((clock += 1000)).toISOString();
for (let i = 0; i < turns; i++) {
  entries.push({ entryId: "u" + i, role: "user", visibleText: "Question " + i + ": what about docs/plan-" + i + ".md and the **beds**?", timestamp: at() });
  if (i % 5 === 0) {
    entries.push({ entryId: "c" + i, role: "assistant", visibleText: "", timestamp: at(),
      nativeContent: [{ type: "thinking", thinking: "Let me look at the folder first.\\n\\nThen decide." }, { type: "toolCall", id: "call" + i, name: "bash", arguments: { command: "ls -la src/" + i } }] });
    entries.push({ entryId: "r" + i, role: "toolResult", visibleText: "a\\nb", timestamp: at(), toolCallId: "call" + i, isError: false });
  }
  entries.push({ entryId: "a" + i, role: "assistant", timestamp: at(), provider: "openai", model: "gpt-5",
    visibleText: "## Answer " + i + "\\n\\nHere is what I found in \`src/app-" + i + ".ts\`:\\n\\n- one thing\\n- another *thing*\\n\\n\`\`\`ts\\nconst x = " + i + ";\\n\`\`\`\\n\\n| a | b |\\n|---|---|\\n| 1 | 2 |\\n\\nSee https://example.com/" + i + " for more." });
}
const summary = { schemaVersion: "0.1.0", entries, chapterClosures: [], compactionCount: 0, leafIsCompaction: false, window: { omittedChapterCount: 0 } };
window.__TESSELIN_IPC__ = {
  invoke: async (name) => (name === "inspect_dedicated_pi_transcript" ? summary : name === "inspect_local_references" ? [] : null),
  listen: async () => 1,
  unlisten: () => {},
};
const thread = { journeyId: "garden", threadId: "thread-1", generation: 1, piSessionId: "s", piSessionFile: "/s.jsonl", ostrelConversationId: "o", activatedAt: "2026-01-01T00:00:00.000Z" };
const sources = { readStoredConversation: async () => null };
const tasks = [];
new PerformanceObserver((list) => { for (const entry of list.getEntries()) tasks.push(entry.duration); }).observe({ type: "longtask" });
const frame = () => new Promise((done) => requestAnimationFrame(() => done()));
const root = createRoot(document.getElementById("root"));
let live = null;
const draw = () => root.render(<div style={{ height: "100vh" }}><TranscriptView thread={thread} sources={sources} projectFolder="/work/garden" liveRun={live} /></div>);
const longest = () => { const value = Math.max(0, ...tasks); tasks.length = 0; return value; };

window.__bench = async () => {
  const out = {};
  // Reading and merging the transcript, then drawing it: both are part of opening.
  tasks.length = 0;
  const loading = performance.now();
  await loadTranscript(thread, sources);
  out.loadMs = performance.now() - loading;
  await frame();
  await frame();
  out.loadLongestTaskMs = longest();
  const started = performance.now();
  flushSync(draw);
  await frame();
  await frame();
  out.openMs = performance.now() - started;
  out.openLongestTaskMs = longest();
  const scroller = document.querySelector('[data-testid="transcript-scroll"]');
  let last = performance.now();
  let worst = 0;
  for (let step = 0; step <= 200; step++) {
    scroller.scrollTop = scroller.scrollHeight * (1 - step / 200);
    await frame();
    const now = performance.now();
    worst = Math.max(worst, now - last);
    last = now;
  }
  out.scrollMaxFrameMs = worst;
  out.scrollLongestTaskMs = longest();

  scroller.scrollTop = scroller.scrollHeight;
  for (let i = 0; i < 30; i++) await frame();
  const conversation = rootStore.get().transcript.loaded.conversation;
  setLoadedConversation({ ...conversation, messages: [...conversation.messages,
    { id: "user-live", role: "user", content: "stream please", createdAt: at() },
    { id: "answer-live", role: "assistant", content: "", createdAt: at() }] });
  live = { messageId: "answer-live", isStreaming: true, streamedContent: "", projection: { ...initialProjection(), status: "working" } };
  draw();
  for (let i = 0; i < 30; i++) await frame();
  tasks.length = 0;
  const chunk = "Lorem ipsum dolor sit amet, see src/main.tsx and https://example.com with **bold** and \`code\` in it.\\n".slice(0, 100);
  const gaps = [];
  let text = "";
  last = performance.now();
  while (text.length < streamChars) {
    text += chunk;
    if (text.length % 2000 < chunk.length) text += "\\n\\n";
    live = { ...live, streamedContent: text };
    draw();
    await frame();
    const now = performance.now();
    gaps.push(now - last);
    last = now;
  }
  gaps.sort((a, b) => a - b);
  out.streamFrames = gaps.length;
  out.streamMaxFrameMs = gaps[gaps.length - 1];
  out.streamP95FrameMs = gaps[Math.floor(gaps.length * 0.95)];
  out.streamLongestTaskMs = longest();
  out.streamedCharsDrawn = document.querySelector('[data-active="true"]')?.textContent?.length ?? 0;
  return out;
};
`;

const folder = mkdtempSync(join(tmpdir(), 'transcript-bench-'));
const pause = (ms) => new Promise((done) => setTimeout(done, ms));
let browser;
let server;
try {
  symlinkSync(join(web, 'node_modules'), join(folder, 'node_modules'));
  writeFileSync(join(folder, 'main.tsx'), page);
  writeFileSync(join(folder, 'index.html'),
    '<!doctype html><html><head><meta charset="utf-8"><style>html,body,#root{height:100%;margin:0}</style></head>' +
    '<body><div id="root"></div><script type="module" src="./main.tsx"></script></body></html>');
  const load = createRequire(join(web, 'package.json'));
  const vite = await import(pathToFileURL(load.resolve('vite')).href);
  const react = (await import(pathToFileURL(load.resolve('@vitejs/plugin-react')).href)).default;
  await vite.build({
    root: folder, base: './', logLevel: 'error', configFile: false, plugins: [react()],
    build: { outDir: join(folder, 'dist'), emptyOutDir: true },
  });

  const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css' };
  server = createServer((request, response) => {
    const path = join(folder, 'dist', new URL(request.url, 'http://x').pathname.replace(/^\/$/, '/index.html'));
    try {
      const body = readFileSync(path);
      response.writeHead(200, { 'content-type': types[extname(path)] ?? 'application/octet-stream' }).end(body);
    } catch {
      response.writeHead(404).end();
    }
  });
  await new Promise((done) => server.listen(0, '127.0.0.1', done));
  const pagePort = server.address().port;
  const debugPort = 9300 + Math.floor(Math.random() * 500);
  browser = spawn('chromium', ['--headless=new', '--no-sandbox', '--disable-gpu', '--no-first-run',
    `--user-data-dir=${join(folder, 'profile')}`, `--remote-debugging-address=127.0.0.1`,
    `--remote-debugging-port=${debugPort}`, '--window-size=1200,900', 'about:blank'], { stdio: 'ignore' });
  let targets;
  for (let attempt = 0; attempt < 100 && targets === undefined; attempt += 1) {
    try {
      targets = await (await fetch(`http://127.0.0.1:${debugPort}/json/list`)).json();
    } catch {
      await pause(200);
    }
  }
  if (targets === undefined) throw new Error('Chromium did not start (apt-get install chromium)');
  const socket = new WebSocket(targets.find((target) => target.type === 'page').webSocketDebuggerUrl);
  await new Promise((done) => socket.addEventListener('open', done));
  let next = 0;
  const waiting = new Map();
  socket.addEventListener('message', (message) => {
    const reply = JSON.parse(message.data);
    waiting.get(reply.id)?.(reply);
    waiting.delete(reply.id);
  });
  const send = (method, params = {}) => new Promise((done) => {
    next += 1;
    waiting.set(next, done);
    socket.send(JSON.stringify({ id: next, method, params }));
  });
  await send('Page.enable');
  await send('Page.navigate', { url: `http://127.0.0.1:${pagePort}/index.html` });
  for (let attempt = 0; attempt < 100; attempt += 1) {
    const ready = await send('Runtime.evaluate', { expression: 'typeof window.__bench', returnByValue: true });
    if (ready.result?.result?.value === 'function') break;
    await pause(100);
  }
  const reply = await send('Runtime.evaluate', { expression: 'window.__bench()', awaitPromise: true, returnByValue: true });
  const figures = reply.result?.result?.value;
  if (figures === undefined) throw new Error(JSON.stringify(reply));
  const rounded = Object.fromEntries(Object.entries(figures).map(([key, value]) => [key, Math.round(value * 10) / 10]));
  console.log(JSON.stringify({ turns, streamChars, ...rounded }));
  socket.close();
} finally {
  // The profile folder can be removed only once Chromium has let go of it.
  if (browser !== undefined && browser.exitCode === null) {
    const exited = new Promise((done) => browser.once('exit', done));
    browser.kill();
    await exited;
  }
  server?.close();
  rmSync(folder, { recursive: true, force: true, maxRetries: 5, retryDelay: 200 });
}
