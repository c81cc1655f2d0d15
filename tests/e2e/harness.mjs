// Starts the real program in a real window through WebKitWebDriver, each run with its own
// home folder and its own session bus, and finds its processes again afterwards.
import { AssertionError } from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { copyFileSync, linkSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { Capabilities, error, WebDriver } from 'selenium-webdriver';
import { Executor, HttpClient } from 'selenium-webdriver/http/index.js';

const repo = resolve(import.meta.dirname, '..', '..');
export const binary = process.env.TESSELIN_BINARY ?? join(repo, 'build', 'test', 'app', 'tesselin');

async function freePort() {
  return new Promise((done, fail) => {
    const server = createServer();
    server.unref();
    server.on('error', fail);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => done(port));
    });
  });
}

// What a find or an action meets while the page is between two renders: the element not
// drawn yet, drawn anew (the reference held is stale), covered for a moment or not yet
// taking input. A wait tries again after these; any other throw is a fault and fails at once.
const passing = [
  error.NoSuchElementError,
  error.StaleElementReferenceError,
  error.ElementNotInteractableError,
  error.ElementClickInterceptedError,
  error.DetachedShadowRootError,
];

// The one wait of the window tests: until check() answers something truthy (which it
// answers), or fails after the deadline, naming `what` and the last passing failure. A
// check may find elements and act on them: a find that comes up empty or an element gone
// stale is tried again. `timeoutMs` is a number, or options { timeoutMs, retry }, where
// retry(error) answers whether another throw is passing too (a wait across a reload of the
// page, whose scripts then have no document to run in).
export async function waitFor(check, what, options = {}) {
  const { timeoutMs = 15000, retry = () => false } = typeof options === 'number' ? { timeoutMs: options } : options;
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      const value = await check();
      if (value) return value;
      last = undefined;
    } catch (thrown) {
      if (!passing.some((kind) => thrown instanceof kind) && !retry(thrown)) throw thrown;
      last = thrown;
    }
    if (Date.now() > deadline) {
      const cause = last === undefined ? '' : ` (last: ${last.name}: ${last.message.split('\n')[0]})`;
      throw new Error(`timed out waiting for ${what}${cause}`, last === undefined ? undefined : { cause: last });
    }
    await sleep(50);
  }
}

// For a read that follows an action: check() reads and asserts, and is taken again while
// its assertion fails (the page may not have drawn the action's effect yet) or its find
// meets a passing failure; answers what check answers. On the deadline the last assertion's
// own failure is thrown, naming what it last saw.
export async function untilAsserted(check, what, timeoutMs = 15000) {
  let failed;
  try {
    const done = await waitFor(async () => {
      failed = undefined;
      try {
        return { value: await check() };
      } catch (thrown) {
        if (!(thrown instanceof AssertionError)) throw thrown;
        failed = thrown;
        return false;
      }
    }, what, timeoutMs);
    return done.value;
  } catch (timedOut) {
    if (failed === undefined) throw timedOut;
    failed.message = `${timedOut.message}: ${failed.message}`;
    throw failed;
  }
}

// The options of a wait that spans a reload of the page: what the driver reports while the
// document is replaced is passing too.
export const acrossReloads = { retry: (thrown) => thrown instanceof error.WebDriverError };

// Reloads the page; answers once the new document has loaded (the old one may go on
// answering for a moment after the reload is asked for).
export async function reloadPage(driver) {
  await driver.executeScript('window.__e2eReloaded = true; window.location.reload();');
  await waitFor(
    () => driver.executeScript('return window.__e2eReloaded !== true && document.readyState === "complete";'),
    'the page to load again',
    { ...acrossReloads, timeoutMs: 30000 },
  );
}

// The element `locator` finds, once there is one (and it is enabled, with `enabled`).
export function waitForElement(driver, locator, what, { timeoutMs, enabled = false } = {}) {
  return waitFor(async () => {
    const element = await driver.findElement(locator);
    return !enabled || (await element.isEnabled()) ? element : null;
  }, what, { timeoutMs });
}

// Finds `locator` and hands the element to act(element) as one step, taken again whole
// when the element is not there yet or was drawn anew in between; answers what act answers.
// For a step that must also see its effect, act answers false until it does.
export async function withElement(driver, locator, act, what, { timeoutMs } = {}) {
  const done = await waitFor(async () => {
    const value = await act(await driver.findElement(locator));
    return value === false ? false : { value };
  }, what, { timeoutMs });
  return done.value;
}

