// The Journeys sidebar in the real window against the real back end, host runtime and
// Pi: the home's Journeys in the activity view and the tree, search, pins, moves by drag
// and drop (one the host refuses, one it carries out), a Journey's thread started with
// its provisioning shown, a Desktop Conversation renamed (once refused), others created,
// reset and deleted, all of it as it was after a quit and a new start, and a damaged
// conversation catalog set aside with its notice.
//
// The files a finished first run leaves are laid down, so the program starts in the
// workspace.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { By } from 'selenium-webdriver';

import { startModelServer } from '../fixtures/model_server.mjs';
import {
  clickWhenReady, invoke, launch, makeHome, picture, programProcesses, typeInto, untilAsserted, waitFor, waitForElement, withElement,
} from './harness.mjs';
import { button, conversationMenuItem, homeDataOf, layDownWorkspace, piEnv, textOf, waitForFrame as frameOf } from './workspace.mjs';

const SCHEMA = 'ostrel.journey-mutation@1.0';

// One conversation of a catalog as the lifecycle commands leave it.
function conversation(journeyId, n, title, runtimeChannel) {
  const threadId = `desktop-thread-${journeyId}-000${n}`;
  const piSessionId = `tesselin-${journeyId}-conversation-${n}`;
  const ostrelConversationId = `ostrel-conversation-${journeyId}-${n}`;
  const at = `2026-12-0${n}T10:00:00.000Z`;
  return {
    schemaVersion: '1.0.0',
    journeyId,
    kind: 'desktop_conversation',
    conversationId: `desktop-conversation-${journeyId}-000${n}`,
    threadId,
    title,
    updatedAt: at,
    messageCount: n,
    availability: 'ready',
    sourceConversationId: null,
    sourceMessageLimit: null,
    authority: {
      activeGeneration: 1,
      runtimeChannel,
      generations: [
        {
          generation: 1,
          status: 'ready',
          piSessionId,
          piSessionFile: `/sessions/${piSessionId}.jsonl`,
          ostrelConversationId,
          createdAt: at,
          activatedAt: at,
          activationReceipt: {
            schemaVersion: '1.0.0',
            journeyId,
            threadId,
            generation: 1,
            piSessionId,
            ostrelConversationId,
            mode: 'ostrel',
            commandAuthority: 'installed',
            runtimeChannel,
            activatedAt: at,
          },
        },
      ],
    },
  };
}

const rowLocator = (id) => By.css(`[data-testid="journey-row"][data-journey-id="${id}"]`);
// The pin is drawn as an icon, not a character: the marks in a Journey's row.
const pinMarks = async (driver, id) => (await (await driver.findElement(rowLocator(id))).findElements(By.css('.pin-mark svg'))).length;

async function shownRows(driver, testId = 'journey-row') {
  return driver.executeScript(
    `return [...document.querySelectorAll('[data-testid="${testId}"]')].map((row) => row.dataset.journeyId);`,
  );
}

// Presses on one row, moves in steps past the drag threshold and releases over another,
// `at` being the fraction of the target's height from its centre (-0.5 top, 0.5 bottom).
// After a context click WebKitWebDriver goes on reporting the secondary button as held,
// so a later press reaches the page as a pointermove (as for a second button pressed),
// never a pointerdown, and no drag begins. The pointer events a user's drag gives are
// sent from the page instead, at the rows' places.
// A right click as the page receives it. WebKitWebDriver's own context click leaves the
// right button held on the display, so every later press of this and the next window
// tests reaches the page as a move with that button down.
function contextMenu(driver, element) {
  return driver.executeScript(
    `const element = arguments[0];
    const box = element.getBoundingClientRect();
    element.dispatchEvent(new MouseEvent('contextmenu', {
      bubbles: true, cancelable: true, button: 2, buttons: 2,
      clientX: box.left + box.width / 2, clientY: box.top + box.height / 2,
    }));`,
    element,
  );
}

