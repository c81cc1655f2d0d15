// A new user's first hour in each language the page speaks, in the real window: English as
// the system's language gives, or Brazilian Portuguese as the person chooses it in the
// settings, and then the workspace, the first Journey's start, a first answer, the
// conversation's menu, the new Journey's form, every tab of the settings and the question
// asked before quitting while the agent answers show no word of the other language, in what is drawn and in what a label, a title or a placeholder says.
//
// Pictures: build/e2e-pictures/languages-<language>-*.png.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { after, before, describe, test } from 'node:test';
import { By } from 'selenium-webdriver';

import { piModelsConfig, startModelServer } from '../fixtures/model_server.mjs';
import { clickWhenReady, invoke, launch, makeHome, picture, programProcesses, typeInto, waitFor } from './harness.mjs';
import { layDownWorkspace, piEnv, textOf, waitForFrame } from './workspace.mjs';

const portuguese = JSON.parse(readFileSync(new URL('../../web/src/texts/pt-BR.json', import.meta.url), 'utf8'));

// Words that only the one language writes: a text of the other language shows some of them.
const markers = {
  en: /\b(the|and|your|you|is|are|this|that|with|not|was|has|have|to|of|for|from|in|on|it|now|ago|today|yesterday)\b/i,
  'pt-BR': /(^|[^\p{L}])(você|não|uma|para|com|está|seu|sua|seus|suas|os|das|dos|ao|é|nenhum|nenhuma|ainda)(?![\p{L}])/iu,
};
const other = { en: 'pt-BR', 'pt-BR': 'en' };
// Neither language's words: the message typed and the model's answer.
const MESSAGE = 'ping 42';
const ANSWER = 'pong 42';
// The message whose answer streams until the program quits, and that answer.
const LONG = 'ping 42 at length';
const never = new Promise(() => {});
// The product's name, the same in every language.
const PRODUCT = 'Tesselin for Ostrel';

// Everything the page shows a person at this moment: the lines drawn, and the labels, titles
// and placeholders of what is visible.
function shownTexts(driver) {
  return driver.executeScript(`
    const seen = [];
    for (const line of document.body.innerText.split('\\n')) if (line.trim() !== '') seen.push(line.trim());
    for (const element of document.querySelectorAll('[aria-label], [title], [placeholder], [alt]')) {
      const box = element.getBoundingClientRect();
      if (box.width === 0 && box.height === 0) continue;
      if (getComputedStyle(element).visibility === 'hidden') continue;
      for (const name of ['aria-label', 'title', 'placeholder', 'alt']) {
        const value = element.getAttribute(name);
        if (value) seen.push(value.trim());
      }
    }
    return seen;
  `);
}

