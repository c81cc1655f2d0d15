// The Journey administration in the real window against the real back end and host
// runtime: a Journey created in a folder the user chooses (the folder and picture dialogs
// answered by the test) with its language and picture, its ground laid and its briefing's
// sections written; then renamed, moved under another Journey and deleted after its
// preview. After each step the tree the window shows and the companion's memory.db agree,
// and again after a quit and a new start.
//
// The files a finished first run leaves are laid down, so the program starts in the
// workspace.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { By } from 'selenium-webdriver';

import { clickWhenReady, invoke, launch, makeHome, picture, typeInto, untilAsserted, waitFor, waitForElement } from './harness.mjs';
import { button, homeDataOf, layDownWorkspace, memoryRows, openJourneyMenuItem, piEnv, textOf, waitForFrame } from './workspace.mjs';

const repo = resolve(import.meta.dirname, '..', '..');

// The companion's Journeys as memory.db holds them: id, name and parent, by id.
const memoryJourneys = (home) => memoryRows(home, 'SELECT id, name, parent_id, project_path FROM journeys ORDER BY id');

// The tree as the window draws it: each row's id, its name and the row it is nested under
// (the rows are one list, each indented by its depth).
function shownTree(driver) {
  return driver.executeScript(`
    const trail = [];
    return [...document.querySelectorAll('[data-testid="journey-row"]')].map((row) => {
      const depth = Math.round((parseFloat(row.style.paddingLeft) - 8) / 14);
      trail.length = depth;
      const parent = depth === 0 ? null : trail[depth - 1] ?? null;
      trail[depth] = row.dataset.journeyId;
      return { id: row.dataset.journeyId, name: row.getAttribute('aria-label').split(', ')[0], parent };
    }).sort((a, b) => (a.id < b.id ? -1 : 1));`);
}

async function treeAgreesWithMemory(driver, home, what) {
  let last;
  await waitFor(
    async () => {
      const shown = (await shownTree(driver)).map((row) => ({ id: row.id, name: row.name, parent: row.parent }));
      const stored = memoryJourneys(home).map((row) => ({ id: row.id, name: row.name, parent: row.parent_id ?? null }));
      last = { shown, stored };
      return JSON.stringify(shown) === JSON.stringify(stored);
    },
    `the tree and memory.db to agree ${what}`,
    30000,
  ).catch((error) => {
    throw new Error(`${error.message}: ${JSON.stringify(last)}`);
  });
  return last.stored;
}

const dialogButton = (label) => By.xpath(`//*[@data-testid="administration-dialog"]//button[normalize-space()="${label}"]`);
const dialogField = (label) => By.css(`[data-testid="administration-dialog"] [aria-label="${label}"]`);

const replaceText = (driver, locator, text) => typeInto(driver, locator, text, `the field to hold "${text}"`);

const dialogClosed = (driver) =>
  waitFor(async () => (await driver.findElements(By.css('[data-testid="administration-dialog"]'))).length === 0, 'the dialog to close', 60000);

async function selectOption(driver, label, optionText) {
  const select = await driver.findElement(dialogField(label));
  await select.findElement(By.xpath(`./option[normalize-space()="${optionText}"]`)).click();
}

