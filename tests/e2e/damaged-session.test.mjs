// A conversation whose Pi session a crash cut short, in the real window, on the real back
// end, host runtime and Pi, against the stand-in model server: the session ends inside its
// last line, Pi passes over that line and goes on with the next turn, and the conversation
// says once, quietly, that a damaged line of its session file was skipped.
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import { after, before, describe, test } from 'node:test';

import { startModelServer, textOf as contentText } from '../fixtures/model_server.mjs';
import { launch, makeHome, picture, programProcesses, waitFor } from './harness.mjs';
import { activeGenerationOf, button, layDownWorkspace, piEnv as env, sendMessage, startJourneyThread, textOf, waitForFrame } from './workspace.mjs';

// Typed with the driver, which loses Shift: no capitals.
const FIRST = 'where does the ferry leave from?';
const SECOND = 'and when is the last one?';

describe('a conversation whose session a crash cut short', () => {
  let home;
  let app;
  let modelServer;
  let journeyId;

  function reply(request) {
    const last = (request.messages ?? []).filter((m) => m.role === 'user').map((m) => contentText(m.content)).at(-1) ?? '';
    if (last.includes(FIRST)) return { text: 'From the quay by the old fort.' };
    return { text: 'At eleven at night.' };
  }

  before(async () => {
    home = makeHome();
    modelServer = await startModelServer({ reply });
    journeyId = await layDownWorkspace(home, { baseUrl: modelServer.baseUrl });
  });

  after(async () => {
    await app?.stop();
    await modelServer?.close?.();
    await waitFor(() => programProcesses(home).length === 0, 'the program to end', 15000).catch(() => {});
    home?.remove();
  });

  const idle = async () =>
    (await app.driver.findElements(button('Send message'))).length === 1 && !(await textOf(app.driver, 'run-status'));
  const transcriptHas = async (text) => ((await textOf(app.driver, 'transcript')) ?? '').includes(text);

  test('the next turn goes on and the conversation says once that a damaged line was skipped', { timeout: 300000 }, async () => {
    app = await launch(home, { env });
    await waitForFrame(app.driver);
    await startJourneyThread(app.driver);
    await sendMessage(app.driver, FIRST);
    await waitFor(async () => (await transcriptHas('old fort')) && (await idle()), 'the first answer', 120000);
    assert.equal(await textOf(app.driver, 'transcript-skipped'), null);

    // A crash in the middle of Pi's last write: the session file ends inside its last line.
    const file = activeGenerationOf(home, journeyId).piSessionFile;
    const text = readFileSync(file, 'utf8');
    const last = text.lastIndexOf('\n', text.length - 2) + 1;
    writeFileSync(file, text.slice(0, last + Math.floor((text.length - last) / 2)));

    await sendMessage(app.driver, SECOND);
    await waitFor(async () => (await transcriptHas('eleven at night')) && (await idle()), 'the second answer', 120000);
    // The next time the conversation is opened, it is read as Pi left it.
    await app.stop();
    app = await launch(home, { env });
    await waitForFrame(app.driver);
    await waitFor(() => transcriptHas('eleven at night'), 'the conversation', 60000);
    const notice = await waitFor(() => textOf(app.driver, 'transcript-skipped'), 'the note of the skipped line', 30000);
    assert.equal(notice, "1 damaged line in this conversation's session file was skipped.");
    // Said once, with the conversation, and drawn where it can be read: inside the window,
    // on top at its middle, not cut.
    const drawn = await app.driver.executeScript(`
      const notes = document.querySelectorAll('[data-testid="transcript-skipped"]');
      const note = notes[0];
      const box = note.getBoundingClientRect();
      const top = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
      return {
        count: notes.length,
        inside: box.top >= 0 && box.left >= 0 && box.bottom <= innerHeight && box.right <= innerWidth && box.height > 0,
        onTop: top !== null && note.contains(top),
        whole: note.scrollWidth <= note.clientWidth + 1,
        role: note.getAttribute('role'),
      };`);
    assert.deepEqual(drawn, { count: 1, inside: true, onTop: true, whole: true, role: 'note' });
    // The conversation holds what Pi's session holds: the first question, and the second
    // turn whole; the answer the crash cut short was lost with its line, for Pi too.
    assert.ok(await transcriptHas(FIRST));
    await picture(app.driver, 'damaged-session-1-skipped');
  });
});
