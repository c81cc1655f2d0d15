// The transcript of a long conversation in the real window: the program under Xvfb,
// driven through WebKitWebDriver, on the real back end and the real Pi against the
// stand-in model server. A Journey's Pi session holds TURNS generated turns (2,000; `make
// bench-window` asks for 36,000, about 200 MB, with a compaction every COMPACTION_EVERY
// entries; written by pi_session_bench --write-only, in the format Pi writes, laid in
// place of the thread's own session file before the program opens it). Measured inside
// the page:
//
// - opening: from the click on the Journey to the frame that first shows its rows, and
//   the longest task until the view has been still for a while;
// - scrolling from the end to the top in 200 steps: the longest task;
// - an answer of 100,000 characters streamed by the model server during a real turn:
//   each frame's time while the answer's text grows on screen;
// - that turn's settlement, as the page timed it (its stored settlement timing record):
//   how long after the answer's end it began, how long it took, and its slowest steps.
//
// A "task" is the gap between two animation frames (`frames.mjs`).
//
//   make bench-window
//   (or, with a program and the session writer built, TESSELIN_BINARY=... \
//    PI_SESSION_WRITER=... xvfb-run -a node bench/transcript_window.mjs)
//
// TESSELIN_BINARY and PI_SESSION_WRITER name other builds; TURNS, STREAM_CHARS and
// STREAM_DELAY_MS (between the model server's 12-character chunks) change the load.
// Prints one JSON line, each figure with its goal and the machine's load beside them. The
// goals: no task over 200 ms while opening and scrolling; while the answer streams, p95
// frame at most 33 ms and no frame over 100 ms (at one chunk every 20 ms or slower, none
// over 50 ms).
//
// The window draws as in the window tests, without WebKit's DMA-BUF renderer: with it,
// under Xvfb, WebKit composites through Mesa's software renderer on every core, and the
// stream's frames measured slower still.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { readFileSync, statSync } from 'node:fs';
import { join, resolve } from 'node:path';

import { launch, makeHome, waitFor } from '../tests/e2e/harness.mjs';
import { closeProgram } from './closing.mjs';
import { against, gapsSince, machine, percentile, printFigures, settle, watchFrames } from './frames.mjs';
import { layDownTwoJourneys } from './window_setup.mjs';
import { activeGenerationOf, homeDataOf, piEnv as env, reach, sendMessage, waitForFrame } from '../tests/e2e/workspace.mjs';
import { startModelServer, textOf } from '../tests/fixtures/model_server.mjs';

const repo = resolve(import.meta.dirname, '..');
const turns = Number(process.env.TURNS ?? 2000);
const streamChars = Number(process.env.STREAM_CHARS ?? 100_000);
const streamDelayMs = Number(process.env.STREAM_DELAY_MS ?? 2);
const writer = process.env.PI_SESSION_WRITER ?? join(repo, 'build', 'bench', 'bench', 'pi_session_bench');
const compactionEvery = Number(process.env.COMPACTION_EVERY ?? 0);
const STREAM_PROMPT = 'write the long answer';

// The streamed answer: markdown with paths, links, marks and code, a paragraph break now
// and then, as a long answer of a model has.
function longAnswer() {
  const line = 'Lorem ipsum dolor sit amet, see src/main.tsx and https://example.com with **bold** and `code` in it.\n';
  let text = '';
  while (text.length < streamChars) {
    text += line;
    if (text.length % 2000 < line.length) text += '\n';
  }
  return text.slice(0, streamChars);
}
const answer = longAnswer();

function reply(request) {
  const last = (request.messages ?? []).filter((m) => m.role === 'user').map((m) => textOf(m.content)).at(-1) ?? '';
  if (last.includes(STREAM_PROMPT)) return { text: answer, chunkDelayMs: streamDelayMs };
  return { text: 'The canned answer.' };
}