describe('the Journey administration in the real window', () => {
  let home;
  let app;
  let firstId;
  let folder;
  let answers;
  const slug = 'atlas-of-rivers';

  before(async () => {
    home = makeHome();
    firstId = await layDownWorkspace(home, { baseUrl: 'http://127.0.0.1:9' });
    folder = join(home.root, 'projects', 'atlas');
    mkdirSync(folder, { recursive: true });
    const pictureFile = join(repo, 'web', 'public', 'persona-medals', 'quartermaster.png');
    answers = join(home.root, 'dialog-answers');
    // The folder dialog first, then the picture's.
    writeFileSync(answers, `${JSON.stringify([folder])}\n${JSON.stringify([pictureFile])}\n`);
  });

  after(async () => {
    await app?.stop();
    home?.remove();
  });

  test('creates a Journey in a chosen folder, with its language, picture, ground and briefing', { timeout: 240000 }, async () => {
    app = await launch(home, { env: { ...piEnv, TESSELIN_DIALOG_ANSWERS_FOR_TESTING: answers } });
    const { driver } = app;
    await waitForFrame(driver);
    await clickWhenReady(driver, button('Show Journeys'), 'Show Journeys');
    await clickWhenReady(driver, button('Create new Journey'), 'Create new Journey');
    await waitForElement(driver, By.css('[data-testid="administration-dialog"]'), 'the create form');
    await driver.findElement(dialogField('Name')).sendKeys('Atlas of Rivers');
    await untilAsserted(async () => assert.equal(await driver.findElement(dialogField('Slug')).getAttribute('value'), slug), 'the slug made of the name');
    await driver.findElement(dialogField('Description')).sendKeys('Every river of the atlas, mapped and described.');
    await selectOption(driver, 'Language', 'Brazilian Portuguese');
    await selectOption(driver, 'Parent', 'Root');
    await clickWhenReady(driver, By.xpath('//label[normalize-space()="Use an existing folder"]/input'), 'Use an existing folder');
    await clickWhenReady(driver, dialogButton('Choose…'), 'Choose…');
    await waitFor(async () => (await driver.findElement(dialogField('Project folder')).getAttribute('value')) === folder, 'the chosen folder');
    await waitFor(
      async () => (await textOf(driver, 'ground-notes')) === 'The folder exists and is empty. It gets the five starting files.',
      'the ground preview of the chosen folder',
    );
    await clickWhenReady(driver, dialogButton('Choose custom image…'), 'Choose custom image…');
    await waitFor(
      async () => (await textOf(driver, 'appearance-message')) === 'Picture saved on this computer.',
      'the picture to be imported',
      30000,
    );
    await picture(driver, 'administration-1-create-form');
    await clickWhenReady(driver, dialogButton('Confirm'), 'Confirm');
    await dialogClosed(driver);
    await waitFor(
      async () => (await textOf(driver, 'sidebar-status')) === 'The working agreement is in the briefing of Atlas of Rivers.',
      'the briefing to be written',
      60000,
    );

    // Registered in the companion with the folder, and selected.
    const stored = memoryJourneys(home).find((row) => row.id === slug);
    assert.deepEqual([stored?.name, stored?.parent_id, stored?.project_path], ['Atlas of Rivers', null, folder]);
    await waitFor(
      () => driver.executeScript(`return document.querySelector('[data-testid="journey-row"][aria-current="page"]')?.dataset.journeyId === ${JSON.stringify(slug)};`),
      'the new Journey to be selected',
    );
    // Its ground, in its language.
    for (const file of ['process/agreements.md', 'product/readme.md', 'product/decisions.md', 'project/readme.md', 'project/history.md']) {
      assert.ok(existsSync(join(folder, file)), file);
    }
    // Its briefing holds the app's two sections, in its language.
    const briefing = await invoke(driver, 'read_journey_briefing', { journeyId: slug });
    assert.ok('ok' in briefing, briefing.error);
    assert.match(briefing.ok.content, /## Language\n\nO idioma desta Journey é português do Brasil \(`pt-BR`\)\./);
    assert.match(briefing.ok.content, /## Working Agreement\n\nO app mantém esta seção como está\./);
    // Its picture, kept on this device and drawn in its row.
    assert.ok(existsSync(join(homeDataOf(home), 'journey-appearance', `${slug}.png`)));
    await waitFor(
      () => driver.executeScript(`return document.querySelector('[data-journey-id=${JSON.stringify(slug)}] img.journey-image') !== null;`),
      "the Journey's picture in its row",
    );
    const preferences = JSON.parse((await invoke(driver, 'load_journey_preferences')).ok).preferences;
    assert.equal(preferences.journeyLanguageById[slug], 'pt-BR');
    assert.deepEqual(preferences.journeyAppearanceById[slug], { kind: 'custom' });
    // Its start panel, having read the briefing again with the sections in it, offers to set
    // it up.
    await waitFor(async () => (await driver.findElements(button('Start and set up'))).length === 1, 'the offer to set it up', 30000);
    assert.equal((await driver.findElements(button('Start this Journey'))).length, 0);
    await treeAgreesWithMemory(driver, home, 'after the creation');
    await picture(driver, 'administration-2-created');
  });

  test('renames and moves it, the tree and memory.db agreeing after each step', { timeout: 240000 }, async () => {
    const { driver } = app;
    await openJourneyMenuItem(driver, slug, 'Edit Journey…');
    await replaceText(driver, dialogField('Name'), 'Atlas of Streams');
    await clickWhenReady(driver, dialogButton('Save changes'), 'Save changes');
    await dialogClosed(driver);
    const renamed = await treeAgreesWithMemory(driver, home, 'after the rename');
    assert.equal(renamed.find((row) => row.id === slug)?.name, 'Atlas of Streams');

    await openJourneyMenuItem(driver, slug, 'Move Journey…');
    const firstName = memoryJourneys(home).find((row) => row.id === firstId).name;
    await selectOption(driver, 'Parent', firstName);
    await picture(driver, 'administration-3-move-form');
    await clickWhenReady(driver, dialogButton('Confirm'), 'Confirm');
    await dialogClosed(driver);
    const moved = await treeAgreesWithMemory(driver, home, 'after the move');
    assert.equal(moved.find((row) => row.id === slug)?.parent, firstId);
    await picture(driver, 'administration-4-moved');
  });

  test('deletes it after its preview, keeping the folder the user chose', { timeout: 240000 }, async () => {
    const { driver } = app;
    await openJourneyMenuItem(driver, slug, 'Delete Journey…');
    const preview = await waitForElement(driver, By.css('[data-testid="deletion-preview"]'), 'the deletion preview', { timeoutMs: 30000 }).catch(
      async (error) => {
        throw new Error(`${error.message}: ${await textOf(driver, 'administration-dialog')}`);
      },
    );
    const previewText = await preview.getText();
    assert.match(previewText, /Also delete everything inside/);
    // A folder the user chose is never emptied: the back end says so, and the box is off.
    const box = await driver.findElement(By.css('.administration-also-delete input'));
    assert.equal(await box.isEnabled(), false);
    assert.match(previewText, /was not made by Tesselin for this Journey/);
    await picture(driver, 'administration-5-delete-preview');
    const confirm = await driver.findElement(By.xpath('//*[@data-testid="administration-dialog"]//button[starts-with(normalize-space(), "Delete Journey")]'));
    await confirm.click();
    await dialogClosed(driver);
    const left = await treeAgreesWithMemory(driver, home, 'after the deletion');
    assert.equal(left.some((row) => row.id === slug), false);
    // The folder and its files stay; the app's records of the Journey were moved aside.
    assert.deepEqual(readdirSync(folder).sort(), ['process', 'product', 'project']);
    assert.ok(existsSync(join(homeDataOf(home), 'deleted-journeys')));
    assert.equal(existsSync(join(homeDataOf(home), 'journey-appearance', `${slug}.png`)), false);
    const registry = JSON.parse(readFileSync(join(homeDataOf(home), 'journey-registry.json'), 'utf8'));
    assert.equal(JSON.stringify(registry).includes(slug), false);
    await picture(driver, 'administration-6-deleted');
  });

  test('the tree and memory.db still agree after a quit and a new start', { timeout: 240000 }, async () => {
    await app.stop();
    app = await launch(home, { env: piEnv });
    await waitForFrame(app.driver);
    await clickWhenReady(app.driver, button('Show Journeys'), 'Show Journeys');
    const rows = await treeAgreesWithMemory(app.driver, home, 'after a new start');
    assert.deepEqual(rows.map((row) => row.id), [firstId]);
  });
});
