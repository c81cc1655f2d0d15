// The self-update in the real window: the program, installed as a release archive lays it
// out, checks a TLS server of the test's own (a certificate authority and a signing key
// made for the run) serving what the maker's release tool published from this build,
// downloads the build's newer release of itself, verifies it, installs it beside the
// running version, restarts into it and shows its release reading. Then a tampered archive,
// a wrong signature and an older release are each refused, a download that stalls is
// stopped, a download the user cancels stops, and the running version stays as it was.
import assert from 'node:assert/strict';
import {
  copyFileSync,
  existsSync,
  linkSync,
  mkdirSync,
  readdirSync,
  readFileSync,
  readlinkSync,
  rmSync,
  realpathSync,
  statSync,
  symlinkSync,
  writeFileSync,
} from 'node:fs';
import { dirname, join } from 'node:path';
import { after, before, test } from 'node:test';
import { By } from 'selenium-webdriver';

import { startHttpsServer } from '../fixtures/https_test_server.mjs';
import { makeSigningKey, publish, serveFolder, sign as signWith, writeUpdateSettings } from '../fixtures/release_tool.mjs';
import {
  binary, clickWhenReady, invoke, launch, linkTree, makeHome, picture, programProcesses, untilAsserted, waitFor, waitForElement,
} from './harness.mjs';
import { appDataOf, button, layDownWorkspace, piEnv, waitForFrame } from './workspace.mjs';

// A button inside an element (an XPath from an element still searches the whole page
// unless it starts at the element).
const buttonIn = (label) => By.xpath(`.//button[normalize-space()="${label}" or @aria-label="${label}"]`);

const running = '0.4.0-alpha.41';
const next = '0.4.0-alpha.42';
const later = '0.4.0-alpha.43';
// The newer build of the program, made by the build itself (the same sources under the
// next version) and packed as its release archive.
const archive = join(dirname(dirname(binary)), 'release', `tesselin-${next}-linux-x64.tar.zst`);

let home;
let server;
let work;
let app;

let maker;
let other;
let published;
const sign = (file, key) => signWith(file, key);

// The release reading the maker gives the tool; it adds the version and the body's digest.
const reading = (version) => ({
  title: 'Signed self-update',
  digest: 'Tesselin now installs its own updates, verified before anything is replaced.',
  highlights: ['Signed updates', 'One-rename switch', 'Release reading', 'A fourth, unshown'],
  body: `## What changed in ${version}\n\n- Updates install themselves, signed and checked.\n- The previous version stays until this one has started.`,
  release_notes_url: `https://updates.example/tesselin/releases/v${version}.md`,
});

const manifestPath = (version) => `/tesselin/linux-x64/${version}/latest.json`;
const archivePath = `/tesselin/releases/tesselin-${next}-linux-x64.tar.zst`;

// The manifest the tool published, as the server answers it to the running version.
const publishedManifest = () => JSON.parse(readFileSync(join(published, 'tesselin', 'linux-x64', running, 'latest.json'), 'utf8'));

// Serves `manifest` to both versions, and `release` at the archive's address with `route`.
function serve(manifest, release, route = {}) {
  for (const version of [running, next]) server.route(manifestPath(version), { body: JSON.stringify(manifest) });
  server.route(archivePath, { file: release, ...route });
}

function manifest({ version, file = archive, signature, url = `${server.origin}${archivePath}` }) {
  return {
    ...publishedManifest(),
    version,
    url,
    size: statSync(file).size,
    signature,
    release_reading: { ...publishedManifest().release_reading, version },
  };
}

const installRoot = () => join(home.root, 'opt', 'Tesselin');
const current = () => readlinkSync(join(installRoot(), 'current'));
const versions = () => readdirSync(join(installRoot(), 'versions')).sort();

async function chipStatus(driver) {
  return driver.executeScript('return document.querySelector(\'[data-testid="version-chip"]\')?.dataset.status ?? null;');
}

async function openUpdatesSection(driver) {
  await clickWhenReady(driver, button('Open settings'), 'Open settings');
  await clickWhenReady(driver, By.css('#settings-tab-updates'), 'the Updates tab');
  return waitForElement(driver, By.css('[aria-label="Trusted self-update"]'), 'the Updates section');
}

