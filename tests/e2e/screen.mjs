// A screen of the test's own (an Xvfb display as large as the largest window it shows) and
// pictures of the real window on it as a user sees it: the X server's own pixels, read with
// xwd and kept as PNG files under build/e2e-pictures/<name>-<width>x<height>.png.
import { spawn, spawnSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { join, resolve } from 'node:path';

import { firstLine } from '../fixtures/children.mjs';
import { waitFor } from './harness.mjs';

const repo = resolve(import.meta.dirname, '..', '..');
export const picturesFolder = join(repo, 'build', 'e2e-pictures');

// The window sizes every screen of the first hour is looked at in.
export const windowSizes = [
  { width: 1280, height: 800 },
  { width: 1920, height: 1080 },
];

// Starts Xvfb on a free display number of its own choosing; answers the display's name
// (":N") once the server takes connections.
export async function startScreen({ width = 1920, height = 1080 } = {}) {
  const server = spawn(
    'Xvfb',
    ['-displayfd', '3', '-screen', '0', `${width}x${height}x24`, '-nolisten', 'tcp', '-noreset'],
    { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] },
  );
  const exited = new Promise((done) => server.on('exit', done));
  const number = await firstLine(server, 'Xvfb', server.stdio[3]);
  return {
    display: `:${number.trim()}`,
    async stop() {
      server.kill();
      await exited;
    },
  };
}

// The window at `size`, placed in the screen's corner, drawn at that size and then
// pictured. No window manager draws a frame around it, so the window (its menu bar and the
// page below) is the picture.
export async function shoot(driver, screen, name, size) {
  await driver.manage().window().setRect({ x: 0, y: 0, width: size.width, height: size.height });
  // The page laid out at the new size, and two frames painted since: the X server then
  // holds them.
  await waitFor(
    () => driver.executeScript(
      'return window.outerWidth === arguments[0] && window.outerHeight === arguments[1];',
      size.width,
      size.height,
    ),
    `the window to take ${size.width}x${size.height}`,
  );
  await driver.executeAsyncScript(
    'const done = arguments[arguments.length - 1]; requestAnimationFrame(() => requestAnimationFrame(() => done()));',
  );
  mkdirSync(picturesFolder, { recursive: true });
  const file = join(picturesFolder, `${name}-${size.width}x${size.height}.png`);
  const script = 'xwd -root -silent -display "$1" | xwdtopnm 2>/dev/null | pamcut -left 0 -top 0 -width "$2" -height "$3" | pnmtopng > "$4"';
  const made = spawnSync('sh', ['-c', script, 'picture', screen.display, String(size.width), String(size.height), file], {
    encoding: 'utf8',
  });
  if (made.status !== 0) throw new Error(`no picture of ${name}: ${made.stderr}`);
  return file;
}

// Pictures of the window at every size of `windowSizes`, the largest last, which the window
// then keeps.
export async function shootAll(driver, screen, name) {
  const files = [];
  for (const size of windowSizes) files.push(await shoot(driver, screen, name, size));
  return files;
}