// Clicks what `locator` finds once it is there and enabled.
export const clickWhenReady = (driver, locator, what, { timeoutMs } = {}) =>
  withElement(driver, locator, async (element) => {
    if (!(await element.isEnabled())) return false;
    await element.click();
    return undefined;
  }, what, { timeoutMs });

// Puts `text` in the field `locator` finds, in place of what it held, and waits until the
// field holds it (a field drawn anew while it was typed into is typed into again).
export const typeInto = (driver, locator, text, what, { timeoutMs } = {}) =>
  withElement(driver, locator, async (field) => {
    await field.clear();
    await field.sendKeys(text);
    return (await field.getAttribute('value')) === text ? undefined : false;
  }, what, { timeoutMs });

// Until the X clipboard offers `target`, once the program that was given it owns it.
export const waitForClipboard = (target) =>
  waitFor(() => {
    const offered = spawnSync('xclip', ['-o', '-selection', 'clipboard', '-t', 'TARGETS'], { encoding: 'utf8', timeout: 5000 });
    return offered.status === 0 && offered.stdout.split('\n').includes(target);
  }, `the clipboard to offer ${target}`);

// A fresh home: HOME and the XDG folders inside one temporary folder.
export function makeHome() {
  const root = mkdtempSync(join(tmpdir(), 'tesselin-e2e-'));
  return {
    root,
    env: {
      HOME: root,
      XDG_DATA_HOME: join(root, 'data'),
      XDG_CONFIG_HOME: join(root, 'config'),
      XDG_CACHE_HOME: join(root, 'cache'),
    },
    remove() {
      rmSync(root, { recursive: true, force: true });
    },
  };
}

// The program's processes: those whose environment names this home.
export function programProcesses(home) {
  const marker = `HOME=${home.root}`;
  const found = [];
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const exe = readFileSync(`/proc/${name}/cmdline`, 'utf8').split('\0')[0];
      if (!exe.endsWith('/tesselin')) continue;
      const environ = readFileSync(`/proc/${name}/environ`, 'utf8').split('\0');
      if (environ.includes(marker)) found.push({ pid: Number(name), environ });
    } catch {
      // gone meanwhile, or not ours to read
    }
  }
  return found;
}

// Starts WebKitWebDriver on its own session bus and opens a session on the program.
// With `bus` (a session bus address) it joins that bus instead, for a test that runs a
// service of its own there (a Secret Service). `program` starts another copy of the program
// than the build's own (one installed from a release archive).
export async function launch(home, { args = [], env: extraEnv = {}, bus, program = binary } = {}) {
  // The program takes part in a WebDriver session only when told so.
  args = ['--automation', ...args];
  const port = await freePort();
  const env = {
    ...process.env,
    ...home.env,
    WEBKIT_DISABLE_DMABUF_RENDERER: '1',
    ...extraEnv,
    // GTK and fontconfig keep caches for the life of the process; they are not ours.
    ASAN_OPTIONS: 'detect_leaks=0',
  };
  const [command, ...commandArgs] =
    bus === undefined
      ? ['dbus-run-session', '--', 'WebKitWebDriver', `--port=${port}`]
      : ['WebKitWebDriver', `--port=${port}`];
  const driverProcess = spawn(command, commandArgs, {
    env: bus === undefined ? env : { ...env, DBUS_SESSION_BUS_ADDRESS: bus },
    stdio: ['ignore', 'ignore', 'pipe'],
    // Its own process group, so stopping it reaches the bus and the driver behind it.
    detached: true,
  });
  const stopDriver = () => {
    try {
      process.kill(-driverProcess.pid, 'SIGTERM');
    } catch {
      // already gone
    }
  };
  let driverLog = '';
  driverProcess.stderr.on('data', (chunk) => {
    driverLog += chunk;
  });
  // A driver that could not start has nothing to wait for: it fails the wait below at once.
  let notStarted;
  const exited = new Promise((done) => {
    driverProcess.on('exit', done);
    driverProcess.on('error', (error) => {
      notStarted = new Error(`${command} could not start: ${error.message}`);
      done();
    });
  });
  const capabilities = {
    'webkitgtk:browserOptions': { binary: program, args },
  };
  let driver;
  try {
    await waitFor(
      async () => {
        if (notStarted) throw notStarted;
        try {
          const response = await fetch(`http://127.0.0.1:${port}/status`);
          return response.ok;
        } catch {
          return false;
        }
      },
      'WebKitWebDriver to listen',
    );
    // No browserName: the driver would compare it with the program's own name.
    const executor = new Executor(new HttpClient(`http://127.0.0.1:${port}`));
    driver = await WebDriver.createSession(executor, new Capabilities(capabilities));
    // A script sent while the entry page is still loading is lost with the old document.
    await waitFor(
      () => driver.executeScript('return document.readyState === "complete" && Boolean(window.__TESSELIN_IPC__);'),
      'the entry page to load',
      acrossReloads,
    );
  } catch (error) {
    // A driver left running would keep the test's process, and so the whole run, from ending.
    await driver?.quit().catch(() => undefined);
    stopDriver();
    await exited;
    throw new Error(`${error.message}\n${driverLog}`);
  }
  return {
    driver,
    async stop() {
      try {
        await driver.quit();
      } catch {
        // the program may already have ended
      }
      stopDriver();
      await exited;
    },
  };
}