// Opens the context menu of what `locator` finds and chooses its `item`.
async function chooseFromMenu(driver, locator, item, what) {
  await withElement(driver, locator, (element) => contextMenu(driver, element), `the menu of ${what}`);
  await clickWhenReady(driver, item, `${what}: its menu's item`);
}

async function drag(driver, fromId, toId, at) {
  const send = (type, place) =>
    driver.executeScript(
      `const [type, fromId, toId, at, place] = arguments;
      const row = (id) => document.querySelector('[data-testid="journey-row"][data-journey-id="' + id + '"]');
      const from = row(fromId).getBoundingClientRect();
      const to = row(toId).getBoundingClientRect();
      const points = {
        start: [from.left + from.width / 2, from.top + from.height / 2],
        moved: [from.left + from.width / 2, from.top + from.height / 2 + 8],
        half: [to.left + to.width / 2, to.top + to.height / 2 + Math.round((to.height * at) / 2)],
        over: [to.left + to.width / 2, to.top + to.height / 2 + Math.round(to.height * at)],
      };
      const [clientX, clientY] = points[place];
      const target = type === 'pointerdown' ? row(fromId) : document.elementFromPoint(clientX, clientY) ?? document.body;
      target.dispatchEvent(new PointerEvent(type, {
        bubbles: true, cancelable: true, composed: true, pointerId: 1, pointerType: 'mouse', isPrimary: true,
        button: type === 'pointermove' ? -1 : 0, buttons: type === 'pointerup' ? 0 : 1, clientX, clientY,
      }));`,
      type,
      fromId,
      toId,
      at,
      place,
    );
  await send('pointerdown', 'start');
  for (const place of ['moved', 'half', 'over']) await send('pointermove', place);
  // A move's render is scheduled, not done within the event, so the label of the step
  // before could still be shown: the page is given two frames to draw the last one.
  await driver.executeAsyncScript('const done = arguments[arguments.length - 1]; requestAnimationFrame(() => requestAnimationFrame(() => done()));');
  const label = await waitFor(() => textOf(driver, 'drag-label'), 'the drag label');
  await send('pointerup', 'over');
  return label;
}

