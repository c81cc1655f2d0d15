// The Pi install end to end: the program's start-up on the headless shell, the real host
// runtime beside it (its pin receipt and pinned lockfile), and the installer stand-in of
// tests/fixtures in place of the runtime's script.
//
// Run by ctest with TESSELIN_COMMAND_DRIVER naming the driver program.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, beforeEach, describe, test } from 'node:test';

import { Driver, IDENTIFIER } from './driver.mjs';

const standIn = path.resolve(import.meta.dirname, '..', 'fixtures', 'fake_pi_installer.mjs');

let home;
let driver;
let installerFolder;

// What the stand-in does on its next run (see the fixture's header).
function control(settings) {
  fs.writeFileSync(path.join(installerFolder, 'fake_pi_installer.control.json'), JSON.stringify(settings));
}

const appData = () => path.join(home, 'data', IDENTIFIER);
const piRoot = () => path.join(appData(), 'pi');
const log = () => path.join(piRoot(), 'install.log');
const runs = () => path.join(home, 'runs.jsonl');
const runCount = () => (fs.existsSync(runs()) ? fs.readFileSync(runs(), 'utf8').trim().split('\n').length : 0);

before(async () => {
  home = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'tesselin-pi-install-')));
  installerFolder = path.join(home, 'installer');
  fs.mkdirSync(installerFolder);
  fs.copyFileSync(standIn, path.join(installerFolder, 'fake_pi_installer.mjs'));
  // The runtime's own script when this is left out of the environment.
  driver = new Driver(home, [], {
    TESSELIN_TEST_PI_INSTALLER: path.join(installerFolder, 'fake_pi_installer.mjs'),
  });
  await driver.ok('create_ostrel_home', { userName: 'ana', folder: null });
});

after(async () => {
  await driver.stop();
  fs.rmSync(home, { recursive: true, force: true });
});

beforeEach(() => {
  fs.rmSync(piRoot(), { recursive: true, force: true });
  fs.rmSync(runs(), { force: true });
});

test('an install reports its progress, and the binding then runs the installed Pi', async () => {
  control({ record: runs() });
  assert.equal((await driver.ok('inspect_runtime_channel')).piInstalled, false);
  const before = driver.events.length;
  assert.equal(await driver.ok('install_pi'), null);

  const progress = driver.events.slice(before).filter((line) => line.event === 'pi-install-progress');
  const phases = [...new Set(progress.map((line) => line.payload.phase))];
  assert.deepEqual(phases, ['download', 'unpack', 'check']);
  assert.deepEqual(Object.keys(progress[0].payload).sort(), ['done', 'phase', 'total']);
  assert.ok(progress.every(({ payload }) => payload.done <= payload.total && payload.total >= 1));
  assert.equal((await driver.ok('inspect_runtime_channel')).piInstalled, true);

  // Exactly the installer's interface: its arguments, its folder, an empty environment.
  const [run] = fs.readFileSync(runs(), 'utf8').trim().split('\n').map((line) => JSON.parse(line));
  const runtime = fs.realpathSync(path.join(path.dirname(process.env.TESSELIN_COMMAND_DRIVER), 'ostrel-host'));
  const lockfile = path.join(runtime, 'pi', 'package-lock.json');
  const digest = createHash('sha256').update(fs.readFileSync(lockfile)).digest('hex');
  const { version } = JSON.parse(fs.readFileSync(path.join(runtime, 'pin-receipt.json'))).pi;
  const target = path.join(piRoot(), `pi-${version}-${digest.slice(0, 12)}`);
  assert.deepEqual(run.argv, [
    '--lockfile',
    lockfile,
    '--lock-sha256',
    digest,
    '--pi-root',
    piRoot(),
    '--target',
    target,
  ]);
  assert.ok(fs.existsSync(path.join(target, 'install-receipt.json')));
  assert.equal(run.cwd, piRoot());
  assert.deepEqual(Object.keys(run.env), []);

  // Installed again over a sound install: the installer runs again and succeeds again.
  assert.equal(await driver.ok('install_pi'), null);
  assert.equal(runCount(), 2);
});

