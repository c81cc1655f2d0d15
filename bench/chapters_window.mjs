// The reading tools of a long conversation in the real window: the program under Xvfb,
// driven through WebKitWebDriver, on the real back end. A Journey's Pi session holds
// 2,000 turns in 8 chapters (7 compactions, written here in the format Pi 1.10 writes:
// each compaction after the entries it keeps), laid in place of the thread's own session
// file before the program opens it. Measured inside the page:
//
// - opening a chapter that is not loaded from the chapter index: from the click to the
//   first frame that shows its opening message (the earlier history read meanwhile), and
//   the time of each step the page marks on the way (`markEarlierHistory`);
// - opening a loaded chapter from the index: from the click to the first frame that shows
//   its opening message, and to the frame after which it rests in the middle of the view;
// - every keystroke of searches typed over the whole conversation: the script time of its
//   task (from the input event to the task after it), and the frame it fell in.
//
// A "frame" is the gap between two animation frames (`frames.mjs`). A keystroke's script is timed from a capturing input
// listener, which runs before the page's own, to the microtasks after the last listener
// (React draws a keystroke's change before its listener returns); its task, to a message
// posted from the first listener, which may also hold a frame drawn meanwhile.
//
//   make bench-chapters
//   (or, after `cmake --build --preset dev --target tesselin`:
//    TESSELIN_BINARY=build/dev/app/tesselin xvfb-run -a node bench/chapters_window.mjs)
//
// TESSELIN_BINARY names the build (by default the dev build, else the test build); TURNS,
// CHAPTERS change the load. Prints one JSON line with the machine's load beside the
// figures. The targets: a keystroke's script under 16 ms at the 95th percentile; a chapter
// opened in under 200 ms.
import assert from 'node:assert/strict';
import { existsSync, writeFileSync } from 'node:fs';
import { loadavg } from 'node:os';
import { join, resolve } from 'node:path';

import { launch, makeHome, waitFor } from '../tests/e2e/harness.mjs';
import { closeProgram } from './closing.mjs';
import { against, gapAround, gapsSince, percentile, printFigures, watchFrames } from './frames.mjs';
import { layDownTwoJourneys } from './window_setup.mjs';
import { activeGenerationOf, piEnv as env, reach, waitForFrame } from '../tests/e2e/workspace.mjs';
import { startModelServer } from '../tests/fixtures/model_server.mjs';

const repo = resolve(import.meta.dirname, '..');
const turns = Number(process.env.TURNS ?? 2000);
const chapters = Number(process.env.CHAPTERS ?? 8);
if (process.env.TESSELIN_BINARY === undefined) {
  const dev = join(repo, 'build', 'dev', 'app', 'tesselin');
  process.env.TESSELIN_BINARY = existsSync(dev) ? dev : join(repo, 'build', 'test', 'app', 'tesselin');
}

// The words a turn is made of: a few hundred of them, so that short queries match often
// and longer ones narrow quickly, as in a real conversation.
const WORDS = (
  'the a to of and in is for it that on with as this be are was by at or from an can not but have if they which more ' +
  'build test file path function return value error fails passes museum tram lisbon river market tower lunch ' +
  'garden tomato bed water soil compost seed plant harvest ferry station ticket schedule morning evening ' +
  'parser reader writer buffer stream chunk offset entry session chapter summary compaction window frame ' +
  'install package version release branch commit merge review deploy server client request answer'
).split(' ');

function* random(seed) {
  let state = seed >>> 0;
  for (;;) {
    state = (Math.imul(state, 1664525) + 1013904223) >>> 0;
    yield state;
  }
}

function sentence(draw, words) {
  const out = [];
  for (let i = 0; i < words; i += 1) out.push(WORDS[draw.next().value % WORDS.length]);
  const text = out.join(' ');
  return `${text[0].toUpperCase()}${text.slice(1)}.`;
}

