// The application shell in its real window: the page, the bridge, quit, single instance
// and geometry.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { exitOf } from '../fixtures/children.mjs';
import {
  binary,
  invoke,
  launch,
  makeHome,
  programProcesses,
  waitFor,
  waitForPageStart,
} from './harness.mjs';

const identifier = process.env.TESSELIN_IDENTIFIER ?? 'io.quillworks.tesselin';

describe('the main window', () => {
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

  test('shows the embedded page', async () => {
    assert.equal(await app.driver.getTitle(), 'Tesselin Harness');
    const url = await app.driver.getCurrentUrl();
    assert.match(url, /^tesselin:\/\/localhost\//);
    await waitFor(
      () => app.driver.executeScript('return document.getElementById("root").childElementCount > 0'),
      'the page to render',
    );
  });

  test('decodes a requested path once', async () => {
    // The content type of each path, as the page's own fetch sees it.
    const served = await app.driver.executeAsyncScript(
      `const done = arguments[0];
       const script = new URL(document.querySelector('script[type="module"]').src).pathname;
       const paths = {
         script,
         once: script.replace('/index-', '/%69ndex-'),
         twice: script.replace('/index-', '/%2569ndex-'),
         slash: '/%2F',
       };
       Promise.all(Object.entries(paths).map(async ([name, path]) => {
         const response = await fetch(path);
         return [name, response.status + ' ' + response.headers.get('Content-Type')];
       })).then((entries) => done(Object.fromEntries(entries)), (error) => done(String(error)));`,
    );
    assert.deepEqual(served, {
      script: '200 text/javascript',
      once: '200 text/javascript',
      // "%2569" is "%69" once decoded, which names no file: the entry page answers.
      twice: '200 text/html',
      slash: '200 text/html',
    });
  });

  test('answers a command and rejects what it must', async () => {
    assert.deepEqual(await invoke(app.driver, 'desktop_close_quits_app'), { ok: true });
    assert.deepEqual(await invoke(app.driver, 'no_such_command_here'), {
      error: 'Command no_such_command_here not found',
    });
    assert.deepEqual(await invoke(app.driver, 'plugin:window|maximize'), {
      error: 'Command plugin:window|maximize not allowed by ACL',
    });
  });

  test('refuses to navigate away from its own origin', async () => {
    await app.driver.executeScript('window.location.href = "https://example.invalid/";');
    await new Promise((done) => setTimeout(done, 300));
    assert.match(await app.driver.getCurrentUrl(), /^tesselin:\/\/localhost\//);
  });

  test('a second launch hands over to the first and exits 0', async () => {
    const [first] = await waitFor(() => {
      const found = programProcesses(home);
      return found.length > 0 ? found : null;
    }, 'the program process');
    const bus = first.environ.find((entry) => entry.startsWith('DBUS_SESSION_BUS_ADDRESS='));
    assert.ok(bus, 'the program runs on a session bus');
    const env = { ...process.env, ...home.env, ASAN_OPTIONS: 'detect_leaks=0' };
    env.DBUS_SESSION_BUS_ADDRESS = bus.slice('DBUS_SESSION_BUS_ADDRESS='.length);
    const second = spawn(binary, [], { env, stdio: 'ignore' });
    const code = await exitOf(second, 'the second copy of the program');
    assert.equal(code, 0);
    assert.equal(await invoke(app.driver, 'desktop_close_quits_app').then((r) => r.ok), true);
  });
});

describe('quitting', () => {
  // With no agent work in flight the page confirms the quit itself, so the program may
  // end while the close call is still answering.
  test('a close request becomes a quit request; confirming it ends the program', async () => {
    const home = makeHome();
    const app = await launch(home);
    try {
      // The page listens for quit requests from its start-up on; the channel's answer
      // comes after that subscription was opened.
      await waitForPageStart(app.driver);
      await invoke(app.driver, 'plugin:window|close').catch(() => {});
      await waitFor(() => programProcesses(home).length === 0, 'the program to end');
    } finally {
      await app.stop();
      home.remove();
    }
  });
});

describe('quitting while a command waits on the host', () => {
  // The host answers only after a minute; the quit does not wait for it, and the host and
  // every other child go with the program.
  test('ends the program within two seconds, and the next start is normal', async () => {
    const home = makeHome();
    const app = await launch(home, { env: { OSTREL_HOST_TEST_MODE: 'delay:60000' } });
    try {
      await waitForPageStart(app.driver);
      await app.driver.executeScript(
        `window.__TESSELIN_IPC__.invoke('inspect_home_for_adoption', { homePath: '/nowhere' })
           .catch(() => {});`,
      );
      const hostRunning = () =>
        readdirSync('/proc').some((pid) => {
          try {
            return (
              /^\d+$/.test(pid) &&
              readFileSync(`/proc/${pid}/cmdline`, 'utf8').includes('ostrel-host/host.mjs') &&
              readFileSync(`/proc/${pid}/environ`, 'utf8').includes('OSTREL_HOST_TEST_MODE=delay')
            );
          } catch {
            return false;
          }
        });
      await waitFor(hostRunning, 'the host to take the request');
      const asked = Date.now();
      await invoke(app.driver, 'confirm_desktop_quit').catch(() => {});
      await waitFor(() => programProcesses(home).length === 0, 'the program to end', 2000);
      assert.ok(Date.now() - asked < 2000, `the program took ${Date.now() - asked} ms to end`);
      await waitFor(() => !hostRunning(), 'the host to end with it', 2000);
    } finally {
      await app.stop();
    }
    const again = await launch(home);
    try {
      await waitForPageStart(again.driver);
      assert.deepEqual(await invoke(again.driver, 'desktop_close_quits_app'), { ok: true });
    } finally {
      await again.stop();
      home.remove();
    }
  });
});

describe('a start-up that cannot set up', () => {
  // The data folder cannot be made where a file stands in its way.
  test('says so on the error stream and ends', async () => {
    const home = makeHome();
    try {
      writeFileSync(join(home.root, 'data'), 'not a folder');
      const child = spawn(binary, [], {
        env: { ...process.env, ...home.env, ASAN_OPTIONS: 'detect_leaks=0' },
        stdio: ['ignore', 'ignore', 'pipe'],
      });
      let stderr = '';
      child.stderr.on('data', (chunk) => {
        stderr += chunk;
      });
      const code = await exitOf(child, 'the program');
      assert.notEqual(code, 0);
      assert.match(stderr, /^Failed to setup app: Could not create app data directory: /m);
    } finally {
      home.remove();
    }
  });
});

describe('window geometry', () => {
  test('the geometry saved at exit is restored at the next start', async () => {
    const home = makeHome();
    const file = join(home.env.XDG_DATA_HOME, identifier, 'window-geometry.json');
    try {
      const first = await launch(home);
      try {
        await first.driver.manage().window().setRect({ x: 40, y: 30, width: 1000, height: 700 });
        await invoke(first.driver, 'confirm_desktop_quit').catch(() => {});
        await waitFor(() => programProcesses(home).length === 0, 'the program to end');
      } finally {
        await first.stop();
      }
      assert.ok(existsSync(file), 'window-geometry.json was written');
      const saved = JSON.parse(readFileSync(file, 'utf8'));
      assert.equal(saved.schemaVersion, '1.0.0');
      assert.deepEqual(
        { width: saved.window.width, height: saved.window.height },
        { width: 1000, height: 700 },
      );

      const second = await launch(home);
      try {
        const rect = await second.driver.manage().window().getRect();
        assert.deepEqual(
          { x: rect.x, y: rect.y, width: rect.width, height: rect.height },
          { x: saved.window.x, y: saved.window.y, width: 1000, height: 700 },
        );
      } finally {
        await second.stop();
      }
    } finally {
      home.remove();
    }
  });
});