// Calls a command through the page's bridge and answers {ok} or {error}.
export async function invoke(driver, command, args = {}) {
  return driver.executeAsyncScript(
    `const [command, args, done] = arguments;
     window.__TESSELIN_IPC__.invoke(command, args).then(
       (value) => done({ ok: value }),
       (error) => done({ error: error instanceof Error ? error.message : String(error) }));`,
    command,
    args,
  );
}

// Until the page has started: the main frame is shown, or the first-run shell is past its
// check (the quit protocol's listeners are in place by then).
export async function waitForPageStart(driver) {
  await waitFor(
    () =>
      driver.executeScript(
        `const shell = document.querySelector('[data-testid="first-run-shell"]');
         return document.querySelector('[data-testid="frame"]') !== null ||
           (shell !== null && shell.dataset.step !== 'checking');`,
      ),
    'the page to start',
  );
}

// Keeps a picture of the window as build/e2e-pictures/<name>.png for a person to look at
// (not while the page reloads: the driver then has no document to draw); taking one never
// fails a test.
export async function picture(driver, name) {
  try {
    // The web view hands out a picture only with its next painted frame, and a page that
    // does not change paints none: keep a hidden mark changing until the picture is taken.
    await driver.executeScript(`
      const mark = document.createElement('div');
      mark.id = 'e2e-picture-mark';
      mark.style.cssText = 'position:fixed;left:0;top:0;width:1px;height:1px;opacity:0.01;pointer-events:none';
      document.body.append(mark);
      let n = 0;
      const step = () => {
        if (!mark.isConnected) return;
        mark.style.background = n++ % 2 ? '#000' : '#fff';
        requestAnimationFrame(step);
      };
      requestAnimationFrame(step);`);
    const png = await driver.takeScreenshot();
    await driver.executeScript("document.getElementById('e2e-picture-mark')?.remove();");
    const folder = join(repo, 'build', 'e2e-pictures');
    mkdirSync(folder, { recursive: true });
    writeFileSync(join(folder, `${name}.png`), png, 'base64');
  } catch (error) {
    console.warn(`no picture of ${name}: ${error.message}`);
  }
}

// The first run's current step, or null while the page shows no first-run shell or is
// being reloaded.
export async function gateStep(driver) {
  try {
    return await driver.executeScript(
      'const shell = document.querySelector(\'[data-testid="first-run-shell"]\'); return shell ? shell.dataset.step : null;',
    );
  } catch {
    return null;
  }
}

export const waitForStep = (driver, step, timeoutMs = 30000) =>
  waitFor(async () => (await gateStep(driver)) === step, `the ${step} step`, timeoutMs);

// Hard links where the file system allows them: the installed copy costs no space.
export function linkTree(from, to) {
  mkdirSync(to, { recursive: true });
  for (const name of readdirSync(from)) {
    const source = join(from, name);
    const target = join(to, name);
    if (statSync(source).isDirectory()) {
      linkTree(source, target);
    } else {
      try {
        linkSync(source, target);
      } catch {
        copyFileSync(source, target);
      }
    }
  }
}