before(async () => {
  assert.ok(existsSync(archive), `the build's newer release is missing: ${archive}`);
  home = makeHome();
  work = join(home.root, 'work');
  mkdirSync(work);
  // The maker's key for the run, and another.
  maker = makeSigningKey(join(work, 'keys'), 'maker');
  other = makeSigningKey(join(work, 'keys'), 'other');
  mkdirSync(join(work, 'server'));
  server = await startHttpsServer(join(work, 'server'), {});
  // What the maker publishes of the build's newer release, for the running version.
  published = join(work, 'published');
  publish({
    tree: dirname(dirname(binary)),
    out: published,
    server: server.origin,
    key: maker,
    parts: ['update'],
    from: [running],
    version: next,
    reading: reading(next),
  });
  await layDownWorkspace(home, { baseUrl: 'http://127.0.0.1:9/v1' });
  // The running version, laid out as its release archive installs it.
  const installed = join(installRoot(), 'versions', running);
  linkTree(join(dirname(binary), 'ostrel-host'), join(installed, 'ostrel-host'));
  linkSync(binary, join(installed, 'tesselin'));
  writeFileSync(
    join(installed, 'release.json'),
    JSON.stringify({ schemaVersion: '1.0.0', product: 'Tesselin for Ostrel', version: running, target: 'linux-x64' }),
  );
  symlinkSync(join('versions', running), join(installRoot(), 'current'));
  // Where this build for the tests looks for updates, and whose key it trusts.
  writeUpdateSettings(appDataOf(home), { server: server.origin, publicKey: maker.publicKey, ca: server.ca });
});

// Ends what is left of the programs this test started under its home (a restarted one is
// no child of the driver's any more).
async function stopPrograms() {
  try {
    await waitFor(() => programProcesses(home).length === 0, 'the program to end', 10000);
  } catch {
    for (const { pid } of programProcesses(home)) {
      try {
        process.kill(pid, 'SIGTERM');
      } catch {
        // gone meanwhile
      }
    }
    await waitFor(() => programProcesses(home).length === 0, 'the program to end', 30000);
  }
}

after(async () => {
  await app?.stop();
  if (home !== undefined) await stopPrograms().catch(() => undefined);
  await server?.close();
  home?.remove();
});

