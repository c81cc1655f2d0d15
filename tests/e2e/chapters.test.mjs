// A conversation's chapters, search and turn navigator in the real window, on the real
// back end, host runtime and Pi, against the stand-in model server: three turns, then a
// real compaction (Pi told to keep almost nothing), then a fourth turn. The chapter index
// lists the two chapters the back end's manifest holds; a search for a word of the first
// chapter says that chapter is outside it, loads it on the user's word and brings the
// match to the middle of the view; the navigator walks the user's four turns.
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { By } from 'selenium-webdriver';

import { isCompactionRequest, startModelServer, textOf as contentText } from '../fixtures/model_server.mjs';
import {
  clickWhenReady, invoke, launch, makeHome, picture, programProcesses, typeInto, untilAsserted, waitFor, waitForElement, withElement,
} from './harness.mjs';
import {
  activeGenerationOf, button, conversationMenuItem, layDownWorkspace, messageBox, piEnv as env, reach, sendMessage, startJourneyThread, textOf,
  threadOf, waitForFrame,
} from './workspace.mjs';

// Typed with the driver, which loses Shift: no capitals.
const TURNS = [
  ['which museums open on monday?', 'The Gulbenkian and the tile museum open on mondays.'],
  ['and how do the trams run?', 'Tram 28 runs every ten minutes from the square.'],
  ['where should we have lunch?', 'A bifana at the market hall, near the river.'],
];
const AFTER = ['and after lunch?', 'A walk along the river to the tower.'];
const SUMMARY = '## Goal\n- plan a day in lisbon with museums and trams.\n\n## Progress\nmuseums, trams and lunch found.';
const TITLE = 'plan a day in lisbon with museums and trams.';

const lastUserText = (request) =>
  (request.messages ?? []).filter((m) => m.role === 'user').map((m) => contentText(m.content)).at(-1) ?? '';