// A locator as WebDriver takes it (selenium-webdriver is the window tests' own package).
const css = (selector) => ({ css: selector });
const rounded = (value) => Math.round(value * 10) / 10;
const machineBefore = machine();
const home = makeHome();
let modelServer;
let app;
try {
  modelServer = await startModelServer({ reply });
  // The Journey's thread is started, then the other Journey chosen, so that the next
  // start opens there and the long transcript is opened by a click that can be timed.
  const journeyId = await layDownTwoJourneys(home, { baseUrl: modelServer.baseUrl, env });

  const generation = activeGenerationOf(home, journeyId);
  const folder = join(home.root, 'Ostrel Journeys', journeyId);
  const written = spawnSync(writer, ['--write-only', generation.piSessionFile, String(turns * 4), generation.piSessionId, folder, String(compactionEvery)], { encoding: 'utf8' });
  assert.equal(written.status, 0, `${writer}: ${written.stderr ?? written.error}`);

  app = await launch(home, { env });
  const { driver } = app;
  await waitForFrame(driver);
  const row = await waitFor(async () => (await driver.findElements(css(`[data-testid="activity-row"][data-journey-id="${journeyId}"]`)))[0], 'the Journey\'s row');
  await reach(driver, row);
  await driver.executeScript(watchFrames);
  await settle(driver);
  const clickedAt = await driver.executeScript(watchFrames, { shown: '[data-testid="transcript-scroll"] [data-testid="agent-row"]' });
  await row.click();
  await waitFor(() => driver.executeScript('return window.__frames.shownAt !== null;'), 'the transcript\'s rows', 120000);
  await settle(driver);
  const opening = await driver.executeScript('return window.__frames;');
  const shownRows = await driver.executeScript('return document.querySelectorAll(\'[data-testid="user-row"], [data-testid="agent-row"]\').length;');
  const openGaps = gapsSince(opening.times, clickedAt);

  // From the end to the top in 200 steps, one a frame.
  const scroll = await driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    const scroller = document.querySelector('[data-testid="transcript-scroll"]');
    const frame = () => new Promise((next) => requestAnimationFrame(() => next()));
    (async () => {
      const gaps = [];
      let last = performance.now();
      for (let step = 0; step <= 200; step += 1) {
        scroller.scrollTop = scroller.scrollHeight * (1 - step / 200);
        await frame();
        const now = performance.now();
        gaps.push(now - last);
        last = now;
      }
      // The top may move as rows on the way are measured: once more to the very top.
      scroller.scrollTop = 0;
      for (let i = 0; i < 30; i += 1) await frame();
      const first = scroller.querySelector('[data-testid="user-row"]');
      done({ gaps, atTop: scroller.scrollTop === 0, firstRow: first === null ? null : first.textContent.slice(0, 40), height: scroller.scrollHeight });
    })();`);

  // Back at the end, a turn whose answer streams 100,000 characters.
  await driver.executeScript('const s = document.querySelector(\'[data-testid="transcript-scroll"]\'); s.scrollTop = s.scrollHeight;');
  await driver.executeScript(watchFrames, { live: '[data-active="true"]' });
  await settle(driver);
  const timingsFile = join(homeDataOf(home), 'settlement-timings', `${journeyId}.json`);
  // The turn's start is timed in the same file, as a record of its own kind.
  const settlements = () => {
    try {
      return JSON.parse(readFileSync(timingsFile, 'utf8')).records.filter((record) => record.kind !== 'turn_start');
    } catch {
      return [];
    }
  };
  const settledBefore = settlements().length;
  await sendMessage(driver, STREAM_PROMPT);
  await waitFor(() => driver.executeScript('return window.__frames.live.length > 0;'), 'the answer to stream', 120000);
  await waitFor(() => driver.executeScript('return window.__frames.live.length > 0 && performance.now() - window.__frames.live.at(-1) > 3000;'), 'the answer to end', 600000).catch(async (error) => {
    const seen = await driver.executeScript(`const row = document.querySelector('[data-active="true"]'); return { text: row?.textContent.length, frames: window.__frames.times.length, live: window.__frames.live.length, status: document.querySelector('[data-testid="run-status"]')?.textContent };`);
    throw new Error(`${error.message}: ${JSON.stringify(seen)}`);
  });
  const streaming = await driver.executeScript('window.__frames.on = false; return window.__frames;');
  // The page stores the settlement's timing record once the settlement ended, however it ended.
  const settlement = await waitFor(() => settlements()[settledBefore], 'the turn to settle', 600000);
  const answerEndedAt = (await driver.executeScript('return performance.timeOrigin;')) + streaming.live.at(-1);
  // The settled answer is drawn again from the session, a long one a part a task: its
  // length is read once it has stopped growing.
  const drawnLength = () => driver.executeScript(`
    const rows = document.querySelectorAll('[data-testid="agent-row"]');
    return rows.length === 0 ? 0 : rows[rows.length - 1].textContent.length;`);
  let drawn = await drawnLength();
  await waitFor(async () => {
    await new Promise((done) => setTimeout(done, 500));
    const now = await drawnLength();
    const still = now === drawn;
    drawn = now;
    return still;
  }, 'the settled answer to be drawn whole', 30000);
  const streamGaps = gapsSince(streaming.times, streaming.live[0], streaming.live.at(-1)).sort((a, b) => a - b);
  const generationAfter = activeGenerationOf(home, journeyId);

  const figures = {
    ...machineBefore,
    loadAfter: machine().load1,
    turns,
    sessionMB: rounded(statSync(generation.piSessionFile).size / 1e6),
    streamChars,
    streamDelayMs,
    shownRows,
    openMs: opening.shownAt - clickedAt,
    openLongestTaskMs: against(Math.max(...openGaps), 200),
    scrollLongestTaskMs: against(Math.max(...scroll.gaps), 200),
    scrolledToTop: scroll.atTop && scroll.firstRow !== null,
    streamMs: streaming.live.at(-1) - streaming.live[0],
    streamFrames: streamGaps.length,
    streamP95FrameMs: against(percentile(streamGaps, 0.95), 33),
    streamMaxFrameMs: against(streamGaps.at(-1), streamDelayMs >= 20 ? 50 : 100),
    streamFramesOver50Ms: streamGaps.filter((gap) => gap > 50).length,
    streamedCharsDrawn: drawn,
    settleOutcome: settlement.outcome,
    settleBeganAfterAnswerMs: Date.parse(settlement.startedAt) - answerEndedAt,
    settleMs: settlement.totalMs,
    settleSlowestSteps: [...settlement.phases].sort((a, b) => b.elapsedMs - a.elapsedMs).slice(0, 6)
      .map((phase) => `${phase.phase} ${phase.elapsedMs}`).join(', '),
  };
  assert.equal(generationAfter.piSessionFile, generation.piSessionFile);
  printFigures(figures);
} finally {
  await closeProgram({ app, modelServer, home });
}
