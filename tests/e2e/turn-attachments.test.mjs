// What a turn carries besides the user's words, in the real window on the real back end,
// host runtime and Pi against the stand-in model server: a file chosen in the file dialog
// and a picture pasted from the clipboard reach the model request, the local files Pi's
// answer names open through the desktop opener (a stand-in first on the program's PATH that
// records its arguments) only inside the Journey's folder and the home, and markup in Pi's
// answer is shown as the text it is.
//
// The Journey has a folder of its own outside the home, so the two places a reference may
// open differ, and a third folder lies outside both.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, realpathSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { after, before, beforeEach, describe, test } from 'node:test';
import { By, Key } from 'selenium-webdriver';

import { piModelsConfig, startModelServer, textOf as contentText } from '../fixtures/model_server.mjs';
import { clickWhenReady, invoke, launch, makeHome, picture, programProcesses, untilAsserted, waitFor, waitForClipboard, withElement } from './harness.mjs';
import { button, layDownWorkspace, messageBox, piEnv, reach, sendMessage, setProjectPath, startJourneyThread, textOf, waitForFrame } from './workspace.mjs';
import { pngOf } from '../fixtures/png.mjs';

const haveXclip = spawnSync('xclip', ['-version']).status === 0;

const NOTES_ASK = 'what do the attached notes say?';
const NOTES = 'The first ferry to Cacilhas leaves at 05:15.\n';
const NOTES_ANSWER = 'Your notes say the first ferry leaves at a quarter past five.';
const PICTURE_ASK = 'what is in the pasted picture?';
const PICTURE_ANSWER = 'A small red square.';
const REFERENCES_ASK = 'write the summary and tell me where things are.';
const SUMMARY = 'findings/summary.md';
const MARKUP_ASK = 'show me some markup.';
const OUTSIDE_WORDS = 'Local reference is outside the Journey folder and your home folder.';

// Markup a page that drew Pi's text as HTML would run; each piece would set a mark.
const MARKUP = [
  'Careful: <img src=x onerror="window.__e2eRan = (window.__e2eRan || []).concat(\'img\')">',
  "and <script>window.__e2eRan = (window.__e2eRan || []).concat('script')</script>",
  "and [a link](javascript:window.__e2eRan=['link']) stay text.",
].join(' ');

// A PNG of width x height pixels of one colour.
function png(width, height, [r, g, b]) {
  const row = Buffer.concat([Buffer.from([0]), Buffer.from(Array.from({ length: width }, () => [r, g, b]).flat())]);
  return pngOf({ width, height, colourType: 2, rows: Array.from({ length: height }, () => row) });
}

// The turn's prompt is the last user message that holds a request; Pi's own rounds (the
// tool results, and the pictures a tool read) follow it.
function turnOf(request) {
  const messages = request.messages ?? [];
  const at = messages.findLastIndex((m) => m.role === 'user' && contentText(m.content).includes('User request:'));
  return at < 0 ? { prompt: '', rounds: [] } : { prompt: contentText(messages[at].content), rounds: messages.slice(at + 1) };
}

// The files a prompt names in its selected-files block.
function selectedFiles(prompt) {
  const block = /Files explicitly selected by the user\n.*\n```json\n([\s\S]*)\n```$/.exec(prompt);
  return block === null ? [] : JSON.parse(block[1]);
}

