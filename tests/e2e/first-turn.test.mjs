// A first turn in the real window, on the real back end, host runtime and Pi, against the
// stand-in model server: a message typed in a Journey and sent, Pi's answer streaming
// into the transcript, the turn settled and delivered into the companion's memory.db,
// and after a quit and a new start the same transcript again.
//
// The files a finished first run leaves are laid down, so the program starts in the
// workspace.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { By } from 'selenium-webdriver';

import { startModelServer, textOf as contentText } from '../fixtures/model_server.mjs';
import {
  clickWhenReady, invoke, launch, makeHome, picture, programProcesses, typeInto, untilAsserted, waitFor, waitForElement, withElement,
} from './harness.mjs';
import {
  activeGenerationOf, button, layDownWorkspace, memoryMessages, messageBox, piEnv as env, reach, sendMessage, startJourneyThread, textOf, waitForFrame,
} from './workspace.mjs';

const QUESTION = 'when does the ferry to cacilhas leave?';
const NOTE = 'leave a note in this folder.';
const ANSWER = 'The ferry to Cacilhas leaves every twenty minutes from Cais do Sodré, the first one at a quarter past five.';

// The answer streams in small parts, slowly enough that the page shows it growing, and
// holds after its first words until the test has looked at the turn running
// (`streamingSeen`). The note is written with Pi's tool first, then answered.
let seen;
const streamingSeen = new Promise((resolve) => {
  seen = resolve;
});
function reply(request) {
  const messages = request.messages ?? [];
  const last = messages.filter((m) => m.role === 'user').map((m) => contentText(m.content)).at(-1) ?? '';
  if (last.includes(NOTE)) {
    const answered = messages.at(-1)?.role === 'tool';
    return answered ? { text: 'The note is there.' } : { toolCalls: [{ name: 'write', arguments: { path: 'note.txt', content: 'from Pi' } }] };
  }
  if (last.includes(QUESTION)) return { text: ANSWER, chunkDelayMs: 150, pauses: [{ after: 4, until: streamingSeen }] };
  return { text: 'The canned answer.' };
}

