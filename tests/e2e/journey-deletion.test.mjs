// A Journey that holds memories, deleted in the real window: a turn sent in it on the real
// back end, host runtime and Pi (against the stand-in model server) and delivered into the
// companion's memory.db, the companion's learning pass turning its words into a memory of
// the Journey, and then the Journey deleted from its sidebar menu after its preview. What the
// preview lists is what goes: memory.db keeps none of it, and the companion's backup, taken
// first, holds all of it.
//
// The files a finished first run leaves are laid down, so the program starts in the
// workspace; the OpenRouter key learning needs is kept in the test's own Secret Service.
import assert from 'node:assert/strict';
import { existsSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { By } from 'selenium-webdriver';

import { clickWhenReady, invoke, launch, makeHome, picture, untilAsserted, waitFor, waitForElement } from './harness.mjs';
import { startSignInPeers } from './sign-in-peers.mjs';
import {
  activeGenerationOf, button, drawnOnTop, homeDataOf, layDownWorkspace, memoryMessages, memoryRows, openJourneyMenuItem, ostrelHomeOf, piEnv,
  sendMessage, startJourneyThread, textOf, waitForFrame,
} from './workspace.mjs';

const SCHEMA = 'ostrel.journey-mutation@1.0';
const WORDS = 'we take the night train to porto and keep the tickets in the blue folder.';

describe('deleting a Journey that holds memories, in the real window', () => {
  let home;
  let peers;
  let app;
  let journeyId;
  const other = 'harbour-days';
  const start = () => launch(home, peers.launchOptions(piEnv));
  const ofJourney = (sql, database) => memoryRows(home, sql, [journeyId], database);

  before(async () => {
    home = makeHome();
    peers = await startSignInPeers(home);
    journeyId = await layDownWorkspace(home, {
      baseUrl: peers.modelServer.baseUrl,
      // A second Journey, so the one deleted is not the last.
      prepare: async (setup, first) => {
        const made = await invoke(setup.driver, 'mutate_journey_registry', {
          activeJourneyId: first,
          requestJson: JSON.stringify({
            schemaVersion: SCHEMA,
            operation: 'create_journey',
            payload: { slug: other, name: 'Harbour Days', description: 'The days spent by the harbour, written down.' },
          }),
        });
        assert.ok('ok' in made, made.error);
      },
    });
  });

  after(async () => {
    await app?.stop();
    await peers?.stop();
    home?.remove();
  });

  test('a turn and its delivery leave words the companion learns as a memory of the Journey', { timeout: 300000 }, async () => {
    app = await start();
    await waitForFrame(app.driver);
    const kept = await invoke(app.driver, 'save_openrouter_key', { key: 'sk-or-v1-answer-200' });
    assert.ok('ok' in kept, kept.error);
    await startJourneyThread(app.driver);
    await sendMessage(app.driver, WORDS);
    const conversationId = activeGenerationOf(home, journeyId).ostrelConversationId;
    await waitFor(() => memoryMessages(home, conversationId).length === 2, 'the turn delivered into memory.db', 120000);
    // The learning pass runs a while after the program starts, while no turn runs.
    await app.stop();
    app = await start();
    await waitForFrame(app.driver);
    await waitFor(
      async () => (await invoke(app.driver, 'ostrel_learning_status')).ok?.memories >= 1,
      'the learning pass to keep a memory',
      150000,
    );
    const memories = ofJourney('SELECT content FROM memories WHERE journey_id = ?');
    assert.equal(memories.length, 1);
    assert.ok(memories[0].content.includes('night train to porto'), memories[0].content);
  });

  test('its deletion lists the memories and takes them, after the companion\'s backup', { timeout: 240000 }, async () => {
    const { driver } = app;
    await clickWhenReady(driver, button('Show Journeys'), 'the Journeys list');
    const dialog = await openJourneyMenuItem(driver, journeyId, 'Delete Journey…');
    const listed = await waitForElement(driver, By.css('[aria-label="Will be deleted from Ostrel"]'), 'the list of what the deletion takes', {
      timeoutMs: 30000,
    }).catch(async (error) => {
      throw new Error(`${error.message}: ${await textOf(driver, 'administration-dialog')}`);
    });
    const items = await Promise.all((await listed.findElements(By.css('li'))).map((item) => item.getText()));
    assert.deepEqual(items, ['1 conversation', '1 memory', '2 messages']);
    const confirmButton = By.xpath('//*[@data-testid="administration-dialog"]//button[starts-with(normalize-space(), "Delete Journey")]');
    const confirm = await waitForElement(driver, confirmButton, 'the deletion to be offered', { enabled: true });
    await untilAsserted(async () => assert.equal(await driver.findElement(confirmButton).getText(), 'Delete Journey and 4 records'), 'the deletion counting its records');
    assert.equal(await drawnOnTop(driver, dialog), true, 'the dialog is drawn in the window, on top');
    assert.equal(await drawnOnTop(driver, confirm), true, 'its confirm button is drawn, on top');
    await picture(driver, 'journey-deletion-1-preview');

    await clickWhenReady(driver, confirmButton, 'the confirm button');
    await waitFor(async () => (await driver.findElements(By.css('[data-testid="administration-dialog"]'))).length === 0, 'the dialog to close', 60000);
    await waitFor(
      async () => (await driver.findElements(By.css(`[data-testid="journey-row"][data-journey-id="${journeyId}"]`))).length === 0,
      'the Journey gone from the tree',
    );
    // The other Journey becomes the one shown.
    await waitFor(
      () => driver.executeScript(`return document.querySelector('[data-testid="journey-row"][aria-current="page"]')?.dataset.journeyId === ${JSON.stringify(other)};`),
      'the other Journey to be selected',
    );
    assert.equal(await textOf(driver, 'sidebar-status') ?? '', '');
    await picture(driver, 'journey-deletion-2-deleted');

    // memory.db keeps nothing of it: its row, its conversation, their messages, its memory.
    assert.deepEqual(ofJourney('SELECT id FROM journeys WHERE id = ?'), []);
    assert.deepEqual(ofJourney('SELECT id FROM conversations WHERE journey_id = ?'), []);
    assert.deepEqual(ofJourney('SELECT id FROM memories WHERE journey_id = ?'), []);
    assert.deepEqual(memoryRows(home, 'SELECT count(*) AS n FROM messages'), [{ n: 0 }]);
    // The companion's backup, taken before, holds it all.
    const backups = join(ostrelHomeOf(home), '.ostrel-desktop', 'backups');
    const copies = readdirSync(backups).filter((name) => name.endsWith('.db')).sort();
    assert.ok(copies.length >= 1, 'a backup was taken');
    const backup = join(backups, copies.at(-1));
    assert.deepEqual(ofJourney('SELECT id FROM journeys WHERE id = ?', backup), [{ id: journeyId }]);
    assert.equal(ofJourney('SELECT id FROM memories WHERE journey_id = ?', backup).length, 1);
    assert.deepEqual(memoryRows(home, 'SELECT count(*) AS n FROM messages', [], backup), [{ n: 2 }]);
    // The app's own records of it were moved aside, not erased.
    const aside = readdirSync(join(homeDataOf(home), 'deleted-journeys')).filter((name) => name.endsWith(`-${journeyId}`));
    assert.equal(aside.length, 1);
    assert.ok(existsSync(join(homeDataOf(home), 'deleted-journeys', aside[0], 'journey-threads', `${journeyId}.json`)));
  });
});
