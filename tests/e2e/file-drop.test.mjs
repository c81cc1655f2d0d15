// Files dragged onto the real window by another program, over the X drag-and-drop protocol
// as a file manager drags them: the page hears of them, with their paths, only through the
// window shell's event; a drag of anything else is the web view's own.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { exitOf, firstLine } from '../fixtures/children.mjs';
import { binary, launch, makeHome, picture, programProcesses, waitFor, waitForPageStart } from './harness.mjs';

// Built with the tests, beside the program's own build folder.
const dropper = process.env.TESSELIN_XDND_DROP ?? join(dirname(dirname(binary)), 'tests', 'xdnd_drop');

// The drag source speaks to the X server itself, and after its drags the next suite's
// clicks on the shared display no longer reached the page; so the program it drops onto
// runs on a display of its own, ended with the suite.
const display = { name: null, server: null };

async function startDisplay() {
  const server = spawn('Xvfb', ['-displayfd', '1', '-nolisten', 'tcp', '-screen', '0', '1280x1024x24'], {
    stdio: ['ignore', 'pipe', 'ignore'],
  });
  const number = await firstLine(server, 'Xvfb');
  display.name = `:${number.trim()}`;
  display.server = server;
}

const fileUri = (file) => `file://${file.split('/').map(encodeURIComponent).join('/')}`;

// Drags the list onto the program's window, then drops it or leaves; answers what the
// window told the drag source.
async function drag(pid, mode, list) {
  const child = spawn(dropper, [String(pid), mode], {
    stdio: ['pipe', 'pipe', 'pipe'],
    env: { ...process.env, DISPLAY: display.name },
  });
  let out = '';
  let err = '';
  child.stdout.on('data', (chunk) => {
    out += chunk;
  });
  child.stderr.on('data', (chunk) => {
    err += chunk;
  });
  child.stdin.end(list);
  const code = await exitOf(child, `the drag source (${dropper})`);
  assert.equal(code, 0, err);
  return out.trim().split('\n');
}

describe('files dropped on the real window', { skip: !existsSync(dropper) && `${dropper} is not built` }, () => {
  let home;
  let app;
  let pid;
  let files;
  before(async () => {
    home = makeHome();
    const folder = join(home.root, 'Dropped Files');
    mkdirSync(folder, { recursive: true });
    files = { notes: join(folder, 'notes 1.txt'), plan: join(folder, 'café plan.md') };
    writeFileSync(files.notes, 'notes');
    writeFileSync(files.plan, '# plan');
    await startDisplay();
    app = await launch(home, { env: { DISPLAY: display.name } });
    await waitForPageStart(app.driver);
    [{ pid }] = programProcesses(home);
  });
  after(async () => {
    await app?.stop();
    home?.remove();
    display.server?.kill();
  });

  // What the page heard since the last call, through a listener of its own bridge.
  async function heard() {
    return app.driver.executeScript(`
      if (!window.__e2eDrags) {
        window.__e2eDrags = [];
        window.__TESSELIN_IPC__.listen('tesselin-drag-drop', (payload) => window.__e2eDrags.push(payload));
      }
      return window.__e2eDrags.splice(0);`);
  }

  // Drags the notes over the window and away, and answers what the page heard until that
  // drag's leave: the page hears a drag's events in order, so whatever a drag before it
  // made the page hear comes first.
  const leaveDrag = () => [{ type: 'enter', paths: [files.notes] }, { type: 'over', paths: [files.notes] }, { type: 'leave', paths: [] }];
  async function heardUntilALeave() {
    assert.deepEqual(await drag(pid, 'leave', `${fileUri(files.notes)}\n`), ['status accepted=1', 'status accepted=1', 'left']);
    const events = [];
    await waitFor(async () => {
      events.push(...(await heard()));
      return events.at(-1)?.type === 'leave';
    }, 'the leave');
    return events;
  }

  test('a drop of files reaches the page with their paths', async () => {
    await heard();
    const answers = await drag(pid, 'drop', `${fileUri(files.plan)}\r\n${fileUri(files.notes)}\r\n`);
    assert.deepEqual(answers, ['status accepted=1', 'status accepted=1', 'finished accepted=1']);
    const paths = [files.plan, files.notes];
    const events = [];
    await waitFor(async () => {
      events.push(...(await heard()));
      return events.length >= 3;
    }, 'the drop to reach the page');
    await picture(app.driver, 'file-drop');
    // The leave that comes with a drop is no leave of the page's: nothing comes between the
    // drop and the next drag.
    events.push(...(await heardUntilALeave()));
    assert.deepEqual(events, [
      { type: 'enter', paths },
      { type: 'over', paths },
      { type: 'drop', paths },
      ...leaveDrag(),
    ]);
  });

  test('files dragged over the window and away again end in a leave', async () => {
    await heard();
    assert.deepEqual(await heardUntilALeave(), leaveDrag());
  });

  test('a drag that holds anything but local files is never told to the page', async () => {
    await heard();
    const url = await app.driver.getCurrentUrl();
    for (const list of [
      `${fileUri(files.notes)}\r\nhttps://example.com/picture.png\r\n`,
      'file://fileserver/share/notes.txt\r\n',
    ]) {
      const answers = await drag(pid, 'drop', list);
      // The shell turns the first position away; the web view answers from then on.
      assert.equal(answers[0], 'status accepted=0');
    }
    // Nothing of them came before the next drag's events.
    assert.deepEqual(await heardUntilALeave(), leaveDrag());
    assert.equal(await app.driver.getCurrentUrl(), url);
  });
});
