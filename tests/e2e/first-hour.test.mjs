// A new user's first hour in the real window, on a screen of its own and a session bus on
// which no keyring runs (as on a desktop without one): the workspace and a first answer
// pictured whole at the window sizes that matter, with what must hold in them (icons drawn,
// the product's name whole, the transcript below the conversation's header, buttons apart),
// and the OpenRouter key refused in plain words because nothing could keep it, the key typed
// still in the field. A models.json that Pi takes but cannot use (an unknown api, a server
// that refuses) is told in Pi's or the provider's words on the turn that tried it.
//
// Pictures: build/e2e-pictures/first-hour-*-<width>x<height>.png.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { By } from 'selenium-webdriver';

import { firstLine } from '../fixtures/children.mjs';
import { piModelsConfig, startModelServer } from '../fixtures/model_server.mjs';
import { clickWhenReady, launch, makeHome, typeInto, waitFor, withElement } from './harness.mjs';
import { shootAll, startScreen, windowSizes } from './screen.mjs';
import {
  appDataOf, button, layDownWorkspace, messageBox, piEnv, sendMessage, startJourneyThread, textOf, waitForFrame,
} from './workspace.mjs';

const noKeyring =
  'No keyring is running on this computer, and Tesselin keeps the OpenRouter key only in one. ' +
  'On Debian the gnome-keyring package gives one: install it, sign out and back in, then try again.';

// A session bus that can start no service: nothing answers for the Secret Service on it.
async function startBareBus(root) {
  const folder = join(root, 'bare-bus');
  mkdirSync(folder, { recursive: true });
  const config = join(folder, 'session.conf');
  writeFileSync(
    config,
    `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=${folder}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
`,
  );
  const bus = spawn('dbus-daemon', [`--config-file=${config}`, '--nofork', '--print-address=1'], {
    env: { PATH: '/usr/bin:/bin', HOME: root },
    stdio: ['ignore', 'pipe', 'ignore'],
  });
  const exited = new Promise((done) => bus.on('exit', done));
  const address = await firstLine(bus, 'dbus-daemon');
  return {
    address,
    async stop() {
      bus.kill();
      await exited;
    },
  };
}

// A port of the loopback on which nothing listens: a server that refuses connections.
async function closedPort() {
  const server = createServer();
  await new Promise((done) => server.listen(0, '127.0.0.1', done));
  const { port } = server.address();
  await new Promise((done) => server.close(done));
  return port;
}

// Where the page lays out what a user must be able to read: every rectangle of interest.
function layout(driver) {
  return driver.executeScript(`
    const box = (element) => {
      if (!element) return null;
      const r = element.getBoundingClientRect();
      return { top: r.top, bottom: r.bottom, left: r.left, right: r.right, width: r.width, height: r.height };
    };
    const name = document.querySelector('[data-testid="product-name"]');
    // Icon buttons: a button that names itself by its label alone, with no words of its own.
    const iconButtons = [...document.querySelectorAll('button[aria-label]')]
      .filter((button) => button.offsetParent !== null && button.textContent.trim() === '')
      .map((button) => ({ label: button.getAttribute('aria-label'), drawn: button.querySelector('svg') !== null }));
    // Glyphs that no font of a plain machine has drawn inside a visible button.
    const boxed = [...document.querySelectorAll('button')]
      .filter((button) => button.offsetParent !== null && /[\\u{1F300}-\\u{1FAFF}\\u{FF01}-\\u{FF5E}]/u.test(button.textContent))
      .map((button) => button.textContent.trim());
    // Buttons side by side in one row: the room between each and the next.
    const touching = [];
    for (const row of document.querySelectorAll('body *')) {
      const buttons = [...row.children].filter((child) => child.tagName === 'BUTTON' && child.offsetParent !== null);
      for (let i = 1; i < buttons.length; i += 1) {
        const a = buttons[i - 1].getBoundingClientRect();
        const b = buttons[i].getBoundingClientRect();
        const sameLine = Math.abs(a.top - b.top) < 2 && a.height > 0 && b.height > 0;
        if (sameLine && b.left - a.right < 2) touching.push(buttons[i - 1].textContent.trim() + ' | ' + buttons[i].textContent.trim());
      }
    }
    return {
      name: name && { box: box(name), whole: name.scrollWidth <= name.clientWidth + 1, parent: box(name.parentElement) },
      iconButtons,
      boxed,
      touching,
      header: box(document.querySelector('[data-testid="conversation-header"]')),
      scroll: box(document.querySelector('[data-testid="transcript-scroll"]')),
    };
  `);
}

