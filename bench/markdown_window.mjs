// Markdown as large and as hostile as the back end answers, drawn in the real window: the
// program under Xvfb, driven through WebKitWebDriver, on the real back end. A Journey's
// canvas.md (which `read_journey_canvas` answers whole up to 1 MiB) is written with each
// text below in turn, and the canvas reloaded; measured inside the page, from the click on
// "Reload the canvas":
//
// - first shown: the first frame whose drawing begins with the text's first words;
// - drawn: the first frame whose drawing holds the text's last words (the end marker);
// - the longest frame (the gap between two animation frames, `frames.mjs`) until the page
//   is still again.
//
// The texts: runs of "[", "*" and backticks of 1 MiB, 1 MiB of nested lists and of nested
// quotes, a 1 MiB table, 1 MiB of prose in paragraphs, and a long answer's worth
// (100,000 characters) of ordinary Markdown. The goal: each shown in under 200 ms, and no
// frame over 200 ms while the rest is drawn. Prints one JSON line with the machine's load.
//
//   make bench-markdown
//   (or, with a program built: TESSELIN_BINARY=build/dev/app/tesselin xvfb-run -a node bench/markdown_window.mjs)
import { existsSync, writeFileSync } from 'node:fs';
import { join, resolve } from 'node:path';

import { launch, makeHome, waitFor } from '../tests/e2e/harness.mjs';
import { closeProgram } from './closing.mjs';
import { button, layDownCanvasWorkspace, piEnv as env, startJourneyThread, waitForFrame } from '../tests/e2e/workspace.mjs';
import { against, gapsSince, machine, printFigures, settle, watchFrames } from './frames.mjs';

const repo = resolve(import.meta.dirname, '..');
if (process.env.TESSELIN_BINARY === undefined) {
  const dev = join(repo, 'build', 'dev', 'app', 'tesselin');
  process.env.TESSELIN_BINARY = existsSync(dev) ? dev : join(repo, 'build', 'test', 'app', 'tesselin');
}

// The canvas holds at most 1 MiB; each text leaves room for its first and last words.
const MiB = 1024 * 1024 - 256;
const fill = (unit, length = MiB) => unit.repeat(Math.ceil(length / unit.length)).slice(0, length);
const lines = (count, make) => Array.from({ length: count }, (_, at) => make(at)).join('\n');
const END = 'the end marker of this text';

function prose(length) {
  const words = 'the rivers and bridges of the atlas with **bold** words, `code`, [a link](https://example.com/a) and *marks*';
  let text = '';
  for (let at = 0; text.length < length; at += 1) {
    text += `## Part ${String(at)}\n\n${words} ${String(at)}. ${words}.\n\n- a list item ${String(at)}\n- another one\n\n`;
  }
  return text.slice(0, length);
}

const TEXTS = {
  brackets: fill('['),
  stars: fill('*'),
  backticks: fill('`'),
  nestedLists: fill(`${lines(64, (at) => `${'  '.repeat(at)}- item`)}\n`),
  nestedQuotes: fill(`${lines(64, (at) => `${'>'.repeat(at + 1)} quoted`)}\n`),
  table: `| a | b |\n|---|---|\n${fill('| cell | cell |\n', MiB - 24)}`,
  prose: prose(MiB),
  answer: prose(100_000),
};

const css = (selector) => ({ css: selector });
const surfaceTab = (label) => ({ xpath: `//*[@role="tablist" and @aria-label="Operational workspace"]//button[contains(normalize-space(), "${label}")]` });

const home = makeHome();
let app;
try {
  const machineBefore = machine();
  const folder = await layDownCanvasWorkspace(home);
  writeFileSync(join(folder, 'canvas.md'), `# Atlas\n\n${END}\n`);
  app = await launch(home, { env });
  const { driver } = app;
  await waitForFrame(driver);
  // Turned on in the settings when the preferences were not stored yet.
  if ((await driver.findElements(surfaceTab('Agent Canvas'))).length === 0) {
    await driver.findElement(button('Open settings')).click();
    await driver.findElement({ xpath: '//button[@role="tab" and normalize-space()="Extensions"]' }).click();
    await driver.findElement(css('button[title="Turn Agent Canvas on"]')).click();
    await driver.findElement({ xpath: '//*[@aria-modal="true" and @aria-label="Settings"]//button[normalize-space()="Close"]' }).click();
  }
  await startJourneyThread(driver);
  await (await waitFor(async () => (await driver.findElements(surfaceTab('Agent Canvas')))[0], 'the Agent Canvas tab')).click();
  await waitFor(async () => (await driver.findElements(css('[data-testid="canvas-drawing"]')))[0], 'the first drawing', 30000);

  const figures = { ...machineBefore };
  for (const [name, body] of Object.entries(TEXTS)) {
    // Each text's own end marker: the drawing before it ended with another.
    const marker = `${END} (${name})`;
    const opening = `The first words (${name})`;
    writeFileSync(join(folder, 'canvas.md'), `${opening}\n\n${body}\n\n${marker}\n`);
    await driver.executeScript(watchFrames);
    await settle(driver);
    // The drawn frame: the first whose drawing ends with the end marker (its last block
    // only is read: reading 1 MiB of text every frame would cost frames of its own).
    const clickedAt = await driver.executeScript(`
      const watch = window.__frames;
      const began = performance.now();
      watch.drawnAt = null;
      watch.firstAt = null;
      const look = () => {
        if (!watch.on) return;
        const drawing = document.querySelector('[data-testid="canvas-drawing"]');
        if (watch.firstAt === null && drawing?.lastElementChild?.firstElementChild?.textContent.startsWith(${JSON.stringify(opening)})) {
          watch.firstAt = performance.now();
        }
        if (drawing !== null && drawing.lastElementChild?.lastElementChild?.textContent.includes(${JSON.stringify(marker)})) {
          watch.drawnAt = performance.now();
          return;
        }
        requestAnimationFrame(look);
      };
      requestAnimationFrame(look);
      return began;`);
    await driver.findElement(button('Reload the canvas')).click();
    await waitFor(() => driver.executeScript('return window.__frames.drawnAt !== null;'), `the ${name} text drawn`, 600000);
    await settle(driver, 1500, 600000);
    const watched = await driver.executeScript('window.__frames.on = false; return window.__frames;');
    figures[`${name}FirstShownMs`] = against(watched.firstAt - clickedAt, 200);
    figures[`${name}DrawnMs`] = watched.drawnAt - clickedAt;
    figures[`${name}LongestFrameMs`] = against(Math.max(...gapsSince(watched.times, clickedAt)), 200);
  }
  figures.loadAfter = machine().load1;
  printFigures(figures);
} finally {
  await closeProgram({ app, home });
}
