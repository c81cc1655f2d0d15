// The first run's provider and OpenRouter steps in the real window, on the real back end:
// the pinned Pi installed through "Install Pi", the loopback model server as a provider of
// Pi's models.json, an API-key sign-in to it, and the OpenRouter key checked against a TLS
// server of our own and kept through a real Secret Service.
//
// The installer is the stand-in of tests/fixtures told to leave the install to the test,
// which lays the pinned Pi that tools/setup installed (host-runtime/pi) where the real
// installer would, so Pi's own sign-in script runs on it.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { By } from 'selenium-webdriver';
import { piModelsConfig } from '../fixtures/model_server.mjs';
import {
  binary, clickWhenReady, gateStep, invoke, launch, makeHome, picture, reloadPage, typeInto, untilAsserted, waitFor, waitForElement, waitForStep,
} from './harness.mjs';
import { startSignInPeers } from './sign-in-peers.mjs';

const repo = resolve(import.meta.dirname, '..', '..');
const identifier = process.env.TESSELIN_IDENTIFIER ?? 'io.quillworks.tesselin';
const standIn = resolve(import.meta.dirname, '..', 'fixtures', 'fake_pi_installer.mjs');
const apiKey = 'sk-fixture-e2e-0123456789';
const refusal = 'OpenRouter did not accept this key. Check it on openrouter.ai/keys and paste it again.';

const button = (label) => By.xpath(`//button[normalize-space()="${label}"]`);
const field = (label) => By.xpath(`//label[.//span[normalize-space()="${label}"]]//*[self::input or self::select]`);

async function texts(driver, locator) {
  return Promise.all((await driver.findElements(locator)).map((element) => element.getText()));
}

async function waitForText(driver, text, what) {
  return waitFor(async () => (await driver.findElement(By.css('[data-testid="first-run-shell"]')).getText()).includes(text), what);
}