describe('a first turn in the real window', () => {
  let home;
  let app;
  let modelServer;
  let journeyId;
  const activeGeneration = () => activeGenerationOf(home, journeyId);
  const inMemory = (conversationId) => memoryMessages(home, conversationId);
  const rows = () =>
    app.driver.executeScript(
      `return [...document.querySelectorAll('[data-testid="user-row"], [data-testid="agent-row"]')].map((row) => [row.dataset.testid, row.dataset.messageId, row.textContent]);`,
    );

  before(async () => {
    home = makeHome();
    modelServer = await startModelServer({ reply });
    journeyId = await layDownWorkspace(home, { baseUrl: modelServer.baseUrl });
  });

  after(async () => {
    await app?.stop();
    await modelServer?.close?.();
    home?.remove();
  });

  test('a message sent in a Journey streams Pi\'s answer and settles on every side, into memory.db too', { timeout: 300000 }, async () => {
    app = await launch(home, { env });
    await waitForFrame(app.driver);
    await startJourneyThread(app.driver);
    await picture(app.driver, 'first-turn-1-ready');

    await typeInto(app.driver, messageBox, QUESTION, 'the question');
    await waitForElement(app.driver, button('Send message'), 'Send to be offered', { timeoutMs: 30000, enabled: true });
    await picture(app.driver, 'first-turn-2-typed');
    // Every text the answer's row shows while the turn runs, as it shows them.
    await app.driver.executeScript(`
      window.__answers = [];
      new MutationObserver(() => {
        const row = document.querySelector('[data-testid="agent-row"]');
        const text = row ? row.textContent : null;
        if (text !== null && window.__answers[window.__answers.length - 1] !== text) window.__answers.push(text);
      }).observe(document.body, { subtree: true, childList: true, characterData: true });`);
    await clickWhenReady(app.driver, button('Send message'), 'Send');

    await waitFor(async () => {
      const answers = await app.driver.executeScript('return window.__answers;');
      return answers.some((text) => text.includes('Cacilhas') && !text.includes('quarter past five'));
    }, 'a part of the answer on screen while it streams', 60000);
    // The sidebar hears of the run from the turn: the Journey's row works meanwhile.
    const rowStatus = () =>
      app.driver.executeScript(`return document.querySelector('[data-testid="activity-row"][data-journey-id="${journeyId}"]')?.dataset.status ?? null;`);
    await untilAsserted(async () => assert.equal(await rowStatus(), 'working'), 'the Journey working in the sidebar');
    await picture(app.driver, 'first-turn-3-streaming');
    seen();
    await waitFor(async () => ((await textOf(app.driver, 'transcript')) ?? '').includes(ANSWER), 'the whole answer', 60000);
    const answers = await app.driver.executeScript('return window.__answers;');
    assert.ok(answers.filter((text) => text.includes('Cacilhas')).length >= 2, answers.join(' | '));
    await untilAsserted(async () => assert.equal(await app.driver.findElement(messageBox).getAttribute('value'), ''), 'the composer empty');

    // Settled on every side: delivered into the companion's conversation of the
    // generation, and the stored record's ledger committed.
    const conversationId = activeGeneration().ostrelConversationId;
    await waitFor(() => inMemory(conversationId).length === 2, 'the turn in memory.db', 60000);
    const stored = inMemory(conversationId);
    assert.equal(stored[0].role, 'user');
    assert.ok(stored[0].content.includes(QUESTION), stored[0].content);
    assert.deepEqual(stored[1], { role: 'assistant', content: ANSWER });
    await waitFor(async () => {
      const journal = await invoke(app.driver, 'list_turn_journal', { journeyId });
      return journal.ok?.records.length === 1 && journal.ok.records[0].phase === 'settled';
    }, 'the turn journal settled', 60000);
    await waitFor(async () => (await app.driver.findElements(button('Send message'))).length === 1 && !(await textOf(app.driver, 'run-status')), 'the run to end', 60000);
    // The stored record of the generation holds the turn committed on all three sides.
    const loaded = await invoke(app.driver, 'load_dedicated_journey_conversation', { journeyId, generation: 1 });
    assert.ok('ok' in loaded, loaded.error);
    const { conversation } = JSON.parse(loaded.ok);
    assert.deepEqual(conversation.messages.map((m) => m.content), [QUESTION, ANSWER]);
    const [turn] = conversation.reconciliation.turns;
    assert.deepEqual([turn.harness.state, turn.pi.state, turn.ostrel.state], ['committed', 'committed', 'committed']);
    await untilAsserted(async () => {
      const shown = await rows();
      assert.deepEqual(shown.map(([testId]) => testId), ['user-row', 'agent-row']);
      assert.ok(shown[0][2].includes(QUESTION), shown[0][2]);
      assert.ok(shown[1][2].includes(ANSWER), shown[1][2]);
      assert.notEqual(await rowStatus(), 'working');
    }, 'the settled rows, the Journey no longer working');
    await picture(app.driver, 'first-turn-4-settled');
  });

  test('a tool call of Pi runs in the Journey\'s folder and shows as such', { timeout: 240000 }, async () => {
    await sendMessage(app.driver, NOTE);
    await waitFor(async () => ((await textOf(app.driver, 'transcript')) ?? '').includes('The note is there.'), 'the answer after the tool', 60000);
    await untilAsserted(() => assert.equal(readFileSync(join(home.root, 'Ostrel Journeys', journeyId, 'note.txt'), 'utf8'), 'from Pi'), 'Pi\'s note in the folder');
    // The answer's row counts the tool call; opened, it names the tool and its file.
    const inAnswer = (path) => By.xpath(`(//*[@data-testid="agent-row"])[last()]${path}`);
    const reachAndClick = async (element) => {
      await reach(app.driver, element);
      await element.click();
    };
    await withElement(app.driver, inAnswer('//summary[normalize-space()="1 action"]'), reachAndClick, 'the tool call counted on the answer', { timeoutMs: 30000 });
    await withElement(app.driver, inAnswer('//button[contains(., "write · note.txt")]'), reachAndClick, 'the tool call');
    await waitForElement(app.driver, inAnswer('//*[@data-testid="operation"]'), 'the tool call shown', { timeoutMs: 30000 });
    await untilAsserted(async () => assert.equal(await app.driver.findElement(inAnswer('//*[@data-testid="operation"]')).getAttribute('data-status'), 'completed'),
      'the tool call completed');
    await waitFor(() => inMemory(activeGeneration().ostrelConversationId).length === 4, 'the second turn in memory.db', 60000);
    await picture(app.driver, 'first-turn-5-tool-call');
  });

  test('after a quit and a new start the transcript is read again from Pi\'s session', { timeout: 240000 }, async () => {
    const before = await rows();
    const sessionFile = activeGeneration().piSessionFile;
    assert.ok(readFileSync(sessionFile, 'utf8').includes('quarter past five'), 'the answer is in Pi\'s session file');
    await invoke(app.driver, 'plugin:window|close').catch(() => {});
    await waitFor(() => programProcesses(home).length === 0, 'the program to end', 30000);
    await app.stop();

    app = await launch(home, { env });
    await waitForFrame(app.driver);
    await waitFor(async () => (await rows()).length === before.length, 'the transcript of the earlier turns', 60000);
    // The same messages under the same ids; read from Pi's session the answer also names
    // the model that wrote it.
    const shown = await rows();
    assert.deepEqual(shown.map(([testId, id]) => [testId, id]), before.map(([testId, id]) => [testId, id]));
    assert.ok(shown[0][2].includes(QUESTION), shown[0][2]);
    assert.ok(shown[1][2].includes(ANSWER), shown[1][2]);
    assert.ok(shown[3][2].includes('The note is there.'), shown[3][2]);
    await picture(app.driver, 'first-turn-6-after-restart');
  });
});
