// Pictures in the real window against the real back end and host runtime: an avatar chosen
// in the settings (the file dialog answered by the test), a persona given a built-in medal
// on its screen, and a Journey's picture drawn in the sidebar, all still there after a
// quit and a new start.
//
// The files a finished first run leaves are laid down, so the program starts in the
// workspace.
import assert from 'node:assert/strict';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { By } from 'selenium-webdriver';

import { clickWhenReady, invoke, launch, makeHome, picture, untilAsserted, waitFor, waitForElement } from './harness.mjs';
import { appDataOf, button, homeDataOf, layDownWorkspace, piEnv, waitForFrame } from './workspace.mjs';
import { pngOf } from '../fixtures/png.mjs';

const repo = resolve(import.meta.dirname, '..', '..');
const medal = (id) => readFileSync(join(repo, 'web', 'public', 'persona-medals', `${id}.png`));

// A photo-like PNG: a 640 x 400 RGB gradient, wider than tall.
function photo() {
  const [width, height] = [640, 400];
  const rows = [];
  for (let y = 0; y < height; y++) {
    const row = Buffer.alloc(1 + width * 3);
    for (let x = 0; x < width; x++) row.set([(x * 255) / width, (y * 255) / height, 160], 1 + x * 3);
    rows.push(row);
  }
  return pngOf({ width, height, colourType: 2, rows });
}

const imageOf = async (driver, css) =>
  driver.executeScript(`return document.querySelector(${JSON.stringify(css)})?.getAttribute('src') ?? null;`);