describe('attachments and local references of a turn in the real window', { skip: !haveXclip && 'xclip is not installed' }, () => {
  let home;
  let app;
  let modelServer;
  let journeyId;
  let workspace;
  let outside;
  let bin;
  let owner;
  const files = {};

  const recorded = () => join(bin, 'opened.txt');
  // What the stand-in opener was given: its argument count, then each argument.
  async function openerArguments() {
    await waitFor(() => existsSync(recorded()), 'the opener to run', 10000);
    const [count, ...args] = readFileSync(recorded(), 'utf8').split('\n').slice(0, -1);
    return { count: Number(count), args };
  }

  function reply(request) {
    const { prompt, rounds } = turnOf(request);
    const toolAnswered = rounds.some((m) => m.role === 'tool');
    if (prompt.includes(NOTES_ASK) || prompt.includes(PICTURE_ASK)) {
      if (toolAnswered) return { text: prompt.includes(NOTES_ASK) ? NOTES_ANSWER : PICTURE_ANSWER };
      return { toolCalls: [{ name: 'read', arguments: { path: selectedFiles(prompt)[0]?.absolutePath ?? '' } }] };
    }
    if (prompt.includes(REFERENCES_ASK)) {
      if (!toolAnswered) return { toolCalls: [{ name: 'write', arguments: { path: SUMMARY, content: '# Summary\n' } }] };
      return { text: `I wrote ${SUMMARY}. Your plan is at ~/plans/trip.md, and an old copy sits at ${files.outside}.` };
    }
    if (prompt.includes(MARKUP_ASK)) return { text: MARKUP };
    return { text: 'The canned answer.' };
  }

  // The requests of the turn whose prompt holds `ask`.
  const requestsOf = (ask) => modelServer.requests.filter((request) => turnOf(request).prompt.includes(ask));
  const lastAgentRow = () => app.driver.findElement(By.xpath('(//*[@data-testid="agent-row"])[last()]'));
  const transcriptText = async () => (await textOf(app.driver, 'transcript')) ?? '';

  async function waitForTurnEnd(answer) {
    await waitFor(async () => (await transcriptText()).includes(answer), `the answer "${answer}"`, 90000);
    await waitFor(
      async () => (await app.driver.findElements(button('Send message'))).length === 1 && !(await textOf(app.driver, 'run-status')),
      'the run to end',
      60000,
    );
  }

  before(async () => {
    home = makeHome();
    // Resolved, as the program names folders by their real paths.
    workspace = realpathSync(mkdtempSync(join(tmpdir(), 'tesselin-e2e-ws-')));
    outside = realpathSync(mkdtempSync(join(tmpdir(), 'tesselin-e2e-out-')));
    const root = realpathSync(home.root);
    files.notes = join(root, 'Documents', 'ferry notes.txt');
    files.plan = join(root, 'plans', 'trip.md');
    files.outside = join(outside, 'secret.txt');
    files.brief = join(workspace, 'brief.md');
    for (const [file, text] of [[files.notes, NOTES], [files.plan, '# Trip\n'], [files.outside, 'secret\n'], [files.brief, '# Brief\n']]) {
      mkdirSync(join(file, '..'), { recursive: true });
      writeFileSync(file, text);
    }
    bin = join(root, 'bin');
    mkdirSync(bin);
    writeFileSync(
      join(bin, 'xdg-open'),
      `#!/bin/sh\nprintf '%s\\n' "$#" "$@" > '${recorded()}.tmp' && mv '${recorded()}.tmp' '${recorded()}'\n`,
      { mode: 0o755 },
    );
    const answers = join(root, 'dialog-answers');
    writeFileSync(answers, `${JSON.stringify([files.notes])}\n${JSON.stringify([files.brief])}\n`);

    modelServer = await startModelServer({ reply });
    journeyId = await layDownWorkspace(home, {
      models: piModelsConfig(modelServer.baseUrl, { input: ['text', 'image'] }),
      // The Journey's own folder, outside the home.
      prepare: (setup, id) => setProjectPath(setup.driver, id, workspace),
    });
    app = await launch(home, {
      env: { ...piEnv, PATH: `${bin}:${process.env.PATH}`, TESSELIN_DIALOG_ANSWERS_FOR_TESTING: answers },
    });
    await waitForFrame(app.driver);
    await startJourneyThread(app.driver);
  });

  after(async () => {
    owner?.kill();
    await app?.stop();
    await modelServer?.close?.();
    home?.remove();
    for (const folder of [workspace, outside]) if (folder !== undefined) rmSync(folder, { recursive: true, force: true });
  });

  beforeEach(() => {
    if (bin !== undefined) rmSync(recorded(), { force: true });
  });

  test('a file chosen in the file dialog goes with the message, and the model is given it as the prompt names it', { timeout: 240000 }, async () => {
    await clickWhenReady(app.driver, button('Attach files'), 'the paperclip');
    await waitFor(async () => ((await textOf(app.driver, 'pending-files')) ?? '').includes('ferry notes.txt'), 'the chosen file pending');
    await untilAsserted(async () => assert.ok((await textOf(app.driver, 'pending-files')).includes('1 file selected')), 'the file counted');
    await picture(app.driver, 'turn-attachments-1-file-chosen');

    await sendMessage(app.driver, NOTES_ASK);
    await waitForTurnEnd(NOTES_ANSWER);
    await untilAsserted(async () => assert.equal(await textOf(app.driver, 'pending-files'), null, 'the pending files are cleared by the send'), 'the pending files cleared');

    // The prompt carries the user's words, then the file as a reference: its path and name.
    const [first, second] = requestsOf(NOTES_ASK);
    const prompt = turnOf(first).prompt;
    assert.ok(prompt.startsWith(`[Tesselin Journey authority]\nThe selected Journey ID for this turn is exactly: ${journeyId}\n`), prompt);
    const block = [
      'Files explicitly selected by the user',
      'The paths below are references. Decide with available tools whether and how to read each file.',
      '```json',
      JSON.stringify([{ absolutePath: files.notes, displayName: 'ferry notes.txt' }], null, 2),
      '```',
    ].join('\n');
    assert.ok(prompt.endsWith(`\n\nUser request:\n${NOTES_ASK}\n${block}`), prompt);
    // Pi read the file it was named, and the model got its content.
    const tool = turnOf(second).rounds.find((m) => m.role === 'tool');
    assert.ok(contentText(tool?.content).includes(NOTES.trim()), JSON.stringify(tool));

    // The sent message lists its file; pressing it opens the file.
    const userRow = await app.driver.findElement(By.xpath('(//*[@data-testid="user-row"])[last()]'));
    const attached = await userRow.findElement(By.css(`button[title="Open ${files.notes}"]`));
    await reach(app.driver, attached);
    await attached.click();
    assert.deepEqual(await openerArguments(), { count: 1, args: [files.notes] });
    await picture(app.driver, 'turn-attachments-2-file-sent');
  });

  test("a file in the Journey's own folder, outside the home, opens from the composer and from the sent message", { timeout: 240000 }, async () => {
    await clickWhenReady(app.driver, button('Attach files'), 'Attach files');
    const pending = await waitFor(
      async () => (await app.driver.findElements(By.css(`[data-testid="pending-files"] button[title="Open ${files.brief}"]`)))[0],
      'the chosen file pending',
    );
    await pending.click();
    assert.deepEqual(await openerArguments(), { count: 1, args: [files.brief] });
    rmSync(recorded());

    await sendMessage(app.driver, 'keep the brief at hand.');
    await waitForTurnEnd('The canned answer.');
    const userRow = await app.driver.findElement(By.xpath('(//*[@data-testid="user-row"])[last()]'));
    const attached = await userRow.findElement(By.css(`button[title="Open ${files.brief}"]`));
    await reach(app.driver, attached);
    await attached.click();
    assert.deepEqual(await openerArguments(), { count: 1, args: [files.brief] });
  });

  // A pasted picture and a recorded voice reach the page as Blobs it reads.
  test("the window's page reads the bytes of a Blob", async () => {
    const read = await app.driver.executeAsyncScript(`
      const done = arguments[0];
      new Blob([new Uint8Array([7, 8, 9])]).arrayBuffer().then((bytes) => done([...new Uint8Array(bytes)]), (error) => done(String(error)));`);
    assert.deepEqual(read, [7, 8, 9]);
  });

  test('a picture pasted from the clipboard is kept in the Journey folder and reaches the model as an image', { timeout: 240000 }, async () => {
    const picturePng = png(24, 16, [220, 30, 30]);
    const source = join(home.root, 'red.png');
    writeFileSync(source, picturePng);
    // Another program owns the clipboard with a picture only, as after a screenshot.
    owner = spawn('xclip', ['-quiet', '-selection', 'clipboard', '-t', 'image/png', '-i', source], { stdio: 'ignore' });
    await waitForClipboard('image/png');
    await withElement(app.driver, messageBox, async (box) => {
      await box.click();
      await box.sendKeys(Key.CONTROL, 'v');
    }, 'the composer');
    const pending = await waitFor(async () => {
      const text = (await textOf(app.driver, 'pending-files')) ?? '';
      return /pasted-\d{8}-\d{6}\.png/.exec(text)?.[0];
    }, 'the pasted picture pending', 20000);
    const kept = join(workspace, 'pasted', pending);
    assert.deepEqual(readFileSync(kept), picturePng, 'the pasted file holds the picture\'s very bytes');
    assert.deepEqual(readdirSync(join(workspace, 'pasted')).sort(), ['.gitignore', pending]);
    // Its preview is drawn from the back end's thumbnail.
    await untilAsserted(async () => {
      const preview = await app.driver.findElement(By.css(`[data-testid="pending-files"] img[alt="Preview of ${pending}"]`));
      assert.ok((await preview.getAttribute('src')).startsWith('data:image/png;base64,'));
    }, 'the pasted picture\'s preview');
    await picture(app.driver, 'turn-attachments-3-picture-pasted');
    // It lies in the Journey's folder, so it opens from the list like any file there.
    await clickWhenReady(app.driver, By.css(`[data-testid="pending-files"] button[title="Open ${kept}"]`), 'Open the kept file');
    assert.deepEqual(await openerArguments(), { count: 1, args: [kept] });
    rmSync(recorded());

    await sendMessage(app.driver, PICTURE_ASK);
    await waitForTurnEnd(PICTURE_ANSWER);
    const [first, second] = requestsOf(PICTURE_ASK);
    assert.deepEqual(selectedFiles(turnOf(first).prompt), [{ absolutePath: kept, displayName: pending }]);
    // Pi read the picture it was named and handed it to the model as an image part.
    const images = turnOf(second)
      .rounds.flatMap((m) => (Array.isArray(m.content) ? m.content : []))
      .filter((part) => part.type === 'image_url');
    assert.equal(images.length, 1, JSON.stringify(turnOf(second).rounds));
    const [, data] = /^data:image\/png;base64,(.+)$/.exec(images[0].image_url.url) ?? [];
    assert.ok(data !== undefined, images[0].image_url.url.slice(0, 40));
    assert.equal(Buffer.from(data, 'base64').subarray(1, 4).toString('latin1'), 'PNG');
    // And from the sent message.
    const userRow = await app.driver.findElement(By.xpath('(//*[@data-testid="user-row"])[last()]'));
    const attached = await userRow.findElement(By.css(`button[title="Open ${kept}"]`));
    await reach(app.driver, attached);
    await attached.click();
    assert.deepEqual(await openerArguments(), { count: 1, args: [kept] });
    await picture(app.driver, 'turn-attachments-4-picture-sent');
  });

  test("local files Pi's answer names open through the desktop opener, only inside the Journey and the home", { timeout: 240000 }, async () => {
    await sendMessage(app.driver, REFERENCES_ASK);
    await waitForTurnEnd('an old copy sits at');
    assert.equal(readFileSync(join(workspace, SUMMARY), 'utf8'), '# Summary\n');
    const openLink = (reference) =>
      withElement(app.driver, By.xpath(`(//*[@data-testid="agent-row"])[last()]//button[contains(@class, "local-link") and @data-path=${JSON.stringify(reference)}]`), async (found) => {
        await reach(app.driver, found);
        await found.click();
      }, `the link of ${reference}`, { timeoutMs: 20000 });
    await picture(app.driver, 'turn-attachments-5-references');

    // The file Pi wrote, named relative to the Journey's folder, and one under the home.
    for (const [reference, file] of [[SUMMARY, join(workspace, SUMMARY)], ['~/plans/trip.md', files.plan]]) {
      rmSync(recorded(), { force: true });
      await openLink(reference);
      assert.deepEqual(await openerArguments(), { count: 1, args: [file] }, reference);
    }

    // A file outside both is shown as a link (it exists) but is not opened.
    rmSync(recorded(), { force: true });
    await openLink(files.outside);
    const notice = await waitFor(() => textOf(app.driver, 'transcript-notice'), 'the notice of the refused file');
    assert.equal(notice, `File could not be opened: ${OUTSIDE_WORDS}`);
    await sleep(500);
    assert.ok(!existsSync(recorded()), 'the opener ran for a file outside the Journey and the home');
    await picture(app.driver, 'turn-attachments-6-outside-refused');
  });

  test("markup in Pi's answer shows as text and runs nothing", { timeout: 240000 }, async () => {
    await sendMessage(app.driver, MARKUP_ASK);
    await waitForTurnEnd('stay text.');
    const row = await lastAgentRow();
    const shown = await row.getText();
    for (const piece of ['<img src=x onerror=', '<script>', '</script>', '(javascript:']) assert.ok(shown.includes(piece), `${piece} in ${shown}`);
    assert.deepEqual(await row.findElements(By.css('img, script, a[href], iframe, object')), []);
    // Give an image that failed to load the moment it needs to call its handler.
    await sleep(500);
    assert.equal(await app.driver.executeScript('return window.__e2eRan ?? null;'), null);
    // The link's label and its address are text; nothing is offered to press.
    assert.deepEqual(await row.findElements(By.xpath('.//button[contains(., "a link")]')), []);
    await picture(app.driver, 'turn-attachments-7-markup');
  });

  test('nothing of the program is left once it quits', { timeout: 60000 }, async () => {
    await invoke(app.driver, 'plugin:window|close').catch(() => {});
    await waitFor(() => programProcesses(home).length === 0, 'the program to end', 30000);
    await app.stop();
    app = undefined;
    // Pi, the host runtime and the opener ran with this home; none of them is left.
    const marker = `HOME=${home.root}`;
    const left = () =>
      readdirSync('/proc').filter((pid) => {
        if (!/^\d+$/.test(pid)) return false;
        try {
          return readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0').includes(marker);
        } catch {
          return false;
        }
      });
    await waitFor(() => left().length === 0, 'every process of the run to end', 20000);
  });
});