test('checks, downloads, verifies and installs the newer build, restarts into it and shows its reading', async () => {
  serveFolder(server, published);
  // The new version, once it runs, is offered nothing newer.
  server.route(manifestPath(next), { file: join(published, 'tesselin', 'linux-x64', running, 'latest.json') });

  app = await launch(home, { env: piEnv, program: join(installRoot(), 'current', 'tesselin') });
  const { driver } = app;
  await waitForFrame(driver);
  assert.deepEqual(await invoke(driver, 'plugin:app|version'), { ok: running });
  await waitFor(async () => (await chipStatus(driver)) === 'available', 'the offer', 60000);
  await untilAsserted(async () => assert.equal(await driver.findElement(By.css('[data-testid="version-chip"]')).getAttribute('title'), `Tesselin ${next} is available`),
    'the chip naming the offer');
  await clickWhenReady(driver, By.css('[data-testid="version-chip"]'), 'the version chip');
  const popover = await waitForElement(driver, By.css('[role="dialog"][aria-label="Tesselin update"]'), 'the update offer');
  const offered = await popover.getText();
  assert.match(offered, /Available: 0\.4\.0-a42\./);
  assert.match(offered, /Signed self-update/);
  await picture(driver, 'self-update-offer');

  const before = realpathSync(join(installRoot(), 'current', 'tesselin'));
  await popover.findElement(buttonIn('Update')).click();
  // The download and the restart may be quicker than a look; the picture is taken if the
  // page is still there to show it.
  await picture(driver, 'self-update-installing');

  // The new version has started once: the link names it, a program of this home runs from
  // its folder, and the version it replaced is gone.
  await waitFor(() => current() === join('versions', next), 'the switch to the new version', 120000);
  await waitFor(
    () => programProcesses(home).some(({ pid }) => {
      try {
        return realpathSync(`/proc/${pid}/exe`) === join(installRoot(), 'versions', next, 'tesselin');
      } catch {
        return false;
      }
    }),
    'the new version to run',
    60000,
  );
  await waitFor(() => versions().join() === next, 'the previous version to go once the new one started', 60000);
  assert.notEqual(before, realpathSync(join(installRoot(), 'current', 'tesselin')));

  // The restarted program is the user's, not the test's: it is ended, and opened again.
  await app.stop();
  app = undefined;
  await stopPrograms();
  app = await launch(home, { env: piEnv, program: join(installRoot(), 'current', 'tesselin') });
  await waitForFrame(app.driver);
  assert.deepEqual(await invoke(app.driver, 'plugin:app|version'), { ok: next });
  const reminder = await waitFor(
    async () => (await app.driver.findElements(By.css('[data-testid="version-chip"] [aria-label="Unread release notes"]')))[0],
    'the release reading mark',
    30000,
  );
  assert.equal((await reminder.findElements(By.css('svg[data-icon="spark"]'))).length, 1);
  await clickWhenReady(app.driver, By.css('[data-testid="version-chip"]'), 'version-chip');
  const reading = await app.driver.findElement(By.css('[role="dialog"][aria-label="Tesselin update"]'));
  const text = await reading.getText();
  assert.match(text, /What's New in Tesselin 0\.4\.0-a42/);
  assert.match(text, /Signed updates/);
  assert.doesNotMatch(text, /A fourth, unshown/);
  await picture(app.driver, 'self-update-whats-new');
  await reading.findElement(buttonIn('Got it')).click();
  await waitFor(
    async () => (await app.driver.findElements(By.css('[data-testid="version-chip"] [aria-label="Unread release notes"]'))).length === 0,
    'the mark to go',
  );
  const stored = JSON.parse(readFileSync(join(appDataOf(home), 'whats-new-state.v1.json'), 'utf8'));
  assert.equal(stored.acknowledgedVersion, next);
  assert.equal(stored.installed.version, next);
  assert.equal(stored.pending, undefined);
});

test('a tampered archive, a wrong signature and an older release are refused, and the running version stays', async () => {
  assert.ok(app, 'the program runs the updated version');
  const { driver } = app;
  // The published archive and the maker's signature of it, as the tool made them.
  const release = join(published, archivePath);
  const makerSignature = publishedManifest().signature;
  const tampered = join(work, 'tampered.tar.zst');
  copyFileSync(release, tampered);
  const bytes = readFileSync(tampered);
  bytes[Math.floor(bytes.length / 2)] ^= 0x20;
  writeFileSync(tampered, bytes);
  const otherSigned = join(work, 'other-signed.tar.zst');
  copyFileSync(release, otherSigned);
  const cases = [
    {
      what: 'tampered',
      release: tampered,
      manifest: manifest({ version: later, file: tampered, signature: makerSignature }),
      error: "The downloaded update is not signed by the maker's key, so nothing was installed.",
    },
    {
      what: 'wrong-signature',
      release: otherSigned,
      manifest: manifest({ version: later, file: otherSigned, signature: sign(otherSigned, other) }),
      error: "The downloaded update is not signed by the maker's key, so nothing was installed.",
    },
    {
      // Signed by the maker, but the release in it is not the one the manifest names.
      what: 'older-release',
      release,
      manifest: manifest({ version: later, file: release, signature: makerSignature }),
      error: 'The downloaded update is not the version its release manifest names, so nothing was installed.',
    },
    {
      // A download that stops coming, with the floor's window made short for the test.
      what: 'stalled',
      release,
      route: { stallAfter: 200_000 },
      policy: { floorWindowSeconds: 2 },
      manifest: manifest({ version: later, file: release, signature: makerSignature }),
      error:
        'The update download was slower than 1 KB a second for 2 seconds, so it was stopped and nothing was installed. Try again on a better connection.',
    },
  ];
  const section = await openUpdatesSection(driver);
  // The section's state once a check has answered an offer and nothing else is shown.
  const offerShown = async () => {
    const text = await section.getText();
    return text.includes(`Version ${later} is available.`) && !text.includes('Checking trusted update channel') &&
      (await section.findElements(By.css('[role="alert"]'))).length === 0;
  };
  const unchanged = async (what) => {
    assert.equal(current(), join('versions', next), what);
    assert.deepEqual(versions(), [next], what);
    assert.deepEqual(await invoke(driver, 'plugin:app|version'), { ok: next }, what);
  };
  const settings = (downloadPolicy) =>
    writeUpdateSettings(appDataOf(home), { server: server.origin, publicKey: maker.publicKey, ca: server.ca, downloadPolicy });
  for (const c of cases) {
    settings(c.policy);
    serve(c.manifest, c.release, c.route);
    await section.findElement(buttonIn('Check for updates')).click();
    await waitFor(offerShown, `the ${c.what} offer`, 30000);
    await section.findElement(buttonIn('Update')).click();
    const alert = await waitFor(
      async () => (await section.findElements(By.css('[role="alert"]')))[0],
      `the ${c.what} refusal`,
      120000,
    );
    await untilAsserted(async () => assert.equal(await alert.getText(), c.error, c.what), `the ${c.what} refusal's words`);
    await picture(driver, `self-update-refused-${c.what}`);
    await unchanged(c.what);
  }
  settings();

  // A download held a quarter of the way shows how far it got, and stops when the user
  // cancels it; the offer stands.
  const size = statSync(release).size;
  serve(manifest({ version: later, file: release, signature: makerSignature }), release, {
    holdAfter: Math.floor(size / 4),
    releaseFile: join(work, 'never-released'),
  });
  await section.findElement(buttonIn('Check for updates')).click();
  await waitFor(offerShown, 'the offer to cancel', 30000);
  await section.findElement(buttonIn('Update')).click();
  // What came before the hold reaches the page, though nothing more comes after it.
  const held = `Downloading verified update… ${String(Math.round((Math.floor(size / 4) / size) * 100))}%`;
  await waitFor(async () => {
    const [line] = await section.findElements(By.css('.update-progress'));
    return line !== undefined && (await line.getText().catch(() => '')) === held;
  }, `the progress of the held download, "${held}"`, 60000);
  await picture(driver, 'self-update-downloading');
  await section.findElement(buttonIn('Cancel')).click();
  await waitFor(
    async () => (await section.getText()).includes('The update download was cancelled, so nothing was installed.'),
    'the cancelled download',
    30000,
  );
  assert.equal((await section.findElements(By.css('[role="alert"]'))).length, 0);
  assert.ok(await section.findElement(buttonIn('Update')).isEnabled(), 'the offer stands');
  await picture(driver, 'self-update-cancelled');
  await unchanged('cancelled');

  // A manifest naming an older version offers nothing.
  serve(manifest({ version: '0.4.0-alpha.40', file: release, signature: makerSignature }), release);
  await section.findElement(buttonIn('Check for updates')).click();
  await waitFor(async () => (await section.getText()).includes('Tesselin is up to date.'), 'no offer for an older version', 30000);
  // And one naming an http address is refused with its words.
  serve(manifest({ version: later, file: release, signature: makerSignature, url: 'http://127.0.0.1:9/release.tar.zst' }), release);
  await section.findElement(buttonIn('Check for updates')).click();
  const refusal = await waitForElement(section, By.css('[role="alert"]'), 'the plain-address refusal', { timeoutMs: 30000 });
  assert.equal(
    await refusal.getText(),
    'The release manifest names a download that is not an https address, so it was not used.',
  );
  await picture(driver, 'self-update-refused-http');
  assert.equal(current(), join('versions', next));
});

test('without an update server, the chip and the settings say the build does not update itself and offer no check', async () => {
  await app?.stop();
  app = undefined;
  await stopPrograms();
  // A build made for the tests has no server of its own: without its settings file, it is
  // as a build made without one.
  rmSync(join(appDataOf(home), 'update-settings.json'));
  // The release reading read already, so the chip's popover shows the version alone.
  rmSync(join(appDataOf(home), 'whats-new-state.v1.json'));
  const asked = server.requests().length;
  app = await launch(home, { env: piEnv, program: join(installRoot(), 'current', 'tesselin') });
  const { driver } = app;
  await waitForFrame(driver);
  const sentence = 'This build of Tesselin was made without an update server, so it does not update itself.';
  const chip = await waitFor(async () => {
    const [found] = await driver.findElements(By.css('[data-testid="version-chip"]'));
    return found !== undefined && (await found.getAttribute('title')).endsWith('does not update itself') ? found : null;
  }, 'the chip to say it does not update itself', 30000);
  await chip.click();
  const popover = await waitForElement(driver, By.css('[role="dialog"][aria-label="Tesselin update"]'), 'the chip\'s popover');
  await untilAsserted(async () => {
    assert.match(await popover.getText(), new RegExp(sentence.replace(/[.]/g, '\\.')));
    assert.doesNotMatch(await popover.getText(), /You are up to date/);
  }, 'the popover saying the build does not update itself');
  await picture(driver, 'self-update-none-chip');
  await popover.findElement(buttonIn('Close')).click();
  await clickWhenReady(driver, button('Open settings'), 'Open settings');
  await clickWhenReady(driver, By.css('#settings-tab-updates'), 'the Updates tab');
  const section = await waitFor(
    async () => {
      for (const card of await driver.findElements(By.css('.settings-card'))) {
        if ((await card.getText()).includes(sentence)) return card;
      }
      return null;
    },
    'the section to say it does not update itself',
  );
  assert.equal((await section.findElements(buttonIn('Check for updates'))).length, 0);
  await picture(driver, 'self-update-none-section');
  assert.equal(server.requests().length, asked, 'nothing was asked of any server');
});
