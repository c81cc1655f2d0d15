// Attaching files in the real window: files copied to the X clipboard by another program
// (xclip, as a file manager would offer them) and the file dialog's answer reach the
// attachment commands through the page's bridge.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { once } from 'node:events';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { invoke, launch, makeHome, picture, waitForClipboard } from './harness.mjs';

const haveXclip = spawnSync('xclip', ['-version']).status === 0;

describe('attachments in the real window', { skip: !haveXclip && 'xclip is not installed' }, () => {
  let home;
  let app;
  let owner;
  let files;
  before(async () => {
    home = makeHome();
    const folder = join(home.root, 'Copied Files');
    mkdirSync(folder, { recursive: true });
    files = { notes: join(folder, 'Notes 1.txt'), plan: join(folder, 'plan.md') };
    writeFileSync(files.notes, 'notes');
    writeFileSync(files.plan, '# plan');
    const answers = join(home.root, 'dialog-answers');
    writeFileSync(answers, `${JSON.stringify([files.plan])}\nnull\n`);
    app = await launch(home, { env: { TESSELIN_DIALOG_ANSWERS_FOR_TESTING: answers } });
  });
  after(async () => {
    owner?.kill();
    await app?.stop();
    home?.remove();
  });

  // Another program owns the clipboard and serves the list as the given target until it
  // is stopped; answers once the clipboard offers that target.
  async function copyToClipboard(target, text) {
    if (owner !== undefined && owner.exitCode === null && owner.signalCode === null) {
      const gone = once(owner, 'exit');
      owner.kill();
      await gone;
    }
    owner = spawn('xclip', ['-quiet', '-selection', 'clipboard', '-t', target, '-i'], {
      stdio: ['pipe', 'ignore', 'ignore'],
    });
    owner.stdin.end(text);
    await waitForClipboard(target);
  }

  test('files copied by another program are found by their names', async () => {
    const uri = (file) => `file://${file.split('/').map(encodeURIComponent).join('/')}`;
    await copyToClipboard('text/uri-list', `${uri(files.plan)}\r\n${uri(files.notes)}\r\n`);
    const found = await invoke(app.driver, 'inspect_clipboard_files', {
      journeyId: 'trip',
      names: ['notes 1.TXT', 'plan.md'],
    });
    assert.ok('ok' in found, found.error);
    assert.deepEqual(
      found.ok.attachments.map((record) => record.absolutePath),
      [files.notes, files.plan],
    );
    await picture(app.driver, 'attachments-clipboard');

    // A file manager's own target, with the action line before the list.
    await copyToClipboard('x-special/gnome-copied-files', `copy\n${uri(files.plan)}`);
    const copied = await invoke(app.driver, 'inspect_clipboard_files', { journeyId: 'trip', names: ['plan.md'] });
    assert.deepEqual(copied.ok?.attachments.map((record) => record.absolutePath), [files.plan]);

    // Text on the clipboard is no file list: nothing to attach, and no error.
    await copyToClipboard('UTF8_STRING', files.plan);
    assert.deepEqual(
      await invoke(app.driver, 'inspect_clipboard_files', { journeyId: 'trip', names: ['plan.md'] }),
      { ok: { attachments: [], maxFiles: 32, schemaVersion: '0.2.0' } },
    );
  });

  test("the file dialog's choice is attached, and a cancel attaches nothing", async () => {
    const chosen = await invoke(app.driver, 'choose_file_attachments', { journeyId: 'trip' });
    assert.ok('ok' in chosen, chosen.error);
    assert.deepEqual(chosen.ok.attachments.map((record) => record.displayName), ['plan.md']);
    const cancelled = await invoke(app.driver, 'choose_file_attachments', { journeyId: 'trip' });
    assert.deepEqual(cancelled, { ok: { attachments: [], maxFiles: 32, schemaVersion: '0.2.0' } });
  });
});