describe('pictures in the real window', () => {
  let home;
  let app;
  let journeyId;
  let answers;
  before(async () => {
    home = makeHome();
    journeyId = await layDownWorkspace(home, {
      baseUrl: 'http://127.0.0.1:9',
      prepare: async (prepared) => {
        const created = await invoke(prepared.driver, 'create_persona', {
          request: { persona: 'guide', name: 'The Guide', prompt: 'Lead the way.', description: 'Shows the way' },
        });
        assert.ok('ok' in created, created.error);
      },
    });
    writeFileSync(join(home.root, 'photo.png'), photo());
    writeFileSync(join(home.root, 'trip.png'), medal('quartermaster'));
    // Each start answers its dialogs from the first line of its own file.
    answers = { journey: join(home.root, 'journey-dialog'), avatar: join(home.root, 'avatar-dialog') };
    writeFileSync(answers.journey, `${JSON.stringify([join(home.root, 'trip.png')])}\n`);
    writeFileSync(answers.avatar, `${JSON.stringify([join(home.root, 'photo.png')])}\n`);
  });
  after(async () => {
    await app?.stop();
    home?.remove();
  });

  test("a Journey's picture is drawn in the sidebar, where its fallback glyph was", async () => {
    app = await launch(home, { env: { ...piEnv, TESSELIN_DIALOG_ANSWERS_FOR_TESTING: answers.journey } });
    await waitForFrame(app.driver);
    // The Journey takes its picture as its custom appearance, kept with the preferences.
    const imported = await invoke(app.driver, 'import_journey_custom_image', { journeyId });
    assert.ok('ok' in imported, imported.error);
    assert.ok(existsSync(join(homeDataOf(home), 'journey-appearance', `${journeyId}.png`)));
    const stored = await invoke(app.driver, 'load_journey_preferences');
    const document = JSON.parse(stored.ok);
    document.preferences.journeyAppearanceById = { [journeyId]: { kind: 'custom' } };
    assert.deepEqual(await invoke(app.driver, 'save_journey_preferences', { payload: JSON.stringify(document, null, 2) }), { ok: null });
    await app.stop();

    app = await launch(home, { env: { ...piEnv, TESSELIN_DIALOG_ANSWERS_FOR_TESTING: answers.avatar } });
    await waitForFrame(app.driver);
    const shown = await waitFor(() => imageOf(app.driver, 'img.journey-image'), "the Journey's picture in the sidebar", 30000);
    assert.equal(shown, imported.ok);
    await picture(app.driver, 'pictures-journey-sidebar');
  });

  test('the avatar is chosen in the settings and shown at the top right', async () => {
    const { driver } = app;
    await clickWhenReady(driver, button('Open settings'), 'Open settings');
    await clickWhenReady(driver, By.xpath('//button[@role="tab" and normalize-space()="You"]'), 'You');
    await clickWhenReady(driver, button('Choose photo…'), 'Choose photo…');
    await waitFor(
      async () => (await driver.findElement(By.css('[data-testid="avatar-status"]')).getText()) === 'Photo saved on this computer.',
      'the avatar to be saved',
      30000,
    );
    const avatar = await imageOf(driver, '[aria-label="User avatar"] img');
    assert.match(avatar, /^data:image\/png;base64,/);
    // The 640 x 400 photo, covered and cropped to 512 x 512.
    const stored = readFileSync(join(appDataOf(home), 'user-avatar', 'avatar.png'));
    assert.deepEqual([stored.readUInt32BE(16), stored.readUInt32BE(20)], [512, 512]);
    assert.deepEqual(readFileSync(join(appDataOf(home), 'user-avatar', 'avatar.png')), Buffer.from(avatar.split(',')[1], 'base64'));
    await picture(driver, 'pictures-avatar-settings');
    await clickWhenReady(driver, By.xpath('//*[@aria-modal="true" and @aria-label="Settings"]//button[normalize-space()="Close"]'), 'Close');
    assert.equal(await waitFor(() => imageOf(driver, '[data-testid="person-button"] img'), 'the person button'), avatar);
  });

  test('a persona takes a built-in medal on its screen', async () => {
    const { driver } = app;
    await clickWhenReady(driver, By.css('[data-testid="show-personas"]'), 'show-personas');
    const row = By.css('[data-testid="persona-row-guide"]');
    await waitForElement(driver, row, 'the persona row', { timeoutMs: 30000 });
    await picture(driver, 'pictures-personas-view');
    await clickWhenReady(driver, row, 'the persona row');
    await clickWhenReady(driver, button('Choose Stoic medal'), "the persona screen's medals", { timeoutMs: 30000 });
    await waitFor(async () => (await driver.findElements(By.xpath('//*[normalize-space()="Image saved."]'))).length > 0, 'Image saved.', 30000);
    const image = await imageOf(driver, '[aria-label="Persona"] img[alt="The image of The Guide"]');
    assert.equal(image, `data:image/png;base64,${medal('stoic').toString('base64')}`);
    await picture(driver, 'pictures-persona-screen');
    assert.deepEqual(readFileSync(join(homeDataOf(home), 'persona-appearance', 'guide.png')), medal('stoic'));
    await clickWhenReady(driver, By.xpath('//*[@aria-modal="true" and @aria-label="Persona"]//button[@aria-label="Close"]'), 'Close the persona');
  });

  test('after a quit and a new start every picture is still there', async () => {
    await app.stop();
    app = await launch(home, { env: piEnv });
    const { driver } = app;
    await waitForFrame(driver);
    const avatar = await waitFor(() => imageOf(driver, '[data-testid="person-button"] img'), 'the avatar after the restart', 30000);
    assert.deepEqual(readFileSync(join(appDataOf(home), 'user-avatar', 'avatar.png')), Buffer.from(avatar.split(',')[1], 'base64'));
    // The sidebar opens on the view it was left in: the personas.
    const mark = await waitFor(() => imageOf(driver, '[data-testid="persona-row-guide"] img'), "the persona's medal after the restart", 30000);
    assert.equal(mark, `data:image/png;base64,${medal('stoic').toString('base64')}`);
    await picture(driver, 'pictures-after-restart');
    await clickWhenReady(driver, button('Show Journey activity'), 'Show Journey activity');
    await waitFor(() => imageOf(driver, 'img.journey-image'), "the Journey's picture after the restart", 30000);
  });

  test("a persona's deletion first shows what it would take, its picture on this device included", async () => {
    const { driver } = app;
    await clickWhenReady(driver, By.css('[data-testid="show-personas"]'), 'show-personas');
    await clickWhenReady(driver, button('New persona'), 'New persona');
    await driver.findElement(By.xpath('//*[@aria-modal="true" and @aria-label="New persona"]//label[normalize-space()="Name"]/following-sibling::input')).sendKeys('Café Filosófico!');
    const id = By.xpath('//*[@aria-modal="true" and @aria-label="New persona"]//label[normalize-space()="Id"]/following-sibling::input');
    await untilAsserted(async () => assert.equal(await driver.findElement(id).getAttribute('value'), 'cafe-filosofico'), 'the id made of the name');
    await picture(driver, 'pictures-new-persona');
    await clickWhenReady(driver, By.xpath('//*[@aria-modal="true" and @aria-label="New persona"]//button[normalize-space()="Cancel"]'), 'Cancel');

    await clickWhenReady(driver, button('More for The Guide'), 'More for The Guide');
    await clickWhenReady(driver, By.xpath('//button[@role="menuitem" and normalize-space()="Delete persona…"]'), 'Delete persona…');
    const preview = await waitFor(
      async () => (await driver.findElements(By.xpath('//*[@aria-modal="true" and @aria-label="Delete persona"]//li[normalize-space()="Its image on this device"]')))[0],
      'the deletion preview',
      30000,
    );
    assert.ok(preview);
    await picture(driver, 'pictures-delete-persona');
    await clickWhenReady(driver, By.xpath('//*[@aria-modal="true" and @aria-label="Delete persona"]//button[normalize-space()="Cancel"]'), 'Cancel');
    assert.ok(existsSync(join(homeDataOf(home), 'persona-appearance', 'guide.png')));
  });
});
