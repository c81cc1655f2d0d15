// The page as the real program wires it, in the real window on the real back end, host
// runtime and Pi against the stand-in model server: a Desktop Conversation's turn brings
// its list entry up to date and links a file of the Journey's default folder named in
// the answer; a reset takes the files chosen before it; the thumbnails the back end makes
// of a 16-bit PNG, a large JPEG and a GIF are ones the page takes; asking to quit while a
// turn streams asks first, and "Quit anyway" stores the drafts and ends the work.
//
// The files a finished first run leaves are laid down, so the program starts in the
// workspace. The pictures are written by the build's `picture_writer`, which `make e2e`
// builds beside the program.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { By } from 'selenium-webdriver';

import { startModelServer, textOf as contentText } from '../fixtures/model_server.mjs';
import {
  binary, clickWhenReady, invoke, launch, makeHome, picture, programProcesses, typeInto, untilAsserted, waitFor, withElement,
} from './harness.mjs';
import {
  button, conversationMenuItem, homeDataOf, layDownWorkspace, messageBox, piEnv, reach, sendMessage, startJourneyThread, textOf, waitForFrame,
} from './workspace.mjs';

const LIST = 'where are the tiles listed?';
const SLOW = 'tell me the whole story, slowly.';
const STORY = `${'Once the tiles were blue, and the trams went by. '.repeat(30)}The end.`;

// The list is written with Pi's tool into the Journey's folder, then named by its bare
// file name; the story streams its first words, holds until the quit dialog is cancelled
// (`quitCancelled`), streams a few more and then holds until the program is gone.
let cancelled;
const quitCancelled = new Promise((resolve) => {
  cancelled = resolve;
});
const never = new Promise(() => {});
function reply(request) {
  const messages = request.messages ?? [];
  const last = messages.filter((m) => m.role === 'user').map((m) => contentText(m.content)).at(-1) ?? '';
  if (last.includes(LIST)) {
    const answered = messages.at(-1)?.role === 'tool';
    return answered
      ? { text: 'They are listed in tiles.md, one per line.' }
      : { toolCalls: [{ name: 'write', arguments: { path: 'tiles.md', content: '# Tiles\nblue\n' } }] };
  }
  if (last.includes(SLOW)) return { text: STORY, chunkDelayMs: 100, pauses: [{ after: 4, until: quitCancelled }, { after: 10, until: never }] };
  return { text: 'The canned answer.' };
}

// The program's processes for this home and the children it runs: Pi (which names
// itself "pi") and the host.
function homeProcesses(home) {
  const marker = `HOME=${home.root}`;
  return readdirSync('/proc').filter((name) => {
    if (!/^\d+$/.test(name)) return false;
    try {
      const command = readFileSync(`/proc/${name}/cmdline`, 'utf8');
      const first = command.split('\0')[0];
      const ours = first.endsWith('/tesselin') || first === 'pi' || command.includes('pi-coding-agent') || command.includes('ostrel-host');
      return ours && readFileSync(`/proc/${name}/environ`, 'utf8').split('\0').includes(marker);
    } catch {
      return false;
    }
  });
}

