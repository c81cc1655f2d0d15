// Every dialog, panel and menu of the page in the real window, at the default size and a
// larger screen's, on a screen of the test's own: each is opened as a person opens it and
// must be drawn whole, on top, inside the window, with no tooltip over it, and the
// transcript keeps its room beside the panels. Popovers and menus close on Escape; the quit
// dialog's Escape is its Cancel, so the next Ctrl+Q asks again.
//
// Pictures: build/e2e-pictures/screen-<name>-<width>x<height>.png.
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { By, Key } from 'selenium-webdriver';

import { isCompactionRequest, startModelServer, textOf as contentText } from '../fixtures/model_server.mjs';
import { clickWhenReady, invoke, launch, makeHome, programProcesses, untilAsserted, waitFor, withElement } from './harness.mjs';
import { homeDataOf } from './workspace.mjs';
import { assertOnScreen, checkedSizes, pointAt, popupsOn, screenProblems, xInputOn } from './screen-check.mjs';
import { startScreen } from './screen.mjs';
import {
  button, conversationMenuItem, layDownWorkspace, messageBox, piEnv, reach, sendMessage, startJourneyThread, textOf, waitForFrame,
} from './workspace.mjs';

const SUMMARY = '## Goal\n- plan a day in lisbon with museums and trams.\n\n## Progress\nmuseums, trams and lunch found.';
const TURNS = ['which museums open on monday?', 'and how do the trams run?', 'where should we have lunch?'];
const lastUser = (request) => (request.messages ?? []).filter((m) => m.role === 'user').map((m) => contentText(m.content)).at(-1) ?? '';

// The Journey's row, in the activity view or the tree, whichever is shown.
const journeyRow = (id) => By.css(`[data-testid="activity-row"][data-journey-id="${id}"], [data-testid="journey-row"][data-journey-id="${id}"]`);

const present = (driver, css) => driver.findElements(By.css(css)).then((found) => found.length > 0);
const gone = (driver, css, what) => waitFor(async () => !(await present(driver, css)), `${what} to close`);

// The page's own key events: Escape where the focus is.
const escape = (driver) => driver.switchTo().activeElement().then((element) => element.sendKeys(Key.ESCAPE));

async function contextMenuOn(driver, element) {
  await driver.executeScript(
    `const box = arguments[0].getBoundingClientRect();
     arguments[0].dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, button: 2, buttons: 2,
       clientX: box.left + box.width / 2, clientY: box.top + box.height / 2 }));`,
    element,
  );
}

// A menu drawn again while it is read leaves stale elements: those are found again.
const unlessStale = (check) => async () => {
  try {
    return await check();
  } catch (error) {
    if (error.name === 'StaleElementReferenceError') return null;
    throw error;
  }
};

const menuItem = (driver, label) =>
  waitFor(unlessStale(async () => {
    const [item] = await driver.findElements(By.xpath(`//*[@role="menuitem" or @role="menuitemcheckbox" or @role="menuitemradio"][normalize-space()="${label}" or starts-with(normalize-space(), "${label}")]`));
    return item !== undefined && (await item.isEnabled()) ? item : null;
  }), `the menu item ${label}`);

// Chooses a menu item once it is offered.
const choose = async (driver, label) => {
  await waitFor(unlessStale(async () => {
    await (await menuItem(driver, label)).click();
    return true;
  }), `to choose ${label}`);
};