// The session: a header, then each turn's user entry and answer (a thought and a text,
// now and then a tool call and its result), and a compaction closing each chapter, which
// keeps the chapter's last answer.
function writeSession(path, sessionId, cwd) {
  const draw = random(20250101);
  const lines = [JSON.stringify({ type: 'session', version: 3, id: sessionId, timestamp: '2026-01-01T00:00:00.000Z', cwd })];
  let n = 0;
  let parent = null;
  let clock = Date.UTC(2026, 0, 1);
  const next = () => {
    n += 1;
    clock += 20_000;
    return { id: n.toString(16).padStart(8, '0'), timestamp: new Date(clock).toISOString() };
  };
  const push = (entry) => {
    lines.push(JSON.stringify({ ...entry, parentId: parent }));
    parent = entry.id;
  };
  const perChapter = Math.ceil(turns / chapters);
  // The message each chapter opens at, as the page names it.
  const openings = [];
  const usage = { input: 1200, output: 300, cacheRead: 0, cacheWrite: 0, totalTokens: 1500, cost: { input: 0, output: 0, total: 0 } };
  for (let turn = 1; turn <= turns; turn += 1) {
    const asked = next();
    if (turn === 1) openings.push(`pi-${asked.id}`);
    push({ type: 'message', ...asked, message: { role: 'user', content: [{ type: 'text', text: sentence(draw, 20 + (draw.next().value % 40)) }], timestamp: clock } });
    if (turn % 10 === 0) {
      const call = next();
      push({
        type: 'message', ...call,
        message: { role: 'assistant', content: [{ type: 'toolCall', id: `call_${call.id}`, name: 'bash', arguments: { command: 'ls -la' } }], provider: 'p', model: 'm', usage, stopReason: 'toolUse', timestamp: clock },
      });
      const result = next();
      push({ type: 'message', ...result, message: { role: 'toolResult', toolCallId: `call_${call.id}`, toolName: 'bash', content: [{ type: 'text', text: sentence(draw, 200) }], isError: false, timestamp: clock } });
    }
    const answered = next();
    push({
      type: 'message', ...answered,
      message: {
        role: 'assistant',
        content: [{ type: 'thinking', thinking: sentence(draw, 60) }, { type: 'text', text: `${sentence(draw, 40 + (draw.next().value % 60))}\n\n${sentence(draw, 30)}` }],
        provider: 'p', model: 'm', usage, stopReason: 'stop', timestamp: clock,
      },
    });
    if (turn % perChapter === 0 && turn < turns) {
      const closed = next();
      const chapter = turn / perChapter;
      push({
        type: 'compaction', ...closed,
        summary: `## Goal\n- Chapter ${String(chapter)}: ${sentence(draw, 8)}\n\n## Progress\n${sentence(draw, 30)}`,
        firstKeptEntryId: answered.id,
        tokensBefore: 90_000,
      });
      openings.push(`pi-${answered.id}`);
    }
  }
  writeFileSync(path, `${lines.join('\n')}\n`);
  return openings;
}

// Times the next click on the page, and the message it should bring into view.
const aimAt = `
  Object.assign(window.__frames, { target: arguments[0], seenAt: null, restingAt: null, last: null, still: 0 });
  window.__clickedAt = null;
  document.addEventListener('click', () => { window.__clickedAt = performance.now(); }, { capture: true, once: true });`;

const timesOf = 'return window.__frames.restingAt === null ? null : { clicked: window.__clickedAt, seen: window.__frames.seenAt, resting: window.__frames.restingAt };';

// Each input event's script: from a capturing listener, which runs before the page's own,
// to the microtasks after the last listener (React draws a keystroke's change before its
// listener returns); and to the next task, which may also hold a frame drawn meanwhile.
const watchKeys = `
  window.__keys = [];
  const channel = new MessageChannel();
  let began = null;
  let handled = null;
  channel.port1.onmessage = () => {
    if (began !== null) window.__keys.push({ began, script: handled - began, task: performance.now() - began });
    began = null;
  };
  window.addEventListener('input', () => {
    began = performance.now();
    channel.port2.postMessage(null);
  }, { capture: true });
  window.addEventListener('input', () => {
    queueMicrotask(() => { handled = performance.now(); });
  });`;