describe('the page as the real program wires it', () => {
  let home;
  let app;
  let modelServer;
  let journeyId;
  let chosen;
  const entryTitled = (title) => By.xpath(`//*[@data-testid="conversation-entry"][.//*[normalize-space()="${title}"]]`);
  const entries = () =>
    app.driver.executeScript(
      `return [...document.querySelectorAll('[data-testid="conversation-entry"]')].map((entry) => ({
        title: entry.querySelector('.conversation-title')?.textContent ?? '',
        meta: entry.querySelector('.conversation-meta')?.textContent ?? '',
        mark: entry.querySelector('[data-testid="work-mark"]')?.textContent ?? null,
      }));`,
    );
  const catalogEntries = () => JSON.parse(readFileSync(join(homeDataOf(home), 'conversation-spaces', journeyId, 'catalog.json'), 'utf8')).entries;

  before(async () => {
    home = makeHome();
    modelServer = await startModelServer({ reply });
    journeyId = await layDownWorkspace(home, { baseUrl: modelServer.baseUrl });
    chosen = join(home.root, 'plan for the tiles.txt');
    writeFileSync(chosen, 'blue, then white');
    // The pictures come from the program's own test encoders.
    const pictures = join(home.root, 'Pictures');
    mkdirSync(pictures);
    const written = spawnSync(join(dirname(binary), 'attachments', 'picture_writer'), [pictures], { encoding: 'utf8' });
    assert.equal(written.status, 0, written.stderr);
    const answers = join(home.root, 'dialog-answers');
    const pictureFiles = ['deep colours.png', 'large photo.jpg', 'small drawing.gif'].map((name) => join(pictures, name));
    writeFileSync(answers, `${JSON.stringify([chosen])}\n${JSON.stringify(pictureFiles)}\n`);
    app = await launch(home, { env: { ...piEnv, TESSELIN_DIALOG_ANSWERS_FOR_TESTING: answers } });
    await waitForFrame(app.driver);
    await startJourneyThread(app.driver);
  });

  after(async () => {
    await app?.stop();
    await modelServer?.close?.();
    home?.remove();
  });

  test('a turn in a Desktop Conversation brings its entry up to date and links a file of the default folder', { timeout: 300000 }, async () => {
    await clickWhenReady(app.driver, button('Expand conversations for My first Journey'), 'Expand conversations');
    // WebKitWebDriver under Xvfb types capitals without Shift: small letters throughout.
    for (const title of ['tiles', 'trams']) {
      await clickWhenReady(app.driver, button('Create new conversation in My first Journey'), 'Create new conversation');
      await typeInto(app.driver, By.css('[data-testid="conversation-title-field"]'), title, 'the create dialog');
      await clickWhenReady(app.driver, button('Create Conversation'), 'Create Conversation');
      await waitFor(async () => (await app.driver.findElements(By.css('[data-testid="conversation-dialog"]'))).length === 0, `the creation of ${title}`, 120000);
    }
    await untilAsserted(async () => assert.deepEqual(await entries(), [
      { title: 'trams', meta: 'Not started', mark: null },
      { title: 'tiles', meta: 'Not started', mark: null },
    ]), 'both conversations listed');
    const tiles = await waitFor(() => catalogEntries().find((entry) => entry.title === 'tiles'), 'tiles in the catalog');
    await clickWhenReady(app.driver, entryTitled('tiles'), 'the tiles entry');
    await waitFor(
      async () => (await app.driver.findElement(By.css('[data-testid="conversation-surface"]')).getAttribute('data-thread-id')) === tiles.threadId,
      'the tiles conversation open',
    );
    await waitFor(async () => (await app.driver.findElements(By.css('[aria-label="First message suggestions"]'))).length > 0, 'its starting points');

    await sendMessage(app.driver, LIST);
    await waitFor(async () => ((await textOf(app.driver, 'transcript')) ?? '').includes('one per line'), 'the answer', 120000);
    // Settled, the list shows the entry as the catalog now holds it: two messages, first.
    await waitFor(async () => {
      const [first] = await entries();
      return first?.title === 'tiles' && first.meta === '2 messages' && first.mark === null;
    }, 'the entry brought up to date', 120000);
    await untilAsserted(async () => assert.deepEqual((await entries()).map((entry) => entry.title), ['tiles', 'trams']), 'tiles listed first');
    await untilAsserted(() => {
      const stored = catalogEntries().find((entry) => entry.conversationId === tiles.conversationId);
      assert.equal(stored.messageCount, 2);
    }, 'the catalog counting both messages');

    // The Journey has no folder of its own: Pi wrote the list into the default one, and
    // the answer's bare file name is a link to it.
    await untilAsserted(() => assert.ok(existsSync(join(home.root, 'Ostrel Journeys', journeyId, 'tiles.md'))), 'the list in the default folder');
    await waitFor(
      async () => (await app.driver.findElements(By.xpath('(//*[@data-testid="agent-row"])[last()]//button[normalize-space()="tiles.md"]'))).length === 1,
      'the file named in the answer as a link',
      30000,
    );
    await picture(app.driver, 'wiring-1-conversation-turn');
  });

  test('a reset takes the files chosen before it', { timeout: 240000 }, async () => {
    // The paperclip waits for the turn to finish delivering.
    await clickWhenReady(app.driver, button('Attach files'), 'the paperclip', { timeoutMs: 120000 });
    await waitFor(async () => (await app.driver.findElements(By.css('[data-testid="pending-file"]'))).length === 1, 'the chosen file pending');
    await untilAsserted(async () => assert.ok(((await textOf(app.driver, 'pending-files')) ?? '').includes('plan for the tiles.txt')), 'the chosen file named');
    await waitFor(async () => {
      await (await conversationMenuItem(app.driver, 'reset-context', 60000)).click();
      return true;
    }, 'the menu\'s reset chosen');
    const confirmReset = By.xpath('//*[@role="alertdialog" and @aria-label="Confirm agent context reset"]//button[normalize-space()="Reset agent context" or @aria-label="Reset agent context"]');
    await withElement(app.driver, confirmReset, async (confirm) => {
      await reach(app.driver, confirm);
      await confirm.click();
    }, 'Reset agent context');
    await waitFor(async () => (await textOf(app.driver, 'reset-status')) === 'The agent starts afresh. What was said before stays readable.', 'the reset', 120000);
    await waitFor(async () => (await app.driver.findElements(By.css('[data-testid="pending-file"]'))).length === 0, 'the chosen files gone with the reset');
    assert.equal(await textOf(app.driver, 'attachment-error'), null);
    await picture(app.driver, 'wiring-2-reset');
  });

  test('the thumbnails the back end makes of a 16-bit PNG, a large JPEG and a GIF are ones the page takes', { timeout: 240000 }, async () => {
    await clickWhenReady(app.driver, button('Attach files'), 'the paperclip');
    const previews = () =>
      app.driver.executeScript(
        `return [...document.querySelectorAll('[data-testid="pending-file"] img')].map((image) => [image.alt, image.naturalWidth, image.naturalHeight]);`,
      );
    await waitFor(async () => (await previews()).length === 3, 'the three pictures pending with their previews', 60000);
    await waitFor(async () => (await previews()).every(([, width]) => width > 0), 'the previews drawn');
    await untilAsserted(async () => assert.deepEqual(await previews(), [
      ['Preview of deep colours.png', 256, 192],
      ['Preview of large photo.jpg', 256, 192],
      ['Preview of small drawing.gif', 256, 192],
    ]), 'the three previews');
    assert.equal(await textOf(app.driver, 'attachment-error'), null);
    await picture(app.driver, 'wiring-3-pictures');
    await clickWhenReady(app.driver, button('Clear all'), 'Clear all');
    await waitFor(async () => (await app.driver.findElements(By.css('[data-testid="pending-file"]'))).length === 0, 'the pictures cleared');
  });

  test('asking to quit while a turn streams asks first; Quit anyway stores the drafts, then ends the work', { timeout: 300000 }, async () => {
    const answerText = async () =>
      app.driver.executeScript(`const rows = document.querySelectorAll('[data-testid="agent-row"]'); return rows.length === 0 ? '' : rows[rows.length - 1].textContent;`);
    await sendMessage(app.driver, SLOW);
    await waitFor(async () => (await answerText()).includes('Once the tiles'), 'the story streaming', 120000);
    assert.ok(homeProcesses(home).length >= 2, 'Pi runs beside the program');
    const dialogShown = () => app.driver.executeScript(`return document.querySelector('[data-testid="quit-requested"]') !== null;`);

    await invoke(app.driver, 'plugin:window|close').catch(() => {});
    await waitFor(dialogShown, 'the quit dialog');
    await untilAsserted(async () => assert.match(await textOf(app.driver, 'quit-summary'), /1 active agent operation\b/), 'the quit summary');
    // A second close while the dialog waits changes nothing: the program neither exits nor
    // ends the turn.
    await invoke(app.driver, 'plugin:window|close').catch(() => {});
    assert.ok(await dialogShown(), 'the dialog stays open');
    await picture(app.driver, 'wiring-4-quit-asked');
    const streamed = (await answerText()).length;
    await clickWhenReady(app.driver, By.css('[data-testid="quit-cancel"]'), 'Cancel the quit');
    await waitFor(async () => !(await dialogShown()), 'the dialog to close');
    cancelled();
    await waitFor(async () => (await answerText()).length > streamed, 'the story streaming on after Cancel', 60000);
    assert.ok(!(await answerText()).includes('The end.'), 'the story is still streaming');

    await typeInto(app.driver, messageBox, 'half a thought', 'the draft');
    await invoke(app.driver, 'plugin:window|close').catch(() => {});
    await waitFor(dialogShown, 'the quit dialog again');
    // The program may end before the click is answered.
    await app.driver.findElement(By.css('[data-testid="quit-anyway"]')).click().catch(() => {});
    await waitFor(() => homeProcesses(home).length === 0, 'the program and its Pi to end', 60000);
    assert.equal(programProcesses(home).length, 0);
    const drafts = JSON.parse(readFileSync(join(homeDataOf(home), 'composer-drafts.json'), 'utf8'));
    assert.ok(Object.values(drafts.drafts).includes('half a thought'), JSON.stringify(drafts));
    await app.stop();
    app = undefined;
  });
});
