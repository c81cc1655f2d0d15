// The agent's model in the real window: the first run's model step over the catalog the
// installed Pi lists (the loopback model server named as a provider in Pi's models.json),
// the settings window's global defaults and model intents, a Journey's own model through
// the profile dialog, all kept across a restart; and the words a refused document, a failed
// write and an unreadable catalog show, with the screen still usable.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { By } from 'selenium-webdriver';

import { piModelsConfig, startModelServer } from '../fixtures/model_server.mjs';
import {
  binary, clickWhenReady, gateStep, invoke, launch, makeHome, picture, untilAsserted, waitFor, waitForElement, waitForPageStart,
} from './harness.mjs';

const repo = resolve(import.meta.dirname, '..', '..');
const identifier = process.env.TESSELIN_IDENTIFIER ?? 'io.quillworks.tesselin';

const button = (label) => By.xpath(`.//button[normalize-space()="${label}"]`);
const named = (label) => By.xpath(`.//button[@aria-label="${label}"]`);
// A select by its label, whether the label holds it or names it.
const selectBy = (label) =>
  By.xpath(`.//label[normalize-space()="${label}"]/following-sibling::select[1] | .//label[starts-with(normalize-space(), "${label}")]//select`);

// WebKitWebDriver does not scroll the settings panel to what lies below its fold, and the
// panel's cards grow as their reads answer: bring the control into view first.
async function reach(element) {
  await element.getDriver().executeScript('arguments[0].scrollIntoView({ block: "center" });', element);
  return element;
}

async function press(scope, locator) {
  await (await reach(await scope.findElement(locator))).click();
}

async function choose(scope, label, optionText) {
  const select = await reach(await scope.findElement(selectBy(label)));
  await select.findElement(By.xpath(`./option[normalize-space()="${optionText}"]`)).click();
}

async function selectedText(scope, label) {
  const select = await scope.findElement(selectBy(label));
  return select.findElement(By.css('option:checked')).getText();
}

async function textOf(driver, css) {
  const found = await driver.findElements(By.css(css));
  return found.length === 0 ? '' : found[0].getText();
}

