// The first run's "Install Pi" in the real window: the progress shows while the installer
// runs, and the gate then moves on to the provider step with the installed Pi bound.
//
// The installer is the stand-in of tests/fixtures, held at its first progress line until
// the test lets it go. Leaving TESSELIN_TEST_PI_INSTALLER out of the environment runs the
// runtime's own installer instead (it downloads the pinned Pi; the release file is then
// not waited for).
import assert from 'node:assert/strict';
import { copyFileSync, existsSync, mkdirSync, readdirSync, writeFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { By } from 'selenium-webdriver';
import { clickWhenReady, gateStep, invoke, launch, makeHome, reloadPage, waitFor } from './harness.mjs';

const standIn = resolve(import.meta.dirname, '..', 'fixtures', 'fake_pi_installer.mjs');

describe('installing Pi from the first run', () => {
  let home;
  let app;
  let release;
  before(async () => {
    home = makeHome();
    const installer = join(home.root, 'installer');
    mkdirSync(installer);
    copyFileSync(standIn, join(installer, 'fake_pi_installer.mjs'));
    release = join(home.root, 'release');
    writeFileSync(join(installer, 'fake_pi_installer.control.json'), JSON.stringify({ waitFor: release }));
    app = await launch(home, { env: { TESSELIN_TEST_PI_INSTALLER: join(installer, 'fake_pi_installer.mjs') } });
  });
  after(async () => {
    await app?.stop();
    home?.remove();
  });

  test('the install shows its progress and reaches the provider step', { timeout: 120000 }, async () => {
    const created = await invoke(app.driver, 'create_ostrel_home', { userName: 'ana', folder: null });
    assert.ok('ok' in created, created.error);
    await reloadPage(app.driver);
    await waitFor(async () => (await gateStep(app.driver)) === 'pi-install', 'the Install Pi step', 30000);

    await clickWhenReady(app.driver, By.xpath('//button[normalize-space()="Install Pi"]'), 'Install Pi');
    // "Starting…", then the installer's reports; the stand-in waits at its first one.
    const line = await waitFor(async () => {
      const found = await app.driver.findElements(By.css('[data-testid="install-progress"] [role="status"]'));
      const text = found.length > 0 ? await found[0].getText() : '';
      return text !== '' && text !== 'Starting…' ? text : null;
    }, 'the progress line');
    assert.match(line, /^Downloading Pi · \d+\.\d of \d+\.\d MB$|^Unpacking Pi · \d+ of \d+ packages$|^Checking that Pi starts…$/);

    writeFileSync(release, '');
    await waitFor(async () => (await gateStep(app.driver)) === 'provider', 'the provider step', 60000);
    const status = await invoke(app.driver, 'inspect_runtime_channel');
    assert.equal(status.ok.piInstalled, true);
  });
});

// The runtime's own installer, as a new user gets it: the pinned Pi is downloaded from the
// registry, checked and installed, and the first run moves on.
describe('installing Pi with the runtime installer', () => {
  let home;
  let app;
  before(async () => {
    home = makeHome();
    app = await launch(home);
  });
  after(async () => {
    await app?.stop();
    home?.remove();
  });

  test('installs the pinned Pi and reaches the provider step', { timeout: 240000 }, async () => {
    const created = await invoke(app.driver, 'create_ostrel_home', { userName: 'bo', folder: null });
    assert.ok('ok' in created, created.error);
    await reloadPage(app.driver);
    await waitFor(async () => (await gateStep(app.driver)) === 'pi-install', 'the Install Pi step', 30000);
    await clickWhenReady(app.driver, By.xpath('//button[normalize-space()="Install Pi"]'), 'Install Pi');
    await waitFor(async () => (await gateStep(app.driver)) === 'provider', 'the provider step', 200000);
    const status = await invoke(app.driver, 'inspect_runtime_channel');
    assert.equal(status.ok.piInstalled, true);
    const piRoot = join(home.env.XDG_DATA_HOME, 'io.quillworks.tesselin', 'pi');
    const installs = readdirSync(piRoot).filter((name) => name.startsWith('pi-1.10.0-'));
    assert.equal(installs.length, 1, `one install in ${piRoot}: ${readdirSync(piRoot)}`);
    assert.ok(existsSync(join(piRoot, installs[0], 'install.log')) || existsSync(join(piRoot, 'install.log')));
  });
});