describe('the Journeys sidebar in the real window', () => {
  let home;
  let app;
  let modelServer;
  const homeData = () => homeDataOf(home);
  const registryShape = () => {
    const shape = (nodes) => (nodes ?? []).map((node) => [node.id, shape(node.children)]);
    return shape(JSON.parse(readFileSync(join(homeData(), 'journey-registry.json'), 'utf8')).roots);
  };
  const record = (id) => JSON.parse(readFileSync(join(homeData(), 'journey-threads', `${id}.json`), 'utf8'));
  let firstId;
  const mutate = async (running, operation, payload) => {
    const answer = await invoke(running.driver, 'mutate_journey_registry', {
      activeJourneyId: firstId,
      requestJson: JSON.stringify({ schemaVersion: SCHEMA, operation, payload }),
    });
    assert.ok('ok' in answer, answer.error);
    return answer.ok;
  };
  const waitForFrame = () => frameOf(app.driver);

  before(async () => {
    home = makeHome();
    modelServer = await startModelServer();
    await layDownWorkspace(home, {
      baseUrl: modelServer.baseUrl,
      async prepare(running, journeyId) {
        firstId = journeyId;
        const create = (slug, name, parentId) => mutate(running, 'create_journey', { slug, name, description: `${name}, for the sidebar test.`, parentId });
        await create('garden', 'Garden');
        await create('beds', 'Beds', 'garden');
        await create('paths', 'Paths', 'garden');
        await create('trip', 'Trip to Lisbon');
      },
    });
  });

  after(async () => {
    await app?.stop();
    await modelServer?.close?.();
    home?.remove();
  });

  test('shows, searches, pins and moves the Journeys of the home', { timeout: 240000 }, async () => {
    app = await launch(home, { env: piEnv });
    await waitForFrame();
    const first = JSON.parse(readFileSync(join(homeData(), 'journey-registry.json'), 'utf8')).roots[0].id;
    await waitFor(async () => (await shownRows(app.driver, 'activity-row')).length === 5, 'five Journeys in the activity view');
    await picture(app.driver, 'journeys-1-activity');
    // The shell's backdrop covers the window; its far corner is the end of the theme's
    // diagonal gradient, which the glow no longer reaches.
    const backdrop = await app.driver.executeScript(`
      const canvas = document.querySelector('.frame-backdrop');
      const end = getComputedStyle(document.querySelector('[data-testid="frame"]')).getPropertyValue('--shell-end').trim();
      const corner = canvas.getContext('2d').getImageData(canvas.width - 1, canvas.height - 1, 1, 1).data;
      return {
        covers: canvas.width === Math.round(innerWidth * devicePixelRatio) && canvas.height === Math.round(innerHeight * devicePixelRatio),
        corner: [...corner],
        end: [1, 3, 5].map((at) => parseInt(end.slice(at, at + 2), 16)).concat(255),
      };`);
    assert.ok(backdrop.covers, JSON.stringify(backdrop));
    backdrop.end.forEach((channel, index) => {
      assert.ok(Math.abs(backdrop.corner[index] - channel) <= 2, JSON.stringify(backdrop));
    });

    await clickWhenReady(app.driver, button('Show Journeys'), 'Show Journeys');
    await untilAsserted(async () => assert.deepEqual(await shownRows(app.driver), [first, 'garden', 'beds', 'paths', 'trip']), 'the tree');
    await picture(app.driver, 'journeys-2-tree');

    await typeInto(app.driver, By.css('[data-testid="sidebar-search"]'), 'lisbon', 'the sidebar search');
    await waitFor(async () => (await shownRows(app.driver)).join() === 'trip', 'the search to leave one Journey');
    await untilAsserted(async () => assert.match(await textOf(app.driver, 'search-count'), /1 Journey for “lisbon”/), 'the search count');
    await picture(app.driver, 'journeys-3-search');
    await clickWhenReady(app.driver, button('Clear search'), 'Clear search');
    await waitFor(async () => (await shownRows(app.driver)).length === 5, 'the whole tree again');

    await chooseFromMenu(app.driver, rowLocator('trip'), By.xpath('//*[@role="menuitemcheckbox" and normalize-space()="Pin Journey"]'), 'Trip to Lisbon');
    await waitFor(async () => (await pinMarks(app.driver, 'trip')) === 1, 'the pin mark');
    await picture(app.driver, 'journeys-4-pinned');

    // Behind the page's back Paths leaves Garden: the page still offers a place below it
    // that the host no longer has, and shows the host's own refusal.
    await mutate(app, 'move_journey', { journeyId: 'paths', parentId: null, position: 0 });
    const label = await drag(app.driver, 'trip', 'paths', 0.4);
    assert.equal(label, 'Move Trip to Lisbon into Garden, below Paths.');
    const refusal = await invoke(app.driver, 'mutate_journey_registry', {
      activeJourneyId: firstId,
      requestJson: JSON.stringify({ schemaVersion: SCHEMA, operation: 'move_journey', payload: { journeyId: 'trip', parentId: 'garden', position: 2 } }),
    });
    assert.ok('error' in refusal);
    await waitFor(async () => (await textOf(app.driver, 'drag-hint')) === refusal.error, 'the host\'s refusal in its words');
    await untilAsserted(async () => assert.deepEqual(await shownRows(app.driver), [first, 'garden', 'beds', 'paths', 'trip']), 'the tree as it was');
    await picture(app.driver, 'journeys-5-move-refused');

    await chooseFromMenu(app.driver, button('Show Journeys'), By.xpath('//*[@role="menuitem" and contains(., "Reload Journey tree")]'), 'Show Journeys');
    await waitFor(async () => (await textOf(app.driver, 'sidebar-status')) === 'Journey tree reloaded.', 'the reload');
    await untilAsserted(async () => assert.deepEqual(await shownRows(app.driver), ['paths', first, 'garden', 'beds', 'trip']), 'the reloaded tree');

    assert.equal(await drag(app.driver, 'trip', 'garden', 0), 'Move Trip to Lisbon into Garden, after its 1 Journey.');
    await waitFor(async () => (await textOf(app.driver, 'drag-hint')) === 'Moved Trip to Lisbon into Garden, after its 1 Journey.', 'the move');
    await untilAsserted(async () => {
      assert.deepEqual(await shownRows(app.driver), ['paths', first, 'garden', 'beds', 'trip']);
      assert.deepEqual(registryShape(), [['paths', []], [first, []], ['garden', [['beds', []], ['trip', []]]]]);
    }, 'the moved tree, shown and stored');
    await picture(app.driver, 'journeys-6-moved');
  });

  test('starts a Journey\'s thread and renames one of its conversations', { timeout: 240000 }, async () => {
    await clickWhenReady(app.driver, rowLocator('trip'), 'Trip to Lisbon');
    await waitForElement(app.driver, button('Start this Journey'), 'the start panel', { timeoutMs: 30000 });
    await picture(app.driver, 'journeys-7-start-panel');
    // Every heading the panel shows while it starts, as it shows them.
    await app.driver.executeScript(`
      window.__phases = [];
      new MutationObserver(() => {
        const heading = document.querySelector('[data-testid="start-phase"]');
        const text = heading ? heading.textContent : null;
        if (text !== null && window.__phases[window.__phases.length - 1] !== text) window.__phases.push(text);
      }).observe(document.body, { subtree: true, childList: true, characterData: true });`);
    await clickWhenReady(app.driver, button('Start this Journey'), 'Start this Journey');
    await waitFor(() => textOf(app.driver, 'conversation-surface'), 'the ready conversation', 120000);
    const phases = await app.driver.executeScript('return window.__phases;');
    assert.equal(phases[0], 'Preparing the conversation…');
    assert.ok(phases.includes('Creating the Pi session…'), phases.join(' | '));
    assert.ok(phases.length >= 3, phases.join(' | '));
    assert.equal(await textOf(app.driver, 'conversation-generation'), null, 'the first context is not named');
    await picture(app.driver, 'journeys-8-started');

    const record = JSON.parse(readFileSync(join(homeData(), 'journey-threads', 'trip.json'), 'utf8'));
    const channel = record.thread.runtimeChannel;
    const folder = join(homeData(), 'conversation-spaces', 'trip');
    mkdirSync(folder, { recursive: true });
    const catalogText = (entries) => JSON.stringify({ schemaVersion: '1.0.0', journeyId: 'trip', entries }, null, 2);
    const first = conversation('trip', 1, 'Tiles', channel);
    const second = conversation('trip', 2, 'Trams', channel);
    writeFileSync(join(folder, 'catalog.json'), catalogText([first, second]));

    await clickWhenReady(app.driver, button('Expand conversations for Trip to Lisbon'), 'Expand conversations');
    await waitFor(async () => (await app.driver.findElements(By.css('[data-testid="conversation-entry"]'))).length === 2, 'the two conversations');
    await picture(app.driver, 'journeys-9-conversations');

    // The conversation is gone from the catalog behind the page's back: the back end
    // refuses the rename and the list keeps the old title.
    writeFileSync(join(folder, 'catalog.json'), catalogText([second]));
    const renameVia = async (entryTitle, title) => {
      await chooseFromMenu(app.driver, By.xpath(`//*[@data-testid="conversation-entry"][.//*[normalize-space()="${entryTitle}"]]`),
        By.xpath('//*[@role="menuitem" and normalize-space()="Rename Conversation…"]'), entryTitle);
      await typeInto(app.driver, By.css('[data-testid="conversation-title-field"]'), title, 'the rename dialog');
      await clickWhenReady(app.driver, button('Rename Conversation'), 'Rename Conversation');
    };
    await renameVia('Tiles', 'blue tiles');
    const refused = await invoke(app.driver, 'rename_desktop_conversation', { journeyId: 'trip', conversationId: first.conversationId, title: 'blue tiles' });
    assert.ok('error' in refused);
    await waitFor(async () => (await textOf(app.driver, 'dialog-error')) === refused.error, 'the rename refusal in its words');
    await untilAsserted(async () => assert.equal(await textOf(app.driver, 'conversation-action'), refused.error), 'the refusal said in the list');
    await picture(app.driver, 'journeys-10-rename-refused');
    await clickWhenReady(app.driver, button('Cancel'), 'Cancel');
    await untilAsserted(async () => assert.ok((await textOf(app.driver, 'conversation-list')).includes('Tiles')), 'the old title kept');

    writeFileSync(join(folder, 'catalog.json'), catalogText([first, second]));
    // WebKitWebDriver under Xvfb types capitals without Shift, as small letters, so the
    // titles typed here are in small letters throughout.
    await renameVia('Tiles', '  blue   tiles ');
    await waitFor(async () => (await textOf(app.driver, 'conversation-action')) === 'Conversation renamed.', 'the rename');
    await untilAsserted(async () => {
      assert.ok((await textOf(app.driver, 'conversation-list')).includes('blue tiles'));
      const stored = JSON.parse(readFileSync(join(folder, 'catalog.json'), 'utf8'));
      assert.equal(stored.entries.find((entry) => entry.conversationId === first.conversationId).title, 'blue tiles');
    }, 'the new title shown and stored');
    await picture(app.driver, 'journeys-11-renamed');
  });

  test('creates, resets and deletes Desktop Conversations', { timeout: 300000 }, async () => {
    const folder = join(homeData(), 'conversation-spaces', 'trip');
    const storedEntries = () => JSON.parse(readFileSync(join(folder, 'catalog.json'), 'utf8')).entries;
    const entryTitled = (title) => By.xpath(`//*[@data-testid="conversation-entry"][.//*[normalize-space()="${title}"]]`);
    const create = async (title) => {
      await clickWhenReady(app.driver, button('Create new conversation in Trip to Lisbon'), 'Create new conversation');
      await typeInto(app.driver, By.css('[data-testid="conversation-title-field"]'), title, 'the create dialog');
      await clickWhenReady(app.driver, button('Create Conversation'), 'Create Conversation');
      await waitFor(async () => (await app.driver.findElements(By.css('[data-testid="conversation-dialog"]'))).length === 0, `the creation of ${title}`, 120000);
      await untilAsserted(async () => assert.equal(await app.driver.findElement(entryTitled(title)).getAttribute('aria-current'), 'page'), `${title} chosen`);
      return waitFor(() => storedEntries().find((stored) => stored.title === title), `${title} in the catalog`);
    };

    const market = await create('market day');
    assert.equal(market.authority.activeGeneration, 1);
    await waitFor(async () => ((await textOf(app.driver, 'conversation-surface')) ?? '').includes('market day'), 'the new conversation opened');
    await untilAsserted(async () => assert.equal(await app.driver.findElement(By.css('[data-testid="conversation-surface"]')).getAttribute('data-thread-id'), market.threadId),
      'the new conversation\'s thread');
    await picture(app.driver, 'journeys-12-created');

    await waitFor(async () => {
      await (await conversationMenuItem(app.driver, 'reset-context')).click();
      return true;
    }, 'the menu\'s reset chosen');
    const dialog = By.css('[role="alertdialog"][aria-label="Confirm agent context reset"]');
    await untilAsserted(async () => assert.match(await app.driver.findElement(dialog).getText(), /Context 1 · .* · the agent's context now/), 'the reset dialog');
    await picture(app.driver, 'journeys-13-reset-dialog');
    const confirmReset = By.xpath('//*[@role="alertdialog" and @aria-label="Confirm agent context reset"]//button[normalize-space()="Reset agent context" or @aria-label="Reset agent context"]');
    await withElement(app.driver, confirmReset, async (confirm) => {
      await app.driver.executeScript('arguments[0].scrollIntoView({ block: "center" });', confirm);
      await confirm.click();
    }, 'Reset agent context');
    await waitFor(async () => (await textOf(app.driver, 'reset-status')) === 'The agent starts afresh. What was said before stays readable.', 'the reset', 120000);
    await untilAsserted(async () => {
      assert.match(await textOf(app.driver, 'conversation-generation'), /Agent context 2/);
      const afterReset = storedEntries().find((stored) => stored.conversationId === market.conversationId);
      assert.equal(afterReset.authority.activeGeneration, 2);
      assert.deepEqual(afterReset.authority.generations.map((item) => item.status), ['inactive', 'ready']);
    }, 'the second context shown and stored');
    await picture(app.driver, 'journeys-14-reset');

    const spare = await create('old notes');
    await chooseFromMenu(app.driver, entryTitled('old notes'), By.xpath('//*[@role="menuitem" and normalize-space()="Delete Conversation…"]'), 'old notes');
    await waitForElement(app.driver, By.css('[aria-label="Delete the conversation"]'), 'the delete dialog');
    await picture(app.driver, 'journeys-15-delete-dialog');
    // The dialog names the folder the host's copy of the home lands in.
    const backups = await untilAsserted(async () => {
      const said = await app.driver.findElement(By.css('[aria-label="Delete the conversation"]')).getText();
      const named = said.match(/in (\/\S.*\/\.ostrel-desktop\/backups), and keeps it/)?.[1];
      assert.ok(named !== undefined, said);
      return named;
    }, 'the delete dialog naming the backups');
    const copiesBefore = existsSync(backups) ? readdirSync(backups).length : 0;
    await clickWhenReady(app.driver, button('Delete Conversation'), 'Delete Conversation');
    const deleted = await waitFor(async () => {
      const text = await textOf(app.driver, 'conversation-action');
      return text?.startsWith('Conversation deleted.') ? text : null;
    }, 'the deletion', 120000);
    assert.match(deleted, /^Conversation deleted\. (Ostrel kept|Ostrel no longer had it)/);
    await untilAsserted(async () => {
      assert.equal((await app.driver.findElements(entryTitled('old notes'))).length, 0);
      assert.ok(readdirSync(backups).filter((name) => name.endsWith('.db')).length > copiesBefore, `a copy in ${backups}`);
      assert.equal(storedEntries().some((stored) => stored.conversationId === spare.conversationId), false);
    }, 'the conversation gone, its copy kept');
    // The deleted conversation was selected: the Journey's own conversation is open again.
    // Read in the page: while the Journey's own thread is read again there is no surface for
    // a driver's find to take, and a find that finds nothing throws rather than waits.
    const shownThread = () => app.driver.executeScript(`return document.querySelector('[data-testid="conversation-surface"]')?.dataset.threadId ?? null;`);
    await waitFor(async () => (await shownThread()) === record('trip').thread.threadId, 'the Journey conversation');
    await picture(app.driver, 'journeys-16-deleted');
  });

  test('after a quit and a new start everything is as it was', { timeout: 240000 }, async () => {
    // Preferences are saved as they change; wait for the pin to be on disk before quitting.
    await waitFor(() => {
      const file = join(homeData(), 'journey-preferences.json');
      if (!existsSync(file)) return false;
      const { preferences } = JSON.parse(readFileSync(file, 'utf8'));
      return preferences.pinnedJourneyIds?.includes('trip') && preferences.activeJourneyId === 'trip';
    }, 'the preferences on disk');
    await invoke(app.driver, 'plugin:window|close').catch(() => {});
    await waitFor(() => programProcesses(home).length === 0, 'the program to end', 30000);
    await app.stop();

    app = await launch(home, { env: piEnv });
    await waitForFrame();
    await waitFor(() => textOf(app.driver, 'conversation-surface'), 'the started Journey\'s conversation', 30000);
    await waitFor(async () => ((await textOf(app.driver, 'conversation-list')) ?? '').includes('blue tiles'), 'the renamed conversation');
    await untilAsserted(async () => {
      const listed = await textOf(app.driver, 'conversation-list');
      assert.ok(listed.includes('market day') && !listed.includes('old notes'), listed);
      assert.equal(await app.driver.findElement(button('Show Journeys')).getAttribute('aria-pressed'), 'true');
      const first = registryShape()[1][0];
      assert.deepEqual(await shownRows(app.driver), ['paths', first, 'garden', 'beds', 'trip']);
      assert.equal(await pinMarks(app.driver, 'trip'), 1);
      assert.equal(await app.driver.findElement(rowLocator('trip')).getAttribute('aria-current'), 'page');
    }, 'the sidebar as it was');
    await clickWhenReady(app.driver, By.xpath('//*[@data-testid="conversation-entry"][.//*[normalize-space()="market day"]]'), 'market day');
    await waitFor(async () => /Agent context 2/.test((await textOf(app.driver, 'conversation-generation')) ?? ''), 'the reset conversation in its second generation');
    await picture(app.driver, 'journeys-17-after-restart');
  });

  test('lists the conversations that read and says how many could not', { timeout: 120000 }, async () => {
    const folder = join(homeData(), 'conversation-spaces', 'trip');
    const stored = JSON.parse(readFileSync(join(folder, 'catalog.json'), 'utf8'));
    const [good] = stored.entries;
    const broken = { ...conversation('trip', 9, 'Broken', good.authority.runtimeChannel), title: '   ' };
    const text = JSON.stringify({ ...stored, entries: [good, broken] }, null, 2);
    writeFileSync(join(folder, 'catalog.json'), text);
    await clickWhenReady(app.driver, button('Collapse conversations for Trip to Lisbon'), 'Collapse conversations');
    await clickWhenReady(app.driver, button('Expand conversations for Trip to Lisbon'), 'Expand conversations');
    await waitFor(async () => (await textOf(app.driver, 'conversation-note')) === 'One conversation of this Journey could not be read and is not listed.', 'the note of the left-out entry');
    await untilAsserted(async () => assert.equal((await app.driver.findElements(By.css('[data-testid="conversation-entry"]'))).length, 1), 'the one entry listed');
    assert.equal(readFileSync(join(folder, 'catalog.json'), 'utf8'), text, 'the catalog is kept as it was');
    await picture(app.driver, 'journeys-17b-left-out-entry');
  });

  test('sets a damaged conversation catalog aside and says so, never writing it over', { timeout: 120000 }, async () => {
    const folder = join(homeData(), 'conversation-spaces', 'trip');
    const damaged = '{"schemaVersion": "1.0.0", "journeyId": "trip", "entries": [ {"kind": ';
    writeFileSync(join(folder, 'catalog.json'), damaged);
    await clickWhenReady(app.driver, button('Collapse conversations for Trip to Lisbon'), 'Collapse conversations');
    await clickWhenReady(app.driver, button('Expand conversations for Trip to Lisbon'), 'Expand conversations');
    await waitFor(async () => (await textOf(app.driver, 'conversation-status')) === 'Desktop Conversation catalog is invalid.', 'the notice of the damaged catalog');
    await untilAsserted(async () => {
      const aside = readdirSync(folder).filter((name) => name.startsWith('catalog.json.unreadable-'));
      assert.equal(aside.length, 1, readdirSync(folder).join());
      assert.equal(readFileSync(join(folder, aside[0]), 'utf8'), damaged);
      assert.equal(existsSync(join(folder, 'catalog.json')), false);
      assert.equal((await app.driver.findElements(By.css('[data-testid="conversation-entry"]'))).length, 0);
    }, 'the damaged catalog set aside');
    await picture(app.driver, 'journeys-18-damaged-catalog');
  });
});