describe('the agent model in the real window', () => {
  let home;
  let app;
  let server;
  const appData = () => join(home.env.XDG_DATA_HOME, identifier);
  const settingsFile = () => join(appData(), 'agent-settings.json');
  const intentsFile = () => join(appData(), 'model-intents.json');
  const readJson = (file) => JSON.parse(readFileSync(file, 'utf8'));

  // The pinned Pi as its installer leaves it: the tree tools/setup made, linked in.
  function installPinnedPi() {
    const runtime = join(dirname(binary), 'ostrel-host');
    const { pi } = readJson(join(runtime, 'pin-receipt.json'));
    const target = join(appData(), 'pi', `pi-${pi.version}-${pi.lockfileSha256.slice(0, 12)}`);
    mkdirSync(target, { recursive: true });
    execFileSync('cp', ['-al', join(repo, 'host-runtime', 'pi', 'node_modules'), join(target, 'node_modules')]);
    writeFileSync(
      join(target, 'install-receipt.json'),
      JSON.stringify({ package: pi.package, version: pi.version, lockfileSha256: pi.lockfileSha256, bin: 'dist/bundle/cli.js' }),
    );
  }

  // Two models of the loopback server: one that thinks, one that does not.
  function writeModels({ brokenName = false } = {}) {
    const config = piModelsConfig(server.baseUrl);
    const [canned] = config.providers.fixture.models;
    config.providers.fixture.models.push({ ...canned, id: brokenName ? 'deep thought' : 'deep', name: 'Deep fixture model', reasoning: true });
    const agent = join(home.root, '.pi', 'agent');
    mkdirSync(agent, { recursive: true });
    writeFileSync(join(agent, 'models.json'), JSON.stringify(config));
  }

  async function start() {
    app = await launch(home);
    await waitForPageStart(app.driver);
  }

  async function restart() {
    await app.stop();
    await start();
  }

  async function waitForFrame() {
    await waitFor(
      async () => (await app.driver.findElements(By.css('[data-testid="frame"]'))).length > 0,
      'the main frame',
      60000,
    );
  }

  async function openModels() {
    await clickWhenReady(app.driver, named('Open settings'), 'Open settings');
    const dialog = await waitForElement(app.driver, By.css('[role="dialog"][aria-label="Settings"]'), 'the settings');
    await clickWhenReady(app.driver, By.xpath('//*[@role="dialog" and @aria-label="Settings"]//button[@role="tab" and normalize-space()="Models"]'), 'the Models tab');
    return dialog;
  }

  async function closeSettings() {
    await app.driver.findElement(By.css('[role="dialog"][aria-label="Settings"]')).findElement(button('Close')).click();
  }

  const region = (scope, label) => scope.findElement(By.css(`section[aria-label="${label}"]`));

  async function firstJourney() {
    const homes = join(appData(), 'homes');
    const [id] = readdirSync(homes);
    return readJson(join(homes, id, 'journey-registry.json')).roots[0];
  }

  before(async () => {
    home = makeHome();
    server = await startModelServer();
    writeModels();
    await start();
    const made = await invoke(app.driver, 'create_ostrel_home', { userName: 'ana', folder: null });
    assert.ok('ok' in made, made.error);
    installPinnedPi();
    // The context key is declined, so the OpenRouter step stays out of the way.
    const declined = await invoke(app.driver, 'decline_openrouter_key');
    assert.ok('ok' in declined, declined.error);
  });

  after(async () => {
    await app?.stop();
    await server?.close();
    home?.remove();
  });

  test('the first run offers the models Pi lists and keeps the one chosen', { timeout: 120000 }, async () => {
    // A stored document that is refused shows its words on the model step.
    writeFileSync(settingsFile(), JSON.stringify({ schemaVersion: '0.9.0' }));
    await restart();
    // The provider step moves on by itself once it has read that the fixture is ready.
    const step = await waitFor(async () => {
      const now = await gateStep(app.driver);
      return now === 'model' || now === 'provider' ? now : null;
    }, 'the provider or the model step', 30000);
    if (step === 'provider') {
      await waitFor(async () => (await gateStep(app.driver)) !== 'provider', 'the provider step to pass', 20000);
    }
    await waitFor(async () => (await gateStep(app.driver)) === 'model', 'the model step', 30000);
    const card = await app.driver.findElement(By.css('[data-testid="first-run-shell"] section'));
    await waitFor(async () => (await card.findElements(selectBy('Pi model'))).length > 0, 'the catalog', 60000);
    await untilAsserted(async () => {
      assert.equal(await textOf(app.driver, '[data-testid="first-run-shell"] [role="alert"]'), 'Agent settings schema version is unsupported.');
      const options = await (await card.findElement(selectBy('Pi model'))).findElements(By.css('option'));
      assert.deepEqual(await Promise.all(options.map((option) => option.getText())), [
        'Select a provider and model…',
        'fixture / Canned fixture model (canned)',
        'fixture / Deep fixture model (deep)',
      ]);
    }, 'the refusal and the catalog on the model step');
    await picture(app.driver, 'models-01-first-run-model-step');

    await choose(card, 'Pi model', 'fixture / Canned fixture model (canned)');
    await press(card, button('Save model and continue'));
    await waitForFrame();
    await untilAsserted(() => assert.deepEqual(readJson(settingsFile()).globalProfile, {
      model: { provider: 'fixture', model: 'canned' },
      thinkingLevel: 'pi-default',
      invocationMode: 'ostrel',
    }), 'the chosen model stored');
    await picture(app.driver, 'models-02-workspace-after-model-step');
  });

  test('global defaults, an intent made and removed, and a Journey\'s own model', { timeout: 120000 }, async () => {
    await restart();
    await waitForFrame();
    let dialog = await openModels();
    const defaults = await region(dialog, 'Global agent defaults');
    await waitFor(async () => (await defaults.getText()).includes('2 models available through Pi.'), 'the catalog line', 60000);
    // The models are named once Pi's providers have answered, which the settings ask again on opening.
    await waitFor(async () => (await defaults.findElements(By.xpath('.//option[normalize-space()="fixture / Deep fixture model (deep)"]'))).length > 0, 'the models named', 60000);
    await choose(defaults, 'Pi model', 'fixture / Deep fixture model (deep)');
    await choose(defaults, 'Thinking level', 'High thinking');
    await press(defaults, button('Save global defaults'));
    await waitFor(
      async () => (await dialog.getText()).includes('Global agent defaults saved on this device.'),
      'the defaults to be saved',
    );
    await untilAsserted(() => assert.deepEqual(readJson(settingsFile()).globalProfile.model, { provider: 'fixture', model: 'deep' }), 'the defaults stored');

    const editor = await region(dialog, 'Model Intents');
    for (const name of ['Careful review', 'Quick look']) {
      await editor.findElement(By.xpath('.//label[starts-with(normalize-space(), "Name")]//input')).sendKeys(name);
      await press(editor, button('Add intent'));
      await waitFor(async () => (await editor.getText()).includes(name), `the intent ${name}`);
    }
    await picture(app.driver, 'models-03-two-intents');
    await press(editor, named('Remove Quick look'));
    await waitFor(async () => !(await editor.getText()).includes('Quick look'), 'the intent to go');
    await untilAsserted(() => assert.deepEqual(readJson(intentsFile()).intents, [
      { id: 'careful-review', label: 'Careful review', bindings: [{ model: { provider: 'fixture', model: 'deep' }, thinkingLevel: 'pi-default' }] },
    ]), 'the one intent stored');
    await picture(app.driver, 'models-04-intent-removed');
    await closeSettings();

    // The Journey's own model, through the full selector of the model button.
    const journey = await firstJourney();
    await clickWhenReady(app.driver, By.css('.agent-model-button'), 'the model button');
    await clickWhenReady(app.driver, By.xpath('//*[@role="menuitem" and normalize-space()="Open full selector…"]'), 'Open full selector…');
    dialog = await waitForElement(app.driver, By.css('[role="dialog"][aria-label="Choose agent profile"]'), 'the profile dialog');
    await choose(dialog, 'Provider and model', 'fixture / Canned fixture model (canned)');
    await choose(dialog, 'Thinking level', 'No thinking');
    await picture(app.driver, 'models-05-profile-dialog');
    await press(dialog, button('Use model for this Journey'));
    await waitFor(
      async () => (await app.driver.findElements(By.css('[role="dialog"][aria-label="Choose agent profile"]'))).length === 0,
      'the dialog to close',
    );
    await untilAsserted(async () => {
      assert.deepEqual(readJson(settingsFile()).journeyOverrides, {
        [journey.id]: { model: { provider: 'fixture', model: 'canned' }, thinkingLevel: 'off' },
      });
      assert.equal(await textOf(app.driver, '.agent-model-button'), 'Canned fixture model · No thinking');
    }, 'the Journey\'s model stored and shown');
    await picture(app.driver, 'models-06-journey-model');
  });

  test('after a restart the choices are what the page shows', { timeout: 120000 }, async () => {
    await restart();
    await waitForFrame();
    await waitFor(async () => (await textOf(app.driver, '.agent-model-button')) === 'Canned fixture model · No thinking', 'the Journey\'s model');
    const dialog = await openModels();
    const defaults = await region(dialog, 'Global agent defaults');
    await waitFor(async () => (await selectedText(defaults, 'Pi model')) === 'fixture / Deep fixture model (deep)', 'the global model named', 60000);
    const editor = await region(dialog, 'Model Intents');
    await untilAsserted(async () => {
      assert.equal(await selectedText(defaults, 'Thinking level'), 'High thinking');
      assert.ok((await editor.getText()).includes("fixture / Deep fixture model (deep) · Pi's default thinking"));
      assert.ok(!(await editor.getText()).includes('Quick look'));
    }, 'the defaults and the intents as they were');
    await picture(app.driver, 'models-07-after-restart');

    // The session controls wait for the Pi process registry to be read; with no turn
    // running, its answer lets the session's choice be applied.
    await clickWhenReady(app.driver, By.xpath('//*[@role="dialog" and @aria-label="Settings"]//button[@role="tab" and normalize-space()="Diagnostics"]'), 'the Diagnostics tab');
    const controls = await region(dialog, 'Current session invocation controls');
    await untilAsserted(async () => assert.ok((await controls.getText()).includes("Effective model: fixture / Canned fixture model (canned) · No thinking — from this Journey's own choice")),
      'the effective model');
    const apply = await controls.findElement(button('Apply for this session'));
    const inspected = await invoke(app.driver, 'inspect_pi_invocations');
    assert.ok('ok' in inspected, inspected.error);
    await waitFor(async () => apply.isEnabled(), 'the session controls to be usable');
    await picture(app.driver, 'models-09-session-controls');
  });

  test('a failed write and refused or unreadable documents show their words; nothing chosen is lost', { timeout: 120000 }, async () => {
    writeFileSync(intentsFile(), JSON.stringify({ schemaVersion: '2.0.0', providerOrder: [], intents: [{ id: 'x', label: 'X', bindings: [] }] }));
    writeModels({ brokenName: true });
    await restart();
    await waitForFrame();
    const dialog = await openModels();
    const defaults = await region(dialog, 'Global agent defaults');
    await waitFor(
      async () => (await defaults.getText()).includes("Pi's list of models could not be read; the models already chosen can still be chosen."),
      'the catalog to fail',
      60000,
    );
    const editor = await region(dialog, 'Model Intents');
    await untilAsserted(async () => {
      assert.equal(await textOf(app.driver, '.settings-panel > [role="status"]'), 'Pi model catalog row is invalid.');
      assert.equal(await editor.findElement(By.css('[role="alert"]')).getText(), 'Model intent identity is invalid.');
      // The configured models stay selectable without the catalog; with models.json unusable, by their ids.
      assert.equal(await selectedText(defaults, 'Pi model'), 'fixture / deep');
    }, 'the refusals said, the chosen model kept');

    // A write that cannot land: the choice stays on screen and the file as it was.
    const before = readFileSync(settingsFile(), 'utf8');
    rmSync(settingsFile());
    mkdirSync(settingsFile());
    await choose(defaults, 'Thinking level', 'Low thinking');
    await press(defaults, button('Save global defaults'));
    const failure = await waitFor(async () => textOf(app.driver, '.settings-panel > [role="alert"]'), 'the failure');
    assert.match(failure, /agent settings/i);
    assert.equal(await selectedText(defaults, 'Thinking level'), 'Low thinking');
    await picture(app.driver, 'models-08-failed-write');
    rmSync(settingsFile(), { recursive: true });
    writeFileSync(settingsFile(), before);
    await press(defaults, button('Save global defaults'));
    await waitFor(
      async () => (await textOf(app.driver, '.settings-panel > [role="status"]')) === 'Global agent defaults saved on this device.',
      'the save to land',
    );
    assert.equal(readJson(settingsFile()).globalProfile.thinkingLevel, 'low');
    assert.ok(existsSync(intentsFile()));
  });
});
