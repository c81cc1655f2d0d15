// The first run in the real window: a fresh application data folder asks for a home, and
// creating one through the screens binds it.
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { By } from 'selenium-webdriver';
import { clickWhenReady, gateStep, invoke, launch, makeHome, untilAsserted, waitFor } from './harness.mjs';
import { checkedSizes, screenProblems } from './screen-check.mjs';
import { shoot, startScreen } from './screen.mjs';

const identifier = process.env.TESSELIN_IDENTIFIER ?? 'io.quillworks.tesselin';
const homeSteps = new Set(['checking', 'reinstall', 'wsl', 'adoption', 'create']);

async function waitForStep(driver, wanted, what) {
  // While the page is reloaded there is no step.
  return waitFor(async () => {
    const step = await gateStep(driver);
    return step !== null && wanted(step) ? step : null;
  }, what, 30000);
}

function button(label) {
  return By.xpath(`//button[normalize-space()="${label}"]`);
}

describe('first run', () => {
  let home;
  let app;
  let screen;
  before(async () => {
    home = makeHome();
    screen = await startScreen({ width: 1440, height: 900 });
    app = await launch(home, { env: { DISPLAY: screen.display } });
  });
  after(async () => {
    await app?.stop();
    await screen?.stop();
    home?.remove();
  });

  test('a fresh application data folder shows the gate on the create screen', async () => {
    await waitForStep(app.driver, (step) => step === 'create', 'the create screen');
    await untilAsserted(async () => {
      const card = await app.driver.findElement(By.css('[data-testid="first-run-shell"] section'));
      assert.equal(await card.getAttribute('aria-label'), 'Connect your Ostrel');
      const shell = await app.driver.findElement(By.css('[data-testid="first-run-shell"]'));
      assert.equal(await shell.getAttribute('data-channel'), 'user');
      assert.match(await card.getText(), /^TESSELIN FOR OSTREL|^Tesselin for Ostrel/);
      assert.ok((await card.getText()).includes('Create your Ostrel'));
    }, 'the create card');
    // The card as drawn at each size: whole in the window with room around it, its buttons
    // apart from each other, and nothing beside it that makes the page scroll (the larger
    // size first, so that the window is left at its default one).
    for (const size of [...checkedSizes].reverse()) {
      await shoot(app.driver, screen, 'first-run-create', size);
      assert.deepEqual(await screenProblems(app.driver, '[data-testid="first-run-shell"] section', { title: 'h2' }), [], `at ${size.width}x${size.height}`);
      const [above, below, overflow] = await app.driver.executeScript(
        `const card = document.querySelector('[data-testid="first-run-shell"] section').getBoundingClientRect();
         return [card.top, window.innerHeight - card.bottom, document.scrollingElement.scrollHeight - window.innerHeight];`,
      );
      assert.ok(above >= 24 && below >= 24, `the card's room above and below at ${size.width}x${size.height}: ${above}, ${below}`);
      assert.ok(overflow <= 0, `the page scrolls by ${overflow} px at ${size.width}x${size.height}`);
    }
    const status = await invoke(app.driver, 'inspect_runtime_channel');
    assert.equal(status.ok.status, 'unbound');
  });

  test('creating a home through the screens binds it and moves past the home steps', async () => {
    const typed = await app.driver.findElement(
      By.xpath('//label[contains(., "What should your Ostrel call you?")]//input'),
    );
    await typed.sendKeys('Édith Ünal');
    const name = By.xpath('//label[contains(., "Your Ostrel name")]//input');
    await waitFor(async () => (await app.driver.findElement(name).getAttribute('value')) === 'edith-unal', 'the derived name');
    await clickWhenReady(app.driver, button('Create my Ostrel'), 'Create my Ostrel');

    const binding = join(home.env.XDG_DATA_HOME, identifier, 'runtime-home.v2.json');
    await waitFor(() => existsSync(binding), 'the home binding', 60000);
    const saved = JSON.parse(readFileSync(binding, 'utf8'));
    assert.equal(saved.homePath, join(home.root, 'Ostrel Homes', 'edith-unal'));
    assert.ok(existsSync(join(saved.homePath, '.ostrel-desktop', 'home.json')), 'the new home is marked');

    // The page reloads on the new binding and the gate asks for what comes next.
    const step = await waitForStep(app.driver, (next) => !homeSteps.has(next), 'a step past the home screens');
    const status = await invoke(app.driver, 'inspect_runtime_channel');
    assert.equal(status.ok.status, 'validated');
    assert.equal(step, status.ok.piInstalled === false ? 'pi-install' : step);
    assert.equal(status.ok.ostrelUser, 'edith-unal');
    // The new home's user is the one the typed name was kept for: the page takes it over.
    await waitFor(
      async () =>
        (await app.driver.executeScript(
          'return window.localStorage.getItem("ostrel-desktop:onboarding-name:v1");',
        )) === null,
      'the onboarding name to be taken over',
    );
  });
});