for (const language of ['pt-BR', 'en']) {
  const say = (english) => (language === 'en' ? english : portuguese[english] ?? english);
  const button = (english) => By.xpath(`//button[normalize-space()="${say(english)}" or @aria-label="${say(english)}"]`);

  describe(`the first hour in ${language}`, () => {
    let home;
    let app;
    let modelServer;
    const found = [];

    // Records each text of the other language, with where it was seen; the test fails at its
    // end with all of them, so that one run names every one.
    async function look(where) {
      await picture(app.driver, `languages-${language}-${where}`);
      for (const text of await shownTexts(app.driver)) {
        if (text.includes(MESSAGE) || text.includes(ANSWER) || text === PRODUCT) continue;
        if (markers[other[language]].test(text)) found.push(`${where}: ${text}`);
      }
    }

    before(async () => {
      home = makeHome();
      modelServer = await startModelServer({
        reply: (body) =>
          JSON.stringify(body).includes(LONG)
            ? { text: `${ANSWER} `.repeat(40), chunkDelayMs: 50, pauses: [{ after: 3, until: never }] }
            : { text: ANSWER },
      });
      await layDownWorkspace(home, { models: piModelsConfig(modelServer.baseUrl) });
      app = await launch(home, { env: piEnv });
      await waitForFrame(app.driver);
    });

    after(async () => {
      await app?.stop();
      await modelServer?.close();
      home?.remove();
    });

    test('speaks one language from the workspace to the settings', { timeout: 300000 }, async () => {
      const settings = By.xpath(`//*[@role="dialog" and @aria-label="${say('Settings')}"]`);
      if (language !== 'en') {
        // The machine has no locale but C: the person chooses the language.
        await clickWhenReady(app.driver, By.xpath('//button[@aria-label="Open settings"]'), 'Open settings');
        await clickWhenReady(app.driver, By.xpath('//*[@role="dialog" and @aria-label="Settings"]//button[@role="tab" and normalize-space()="You"]'), 'the settings window');
        const menu = await waitFor(async () => (await app.driver.findElements(By.xpath('//select[@aria-label="Language of the app"]')))[0], 'the language menu');
        // WebKitWebDriver cannot click an option: the choice is made as the menu makes it.
        await app.driver.executeScript(`
          const setter = Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set;
          setter.call(arguments[0], arguments[1]);
          arguments[0].dispatchEvent(new Event('change', { bubbles: true }));`, menu, language);
        await waitFor(async () => (await app.driver.findElements(settings)).length > 0, 'the settings in the chosen language');
        await clickWhenReady(app.driver, By.xpath(`//*[@role="dialog" and @aria-label="${say('Settings')}"]//header//button[normalize-space()="${say('Close')}"]`), 'Close the settings');
        await waitFor(async () => (await app.driver.findElements(settings)).length === 0, 'the settings to close');
      }
      assert.equal(await app.driver.executeScript('return document.documentElement.lang;'), language);
      await look('1-workspace');

      await clickWhenReady(app.driver, button('Start this Journey'), 'the start panel', { timeoutMs: 30000 });
      await waitFor(() => textOf(app.driver, 'composer'), 'the composer of the ready conversation', 120000);
      await look('2-started');

      await typeInto(app.driver, By.css(`textarea[aria-label="${say('Your message')}"]`), MESSAGE, 'the message');
      await clickWhenReady(app.driver, button('Send message'), 'Send to be offered', { timeoutMs: 30000 });
      await waitFor(async () => ((await textOf(app.driver, 'transcript')) ?? '').includes(ANSWER), 'the answer', 120000);
      await waitFor(async () => !(await textOf(app.driver, 'run-status')), 'the turn to settle', 120000);
      await look('3-answer');

      // The conversation's menu, with its note on chapters, and the new Journey's form.
      await clickWhenReady(app.driver, button('Journey conversation menu'), 'the conversation menu button');
      await waitFor(() => textOf(app.driver, 'conversation-menu'), 'the conversation menu');
      await look('3-conversation-menu');
      await clickWhenReady(app.driver, button('Journey conversation menu'), 'Journey conversation menu');
      await waitFor(async () => (await app.driver.findElements(By.css('[data-testid="conversation-menu"]'))).length === 0, 'the menu to close');
      await clickWhenReady(app.driver, button('Show Journeys'), 'the Journeys view');
      await clickWhenReady(app.driver, button('Create new Journey'), 'the new Journey button');
      const administration = By.xpath(`//*[@role="dialog" and @aria-label="${say('Journey administration')}"]`);
      await waitFor(async () => (await app.driver.findElements(administration)).length > 0, 'the new Journey form');
      await look('3-new-journey');
      await clickWhenReady(app.driver, By.xpath(`//*[@role="dialog" and @aria-label="${say('Journey administration')}"]//button[normalize-space()="${say('Cancel')}"]`), 'Cancel the administration');
      await waitFor(async () => (await app.driver.findElements(administration)).length === 0, 'the form to close');

      await clickWhenReady(app.driver, By.xpath(`//button[@aria-label="${say('Open settings')}"]`), 'Open settings');
      await waitFor(async () => (await app.driver.findElements(settings)).length > 0, 'the settings window');
      const tabs = await app.driver.findElements(By.xpath(`//*[@role="dialog" and @aria-label="${say('Settings')}"]//*[@role="tab"]`));
      assert.ok(tabs.length > 3, 'the settings tabs');
      for (let index = 0; index < tabs.length; index += 1) {
        const [tab] = (await app.driver.findElements(By.xpath(`(//*[@role="dialog" and @aria-label="${say('Settings')}"]//*[@role="tab"])[${index + 1}]`)));
        await tab.click();
        await waitFor(async () => (await tab.getAttribute('aria-selected')) === 'true', `settings tab ${index + 1}`);
        await look(`4-settings-${index + 1}`);
      }
      await clickWhenReady(app.driver, By.xpath(`//*[@role="dialog" and @aria-label="${say('Settings')}"]//header//button[normalize-space()="${say('Close')}"]`), 'Close the settings');
      await waitFor(async () => (await app.driver.findElements(settings)).length === 0, 'the settings to close');

      // Quitting while the agent answers asks first, in the same language.
      await typeInto(app.driver, By.css(`textarea[aria-label="${say('Your message')}"]`), LONG, 'the long message');
      await clickWhenReady(app.driver, button('Send message'), 'Send to be offered', { timeoutMs: 30000 });
      await waitFor(async () => ((await textOf(app.driver, 'transcript')) ?? '').includes(`${ANSWER} ${ANSWER}`), 'the long answer streaming', 120000);
      await invoke(app.driver, 'plugin:window|close').catch(() => {});
      await waitFor(() => textOf(app.driver, 'quit-summary'), 'the quit question', 30000);
      await look('5-quit-asked');
      await app.driver.findElement(By.css('[data-testid="quit-anyway"]')).click().catch(() => {});
      await waitFor(() => programProcesses(home).length === 0, 'the program to end', 60000);
      assert.deepEqual(found, [], `texts of ${other[language]} in a ${language} page`);
    });
  });
}