describe('a failed install answers the sentence of its failure', () => {
  const cannotInstall = () => `Pi could not be installed. Try again; details are in ${log()}.`;
  const cases = [
    {
      name: 'a download that failed',
      control: { install: false, outcome: [{ event: 'failed', reason: 'download_failed' }], exit: 1 },
      sentence: () =>
        'Pi could not be downloaded. Check your internet connection and try again; what was already downloaded is kept.',
    },
    {
      name: 'a package that does not match its integrity',
      control: { install: false, outcome: [{ event: 'failed', reason: 'integrity_mismatch' }], exit: 1 },
      sentence: () =>
        'A downloaded Pi package was not the one this app expects, so nothing was installed. Try again later.',
    },
    {
      name: 'a Pi that did not start',
      control: { install: false, outcome: [{ event: 'failed', reason: 'check_failed' }], exit: 1 },
      sentence: () =>
        'Pi was downloaded but did not start, so it was not installed. Try again; if it fails again, reinstall Tesselin.',
    },
    {
      name: 'a failure whose reason is not a text',
      control: { install: false, outcome: [{ event: 'failed', reason: 7 }], exit: 1 },
      sentence: cannotInstall,
    },
    {
      name: 'the last outcome wins over an earlier "installed"',
      control: { install: false, outcome: [{ event: 'installed' }, { event: 'failed', reason: 'download_failed' }] },
      sentence: () =>
        'Pi could not be downloaded. Check your internet connection and try again; what was already downloaded is kept.',
    },
    {
      name: '"installed" with a nonzero exit code',
      control: { install: false, stderr: 'first\nthe last words\r\n', exit: 1 },
      sentence: () => `${cannotInstall()} (the last words)`,
    },
    {
      name: 'no outcome at all',
      control: { progress: false, install: false, outcome: [] },
      sentence: () => `${cannotInstall()} (it stopped without an outcome)`,
    },
    {
      name: '"installed" with a receipt of another version',
      control: { receipt: { version: '0.0.1' } },
      sentence: () => 'Pi is not installed for Tesselin yet. Install it from the setup screen.',
    },
  ];
  for (const { name, control: settings, sentence } of cases) {
    test(name, async () => {
      control(settings);
      assert.equal(await driver.error('install_pi'), sentence());
      assert.equal((await driver.ok('inspect_runtime_channel')).piInstalled, false);
    });
  }

  test('malformed progress lines are skipped and the install goes on', async () => {
    control({
      lines: [
        'not json',
        '[1]',
        '{"event":"progress","phase":"verify","done":1,"total":2}',
        '{"event":"progress","phase":"download","done":3,"total":2}',
        '{"event":"progress","phase":"download","done":1.5,"total":2}',
        '{"event":"progress","phase":"download","done":0,"total":0}',
        '{"event":"other"}',
      ],
      progress: false,
    });
    const before = driver.events.length;
    assert.equal(await driver.ok('install_pi'), null);
    assert.deepEqual(driver.events.slice(before).filter((line) => line.event === 'pi-install-progress'), []);
  });
});

describe('the install root', () => {
  for (const [name, make] of [
    ['a file', () => fs.writeFileSync(piRoot(), '')],
    ['a link to a folder', () => fs.symlinkSync(home, piRoot())],
  ]) {
    test(`${name} in its place is refused and no installer starts`, async () => {
      control({ record: runs() });
      make();
      assert.equal(await driver.error('install_pi'), `${piRoot()} is not a folder Tesselin made.`);
      assert.equal(runCount(), 0);
      fs.rmSync(piRoot(), { force: true });
    });
  }
});

test('a second install while one runs is refused at once, and the first goes on', async () => {
  const release = path.join(home, 'release');
  control({ waitFor: release, record: runs() });
  const started = driver.nextEvent((line) => line.event === 'pi-install-progress');
  const first = driver.start('install_pi');
  await started;
  assert.deepEqual(await driver.call('install_pi'), { error: 'Pi is already being installed. Wait for it to finish.' });
  fs.writeFileSync(release, '');
  assert.deepEqual(await first, { id: '0', ok: null });
  assert.equal(runCount(), 1);
  // The lock went with the first install.
  fs.rmSync(release);
  control({});
  assert.equal(await driver.ok('install_pi'), null);
});