describe('chapters, the conversation search and the turn navigator in the real window', () => {
  let home;
  let app;
  let modelServer;
  let journeyId;

  function reply(request) {
    if (isCompactionRequest(request)) return { text: SUMMARY };
    const last = lastUserText(request);
    const turn = [...TURNS, AFTER].find(([asked]) => last.includes(asked));
    return { text: turn?.[1] ?? 'Done.' };
  }

  before(async () => {
    home = makeHome();
    modelServer = await startModelServer({ reply });
    journeyId = await layDownWorkspace(home, { baseUrl: modelServer.baseUrl });
    // Pi refuses to compact a session as small as a test's unless told to keep less.
    const agent = join(home.root, '.pi', 'agent');
    mkdirSync(agent, { recursive: true });
    writeFileSync(join(agent, 'settings.json'), JSON.stringify({ compaction: { keepRecentTokens: 1 } }));
  });

  after(async () => {
    await app?.stop();
    await modelServer?.close?.();
    await waitFor(() => programProcesses(home).length === 0, 'the program to end', 15000).catch(() => undefined);
    home?.remove();
  });

  const idle = async () => (await app.driver.findElements(button('Send message'))).length === 1 && !(await textOf(app.driver, 'run-status'));
  const transcriptHas = async (text) => ((await textOf(app.driver, 'transcript')) ?? '').includes(text);

  async function turn([asked, answered]) {
    await sendMessage(app.driver, asked);
    await waitFor(async () => (await transcriptHas(answered)) && (await idle()), `the answer to "${asked}"`, 120000);
  }

  // Where a row stands in the transcript's view: how far its middle is from the view's
  // middle, whether it (and its first highlighted match) is wholly inside the view.
  const placement = (selector, holding) =>
    app.driver.executeScript(`
      const scroller = document.querySelector('[data-testid="transcript-scroll"]');
      const row = [...document.querySelectorAll(arguments[0])].find((each) => each.textContent.includes(arguments[1])) ?? null;
      if (row === null) return null;
      const view = scroller.getBoundingClientRect();
      const box = row.getBoundingClientRect();
      const within = (inner) => inner.top >= view.top - 1 && inner.bottom <= view.bottom + 1;
      const mark = row.querySelector('mark');
      return {
        viewHeight: view.height,
        // The view cannot move further: its top or its end.
        atLimit: scroller.scrollTop <= 0 || scroller.scrollTop + scroller.clientHeight >= scroller.scrollHeight - 1,
        offCentre: Math.abs(box.top + box.height / 2 - (view.top + view.height / 2)),
        inside: within(box),
        tall: box.height > view.height,
        markInside: mark === null ? null : within(mark.getBoundingClientRect()),
        text: row.textContent,
      };`, selector, holding);

  // Waits until the row comes to rest near the middle of the view (a smooth scroll takes
  // some frames).
  async function waitCentred(selector, what, holding = '') {
    let last = null;
    await waitFor(async () => {
      const now = await placement(selector, holding);
      const still = now !== null && last !== null && Math.abs(now.offCentre - last.offCentre) < 1;
      last = now;
      // A row taller than the view shows its match, else it sits whole in the middle.
      const placed = now?.tall ? now.markInside !== false : now?.inside && (now.offCentre < 40 || now.atLimit);
      return still && now.viewHeight > 120 && placed;
    }, what, 15000).catch((error) => assert.fail(`${error.message}: ${JSON.stringify(last)}`));
    return last;
  }

  test('a compacted conversation shows its chapters, a search opens the earlier one at its match, and the navigator walks the turns', { timeout: 600000 }, async () => {
    app = await launch(home, { env });
    const { driver } = app;
    await waitForFrame(driver);
    await startJourneyThread(driver);
    for (const each of TURNS) await turn(each);

    // A real compaction, from the footer's context menu.
    await withElement(driver, By.css('[data-testid="context-reading"]'), async (control) => {
      await reach(driver, control);
      await control.click();
    }, 'the context reading');
    await clickWhenReady(driver, By.xpath('//*[@data-testid="context-menu"]//button[normalize-space()="Compact now"]'), '"Compact now" offered', { timeoutMs: 30000 });
    await waitFor(
      () => driver.executeScript('return document.querySelector(\'[data-testid="compaction-notice"]\')?.dataset.status ?? null;').then((status) => status === 'completed'),
      'the compaction to complete',
      120000,
    );
    await turn(AFTER);

    // The chapter index: the two chapters of the manifest the back end keeps.
    const generation = activeGenerationOf(home, journeyId);
    const kept = await invoke(driver, 'load_conversation_segments', {
      journeyId,
      threadId: threadOf(home, journeyId).threadId,
      generation: generation.generation,
      sessionId: generation.piSessionId,
    });
    assert.ok('ok' in kept, kept.error);
    assert.deepEqual(kept.ok.segments.map((segment) => segment.status), ['closed', 'current']);
    await waitFor(async () => {
      await (await conversationMenuItem(driver, 'chapters-item')).click();
      return true;
    }, 'the menu\'s chapters item chosen');
    const labels = () =>
      driver.executeScript('return [...document.querySelectorAll(\'[data-testid="all-chapters"] button\')].map((each) => each.getAttribute("aria-label"));');
    await untilAsserted(async () => assert.deepEqual(await labels(), [`Load earlier history to reach chapter 1: ${TITLE}`, 'Go to chapter 2: Current chapter']),
      'the chapter index');
    // The panel shares a bounded part of the column: its list is brought into its view.
    await driver.executeScript('document.querySelector(\'[data-testid="all-chapters"]\').scrollIntoView({ block: "nearest" });');
    await picture(driver, 'chapters-1-index');

    // The search: a word of the first chapter is outside it until that chapter is loaded.
    await clickWhenReady(driver, button('Search active conversation'), 'Search active conversation');
    const searchField = By.css('input[aria-label="Search loaded Conversation content"]');
    await waitForElement(driver, searchField, 'the search field');
    await untilAsserted(async () => assert.equal(await driver.executeScript('return document.activeElement?.getAttribute("aria-label");'), 'Search loaded Conversation content'),
      'the search field focused');
    await typeInto(driver, searchField, 'gulbenkian', 'the search');
    await waitFor(async () => (await textOf(driver, 'search-status')) === 'No matches in loaded Conversation content.', 'no match in the current chapter');
    await untilAsserted(async () => assert.match(await textOf(driver, 'conversation-search'), /1 earlier chapter is not loaded, so it is outside this search\./),
      'the search naming the chapter outside it');
    await picture(driver, 'chapters-2-search-scoped');
    await withElement(driver, By.xpath('//*[@data-testid="conversation-search"]//button[normalize-space()="Load earlier history"]'), async (load) => {
      await reach(driver, load);
      await load.click();
    }, 'Load earlier history');
    await waitFor(async () => (await textOf(driver, 'search-status')) === 'Match 1 of 1 in loaded Conversation content.', 'the match in the earlier chapter', 60000);
    const match = await waitCentred('[data-search-current="true"]', 'the match in the middle of the view');
    assert.match(match.text, /Gulbenkian/);
    await untilAsserted(async () => assert.equal(await driver.executeScript('return document.querySelector(\'[data-search-current="true"] mark\')?.textContent ?? null;'), 'Gulbenkian'),
      'the match marked');
    await picture(driver, 'chapters-3-search-match');
    // Both chapters are loaded now, each at its opening message.
    await untilAsserted(async () => {
      assert.deepEqual(await labels(), [`Go to chapter 1: ${TITLE}`, 'Go to chapter 2: Current chapter']);
      assert.equal(
        await driver.executeScript('return document.querySelector(\'[data-testid="chapter-divider"]\')?.getAttribute("aria-label") ?? null;'),
        `Chapter closed: ${TITLE}`,
      );
    }, 'both chapters loaded');
    await withElement(driver, button('Go to chapter 2: Current chapter'), async (second) => {
      await reach(driver, second);
      await second.click();
    }, 'Go to chapter 2');
    const opening = await waitCentred('.row-frame:has([data-testid="chapter-divider"])', 'the second chapter\'s opening message in view');
    assert.match(opening.text, /Chapter closed/);
    await picture(driver, 'chapters-4-chapter');

    // The navigator: the user's four turns, newest first; the first one brought into view.
    await clickWhenReady(driver, button('Close conversation search'), 'Close conversation search');
    await clickWhenReady(driver, button('Navigate active conversation turns'), 'Navigate active conversation turns');
    const asked = [...TURNS.map(([text]) => text), AFTER[0]];
    await untilAsserted(async () => {
      const turns = await driver.executeScript(
        'return [...document.querySelectorAll(\'[data-testid="turn-navigator"] li button\')].map((each) => each.getAttribute("aria-label"));',
      );
      assert.deepEqual(turns.slice(0, 4), asked.map((text, at) => `Go to user turn ${String(at + 1)}: ${text}`).reverse());
    }, 'the navigator\'s turns');
    await withElement(driver, button(`Go to user turn 1: ${TURNS[0][0]}`), async (first) => {
      await reach(driver, first);
      await first.click();
    }, 'Go to user turn 1');
    const target = await waitCentred('.row-frame:has([data-testid="user-row"])', 'the first user turn in view', TURNS[0][0]);
    assert.match(target.text, /which museums open on monday\?/);
    await picture(driver, 'chapters-5-navigator');
    // The conversation stays usable: the composer takes a message.
    await untilAsserted(async () => assert.equal(await driver.findElement(messageBox).isEnabled(), true), 'the composer taking a message');
  });
});