describe('the provider and OpenRouter steps', () => {
  let home;
  let app;
  let peers;
  let keyring;
  let keyServer;
  let modelServer;
  let release;
  let installTarget;
  const appData = () => join(home.env.XDG_DATA_HOME, identifier);
  const reload = () => reloadPage(app.driver);

  before(async () => {
    home = makeHome();
    peers = await startSignInPeers(home);
    ({ keyring, keyServer, modelServer } = peers);
    // The model server as a provider Pi knows from models.json, with no key of its own:
    // it is connected once the user gives Pi one.
    const config = piModelsConfig(modelServer.baseUrl);
    delete config.providers.fixture.apiKey;
    const agent = join(home.root, '.pi', 'agent');
    mkdirSync(agent, { recursive: true });
    writeFileSync(join(agent, 'models.json'), JSON.stringify(config));

    const installer = join(home.root, 'installer');
    mkdirSync(installer);
    copyFileSync(standIn, join(installer, 'fake_pi_installer.mjs'));
    release = join(home.root, 'release');
    writeFileSync(
      join(installer, 'fake_pi_installer.control.json'),
      JSON.stringify({ waitFor: release, install: false }),
    );
    const { pi } = JSON.parse(readFileSync(join(dirname(binary), 'ostrel-host', 'pin-receipt.json'), 'utf8'));
    installTarget = () => join(appData(), 'pi', `pi-${pi.version}-${pi.lockfileSha256.slice(0, 12)}`);
    installTarget.receipt = { package: pi.package, version: pi.version, lockfileSha256: pi.lockfileSha256, bin: 'dist/bundle/cli.js' };

    app = await launch(home, peers.launchOptions({ TESSELIN_TEST_PI_INSTALLER: join(installer, 'fake_pi_installer.mjs') }));
  });

  after(async () => {
    await app?.stop();
    await peers?.stop();
    home?.remove();
  });

  test('Install Pi leads to the provider step, which lists Pi\'s providers', { timeout: 120000 }, async () => {
    const created = await invoke(app.driver, 'create_ostrel_home', { userName: 'ana', folder: null });
    assert.ok('ok' in created, created.error);
    await reload();
    await waitForStep(app.driver, 'pi-install');
    await picture(app.driver, 'providers-1-install-pi');
    await clickWhenReady(app.driver, button('Install Pi'), 'Install Pi');
    await waitFor(async () => (await texts(app.driver, By.css('[data-testid="install-progress"] [role="status"]'))).some((line) => line !== 'Starting…'), 'the progress line');
    const target = installTarget();
    mkdirSync(target, { recursive: true });
    execFileSync('cp', ['-al', join(repo, 'host-runtime', 'pi', 'node_modules'), join(target, 'node_modules')]);
    writeFileSync(join(target, 'install-receipt.json'), JSON.stringify(installTarget.receipt));
    writeFileSync(release, '');

    await waitForStep(app.driver, 'provider', 60000);
    await waitForElement(app.driver, field('Provider'), 'the provider select', { timeoutMs: 60000 });
    await untilAsserted(async () => {
      const options = await texts(app.driver, By.xpath('//label[.//span[normalize-space()="Provider"]]//option'));
      assert.equal(options[0], 'Claude · through Claude Code');
      // The model server's provider is Pi's models.json's, without a key yet.
      assert.ok(options.includes('fixture · Not connected · in Pi\'s models.json, without a key'), options.join('\n'));
      assert.equal(await app.driver.findElement(field('Provider')).getAttribute('value'), 'ostrel-desktop:claude-code');
      assert.equal((await app.driver.findElement(By.css('[data-testid="first-run-shell"] section')).getAttribute('aria-label')), 'Connect a model provider');
    }, 'the providers offered');
    await picture(app.driver, 'providers-2-provider-step');
  });

  test('a cancelled sign-in shows its words and leaves the step as it was', { timeout: 60000 }, async () => {
    await clickWhenReady(app.driver, By.xpath('//label[.//span[normalize-space()="Provider"]]//option[@value="fixture"]'), 'the fixture provider');
    await clickWhenReady(app.driver, button('Use an API key'), 'Use an API key');
    const keyPrompt = By.css('[data-testid="sign-in-dialog"] input');
    await waitForElement(app.driver, keyPrompt, 'the key prompt', { timeoutMs: 30000 });
    await untilAsserted(async () => {
      assert.equal(await app.driver.findElement(keyPrompt).getAttribute('type'), 'password');
      assert.ok((await app.driver.findElement(By.css('[data-testid="sign-in-dialog"] h2')).getText()).startsWith('Connecting fixture'));
    }, 'the key prompt of fixture');
    await typeInto(app.driver, keyPrompt, 'typed, then cancelled', 'the key');
    await picture(app.driver, 'providers-3-sign-in-dialog');
    await clickWhenReady(app.driver, button('Cancel'), 'Cancel');

    await waitForText(app.driver, 'Sign-in cancelled.', 'the cancelled sign-in\'s words');
    await untilAsserted(async () => {
      assert.equal(await gateStep(app.driver), 'provider');
      assert.equal(await app.driver.findElement(field('Provider')).getAttribute('value'), 'fixture');
      assert.equal(await app.driver.findElement(button('Use an API key')).isEnabled(), true);
    }, 'the step as it was');
    assert.equal(existsSync(join(home.root, '.pi', 'agent', 'auth.json')) && readFileSync(join(home.root, '.pi', 'agent', 'auth.json'), 'utf8').includes('typed'), false);
    await picture(app.driver, 'providers-4-sign-in-cancelled');
  });

  test('an API-key sign-in connects the model server\'s provider and the gate moves on', { timeout: 60000 }, async () => {
    await clickWhenReady(app.driver, button('Use an API key'), 'Use an API key');
    await typeInto(app.driver, By.css('[data-testid="sign-in-dialog"] input'), apiKey, 'the key prompt', { timeoutMs: 30000 });
    await clickWhenReady(app.driver, By.css('[data-testid="sign-in-dialog"] button[type="submit"]'), 'Continue');

    await waitForStep(app.driver, 'openrouter');
    await untilAsserted(() => {
      const stored = JSON.parse(readFileSync(join(home.root, '.pi', 'agent', 'auth.json'), 'utf8'));
      assert.equal(stored.fixture.key, apiKey);
    }, 'the key in Pi\'s sign-ins');
    const rows = (await invoke(app.driver, 'inspect_pi_providers')).ok.providers;
    assert.deepEqual(rows.find((row) => row.id === 'fixture').ready, { type: 'api_key', source: 'stored credential' });
    assert.equal(rows.find((row) => row.id === 'fixture').stored, true);
    await picture(app.driver, 'providers-5-openrouter-step');
  });

  test('a key OpenRouter refuses shows its words and stays in the field', { timeout: 60000 }, async () => {
    await untilAsserted(async () => assert.equal(await app.driver.findElement(field('OpenRouter key')).getAttribute('type'), 'password'), 'the key field');
    await typeInto(app.driver, field('OpenRouter key'), 'sk-or-v1-answer-401', 'the key field');
    await clickWhenReady(app.driver, button('Check and keep'), 'Check and keep');
    await waitForText(app.driver, refusal, 'the refusal');
    await untilAsserted(async () => {
      assert.equal(await gateStep(app.driver), 'openrouter');
      assert.equal(await app.driver.findElement(field('OpenRouter key')).getAttribute('value'), 'sk-or-v1-answer-401');
    }, 'the refused key in the field');
    assert.equal(keyServer.requests().at(-1).authorization, 'Bearer sk-or-v1-answer-401');
    assert.equal(existsSync(join(appData(), 'openrouter-key.secret')), false);
    await picture(app.driver, 'providers-6-key-refused');
  });

  test('a key the TLS server accepts is kept sealed through the Secret Service', { timeout: 60000 }, async () => {
    await typeInto(app.driver, field('OpenRouter key'), 'sk-or-v1-answer-200', 'the key field');
    await clickWhenReady(app.driver, button('Check and keep'), 'Check and keep');
    await waitFor(async () => (await gateStep(app.driver)) !== 'openrouter', 'the gate to move past the key', 30000);
    assert.equal(await gateStep(app.driver), 'model');
    assert.equal(keyServer.requests().at(-1).authorization, 'Bearer sk-or-v1-answer-200');
    const keyFile = join(appData(), 'openrouter-key.secret');
    assert.equal(statSync(keyFile).mode & 0o777, 0o600);
    assert.equal(readFileSync(keyFile).includes('sk-or-v1-answer-200'), false);
    assert.match(keyring.search('name', 'openrouter-key-wrap'), /schema = io\.quillworks\.tesselin\.Secret/);
    const status = (await invoke(app.driver, 'openrouter_key_status')).ok;
    assert.equal(status.configured, true);
    assert.equal(status.lastCheck.outcome, 'worked');
    // The model step names the models.json model by the name the file gives it, its id beside.
    await waitFor(
      async () => (await texts(app.driver, By.xpath('//label[contains(normalize-space(), "Pi model")]//option'))).includes('fixture / Canned fixture model (canned)'),
      'the model by its name',
      30000,
    );
    await picture(app.driver, 'providers-7-key-kept');
  });

  test('without a key, Not now moves on at once and is remembered', { timeout: 60000 }, async () => {
    assert.deepEqual(await invoke(app.driver, 'remove_openrouter_key'), { ok: { configured: false, lastCheck: null, declined: false } });
    await reload();
    await waitForStep(app.driver, 'openrouter');
    await waitFor(async () => (await app.driver.findElements(field('OpenRouter key'))).length > 0, 'the key form');
    await clickWhenReady(app.driver, button('Not now'), 'Not now');
    await waitForStep(app.driver, 'model');
    await waitFor(async () => (await invoke(app.driver, 'openrouter_key_status')).ok?.declined === true, 'the decline to be kept');
    await reload();
    await waitFor(async () => (await gateStep(app.driver)) === 'model', 'the model step after a reload');
    await picture(app.driver, 'providers-8-declined');
  });

  test('once Pi forgets the only provider, the provider step comes back', { timeout: 60000 }, async () => {
    assert.deepEqual(await invoke(app.driver, 'disconnect_pi_provider', { provider: 'fixture' }), { ok: null });
    await reload();
    await waitForStep(app.driver, 'provider');
    await waitFor(
      async () => (await texts(app.driver, By.xpath('//label[.//span[normalize-space()="Provider"]]//option'))).includes('fixture · Not connected · in Pi\'s models.json, without a key'),
      'the provider listed as not connected',
      30000,
    );
    await picture(app.driver, 'providers-9-disconnected');
  });

  test('a models.json Pi cannot read shows Pi\'s words, and Check again reads the mended file', { timeout: 90000 }, async () => {
    const file = join(home.root, '.pi', 'agent', 'models.json');
    const sound = readFileSync(file, 'utf8');
    const optionTexts = () => texts(app.driver, By.xpath('//label[.//span[normalize-space()="Provider"]]//option'));
    const problemText = async () => {
      const [found] = await app.driver.findElements(By.css('[data-testid="pi-problem"] pre'));
      return found === undefined ? null : found.getText();
    };
    // A missing comma, as a hand edit leaves it.
    writeFileSync(file, sound.replace('","api"', '" "api"'));
    await clickWhenReady(app.driver, button('Check again'), 'Check again');
    const words = await waitFor(problemText, 'Pi\'s words on the file', 30000);
    assert.match(words, /^Failed to parse models\.json: /);
    assert.ok(words.includes(file), words);
    assert.equal((await optionTexts()).some((text) => text.startsWith('fixture ·')), false);
    await picture(app.driver, 'providers-10-models-json-unreadable');

    writeFileSync(file, sound);
    await clickWhenReady(app.driver, button('Check again'), 'Check again');
    await waitFor(async () => (await problemText()) === null && (await optionTexts()).some((text) => text.startsWith('fixture ·')), 'the mended file read', 30000);
    await picture(app.driver, 'providers-11-models-json-mended');
  });
});
