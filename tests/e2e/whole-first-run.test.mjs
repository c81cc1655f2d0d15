// A new user's whole first run in the real window, each step through its own screen: the
// home created from the typed name, Pi installed by the runtime's own installer, the
// loopback model server's provider connected with an API key through Pi's sign-in, the
// OpenRouter key checked against a TLS server of our own and kept through a real Secret
// Service, the model chosen from Pi's catalog, the workspace, and the first message.
import assert from 'node:assert/strict';
import { existsSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { By } from 'selenium-webdriver';

import { DEFAULT_ANSWER, piModelsConfig } from '../fixtures/model_server.mjs';
import { clickWhenReady, gateStep, launch, makeHome, picture, programProcesses, typeInto, waitFor, waitForElement, waitForStep, withElement } from './harness.mjs';
import { startSignInPeers } from './sign-in-peers.mjs';
import { appDataOf, button, reach, sendMessage, startJourneyThread, textOf, waitForFrame, writePiModels } from './workspace.mjs';

const apiKey = 'sk-fixture-whole-run-0123456789';

const field = (label) => By.xpath(`//label[.//span[normalize-space()="${label}"]]//*[self::input or self::select]`);

describe('a new user\'s whole first run in the real window', () => {
  let home;
  let app;
  let peers;
  let keyring;
  let keyServer;
  let modelServer;

  before(async () => {
    home = makeHome();
    peers = await startSignInPeers(home);
    ({ keyring, keyServer, modelServer } = peers);
    // The model server as a provider Pi knows from models.json, with no key of its own.
    const config = piModelsConfig(modelServer.baseUrl);
    delete config.providers.fixture.apiKey;
    writePiModels(home, config);
    app = await launch(home, peers.launchOptions());
  });

  after(async () => {
    await app?.stop();
    await peers?.stop();
    home?.remove();
  });

  test('from "Create my Ostrel" to the workspace', { timeout: 420000 }, async () => {
    const { driver } = app;
    await typeInto(driver, By.xpath('//label[contains(., "What should your Ostrel call you?")]//input'), 'Ana Lima', 'the create screen');
    const name = By.xpath('//label[contains(., "Your Ostrel name")]//input');
    await waitFor(async () => (await driver.findElement(name).getAttribute('value')) === 'ana-lima', 'the derived name');
    await picture(driver, 'whole-first-run-1-create');
    await clickWhenReady(driver, button('Create my Ostrel'), 'Create my Ostrel');

    await waitForStep(driver, 'pi-install', 60000);
    assert.ok(existsSync(join(home.root, 'Ostrel Homes', 'ana-lima', '.ostrel-desktop', 'home.json')), 'the new home is marked');
    await picture(driver, 'whole-first-run-2-install-pi');
    await clickWhenReady(driver, button('Install Pi'), 'Install Pi');

    await waitForStep(driver, 'provider', 240000);
    const fixtureOption = By.xpath('//label[.//span[normalize-space()="Provider"]]//option[@value="fixture"]');
    await waitForElement(driver, fixtureOption, 'the model server\'s provider listed', { timeoutMs: 60000 });
    await picture(driver, 'whole-first-run-3-provider');
    await clickWhenReady(driver, fixtureOption, 'the model server\'s provider');
    await clickWhenReady(driver, button('Use an API key'), 'Use an API key');
    await typeInto(driver, By.css('[data-testid="sign-in-dialog"] input'), apiKey, 'the key prompt', { timeoutMs: 30000 });
    await clickWhenReady(driver, By.css('[data-testid="sign-in-dialog"] button[type="submit"]'), 'sign-in-dialog');

    await waitForStep(driver, 'openrouter');
    assert.equal(JSON.parse(readFileSync(join(home.root, '.pi', 'agent', 'auth.json'), 'utf8')).fixture.key, apiKey);
    await picture(driver, 'whole-first-run-4-openrouter');
    await typeInto(driver, field('OpenRouter key'), 'sk-or-v1-answer-200', 'the OpenRouter key');
    await clickWhenReady(driver, button('Check and keep'), 'Check and keep');

    await waitForStep(driver, 'model');
    assert.equal(keyServer.requests().at(-1).authorization, 'Bearer sk-or-v1-answer-200');
    const keyFile = join(appDataOf(home), 'openrouter-key.secret');
    assert.equal(statSync(keyFile).mode & 0o777, 0o600);
    assert.equal(readFileSync(keyFile).includes('sk-or-v1-answer-200'), false);
    const card = '//*[@data-testid="first-run-shell"]//section';
    const modelSelect = By.xpath(
      `${card}//label[normalize-space()="Pi model"]/following-sibling::select[1] | ${card}//label[starts-with(normalize-space(), "Pi model")]//select`,
    );
    await withElement(driver, modelSelect, async (select) => {
      await reach(driver, select);
      await select.findElement(By.xpath('./option[normalize-space()="fixture / Canned fixture model (canned)"]')).click();
    }, 'the catalog', { timeoutMs: 60000 });
    const reachAndClick = async (element) => {
      await reach(driver, element);
      await element.click();
    };
    await picture(driver, 'whole-first-run-5-model');
    await withElement(driver, By.xpath(`${card}//button[normalize-space()="Save model and continue"]`), reachAndClick, 'Save model and continue');

    await waitForFrame(driver);
    const settings = JSON.parse(readFileSync(join(appDataOf(home), 'agent-settings.json'), 'utf8'));
    assert.deepEqual(settings.globalProfile.model, { provider: 'fixture', model: 'canned' });
    await waitFor(async () => (await driver.findElements(By.css('[data-testid="activity-row"]'))).length > 0, 'the home\'s Journeys in the sidebar', 30000);
    await picture(driver, 'whole-first-run-6-workspace');

    // The first message of the new user, answered by the Pi the installer put in place.
    await startJourneyThread(driver);
    await sendMessage(driver, 'hello from a new user');
    await waitFor(async () => ((await textOf(driver, 'transcript')) ?? '').includes(DEFAULT_ANSWER), 'the first answer', 120000);
    assert.ok(modelServer.requests.some((request) => JSON.stringify(request.messages).includes('hello from a new user')));
    await waitFor(async () => !(await textOf(driver, 'run-status')), 'the turn to settle', 120000);
    await picture(driver, 'whole-first-run-7-first-answer');

    await app.stop();
    await waitFor(() => programProcesses(home).length === 0, 'no process of the program left', 30000);
  });
});