const css = (selector) => ({ css: selector });
const xpath = (path) => ({ xpath: path });
const home = makeHome();
let modelServer;
let app;
try {
  const loadBefore = loadavg();
  modelServer = await startModelServer();
  // The Journey's thread is started (its empty record saved), then the other Journey
  // chosen, so that the next start opens there and the long conversation opens on a click.
  const journeyId = await layDownTwoJourneys(home, { baseUrl: modelServer.baseUrl, env });

  const generation = activeGenerationOf(home, journeyId);
  const openings = writeSession(generation.piSessionFile, generation.piSessionId, join(home.root, 'Ostrel Journeys', journeyId));

  app = await launch(home, { env });
  const { driver } = app;
  await waitForFrame(driver);
  const row = await waitFor(async () => (await driver.findElements(css(`[data-testid="activity-row"][data-journey-id="${journeyId}"]`)))[0], 'the Journey\'s row');
  await reach(driver, row);
  await row.click();
  await waitFor(async () => (await driver.findElements(css('[data-testid="transcript-scroll"] [data-testid="agent-row"]'))).length > 0, 'the transcript\'s rows', 120000);
  await driver.executeScript(watchFrames);

  // The chapter index, once the manifest is kept.
  const menu = await driver.findElement(css('[aria-label="Journey conversation menu"][aria-haspopup="menu"]'));
  await menu.click();
  const item = await waitFor(async () => {
    const [found] = await driver.findElements(css('[data-testid="chapters-item"]'));
    if (found === undefined) {
      await menu.click();
      return null;
    }
    return (await found.isEnabled()) ? found : null;
  }, 'the chapter index offered', 120000);
  await item.click();
  const labels = () => driver.executeScript('return [...document.querySelectorAll(\'[data-testid="all-chapters"] button\')].map((each) => each.getAttribute("aria-label"));');
  await waitFor(async () => (await labels()).length === chapters, `${String(chapters)} chapters in the index`, 60000);

  // A chapter not loaded: the earlier history is read to reach it.
  const firstChapter = await driver.findElement(xpath('//*[@data-testid="all-chapters"]//button[starts-with(@aria-label, "Load earlier history to reach chapter 1:")]'));
  await reach(driver, firstChapter);
  await driver.executeScript(aimAt, openings[0]);
  await firstChapter.click();
  const loadFirst = await waitFor(() => driver.executeScript(timesOf), 'chapter 1 shown at rest', 120000).catch(async (error) => {
    const seen = await driver.executeScript(`return { frames: window.__frames.target, seen: window.__frames.seenAt, labels: [...document.querySelectorAll('[data-testid="all-chapters"] button')].map((b) => b.getAttribute('aria-label')).slice(0, 2), earlier: document.querySelector('[data-testid="earlier-history"]')?.textContent ?? null, first: document.querySelector('[data-testid="transcript-scroll"] [data-message-id]')?.getAttribute('data-message-id'), top: document.querySelector('[data-testid="transcript-scroll"]').scrollTop, rows: document.querySelectorAll('.row-frame').length };`);
    throw new Error(`${error.message}: ${JSON.stringify(seen)}`);
  });
  assert.ok((await labels())[0]?.startsWith('Go to chapter 1:'));
  // The chapters between it and the current one may come in after it is shown.
  await waitFor(async () => (await labels()).every((label) => label.startsWith('Go to chapter ')), 'every chapter loaded', 120000);
  // Where its time went: the page marks each step of the reading (asked, the answers read,
  // merged, the store changed, the opening asked to be shown, the chapters between it and
  // the current one in), each from the click here.
  const steps = await driver.executeScript(`
    return performance.getEntriesByType('mark')
      .filter((mark) => mark.name.startsWith('earlier history: '))
      .map((mark) => [mark.name.slice('earlier history: '.length), mark.startTime]);`);
  const unloadedSteps = [...steps, ['shown', loadFirst.seen]].map(([step, at]) => `${step} ${String(Math.round(at - loadFirst.clicked))}`).join(', ');
  // While the chapter is on screen, the chapters between it and the current one come in:
  // the longest frame from its showing to a second after they are in.
  const between = steps.find(([step]) => step === 'between')?.[1] ?? loadFirst.seen;
  await waitFor(async () => (await driver.executeScript('return window.__frames.times.at(-1);')) > between + 100, 'a frame after the chapters between');
  const framesAfter = gapsSince(await driver.executeScript('return window.__frames.times;'), loadFirst.seen, between + 1000);

  // Loaded chapters, from the index: each one's opening message.
  const opened = [];
  for (const number of [5, 2, 7, 3, 8, 1, 6, 4].filter((each) => each <= chapters)) {
    const button = await driver.findElement(xpath(`//*[@data-testid="all-chapters"]//button[starts-with(@aria-label, "Go to chapter ${String(number)}:")]`));
    await reach(driver, button);
    await driver.executeScript(aimAt, openings[number - 1]);
    await button.click();
    const times = await waitFor(() => driver.executeScript(timesOf), `chapter ${String(number)} at rest`, 60000);
    opened.push({ number, shownMs: times.seen - times.clicked, restingMs: times.resting - times.clicked });
  }

  // Searches typed over the whole conversation, a key at a time.
  await driver.findElement(css('[aria-label="Search active conversation"]')).click();
  const field = await waitFor(async () => (await driver.findElements(css('input[aria-label="Search loaded Conversation content"]')))[0], 'the search field');
  await driver.executeScript(watchKeys);
  const statuses = [];
  for (const query of ['museum', 'the tram', 'compaction window', 'tomato', 'zzq']) {
    for (const character of query) await field.sendKeys(character);
    statuses.push(await driver.executeScript('return document.querySelector(\'[data-testid="search-status"]\').textContent;'));
    // Cleared a character at a time too: each a keystroke over the whole conversation.
    for (let i = 0; i < query.length; i += 1) await field.sendKeys('\uE003');
  }
  const keys = await driver.executeScript('window.__frames.on = false; return { keys: window.__keys, times: window.__frames.times };');
  const scripts = keys.keys.map((key) => key.script);
  const tasks = keys.keys.map((key) => key.task);
  const frames = keys.keys.map((key) => gapAround(keys.times, key.began)).filter((gap) => gap !== null);
  const messages = await driver.executeScript('return document.querySelectorAll(\'[data-testid="user-row"], [data-testid="agent-row"]\').length;');

  const figures = {
    turns,
    chapters,
    binary: process.env.TESSELIN_BINARY.includes('/dev/') ? 'dev' : 'test',
    load1Before: loadBefore[0],
    load1After: loadavg()[0],
    cores: (await import('node:os')).cpus().length,
    drawnRows: messages,
    unloadedChapterShownMs: loadFirst.seen - loadFirst.clicked,
    unloadedChapterRestingMs: loadFirst.resting - loadFirst.clicked,
    unloadedChapterShown: against(loadFirst.seen - loadFirst.clicked, 200),
    unloadedChapterStepsMs: unloadedSteps,
    unloadedChapterLongestFrameAfterMs: framesAfter.length === 0 ? null : Math.round(Math.max(...framesAfter)),
    chapterShownMsMax: against(Math.max(...opened.map((each) => each.shownMs)), 200),
    chapterRestingMsMax: Math.max(...opened.map((each) => each.restingMs)),
    chapters_opened: opened.map((each) => `${String(each.number)}: ${String(Math.round(each.shownMs))}/${String(Math.round(each.restingMs))}`).join(', '),
    keystrokes: scripts.length,
    keyScriptP50Ms: percentile(scripts, 0.5),
    keyScriptP95Ms: against(percentile(scripts, 0.95), 16),
    keyScriptMaxMs: Math.max(...scripts),
    keyTaskP95Ms: percentile(tasks, 0.95),
    keyFrameP95Ms: percentile(frames, 0.95),
    searchStatuses: statuses.join(' | '),
  };
  printFigures(figures);
} finally {
  await closeProgram({ app, modelServer, home });
}
