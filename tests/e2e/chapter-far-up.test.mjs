// A chapter far up opened from the chapter index in the real window, on the real back end:
// a Journey's Pi session of four chapters (three compactions, each written after the entry
// it keeps, as Pi writes them) laid in place of the thread's own session file. Opening the
// first chapter while only the current one is loaded shows it at its opening message, and
// the chapters between it and the current one come in after it: every chapter reachable,
// every user turn listed, each chapter's divider drawn.
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { By } from 'selenium-webdriver';

import { startModelServer } from '../fixtures/model_server.mjs';
import { launch, makeHome, picture, programProcesses, waitFor } from './harness.mjs';
import { activeGenerationOf, layDownWorkspace, piEnv as env, reach, startJourneyThread, waitForFrame } from './workspace.mjs';

const CHAPTERS = 4;
const TURNS_PER_CHAPTER = 3;

// The session, root first; answers the page's id of each chapter's opening message.
function writeSession(path, sessionId, cwd) {
  const lines = [JSON.stringify({ type: 'session', version: 3, id: sessionId, timestamp: '2026-01-01T00:00:00.000Z', cwd })];
  let n = 0;
  let parent = null;
  const push = (entry) => {
    n += 1;
    const id = `e${String(n).padStart(6, '0')}`;
    lines.push(JSON.stringify({ ...entry, id, parentId: parent, timestamp: new Date(Date.UTC(2026, 0, 1) + n * 20_000).toISOString() }));
    parent = id;
    return id;
  };
  const openings = [];
  for (let chapter = 1; chapter <= CHAPTERS; chapter += 1) {
    let answered = null;
    for (let turn = 1; turn <= TURNS_PER_CHAPTER; turn += 1) {
      const asked = push({ type: 'message', message: { role: 'user', content: [{ type: 'text', text: `chapter ${String(chapter)} question ${String(turn)}` }] } });
      if (chapter === 1 && turn === 1) openings.push(`pi-${asked}`);
      answered = push({
        type: 'message',
        message: { role: 'assistant', content: [{ type: 'text', text: `chapter ${String(chapter)} answer ${String(turn)}` }], provider: 'p', model: 'm', stopReason: 'stop' },
      });
    }
    if (chapter < CHAPTERS) {
      push({ type: 'compaction', summary: `## Goal\n- goal of chapter ${String(chapter)}`, firstKeptEntryId: answered, tokensBefore: 1000 });
      openings.push(`pi-${answered}`);
    }
  }
  writeFileSync(path, `${lines.join('\n')}\n`);
  return openings;
}

describe('a chapter far up, opened from the chapter index', () => {
  let home;
  let app;
  let modelServer;

  before(async () => {
    home = makeHome();
    modelServer = await startModelServer();
  });

  after(async () => {
    await app?.stop();
    await modelServer?.close?.();
    await waitFor(() => programProcesses(home).length === 0, 'the program to end', 15000).catch(() => undefined);
    home?.remove();
  });

  test('shows its opening message, then every chapter between it and the current one', { timeout: 600000 }, async () => {
    const journeyId = await layDownWorkspace(home, { baseUrl: modelServer.baseUrl });
    // The thread started (its empty record saved) in a run of its own, which then ends.
    const starting = await launch(home, { env });
    try {
      await waitForFrame(starting.driver);
      await startJourneyThread(starting.driver);
    } finally {
      await starting.stop();
    }
    await waitFor(() => programProcesses(home).length === 0, 'the first run to end', 30000);
    const generation = activeGenerationOf(home, journeyId);
    const openings = writeSession(generation.piSessionFile, generation.piSessionId, join(home.root, 'Ostrel Journeys', journeyId));

    app = await launch(home, { env });
    const { driver } = app;
    await waitForFrame(driver);
    await waitFor(async () => (await driver.findElements(By.css(`[data-testid="transcript-scroll"] [data-message-id="${openings[CHAPTERS - 1]}"]`))).length > 0, 'the current chapter', 120000);

    const menu = await driver.findElement(By.css('[aria-label="Journey conversation menu"][aria-haspopup="menu"]'));
    await menu.click();
    const item = await waitFor(async () => {
      const [found] = await driver.findElements(By.css('[data-testid="chapters-item"]'));
      if (found === undefined) {
        await menu.click();
        return null;
      }
      return (await found.isEnabled()) ? found : null;
    }, 'the chapter index offered', 120000);
    await item.click();
    const labels = () => driver.executeScript('return [...document.querySelectorAll(\'[data-testid="all-chapters"] button\')].map((each) => each.getAttribute("aria-label"));');
    await waitFor(async () => (await labels()).length === CHAPTERS, 'every chapter in the index', 60000);
    assert.deepEqual(
      (await labels()).map((label) => label.replace(/:.*/, '')),
      ['Load earlier history to reach chapter 1', 'Load earlier history to reach chapter 2', 'Load earlier history to reach chapter 3', 'Go to chapter 4'],
    );

    const first = await driver.findElement(By.xpath('//*[@data-testid="all-chapters"]//button[starts-with(@aria-label, "Load earlier history to reach chapter 1:")]'));
    await reach(driver, first);
    await first.click();
    // Its opening message in the view, and in the end every chapter loaded.
    const inView = (messageId) =>
      driver.executeScript(
        `const scroller = document.querySelector('[data-testid="transcript-scroll"]');
         const row = scroller?.querySelector('[data-message-id="' + arguments[0] + '"]') ?? null;
         if (row === null) return false;
         const view = scroller.getBoundingClientRect();
         const box = row.getBoundingClientRect();
         return box.bottom > view.top && box.top < view.bottom;`,
        messageId,
      );
    await waitFor(() => inView(openings[0]), 'the first chapter\'s opening message in the view', 60000);
    await waitFor(async () => (await labels()).every((label) => label.startsWith('Go to chapter ')), 'every chapter loaded', 60000);
    assert.ok(await inView(openings[0]), 'the first chapter stays in the view while the chapters between come in');
    await picture(driver, 'chapter-far-up-1');
    assert.deepEqual(
      await driver.executeScript('return [...document.querySelectorAll(\'[data-testid="earlier-history"]\')].length;'),
      0,
    );

    // Every chapter's opening reachable from the index, and each one's divider drawn there.
    for (let chapter = CHAPTERS; chapter >= 2; chapter -= 1) {
      const go = await driver.findElement(By.xpath(`//*[@data-testid="all-chapters"]//button[starts-with(@aria-label, "Go to chapter ${String(chapter)}:")]`));
      await reach(driver, go);
      await go.click();
      await waitFor(() => inView(openings[chapter - 1]), `chapter ${String(chapter)}'s opening message in the view`, 30000);
    }
    const dividers = await driver.executeScript('return [...document.querySelectorAll(\'[data-testid="chapter-divider"]\')].map((each) => each.getAttribute("aria-label"));');
    assert.ok(dividers.includes('Chapter closed: goal of chapter 1'), JSON.stringify(dividers));

    // The navigator lists every user turn of the four chapters.
    await driver.findElement(By.css('[aria-label="Navigate active conversation turns"]')).click();
    await waitFor(
      async () => (await driver.findElements(By.xpath('//button[starts-with(@aria-label, "Go to user turn ")]'))).length === CHAPTERS * TURNS_PER_CHAPTER,
      'every user turn in the navigator',
      30000,
    );
    await picture(driver, 'chapter-far-up-2');
  });
});