function checkLayout(found, size) {
  const at = `${size.width}x${size.height}`;
  assert.ok(found.name !== null, `the product's name at ${at}`);
  assert.ok(found.name.whole, `the product's name whole at ${at}`);
  assert.ok(found.name.box.right <= found.name.parent.right + 1, `the product's name inside its header at ${at}`);
  const undrawn = found.iconButtons.filter((item) => !item.drawn).map((item) => item.label);
  assert.deepEqual(undrawn, [], `icon buttons without a drawing at ${at}`);
  assert.deepEqual(found.boxed, [], `buttons whose glyph a plain machine lacks at ${at}`);
  assert.deepEqual(found.touching, [], `buttons side by side with no room between them at ${at}`);
}

describe('a new user\'s first hour', () => {
  let home;
  let app;
  let screen;
  let bus;
  let modelServer;

  before(async () => {
    home = makeHome();
    modelServer = await startModelServer();
    await layDownWorkspace(home, { models: piModelsConfig(modelServer.baseUrl) });
    screen = await startScreen();
    bus = await startBareBus(home.root);
    app = await launch(home, { bus: bus.address, env: { ...piEnv, DISPLAY: screen.display } });
    await waitForFrame(app.driver);
  });

  after(async () => {
    await app?.stop();
    await bus?.stop();
    await screen?.stop();
    await modelServer?.close();
    home?.remove();
  });

  test('the workspace holds at each window size: icons drawn, the product\'s name whole', { timeout: 120000 }, async () => {
    for (const size of windowSizes) {
      await app.driver.manage().window().setRect({ x: 0, y: 0, ...size });
      await waitFor(
        () => app.driver.executeScript('return window.outerWidth === arguments[0];', size.width),
        `the window at ${size.width}x${size.height}`,
      );
      checkLayout(await layout(app.driver), size);
    }
    await shootAll(app.driver, screen, 'first-hour-1-workspace');
  });

  test('a first answer reads below the conversation\'s header, at each size', { timeout: 300000 }, async () => {
    await startJourneyThread(app.driver);
    // A Desktop Conversation of the Journey, whose header names it above the transcript.
    await clickWhenReady(app.driver, button('Expand conversations for My first Journey'), 'Expand conversations for My first Journey');
    await clickWhenReady(app.driver, button('Create new conversation in My first Journey'), 'Create new conversation in My first Journey');
    await typeInto(app.driver, By.css('[data-testid="conversation-title-field"]'), 'notes', 'the create dialog');
    await clickWhenReady(app.driver, button('Create Conversation'), 'Create Conversation');
    await waitFor(async () => (await app.driver.findElements(By.css('[data-testid="conversation-dialog"]'))).length === 0, 'the creation', 120000);
    await clickWhenReady(app.driver, By.xpath('//*[@data-testid="conversation-entry"][.//*[normalize-space()="notes"]]'), 'notes');
    await waitFor(async () => (await app.driver.findElements(By.css('[aria-label="First message suggestions"]'))).length > 0, 'its starting points', 60000);
    await sendMessage(app.driver, 'hello there');
    await waitFor(async () => ((await textOf(app.driver, 'transcript')) ?? '').includes('canned'), 'the answer', 120000);
    await waitFor(async () => !(await textOf(app.driver, 'run-status')), 'the turn to settle', 120000);
    for (const size of windowSizes) {
      await app.driver.manage().window().setRect({ x: 0, y: 0, ...size });
      await waitFor(
        () => app.driver.executeScript('return window.outerWidth === arguments[0];', size.width),
        `the window at ${size.width}x${size.height}`,
      );
      const found = await layout(app.driver);
      checkLayout(found, size);
      assert.ok(found.header !== null && found.scroll !== null, 'the header and the transcript');
      assert.ok(found.scroll.top >= found.header.bottom - 1, `the transcript below the header at ${size.width}x${size.height}`);
    }
    await shootAll(app.driver, screen, 'first-hour-2-answer');
  });

  test('a models.json with an unknown api, or a server that refuses, gets Pi\'s or the provider\'s words', { timeout: 300000 }, async () => {
    const file = join(home.root, '.pi', 'agent', 'models.json');
    const sound = readFileSync(file, 'utf8');
    const closed = await closedPort();
    const cases = [
      ['unknown-api', (config) => { config.providers.fixture.api = 'openai-completionz'; }, /No API provider registered for api: openai-completionz/],
      ['refused', (config) => { config.providers.fixture.baseUrl = `http://127.0.0.1:${closed}/v1`; }, /Connection error/],
    ];
    try {
      for (const [name, change, words] of cases) {
        const config = JSON.parse(sound);
        change(config);
        writeFileSync(file, JSON.stringify(config));
        await app.driver.findElement(messageBox).clear();
        await sendMessage(app.driver, `try ${name}`);
        await waitFor(async () => words.test(await app.driver.findElement(By.css('body')).getText()), `the words for ${name}`, 120000);
        await waitFor(async () => !(await textOf(app.driver, 'run-status')), `the turn of ${name} to end`, 120000);
        await shootAll(app.driver, screen, `first-hour-3-${name}`);
      }
    } finally {
      writeFileSync(file, sound);
    }
  });

  test('with no keyring running the key is refused in plain words and stays typed', { timeout: 120000 }, async () => {
    await clickWhenReady(app.driver, By.xpath('//button[@aria-label="Open settings"]'), 'Open settings');
    await clickWhenReady(app.driver, By.xpath('//*[@role="dialog" and @aria-label="Settings"]//button[@role="tab" and normalize-space()="Ostrel"]'), 'the settings window');
    const card = By.css('section[aria-label="Ostrel\'s context · OpenRouter"]');
    const keyField = By.xpath('//section[@aria-label="Ostrel\'s context · OpenRouter"]//label[.//span[normalize-space()="OpenRouter key"]]//input');
    await typeInto(app.driver, keyField, 'sk-or-v1-typed-by-hand', 'the key field');
    await withElement(app.driver, By.xpath('//section[@aria-label="Ostrel\'s context · OpenRouter"]//button[normalize-space()="Check and keep"]'), async (keep) => {
      await app.driver.executeScript('arguments[0].scrollIntoView({ block: "center" });', keep);
      await keep.click();
    }, 'Check and keep');
    const said = await waitFor(async () => {
      const text = await app.driver.findElement(card).getText();
      return text.includes(noKeyring) ? text : null;
    }, 'the keyring sentence', 30000);
    // Neither the service's D-Bus name nor the program's identifier reaches the user.
    assert.doesNotMatch(said, /freedesktop|io\.quillworks/);
    assert.equal(await app.driver.findElement(keyField).getAttribute('value'), 'sk-or-v1-typed-by-hand');
    assert.equal(existsSync(join(appDataOf(home), 'openrouter-key.secret')), false);
    assert.deepEqual((await layout(app.driver)).touching, [], 'buttons side by side in the settings window');
    await shootAll(app.driver, screen, 'first-hour-4-no-keyring');
  });
});
