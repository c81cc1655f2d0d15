// The settings window's provider, key and learning sections in the real window, opened
// from the workspace: the model server's provider listed ready, a second provider of
// Pi's models.json connected through Pi's own API-key sign-in (once cancelled half way)
// and disconnected again; the OpenRouter key kept through a real Secret Service, tested,
// replaced and removed against a TLS server of our own, a refused key shown in its words
// with what was typed kept, a test while the server is gone; and the line telling what Ostrel learned, before and after the
// first learning pass.
//
// The test lays down what a finished first run leaves (a home, Pi installed, a provider in
// Pi's models.json, the OpenRouter key declined and agent settings saved) and starts in
// the workspace.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { By } from 'selenium-webdriver';

import { piModelsConfig } from '../fixtures/model_server.mjs';
import {
  clickWhenReady, gateStep, invoke, launch, makeHome, picture, typeInto, untilAsserted, waitFor, waitForElement, withElement,
} from './harness.mjs';
import { startSignInPeers } from './sign-in-peers.mjs';
import { agentSettings, appDataOf, installPinnedPi } from './workspace.mjs';

const apiKey = 'sk-fixture-settings-0123456789';
const refusal = 'OpenRouter did not accept this key. Check it on openrouter.ai/keys and paste it again.';
const noLearningYet =
  'Ostrel learns from a Conversation once it has been quiet for 30 minutes. It has not checked yet since Tesselin opened.';

const button = (label) => By.xpath(`.//button[normalize-space()="${label}"]`);
const field = (label) => By.xpath(`.//label[.//span[normalize-space()="${label}"]]//*[self::input or self::select]`);
const region = (label) => By.css(`[role="dialog"][aria-label="Settings"] section[aria-label="${label}"]`);

async function textOf(driver, locator) {
  try {
    const [found] = await driver.findElements(locator);
    return found === undefined ? null : await found.getText();
  } catch {
    // the element went away while it was read
    return null;
  }
}

// Whether a field of the settings window starts below the words of its label, as a
// reader expects, rather than running on from them on the same line.
async function fieldBelowItsWords(driver, words) {
  return driver.executeScript(
    `const span = [...document.querySelectorAll('[role="dialog"] label > span')].find((item) => item.textContent.trim() === arguments[0]);
     const control = span?.parentElement.querySelector('input, select');
     return control ? control.getBoundingClientRect().top >= span.getBoundingClientRect().bottom - 1 : null;`,
    words,
  );
}

// The room between a confirmation's two buttons, so that neither reads as part of the other.
async function roomBetweenButtons(driver, question) {
  return driver.executeScript(
    `const [first, second] = arguments[0].querySelectorAll('button');
     return second.getBoundingClientRect().left - first.getBoundingClientRect().right;`,
    question,
  );
}

async function rowTexts(driver) {
  try {
    const rows = await driver.findElements(By.css('ul[aria-label="Connected providers"] > li'));
    return await Promise.all(rows.map((row) => row.getText()));
  } catch {
    return [];
  }
}