describe('every dialog, panel and menu, as drawn', () => {
  let home;
  let app;
  let screen;
  let modelServer;
  let release = () => {};
  let journeyId;

  before(async () => {
    home = makeHome();
    modelServer = await startModelServer({
      reply: async (request) => {
        if (isCompactionRequest(request)) return { text: SUMMARY };
        if (lastUser(request).includes('slow story')) {
          await new Promise((done) => {
            release = done;
          });
          return { text: 'The end.' };
        }
        return { text: `An answer about ${lastUser(request).slice(-40)}` };
      },
    });
    journeyId = await layDownWorkspace(home, {
      baseUrl: modelServer.baseUrl,
      prepare: async (prepared) => {
        const made = await invoke(prepared.driver, 'create_persona', {
          request: { persona: 'guide', name: 'The Guide', prompt: 'Lead the way.', description: 'Shows the way' },
        });
        assert.ok('ok' in made, made.error);
      },
    });
    // Pi refuses to compact a session as small as a test's unless told to keep less.
    const agent = join(home.root, '.pi', 'agent');
    mkdirSync(agent, { recursive: true });
    writeFileSync(join(agent, 'settings.json'), JSON.stringify({ compaction: { keepRecentTokens: 1 } }));
    screen = await startScreen({ width: 1440, height: 900 });
    app = await launch(home, { env: { ...piEnv, DISPLAY: screen.display } });
    await waitForFrame(app.driver);
  });

  after(async () => {
    release();
    await app?.stop();
    await screen?.stop();
    await modelServer?.close();
    await waitFor(() => programProcesses(home).length === 0, 'the program to end', 15000).catch(() => undefined);
    home?.remove();
  });

  const resize = async (size) => {
    await app.driver.manage().window().setRect({ x: 0, y: 0, ...size });
    await waitFor(
      () => app.driver.executeScript('return window.outerWidth === arguments[0] && window.outerHeight === arguments[1];', size.width, size.height),
      `the window at ${size.width}x${size.height}`,
    );
  };

  // The room the transcript's rows take, as a part of the window's height.
  const transcriptShare = () =>
    app.driver.executeScript(`
      const rows = document.querySelector('[data-testid="transcript-scroll"]');
      return rows === null ? 0 : rows.getBoundingClientRect().height / window.innerHeight;`);

  // How many rows a panel's list has room for: the height the panels' column leaves below
  // its first row (a short list leaves the rest of the column empty), in that row's height.
  const roomForRows = (panel, row) =>
    app.driver.executeScript(
      `const panel = document.querySelector(arguments[0]);
       const column = panel?.closest('.reading-panels');
       const first = panel?.querySelector(arguments[1]);
       if (!column || !first) return 0;
       const one = first.getBoundingClientRect();
       return (column.getBoundingClientRect().bottom - one.top) / one.height;`,
      panel,
      row,
    );

  // A tooltip shows over what the pointer rests on; the layer that opens next must hide it.
  async function tooltipOver(selector) {
    // From the window's menu bar, where nothing has a tooltip: a pointer that goes straight
    // from one tooltip to the next may be shown none.
    xInputOn(screen, 'move', '600', '12');
    await waitFor(async () => popupsOn(screen).length === 0, 'no tooltip over the menu bar', 5000);
    const at = await pointAt(app.driver, screen, selector);
    // GTK shows a tooltip once the pointer rests; a nudge now and then asks again.
    for (let nudge = 0; nudge < 12; nudge += 1) {
      if (await waitFor(async () => popupsOn(screen).length > 0, `the tooltip of ${selector}`, 600).catch(() => false)) return true;
      xInputOn(screen, 'move', String(at.x + (nudge % 2)), String(at.y));
    }
    return false;
  }

  test('a conversation with chapters, a Desktop Conversation and a persona to look at', { timeout: 600000 }, async () => {
    const { driver } = app;
    await resize(checkedSizes[0]);
    await startJourneyThread(driver);
    // A new Journey's welcome, shown whole.
    await assertOnScreen(driver, screen, checkedSizes[0], 'screen-welcome', '[data-testid="arrival"]', { title: 'h3' });
    const idle = async () => (await driver.findElements(button('Send message'))).length === 1 && !(await textOf(driver, 'run-status'));
    for (const asked of TURNS) {
      await sendMessage(driver, asked);
      await waitFor(async () => ((await textOf(driver, 'transcript')) ?? '').includes(asked.slice(-12)) && (await idle()), `the answer to ${asked}`, 120000);
    }
    // The reading is drawn again as each answer settles: found, reached and pressed as one step.
    await withElement(driver, By.css('[data-testid="context-reading"]'), async (control) => {
      await reach(driver, control);
      await control.click();
    }, 'the context reading');
    await choose(driver, 'Compact now');
    await waitFor(
      () => driver.executeScript('return document.querySelector(\'[data-testid="compaction-notice"]\')?.dataset.status ?? null;').then((status) => status === 'completed'),
      'the compaction to complete',
      120000,
    );
    // Chapters… is offered as soon as the compaction closed the first chapter, with no
    // turn or restart after it.
    await conversationMenuItem(driver, 'chapters-item', 30000);
    await escape(driver);
    await gone(driver, '[data-testid="conversation-menu"]', 'the conversation menu');
    await sendMessage(driver, 'and after lunch?');
    await waitFor(async () => ((await textOf(driver, 'transcript')) ?? '').includes('after lunch') && (await idle()), 'the answer after the compaction', 120000);
    // A Desktop Conversation beside the Journey's own thread.
    await clickWhenReady(driver, button('Expand conversations for My first Journey'), 'the conversations of My first Journey');
    await clickWhenReady(driver, button('Create new conversation in My first Journey'), 'Create new conversation');
    const title = await waitFor(async () => (await driver.findElements(By.css('[data-testid="conversation-title-field"]')))[0], 'the create dialog');
    await title.clear();
    await title.sendKeys('notes');
    await clickWhenReady(driver, button('Create Conversation'), 'Create Conversation');
    await gone(driver, '[data-testid="conversation-dialog"]', 'the create dialog');
    // Back in the Journey's own thread, from its row.
    await clickWhenReady(driver, journeyRow(journeyId), "the Journey's row");
    await waitFor(async () => ((await textOf(driver, 'transcript')) ?? '').includes('after lunch'), "the Journey's own thread again", 60000);
  });

  for (const size of checkedSizes) {
    const at = `${size.width}x${size.height}`;
    const picture = (name) => `screen-${name}`;

    test(`the conversation's panels and menus at ${at}`, { timeout: 300000 }, async () => {
      const { driver } = app;
      await resize(size);
      // The Journey's own thread, from its row, whatever conversation was shown.
      await clickWhenReady(driver, journeyRow(journeyId), 'the Journey row');
      await waitFor(async () => ((await textOf(driver, 'transcript')) ?? '').includes('after lunch'), 'the Journey thread shown', 60000);
      // With no panel open the transcript takes most of the window.
      assert.ok((await transcriptShare()) >= 0.6, `the transcript's share at ${at}: ${await transcriptShare()}`);
      // The transcript is a list of messages that scrolls: it shows some of them whole.
      await assertOnScreen(driver, screen, size, picture('conversation'), '[data-testid="conversation-surface"]', {
        title: 'h2',
        body: '[data-testid="conversation-bar"]',
        rows: '.row-frame p, .row-frame li, .row-frame pre',
      });

      // The search: a band above the rows, which keep their room.
      await tooltipOver('[aria-label="Search active conversation"]');
      await clickWhenReady(driver, button('Search active conversation'), 'Search active conversation');
      const field = await waitFor(async () => (await driver.findElements(By.css('input[aria-label="Search loaded Conversation content"]')))[0], 'the search field');
      await field.sendKeys('lunch');
      await waitFor(async () => /^Match 1 of/.test((await textOf(driver, 'search-status')) ?? ''), 'a match');
      assert.ok((await transcriptShare()) >= 0.4, `the transcript's share with the search open at ${at}`);
      await assertOnScreen(driver, screen, size, picture('search'), '[data-testid="conversation-search"]', { title: 'input' });
      await clickWhenReady(driver, button('Close conversation search'), 'Close conversation search');

      // The navigator and the chapters beside the rows, each with room for five rows.
      await clickWhenReady(driver, button('Navigate active conversation turns'), 'Navigate active conversation turns');
      await waitFor(() => present(driver, '[data-testid="turn-navigator"] li'), 'the navigator');
      assert.ok((await roomForRows('[data-testid="turn-navigator"]', 'li')) >= 5, `the navigator's room at ${at}`);
      await assertOnScreen(driver, screen, size, picture('navigator'), '[data-testid="turn-navigator"]', { title: 'header p' });
      await (await conversationMenuItem(driver, 'chapters-item')).click();
      await waitFor(() => present(driver, '[data-testid="all-chapters"] li'), 'the chapter index');
      assert.ok((await transcriptShare()) >= 0.4, `the transcript's share with two panels open at ${at}`);
      await assertOnScreen(driver, screen, size, picture('chapters-and-navigator'), '[data-testid="chapter-index"]', { title: 'header small' });
      // Below the chapters, the navigator keeps room for five turns.
      assert.ok((await roomForRows('[data-testid="turn-navigator"]', 'li')) >= 5, `the navigator's room below the chapters at ${at}`);
      await assertOnScreen(driver, screen, size, picture('navigator-below-chapters'), '[data-testid="turn-navigator"]', { title: 'header p' });
      await clickWhenReady(driver, button('Close turn navigator'), 'Close turn navigator');
      assert.ok((await roomForRows('[data-testid="chapter-index"]', '[data-testid="all-chapters"] li')) >= 5, `the chapter index's room at ${at}`);
      await assertOnScreen(driver, screen, size, picture('chapters'), '[data-testid="chapter-index"]', { title: 'header small' });
      await clickWhenReady(driver, button('Close chapter index'), 'Close chapter index');

      // The conversation menu, the context menu and the model menu: each closes on Escape.
      await tooltipOver('[aria-label="Journey conversation menu"]');
      const menus = [
        ['conversation-menu', async () => (await driver.findElement(By.css('[aria-label="Journey conversation menu"][aria-haspopup="menu"]'))).click(), '[data-testid="conversation-menu"]'],
        ['context-menu', async () => (await driver.findElement(By.css('[data-testid="context-reading"]'))).click(), '[data-testid="context-menu"]'],
        ['model-menu', async () => (await driver.findElement(By.css('.agent-model-button'))).click(), '[role="menu"][aria-label="Model intents"]'],
      ];
      for (const [name, open, css] of menus) {
        await open();
        await waitFor(() => present(driver, css), name);
        await assertOnScreen(driver, screen, size, picture(name), css, { title: '[role="menuitem"], [role="menuitemradio"], p' });
        await escape(driver);
        await gone(driver, css, name);
      }

      // The dialogs the conversation opens.
      await (await driver.findElement(By.css('.agent-model-button'))).click();
      await choose(driver, 'Open full selector…');
      const profile = '[aria-modal="true"][aria-label="Choose agent profile"]';
      await waitFor(() => present(driver, profile), 'the profile dialog');
      await assertOnScreen(driver, screen, size, picture('profile-dialog'), profile);
      await escape(driver);
      await gone(driver, profile, 'the profile dialog');

      await (await conversationMenuItem(driver, 'reset-context')).click();
      const reset = '[aria-modal="true"][aria-label="Confirm agent context reset"]';
      await waitFor(() => present(driver, reset), 'the reset dialog');
      await assertOnScreen(driver, screen, size, picture('reset-dialog'), reset);
      await escape(driver);
      await gone(driver, reset, 'the reset dialog');

      await (await conversationMenuItem(driver, 'view-journey-memory')).click();
      await waitFor(() => present(driver, '[data-testid="memory-panel"]'), 'the memory panel');
      await assertOnScreen(driver, screen, size, picture('memory-panel'), '[data-testid="memory-panel"]');
      await clickWhenReady(driver, button('Close Journey memory'), 'Close Journey memory');

      const microphone = await driver.findElement(By.css('.voice-microphone'));
      if (await microphone.isEnabled()) {
        await microphone.click();
        const voice = '[aria-modal="true"][aria-label="Install local voice transcription"]';
        if (await waitFor(() => present(driver, voice), 'the voice install dialog', 5000).catch(() => false)) {
          await assertOnScreen(driver, screen, size, picture('voice-install'), voice);
          await escape(driver);
          await gone(driver, voice, 'the voice install dialog');
        }
      }
    });

    test(`the sidebar's menus, popovers and dialogs at ${at}`, { timeout: 300000 }, async () => {
      const { driver } = app;
      await resize(size);
      const row = await driver.findElement(journeyRow(journeyId));

      // The Journey's own menu.
      await contextMenuOn(driver, row);
      const rowMenu = '[role="menu"]';
      await waitFor(() => present(driver, rowMenu), "the Journey's menu");
      await assertOnScreen(driver, screen, size, picture('journey-menu'), rowMenu, { title: '[role="menuitem"]' });
      await escape(driver);
      await gone(driver, rowMenu, "the Journey's menu");

      // The version chip's popover and the person's.
      assert.ok(await tooltipOver('[data-testid="version-chip"]'), 'the version chip shows its tooltip');
      await clickWhenReady(driver, By.css('[data-testid="version-chip"]'), 'version-chip');
      const update = '[role="dialog"][aria-label="Tesselin update"]';
      await waitFor(() => present(driver, update), 'the version popover');
      await assertOnScreen(driver, screen, size, picture('version-popover'), update);
      await escape(driver);
      await gone(driver, update, 'the version popover');
      await clickWhenReady(driver, By.css('[data-testid="person-button"]'), 'person-button');
      const person = '[role="dialog"][aria-label="Current person"]';
      await waitFor(() => present(driver, person), 'the person popover');
      await assertOnScreen(driver, screen, size, picture('person-popover'), person, { title: 'strong' });
      await escape(driver);
      await gone(driver, person, 'the person popover');

      // The Desktop Conversation's menu and its dialogs.
      const entry = await waitFor(async () => (await driver.findElements(By.css('[data-testid="conversation-entry"]')))[0], 'the conversation entry');
      const entryDialog = async (item, label) => {
        await contextMenuOn(driver, await driver.findElement(By.css('[data-testid="conversation-entry"]')));
        await waitFor(() => present(driver, '[role="menu"]'), 'the conversation entry menu');
        await choose(driver, item);
        const css = `[aria-modal="true"][aria-label="${label}"]`;
        await waitFor(() => present(driver, css), label);
        return css;
      };
      await contextMenuOn(driver, entry);
      await waitFor(() => present(driver, '[role="menu"]'), 'the conversation entry menu');
      await assertOnScreen(driver, screen, size, picture('conversation-entry-menu'), '[role="menu"]', { title: '[role="menuitem"]' });
      await escape(driver);
      await gone(driver, '[role="menu"]', 'the conversation entry menu');
      for (const [item, label, name] of [
        ['Rename Conversation…', 'Rename the conversation', 'rename-dialog'],
        ['Delete Conversation…', 'Delete the conversation', 'delete-conversation-dialog'],
      ]) {
        const css = await entryDialog(item, label);
        await assertOnScreen(driver, screen, size, picture(name), css);
        await escape(driver);
        await gone(driver, css, label);
      }
      await tooltipOver('[aria-label="Create new conversation in My first Journey"]');
      await clickWhenReady(driver, button('Create new conversation in My first Journey'), 'Create new conversation in My first Journey');
      const create = '[aria-modal="true"][aria-label="Create a conversation"]';
      await waitFor(() => present(driver, create), 'the create dialog');
      await assertOnScreen(driver, screen, size, picture('create-conversation-dialog'), create);
      await escape(driver);
      await gone(driver, create, 'the create dialog');

      // The Journey administration: create, edit, move and delete.
      await clickWhenReady(driver, button('Show Journeys'), 'Show Journeys');
      await clickWhenReady(driver, button('Create new Journey'), 'Create new Journey');
      const admin = '[aria-modal="true"][aria-label="Journey administration"]';
      await waitFor(() => present(driver, admin), 'the create form');
      await assertOnScreen(driver, screen, size, picture('create-journey-dialog'), admin);
      // The form holds still: a language that brings its own note moves no control.
      const controls = () =>
        driver.executeScript(
          `return [...document.querySelectorAll(arguments[0] + ' input, ' + arguments[0] + ' select, ' + arguments[0] + ' textarea, ' + arguments[0] + ' button')]
             .map((control) => { const r = control.getBoundingClientRect(); return [control.getAttribute('aria-label') ?? control.textContent.trim(), Math.round(r.left), Math.round(r.top)]; });`,
          admin,
        );
      const before = await controls();
      await driver.executeScript(
        `const select = document.querySelector(arguments[0] + ' select[aria-label="Language"]');
         const set = Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set;
         set.call(select, 'es');
         select.dispatchEvent(new Event('change', { bubbles: true }));`,
        admin,
      );
      await waitFor(async () => ((await textOf(driver, 'administration-dialog')) ?? '').includes('A Journey in Spanish gets them in English'), 'the note of a language the app has no texts in');
      assert.deepEqual(await controls(), before, `the create form's controls where they were at ${at}`);
      await assertOnScreen(driver, screen, size, picture('create-journey-dialog-spanish'), admin);
      await escape(driver);
      await gone(driver, admin, 'the create form');
      for (const [item, name] of [['Edit Journey…', 'edit-journey-dialog'], ['Move Journey…', 'move-journey-dialog'], ['Delete Journey…', 'delete-journey-dialog']]) {
        await contextMenuOn(driver, await driver.findElement(By.css(`[data-testid="journey-row"][data-journey-id="${journeyId}"]`)));
        await choose(driver, item);
        await waitFor(() => present(driver, admin), item);
        if (item === 'Delete Journey…') {
          await waitFor(async () => !(await present(driver, '[data-testid="deletion-asking"]')), 'the deletion preview', 30000);
        }
        await assertOnScreen(driver, screen, size, picture(name), admin);
        await escape(driver);
        await gone(driver, admin, item);
      }
      // The tree's own menu.
      await contextMenuOn(driver, await driver.findElement(button('Show Journeys')));
      await waitFor(() => present(driver, '[role="menu"]'), "the tree's menu");
      await assertOnScreen(driver, screen, size, picture('tree-menu'), '[role="menu"]', { title: '[role="menuitem"]' });
      await escape(driver);
      await gone(driver, '[role="menu"]', "the tree's menu");

      // The personas: the menu, the new persona, the persona's screen and its deletion.
      await clickWhenReady(driver, By.css('[data-testid="show-personas"]'), 'show-personas');
      await waitFor(() => present(driver, '[data-testid="persona-row-guide"]'), 'the persona row', 30000);
      await clickWhenReady(driver, button('More for The Guide'), 'More for The Guide');
      await waitFor(() => present(driver, '.persona-menu'), 'the persona menu');
      await assertOnScreen(driver, screen, size, picture('persona-menu'), '.persona-menu', { title: '[role="menuitem"]' });
      await escape(driver);
      await gone(driver, '.persona-menu', 'the persona menu');
      for (const [open, label, name] of [
        [async () => driver.findElement(button('New persona')).click(), 'New persona', 'new-persona-dialog'],
        [async () => driver.findElement(By.css('[data-testid="persona-row-guide"]')).click(), 'Persona', 'persona-dialog'],
        [async () => { await driver.findElement(button('More for The Guide')).click(); await choose(driver, 'Delete persona…'); }, 'Delete persona', 'delete-persona-dialog'],
      ]) {
        await open();
        const css = `[aria-modal="true"][aria-label="${label}"]`;
        await waitFor(() => present(driver, css), label);
        await waitFor(async () => !(await textOf(driver, 'persona-dialog'))?.includes('Reading the persona'), `${label} read`, 30000);
        await assertOnScreen(driver, screen, size, picture(name), css);
        await escape(driver);
        await gone(driver, css, label);
      }
      // A medal chosen: "Image saved." shows, and the screen holds still around it.
      await clickWhenReady(driver, By.css('[data-testid="persona-row-guide"]'), 'persona-row-guide');
      const persona = '[aria-modal="true"][aria-label="Persona"]';
      await clickWhenReady(driver, By.css(`${persona} button[aria-label="Choose Stoic medal"]`), 'the Stoic medal');
      await waitFor(async () => ((await textOf(driver, 'persona-dialog')) ?? '').includes('Image saved.'), 'Image saved.', 30000);
      await assertOnScreen(driver, screen, size, picture('persona-image-saved'), persona);
      await escape(driver);
      await gone(driver, persona, 'the persona');
      await clickWhenReady(driver, button('Show Journey activity'), 'Show Journey activity');

      // The settings, each of its sections.
      await clickWhenReady(driver, button('Open settings'), 'Open settings');
      const settings = '[aria-modal="true"][aria-label="Settings"]';
      await waitFor(() => present(driver, settings), 'the settings');
      for (const tab of await driver.findElements(By.css(`${settings} [role="tab"]`))) {
        const label = (await tab.getText()).trim();
        await tab.click();
        await waitFor(async () => (await tab.getAttribute('aria-selected')) === 'true', `the ${label} section`);
        await assertOnScreen(driver, screen, size, picture(`settings-${label.toLowerCase().replace(/[^a-z]+/g, '-')}`), settings, {
          body: '.settings-panel',
          rows: 'p, li, label, h3, .settings-card',
        });
      }
      await escape(driver);
      await gone(driver, settings, 'the settings');
    });
  }

  test('the quit dialog is drawn on top at both sizes; its Escape is Cancel, so the next Ctrl+Q asks again', { timeout: 300000 }, async () => {
    const { driver } = app;
    await resize(checkedSizes[0]);
    await sendMessage(driver, 'tell me a slow story');
    await waitFor(async () => Boolean(await textOf(driver, 'run-status')), 'the turn to run', 60000);
    const quit = '[data-testid="quit-requested"]';
    // The menu's Ctrl+Q, on the keyboard of the screen, over the window.
    await pointAt(driver, screen, '[data-testid="transcript-scroll"]');
    xInputOn(screen, 'key', 'ctrl+q');
    await waitFor(() => present(driver, quit), 'the quit dialog');
    for (const size of checkedSizes) {
      await resize(size);
      await assertOnScreen(driver, screen, size, 'screen-quit-dialog', quit);
      // The dialog keeps clear of the sidebar: what stands at the sidebar's edge (the list's
      // "Working…" while the turn runs) has only the see-through backdrop over it, at its
      // centre and at its right edge.
      const edge = await driver.executeScript(`
        const box = (element) => element.getBoundingClientRect();
        const chip = document.querySelector('[data-testid="conversation-list"] .conversation-list-head button');
        const dialog = document.querySelector(arguments[0]).closest('.modal');
        const c = box(chip);
        const middle = (c.top + c.bottom) / 2;
        const over = (x) => document.elementFromPoint(x, middle)?.className ?? null;
        return { chip: c.right, sidebar: box(document.querySelector('.sidebar')).right, dialog: box(dialog).left, text: chip.textContent,
                 centre: over((c.left + c.right) / 2), end: over(c.right - 1) };
      `, quit);
      assert.equal(edge.text, 'Working…', `${size.width}x${size.height}`);
      assert.ok(edge.dialog >= edge.sidebar, `${size.width}x${size.height}: the dialog starts at ${edge.dialog}, inside the sidebar (to ${edge.sidebar})`);
      assert.deepEqual([edge.centre, edge.end], ['modal-backdrop', 'modal-backdrop'], `${size.width}x${size.height}: over the sidebar's "Working…"`);
    }
    assert.equal(await driver.executeScript('return document.activeElement?.dataset.testid ?? null;'), 'quit-cancel');
    xInputOn(screen, 'key', 'Escape');
    await gone(driver, quit, 'the quit dialog');
    // Asked again, not quit at once: the program runs on and the turn with it.
    xInputOn(screen, 'key', 'ctrl+q');
    await waitFor(() => present(driver, quit), 'the quit dialog again');
    assert.ok(programProcesses(home).length > 0, 'the program runs on');
    assert.ok(Boolean(await textOf(driver, 'run-status')), 'the turn runs on');
    await clickWhenReady(driver, By.css('[data-testid="quit-cancel"]'), 'quit-cancel');
    await gone(driver, quit, 'the quit dialog');
    assert.deepEqual(
      await screenProblems(driver, '[data-testid="conversation-surface"]', { screen, title: 'h2', body: '[data-testid="conversation-bar"]', rows: '.row-frame p, .row-frame li' }),
      [],
    );

    // Quitting anyway ends the turn; after the next start its conversation says so in the
    // quit dialog's words, with the question and the draft kept.
    await driver.findElement(messageBox).sendKeys('half a thought');
    xInputOn(screen, 'key', 'ctrl+q');
    await waitFor(() => present(driver, quit), 'the quit dialog before quitting');
    await driver.findElement(By.css('[data-testid="quit-anyway"]')).click().catch(() => {});
    await waitFor(() => programProcesses(home).length === 0, 'the program to end', 60000);
    await app.stop();
    release();
    app = await launch(home, { env: { ...piEnv, DISPLAY: screen.display } });
    await waitForFrame(app.driver);
    const ended = await waitFor(() => textOf(app.driver, 'quit-ended-turn'), 'the conversation to say what became of its turn', 60000).catch(async (error) => {
      const { readdirSync: list, readFileSync: read } = await import('node:fs');
      const prefs = list(homeDataOf(home)).filter((name) => name.includes('preferences'));
      const rows = await app.driver.executeScript('return [...document.querySelectorAll(".row-frame [data-message-id]")].map((e) => e.dataset.messageId + ":" + e.textContent.slice(0, 40));');
      throw new Error(`${error.message}: ${prefs.map((name) => read(join(homeDataOf(home), name), 'utf8')).join('\n')} rows ${JSON.stringify(rows)}`);
    });
    assert.match(ended, /^Quitting ended this turn before it settled/);
    assert.match(ended, /quitting ended that work before it settled/);
    await untilAsserted(async () => {
      assert.ok(((await textOf(app.driver, 'transcript')) ?? '').includes('tell me a slow story'), 'the question is kept');
      assert.equal(await app.driver.findElement(messageBox).getAttribute('value'), 'half a thought');
    }, 'the question and the draft kept');
    await resize(checkedSizes[0]);
    await assertOnScreen(app.driver, screen, checkedSizes[0], 'screen-quit-ended-turn', '[data-testid="quit-ended-turn"]', { title: 'strong' });
  });
});