describe('the settings window\'s provider, key and learning sections', () => {
  let home;
  let app;
  let peers;
  let keyring;
  let keyServer;
  let modelServer;
  const appData = () => appDataOf(home);
  const authFile = () => join(home.root, '.pi', 'agent', 'auth.json');
  const keyFile = () => join(appData(), 'openrouter-key.secret');
  const start = () =>
    launch(home, peers.launchOptions({ PI_CODING_AGENT_DIR: '', PI_CODING_AGENT_SESSION_DIR: '' }));
  const settingsWindow = () => app.driver.findElement(By.css('[role="dialog"][aria-label="Settings"]'));
  const showTab = async (label) => {
    await clickWhenReady(app.driver, By.xpath(`//*[@role="dialog" and @aria-label="Settings"]//button[@role="tab" and normalize-space()="${label}"]`), `the ${label} tab`);
  };
  const keyCard = () => app.driver.findElement(region('Ostrel\'s context · OpenRouter'));
  const keyLine = () => textOf(app.driver, By.css('[data-testid="openrouter-status"]'));
  const keyNote = () => textOf(app.driver, By.css('section[aria-label="Ostrel\'s context · OpenRouter"] [role="status"]'));
  // The settings panel scrolls: a button below its fold is brought into view first, as
  // the user would scroll to it.
  // `scope` is the locator of what holds the button: both are found again, as one step,
  // when either was drawn anew.
  const press = (scope, label) =>
    withElement(app.driver, scope, async (holder) => {
      const found = await holder.findElement(button(label));
      await app.driver.executeScript('arguments[0].scrollIntoView({ block: "center" });', found);
      await found.click();
    }, label);
  const keyRegion = region('Ostrel\'s context · OpenRouter');
  // Until no key operation runs: the buttons carry their names again.
  const keyIdle = () =>
    waitFor(async () => {
      const found = await (await keyCard()).findElements(button('Replace'));
      return found.length === 1 && (await found[0].isEnabled());
    }, 'the key operation to end', 30000);
  const learningText = () => textOf(app.driver, region('What Ostrel learned'));
  const showLearning = async () => {
    await app.driver.executeScript('arguments[0].scrollIntoView({ block: "end" });', await app.driver.findElement(region('What Ostrel learned')));
  };

  before(async () => {
    home = makeHome();
    peers = await startSignInPeers(home);
    ({ keyring, keyServer, modelServer } = peers);
    // Two providers of the model server: "fixture" with its key in models.json, so it is
    // ready from the start, and "second" with none, to be connected through a sign-in.
    const config = piModelsConfig(modelServer.baseUrl);
    config.providers.second = { ...config.providers.fixture };
    delete config.providers.second.apiKey;
    const agent = join(home.root, '.pi', 'agent');
    mkdirSync(agent, { recursive: true });
    writeFileSync(join(agent, 'models.json'), JSON.stringify(config));

    app = await start();
    const made = await invoke(app.driver, 'create_ostrel_home', { userName: 'ana', folder: null });
    assert.ok('ok' in made, made.error);
    assert.ok('ok' in (await invoke(app.driver, 'decline_openrouter_key')));
    assert.deepEqual(await invoke(app.driver, 'save_agent_settings', { payload: agentSettings }), { ok: null });
    await app.stop();
    installPinnedPi(appData());
    app = await start();
    await waitFor(
      async () => (await app.driver.findElements(By.css('[data-testid="frame"]'))).length > 0,
      'the workspace',
      60000,
    );
  });

  after(async () => {
    await app?.stop();
    await peers?.stop();
    home?.remove();
  });

  test('opened from the workspace, the Ostrel tab says nothing was learned yet', { timeout: 60000 }, async () => {
    await clickWhenReady(app.driver, By.xpath('//button[@aria-label="Open settings"]'), 'Open settings');
    await showTab('Ostrel');
    await waitFor(async () => (await learningText()) === noLearningYet, 'the learning line before any pass');
    await showLearning();
    await picture(app.driver, 'settings-1-learning-not-yet');
  });

  test('the Models tab lists the ready provider and connects another through an API key, once cancelled', { timeout: 90000 }, async () => {
    await showTab('Models');
    await waitFor(async () => (await rowTexts(app.driver)).length === 1, 'the connected list');
    // The key in models.json is Pi's configuration, not a sign-in Pi keeps: nothing to disconnect.
    await untilAsserted(async () => {
      assert.deepEqual(await rowTexts(app.driver), ['fixture Connected · from Pi\'s models.json']);
      const offered = await (await app.driver.findElement(region('Model providers'))).findElement(field('Connect another provider'));
      assert.equal(await offered.getAttribute('value'), 'ostrel-desktop:claude-code');
    }, 'the connected list and the provider offered');
    const card = await app.driver.findElement(region('Model providers'));
    const select = await card.findElement(field('Connect another provider'));
    assert.equal(await fieldBelowItsWords(app.driver, 'Connect another provider'), true);
    await picture(app.driver, 'settings-2a-providers');

    // A sign-in cancelled half way says so in the card's words and leaves the card as it was.
    await select.findElement(By.css('option[value="second"]')).click();
    await press(region('Model providers'), 'Use an API key');
    const keyPrompt = By.css('section[aria-label="Model providers"] [data-testid="sign-in-dialog"] input');
    await typeInto(app.driver, keyPrompt, 'typed, then cancelled', 'Pi\'s key prompt', { timeoutMs: 30000 });
    await press(By.css('[data-testid="sign-in-dialog"]'), 'Cancel');
    await waitFor(
      async () => (await textOf(app.driver, By.css('section[aria-label="Model providers"] [role="status"]'))) === 'Sign-in cancelled.',
      'the cancelled sign-in\'s words',
      30000,
    );
    await untilAsserted(async () => {
      assert.equal(await (await app.driver.findElement(region('Model providers'))).findElement(field('Connect another provider')).getAttribute('value'), 'second');
      assert.equal(await (await app.driver.findElement(region('Model providers'))).findElement(button('Use an API key')).isEnabled(), true);
    }, 'the card as it was');
    assert.equal(existsSync(authFile()) && readFileSync(authFile(), 'utf8').includes('typed'), false);
    await picture(app.driver, 'settings-2b-sign-in-cancelled');

    await press(region('Model providers'), 'Use an API key');
    await waitForElement(app.driver, keyPrompt, 'Pi\'s key prompt', { timeoutMs: 30000 });
    await untilAsserted(async () => {
      assert.equal(await app.driver.findElement(keyPrompt).getAttribute('type'), 'password');
      assert.equal(await textOf(app.driver, By.css('[data-testid="sign-in-dialog"] h3')), 'Connecting second');
    }, 'the key prompt of second');
    await typeInto(app.driver, keyPrompt, apiKey, 'the key');
    const words = await textOf(app.driver, By.css('[data-testid="sign-in-dialog"] label > span'));
    assert.equal(await fieldBelowItsWords(app.driver, words), true);
    // "Continue" is a button of its own size, not a bar across the card.
    const widths = await app.driver.executeScript(
      `const dialog = document.querySelector('[data-testid="sign-in-dialog"]');
       return [dialog.querySelector('button[type="submit"]').getBoundingClientRect().width, dialog.getBoundingClientRect().width];`,
    );
    assert.ok(widths[0] < widths[1] / 2, `Continue is ${widths[0]} wide in a dialog ${widths[1]} wide`);
    await picture(app.driver, 'settings-3-sign-in-dialog');
    await clickWhenReady(app.driver, By.css('[data-testid="sign-in-dialog"] button[type="submit"]'), 'Continue');

    await waitFor(
      async () => (await textOf(app.driver, By.css('section[aria-label="Model providers"] [role="status"]'))) === 'Connected to second.',
      'the sign-in\'s end',
      30000,
    );
    await waitFor(
      async () => (await rowTexts(app.driver)).includes('second Connected · API keyDisconnect'),
      'the new provider in the connected list',
      30000,
    );
    await untilAsserted(() => assert.equal(JSON.parse(readFileSync(authFile(), 'utf8')).second.key, apiKey), 'the key in Pi\'s sign-ins');
    // The workspace stays: the settings window is still over it.
    assert.equal((await app.driver.findElements(By.css('[data-testid="frame"]'))).length, 1);
    await picture(app.driver, 'settings-4-connected');
  });

  test('disconnecting asks first, then Pi forgets the sign-in', { timeout: 60000 }, async () => {
    const secondRow = '//ul[@aria-label="Connected providers"]/li[.//span[normalize-space()="second"]]';
    await clickWhenReady(app.driver, By.xpath(`${secondRow}//button[normalize-space()="Disconnect"]`), 'Disconnect second');
    await untilAsserted(async () => {
      const asking = await app.driver.findElement(By.xpath(`${secondRow}//*[@role="group"]`));
      // fixture stays connected, so there is no only-provider warning.
      assert.equal(await asking.getAttribute('aria-label'), 'Disconnect second? Pi forgets this sign-in, in Tesselin and in Pi in a terminal.');
    }, 'the disconnect question');
    const question = await app.driver.findElement(By.xpath(`${secondRow}//*[@role="group"]`));
    assert.ok((await roomBetweenButtons(app.driver, question)) >= 4, 'Disconnect and Keep stand apart');
    await picture(app.driver, 'settings-5-disconnect-question');
    await question.findElement(button('Disconnect')).click();

    await waitFor(
      async () => (await textOf(app.driver, By.css('section[aria-label="Model providers"] [role="status"]'))) === 'Disconnected second.',
      'the disconnect\'s words',
      30000,
    );
    await waitFor(async () => (await rowTexts(app.driver)).length === 1, 'second to leave the connected list', 30000);
    await untilAsserted(async () => {
      assert.equal(JSON.parse(readFileSync(authFile(), 'utf8')).second, undefined);
      const options = await app.driver.findElements(By.css('section[aria-label="Model providers"] select option[value="second"]'));
      assert.equal(options.length, 1, 'second is offered to connect again');
    }, 'second forgotten and offered again');
    await picture(app.driver, 'settings-6-disconnected');
  });

  test('a key OpenRouter refuses shows its words and stays in the field', { timeout: 60000 }, async () => {
    await showTab('Ostrel');
    const card = await keyCard();
    const input = await waitForElement(card, field('OpenRouter key'), 'the key form');
    assert.equal(await input.getAttribute('type'), 'password');
    assert.equal(await fieldBelowItsWords(app.driver, 'OpenRouter key'), true);
    await input.sendKeys('sk-or-v1-answer-401');
    await press(keyRegion, 'Check and keep');
    await waitFor(async () => (await keyNote()) === refusal, 'the refusal');
    await untilAsserted(async () => assert.equal(await (await keyCard()).findElement(field('OpenRouter key')).getAttribute('value'), 'sk-or-v1-answer-401'),
      'the refused key in the field');
    assert.equal(keyServer.requests().at(-1).authorization, 'Bearer sk-or-v1-answer-401');
    assert.equal(existsSync(keyFile()), false);
    await picture(app.driver, 'settings-7-key-refused');
  });

  test('a key the TLS server accepts is kept sealed through the Secret Service, and tested', { timeout: 60000 }, async () => {
    const card = await keyCard();
    const input = await card.findElement(field('OpenRouter key'));
    await input.clear();
    await input.sendKeys('sk-or-v1-answer-200-first');
    await press(keyRegion, 'Check and keep');
    await waitFor(async () => (await keyNote()) === 'OpenRouter accepted the key; it is kept on this computer.', 'the key to be kept');
    await untilAsserted(async () => assert.match(await keyLine(), /^A key is kept on this computer\. It worked on .+\.$/), 'the kept key\'s line');
    assert.equal(statSync(keyFile()).mode & 0o777, 0o600);
    assert.equal(readFileSync(keyFile()).includes('sk-or-v1-answer-200-first'), false);
    assert.match(keyring.search('name', 'openrouter-key-wrap'), /schema = io\.quillworks\.tesselin\.Secret/);
    await picture(app.driver, 'settings-8-key-kept');

    const asked = keyServer.requests().length;
    await press(keyRegion, 'Test');
    await waitFor(async () => keyServer.requests().length > asked, 'the test to reach the server');
    assert.equal(keyServer.requests().at(-1).authorization, 'Bearer sk-or-v1-answer-200-first');
    await keyIdle();
    await untilAsserted(async () => {
      assert.match(await keyLine(), /It worked on /);
      assert.equal(await keyNote(), null);
    }, 'the tested key\'s line');
    await picture(app.driver, 'settings-9-key-tested');
  });

  test('a replacement OpenRouter refuses keeps the old key and what was typed', { timeout: 60000 }, async () => {
    await press(keyRegion, 'Replace');
    const input = await (await keyCard()).findElement(field('New OpenRouter key'));
    assert.equal(await fieldBelowItsWords(app.driver, 'New OpenRouter key'), true);
    await input.sendKeys('sk-or-v1-answer-403');
    await press(keyRegion, 'Check and keep');
    await waitFor(async () => (await keyNote()) !== null, 'the refusal of the replacement');
    assert.equal(await keyNote(), refusal);
    await untilAsserted(async () => assert.equal(await (await keyCard()).findElement(field('New OpenRouter key')).getAttribute('value'), 'sk-or-v1-answer-403'),
      'the refused replacement in the field');
    await picture(app.driver, 'settings-10-replacement-refused');

    // Cancel leaves the old key, which still answers for itself.
    await press(keyRegion, 'Cancel');
    await untilAsserted(async () => assert.equal((await (await keyCard()).findElements(field('New OpenRouter key'))).length, 0), 'the replacement form gone');
    await keyIdle();
    await press(keyRegion, 'Test');
    await waitFor(async () => keyServer.requests().at(-1).authorization === 'Bearer sk-or-v1-answer-200-first', 'the old key to be tested');
  });

  test('a replacement the server accepts takes the old key\'s place', { timeout: 60000 }, async () => {
    await keyIdle();
    await press(keyRegion, 'Replace');
    const input = await waitFor(async () => (await keyCard()).findElement(field('New OpenRouter key')), 'the replacement field');
    assert.equal(await input.getAttribute('value'), '', 'the refused replacement is not offered again');
    await input.sendKeys('sk-or-v1-answer-200-second');
    await press(keyRegion, 'Check and keep');
    await waitFor(async () => (await keyNote()) === 'OpenRouter accepted the key; it is kept on this computer.', 'the replacement to be kept');
    await untilAsserted(async () => assert.equal((await (await keyCard()).findElements(field('New OpenRouter key'))).length, 0), 'the replacement form gone');
    assert.equal(readFileSync(keyFile()).includes('sk-or-v1-answer-200-second'), false);
    await keyIdle();
    await press(keyRegion, 'Test');
    await waitFor(async () => keyServer.requests().at(-1).authorization === 'Bearer sk-or-v1-answer-200-second', 'the new key to be tested');
    await picture(app.driver, 'settings-11-key-replaced');
  });

  test('a test that cannot reach OpenRouter says so and keeps the key', { timeout: 60000 }, async () => {
    await keyIdle();
    await keyServer.close();
    await press(keyRegion, 'Test');
    await waitFor(
      async () => /^A key is kept on this computer\. OpenRouter could not be reached on .+\.$/.test((await keyLine()) ?? ''),
      'the could-not-be-reached line',
      30000,
    );
    await keyIdle();
    assert.equal((await invoke(app.driver, 'openrouter_key_status')).ok.configured, true);
    assert.equal(existsSync(keyFile()), true);
    await picture(app.driver, 'settings-12-key-unreachable');
  });

  test('removing the key asks first; the first run then asks for one again', { timeout: 60000 }, async () => {
    await keyIdle();
    await press(keyRegion, 'Remove');
    await untilAsserted(async () => assert.match(await (await keyCard()).findElement(By.css('[role="group"][aria-label="Remove the key?"]')).getText(),
      /^Remove the key\? Without a key, your turns still work/), 'the remove question');
    const question = await (await keyCard()).findElement(By.css('[role="group"][aria-label="Remove the key?"]'));
    const removeQuestion = By.css('[role="dialog"][aria-label="Settings"] section[aria-label="Ostrel\'s context · OpenRouter"] [role="group"][aria-label="Remove the key?"]');
    assert.ok((await roomBetweenButtons(app.driver, question)) >= 4, 'Remove and Keep stand apart');
    await picture(app.driver, 'settings-13-remove-question');
    await press(removeQuestion, 'Remove');
    // No key kept and none declined: the first run's OpenRouter step takes the workspace's
    // place at once, with the removal's words.
    await waitFor(async () => (await gateStep(app.driver)) === 'openrouter', 'the OpenRouter step');
    await untilAsserted(async () => assert.match(await app.driver.findElement(By.css('[data-testid="first-run-shell"]')).getText(), /The key was removed from this computer\./),
      'the removal\'s words');
    assert.equal(existsSync(keyFile()), false);
    assert.deepEqual((await invoke(app.driver, 'openrouter_key_status')).ok, { configured: false, lastCheck: null, declined: false });
    await picture(app.driver, 'settings-14-key-removed');

    await clickWhenReady(app.driver, By.xpath('//*[@data-testid="first-run-shell"]//button[normalize-space()="Not now"]'), 'Not now');
    await waitFor(
      async () => (await app.driver.findElements(By.css('[data-testid="frame"]'))).length > 0,
      'the workspace again',
    );
    await waitFor(async () => (await invoke(app.driver, 'openrouter_key_status')).ok?.declined === true, 'the decline to be kept');
    // The settings window comes back as it was left, with the key form.
    await untilAsserted(async () => {
      const selected = await (await settingsWindow()).findElement(By.css('[role="tab"][aria-selected="true"]'));
      assert.equal(await selected.getText(), 'Ostrel');
      assert.equal((await (await keyCard()).findElements(field('OpenRouter key'))).length, 1);
    }, 'the settings window as it was left');
  });

  test('after the first learning pass, the Ostrel tab tells what it found', { timeout: 150000 }, async () => {
    const status = await waitFor(
      async () => (await invoke(app.driver, 'ostrel_learning_status')).ok,
      'the first learning pass',
      120000,
    );
    await showTab('Models');
    await showTab('Ostrel');
    const expected = {
      learned: /^Checked on .+: nothing new to learn\.$/,
      no_key: /^On .+, Conversations were ready to learn from, but no OpenRouter key is kept\. Ostrel learns once one is\.$/,
      failed: /^Learning did not finish on .+ It tries again in ten minutes\.$/,
    }[status.outcome];
    await waitFor(async () => expected.test((await learningText()) ?? ''), `the learning line for ${JSON.stringify(status)}`);
    await showLearning();
    await picture(app.driver, 'settings-15-learning');
  });
});
