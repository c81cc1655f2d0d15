// The context reading and the compaction of a conversation in the real window, on the
// real back end, host runtime and Pi, against the stand-in model server: the footer's
// figures after two turns are what the back end reads from Pi's session; "Compact now"
// from the footer's menu compacts the session while two messages typed meanwhile wait,
// and they go to the model once, as one message, when it ends; a compaction the model
// fails keeps them waiting, held, and they are sent once on the user's word.
import assert from 'node:assert/strict';
import { mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { By } from 'selenium-webdriver';

import { piLoaderOf } from '../command_driver/pi_loader.mjs';
import { isCompactionRequest, startModelServer, textOf as contentText } from '../fixtures/model_server.mjs';
import {
  clickWhenReady, invoke, launch, makeHome, picture, programProcesses, typeInto, untilAsserted, waitFor, waitForElement, withElement,
} from './harness.mjs';
import {
  activeGenerationOf, button, layDownWorkspace, messageBox, piEnv as env, reach, sendMessage, startJourneyThread, textOf, threadOf, waitForFrame,
} from './workspace.mjs';

// Typed with the driver, which loses Shift: no capitals.
const FIRST = 'which museums open on monday?';
const SECOND = 'and which of them are free?';
const WAITING = ['book the tram tickets too.', 'and a table for two at eight.'];
const HELD = ['pack the umbrella.', 'check the ferry times again.'];
const SUMMARY = '## Goal\nplan a day in lisbon with museums and trams.\n\n## Progress\nmuseums listed, the free ones found.';
const SUMMARY_FAILURE = 'the summary model is over capacity';
const WINDOW = 128000;

const lastUserText = (request) =>
  (request.messages ?? []).filter((m) => m.role === 'user').map((m) => contentText(m.content)).at(-1) ?? '';

// The footer's figures as the page writes them (the catalog gives the model's window).
function reading(tokens) {
  const percent = (tokens * 100) / WINDOW;
  return `${percent < 10 ? percent.toFixed(1) : String(Math.round(percent))}% / 128K`;
}

describe('the context reading and compaction in the real window', () => {
  let home;
  let app;
  let modelServer;
  let journeyId;
  // What the model server does with Pi's summary request: answer it, or fail it (a 500);
  // either only once the test has typed what it types while the compaction runs
  // (endCompaction()).
  let summary = 'answer';
  let endCompaction = () => {};
  let compactionEnds = Promise.resolve();
  const holdCompaction = () => {
    compactionEnds = new Promise((resolve) => {
      endCompaction = resolve;
    });
  };

  async function reply(request) {
    if (isCompactionRequest(request)) {
      await compactionEnds;
      if (summary === 'fail') throw new Error(SUMMARY_FAILURE);
      return { text: SUMMARY };
    }
    const last = lastUserText(request);
    // Prompts large enough for the reading to say something: a third of the window, then
    // three quarters of it (a warning).
    if (last.includes(FIRST)) return { text: 'The Gulbenkian and the tile museum open on mondays.', promptTokens: 40000 };
    if (last.includes(SECOND)) return { text: 'The tile museum is free on the first sunday only.', promptTokens: 96000 };
    return { text: 'Done.' };
  }

  // The requests (not summaries) whose newest user message holds `text`: what the model
  // was asked to answer.
  const askedWith = (text) => modelServer.requests.filter((r) => !isCompactionRequest(r) && lastUserText(r).includes(text));
  const summaryRequests = () => modelServer.requests.filter(isCompactionRequest).length;
  const attribute = (testId, name) =>
    app.driver.executeScript(`return document.querySelector('[data-testid="${testId}"]')?.getAttribute('${name}') ?? null;`);
  const queueState = () => attribute('waiting-queue', 'data-state');
  const noticeStatus = () => attribute('compaction-notice', 'data-status');
  const transcriptHas = async (text) => ((await textOf(app.driver, 'transcript')) ?? '').includes(text);
  const idle = async () => (await app.driver.findElements(button('Send message'))).length === 1 && !(await textOf(app.driver, 'run-status'));

  // Every state the compaction notice shows, as it shows it: a completed one lasts only
  // until the next turn begins, which the waiting messages start at once.
  const watchNotice = () =>
    app.driver.executeScript(`
      window.__notices = [];
      new MutationObserver(() => {
        const notice = document.querySelector('[data-testid="compaction-notice"]');
        const seen = notice === null ? null : [notice.dataset.status, notice.textContent];
        const last = window.__notices[window.__notices.length - 1] ?? null;
        if (JSON.stringify(seen) !== JSON.stringify(last)) window.__notices.push(seen);
      }).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });`);
  const noticesSeen = () => app.driver.executeScript('return window.__notices;');

  async function compactFromMenu() {
    holdCompaction();
    await withElement(app.driver, By.css('[data-testid="context-reading"]'), async (control) => {
      await reach(app.driver, control);
      await control.click();
    }, 'the context reading');
    const compactNow = By.xpath('//*[@data-testid="context-menu"]//button[normalize-space()="Compact now"]');
    await waitForElement(app.driver, compactNow, '"Compact now" offered in the menu', { timeoutMs: 30000, enabled: true });
    await picture(app.driver, `context-compaction-${summary === 'fail' ? '6' : '2'}-menu`);
    await clickWhenReady(app.driver, compactNow, '"Compact now"');
    await waitFor(async () => (await noticeStatus()) === 'running', 'the compaction notice running', 15000);
  }

  // Types a message while the compaction runs: Send then puts it in the waiting queue.
  async function queue(text) {
    await typeInto(app.driver, messageBox, text, 'the message to wait');
    await clickWhenReady(app.driver, button('Send when the compaction ends'), 'Send to wait for the compaction', { timeoutMs: 15000 });
    await waitFor(async () => (await app.driver.findElement(messageBox).getAttribute('value')) === '', 'the composer emptied', 15000);
  }

  async function waitingTexts() {
    return app.driver.executeScript(
      'return [...document.querySelectorAll(\'[data-testid="waiting-queue"] .waiting-text\')].map((item) => item.textContent);',
    );
  }

  before(async () => {
    home = makeHome();
    modelServer = await startModelServer({ reply });
    journeyId = await layDownWorkspace(home, { baseUrl: modelServer.baseUrl });
    // Pi refuses to compact a session as small as a test's unless told to keep less.
    const agent = join(home.root, '.pi', 'agent');
    mkdirSync(agent, { recursive: true });
    writeFileSync(join(agent, 'settings.json'), JSON.stringify({ compaction: { keepRecentTokens: 1 } }));
  });

  // Every live process that runs with the test's home: the program, Pi (its turns and
  // its compactions), the host runtime, the driver and its session bus.
  function homeProcesses() {
    const found = [];
    for (const name of readdirSync('/proc')) {
      if (!/^\d+$/.test(name)) continue;
      try {
        if (!readFileSync(`/proc/${name}/environ`, 'utf8').split('\0').includes(`HOME=${home.root}`)) continue;
        const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
        if (stat.slice(stat.lastIndexOf(')') + 2).startsWith('Z')) continue;
        found.push(readFileSync(`/proc/${name}/cmdline`, 'utf8').split('\0').join(' '));
      } catch {
        // gone meanwhile, or not ours to read
      }
    }
    return found;
  }

  after(async () => {
    await app?.stop();
    await modelServer?.close?.();
    const left = await waitFor(() => programProcesses(home).length === 0 && homeProcesses().length === 0, 'every process of the test to end', 15000)
      .then(() => [], () => homeProcesses());
    home?.remove();
    assert.deepEqual(left, []);
  });

  test('after two turns the footer reads what the back end reads from Pi\'s session', { timeout: 300000 }, async () => {
    app = await launch(home, { env });
    await waitForFrame(app.driver);
    await startJourneyThread(app.driver);

    const stats = async () => {
      const generation = activeGenerationOf(home, journeyId);
      const answer = await invoke(app.driver, 'read_pi_session_context_stats', {
        journeyId,
        sessionId: generation.piSessionId,
        sessionFile: generation.piSessionFile,
        generation: generation.generation,
        threadId: threadOf(home, journeyId).threadId,
      });
      assert.ok('ok' in answer, answer.error);
      return answer.ok;
    };
    const footer = () => textOf(app.driver, 'context-reading');

    for (const [message, tone] of [[FIRST, 'normal'], [SECOND, 'warning']]) {
      await sendMessage(app.driver, message);
      await waitFor(async () => (await askedWith(message)).length === 1 && (await idle()), `the turn of "${message}" to end`, 120000);
      const read = await untilAsserted(async () => {
        const answer = await stats();
        assert.equal(answer.status, 'available', JSON.stringify(answer));
        assert.equal(answer.snapshot.providerModel, 'fixture/canned');
        assert.equal(answer.snapshot.estimated, false);
        assert.ok(answer.snapshot.tokens > (message === FIRST ? 40000 : 96000), JSON.stringify(answer));
        return answer;
      }, `the measured context of "${message}"`, 30000);
      await waitFor(async () => (await footer()) === reading(read.snapshot.tokens), `the footer to read ${reading(read.snapshot.tokens)}`, 30000)
        .catch(async (error) => assert.fail(`${error.message}; it reads ${await footer()}`));
      await untilAsserted(async () => {
        assert.equal(await attribute('context-reading', 'data-state'), 'available');
        assert.equal(await attribute('context-reading', 'data-tone'), tone);
        assert.match(await attribute('context-reading', 'title'), /^Measured from the Pi session by the selected model\. Context window actions\.$/);
      }, `the footer's ${tone} reading`);
    }
    await picture(app.driver, 'context-compaction-1-reading');
  });

  test('"Compact now" runs while two messages wait, and they reach the model once, as one message, after it', { timeout: 300000 }, async () => {
    const before = summaryRequests();
    await watchNotice();
    await compactFromMenu();
    // The Journey works in the sidebar while its conversation compacts.
    const rowStatus = () =>
      app.driver.executeScript(`return document.querySelector('[data-testid="activity-row"][data-journey-id="${journeyId}"]')?.dataset.status ?? null;`);
    await untilAsserted(async () => assert.equal(await rowStatus(), 'working'), 'the Journey working in the sidebar');
    for (const text of WAITING) await queue(text);
    await untilAsserted(async () => {
      assert.deepEqual(await waitingTexts(), WAITING);
      assert.equal(await queueState(), 'waiting');
      assert.match(await textOf(app.driver, 'waiting-queue'), /2 messages waiting\. They go to the agent as one message when the compaction ends\./);
      assert.equal(await textOf(app.driver, 'context-reading'), 'Compacting…');
    }, 'both messages waiting');
    // Nothing of them has gone yet: the compaction still runs.
    assert.equal(await noticeStatus(), 'running', 'the compaction ended before both messages were typed');
    for (const text of WAITING) assert.equal(askedWith(text).length, 0);
    await picture(app.driver, 'context-compaction-3-waiting');
    endCompaction();

    const completed = 'Context compaction Chapter closed: plan a day in lisbon with museums and trams.×';
    await waitFor(async () => (await noticesSeen()).some((seen) => seen?.[0] !== 'running'), 'the compaction to end', 120000);
    // The chapter it closed, named from the summary's goal.
    assert.deepEqual((await noticesSeen()).find((seen) => seen?.[0] !== 'running'), ['completed', completed]);
    // Pi asked for the summary (twice when its cut falls inside a turn: the history and
    // the turn's beginning).
    assert.ok(summaryRequests() > before);
    await waitFor(async () => (await transcriptHas('Done.')) && (await idle()) && (await queueState()) === null, 'the waiting messages answered', 120000);
    // One request carried both, joined as one message; none was asked twice.
    const asked = askedWith(WAITING[0]);
    assert.equal(asked.length, 1);
    assert.ok(lastUserText(asked[0]).includes(`${WAITING[0]}\n\n${WAITING[1]}`), lastUserText(asked[0]));
    assert.equal(askedWith(WAITING[1]).length, 1);
    await untilAsserted(async () => {
      const users = await app.driver.executeScript('return [...document.querySelectorAll(\'[data-testid="user-row"]\')].map((row) => row.textContent);');
      assert.equal(users.filter((text) => text.includes(WAITING[0]) && text.includes(WAITING[1])).length, 1, users.join(' | '));
    }, 'the joined message shown once');
    // That turn settled on every side, its segment published on the chapter index the
    // compaction rebuilt.
    await waitFor(async () => {
      const journal = await invoke(app.driver, 'list_turn_journal', { journeyId });
      return journal.ok?.records.length === 3 && journal.ok.records.every((record) => record.phase === 'settled');
    }, 'every turn of the journal settled', 60000);
    // Pi's session holds the compaction; the reading measures again after the next answer.
    await untilAsserted(async () => assert.equal(await attribute('context-reading', 'data-state'), 'available'), 'the reading measured again');
    await picture(app.driver, 'context-compaction-4-sent');
    // The completed notice lasted until that turn began.
    await untilAsserted(async () => {
      assert.equal(await noticeStatus(), null);
      assert.deepEqual((await noticesSeen()).slice(-2), [['completed', completed], null]);
    }, 'the completed notice gone');
  });

  test('a compaction the model fails says why and keeps the waiting messages, which go once on "Send now"', { timeout: 300000 }, async () => {
    summary = 'fail';
    await compactFromMenu();
    for (const text of HELD) await queue(text);
    await untilAsserted(async () => assert.deepEqual(await waitingTexts(), HELD), 'both messages waiting');
    await picture(app.driver, 'context-compaction-7-waiting');
    endCompaction();

    await waitFor(async () => (await noticeStatus()) === 'failed', 'the compaction to fail', 120000);
    await untilAsserted(async () => {
      assert.equal(await attribute('compaction-notice', 'role'), 'alert');
      const error = await app.driver.executeScript('return document.querySelector(\'[data-testid="compaction-notice"] span\')?.textContent ?? "";');
      assert.ok(error.length > 0);
      assert.equal(await queueState(), 'held');
      assert.equal(await textOf(app.driver, 'waiting-queue'),
        `2 messages waiting. The compaction failed, so these were not sent: ${error}${HELD[0]}${HELD[1]}Send nowBack to the composer`);
    }, 'the failure said and the messages held');
    // Held: nothing goes by itself, though the conversation may send again.
    await sleep(3000);
    for (const text of HELD) assert.equal(askedWith(text).length, 0);
    assert.equal(await queueState(), 'held');
    await picture(app.driver, 'context-compaction-8-held');

    summary = 'answer';
    await withElement(app.driver, button('Send now'), async (sendNow) => {
      await reach(app.driver, sendNow);
      await sendNow.click();
    }, 'Send now');
    await waitFor(async () => (await queueState()) === null && (await idle()), 'the held messages answered', 120000);
    assert.equal(askedWith(HELD[0]).length, 1);
    assert.equal(askedWith(HELD[1]).length, 1);
    assert.ok(lastUserText(askedWith(HELD[0])[0]).includes(`${HELD[0]}\n\n${HELD[1]}`));
    // Pi's refusal told of the session before that turn, and went when the turn began.
    await untilAsserted(async () => assert.equal(await noticeStatus(), null), 'the failure notice gone');
    await picture(app.driver, 'context-compaction-9-sent');
  });

  test('after a compaction the reading is what Pi sends next, lower than before as Pi\'s own estimate is', { timeout: 300000 }, async () => {
    summary = 'answer';
    // A last answer whose usage fills three quarters of the window.
    await sendMessage(app.driver, `${SECOND} once more`);
    await waitFor(async () => (await askedWith(`${SECOND} once more`)).length === 1 && (await idle()), 'the turn to end', 120000);
    const footer = () => textOf(app.driver, 'context-reading');
    const percentOf = (text) => Number(/^~?([\d.]+)%/.exec(text ?? '')?.[1] ?? Number.NaN);
    await waitFor(async () => percentOf(await footer()) > 70, 'the footer to read the full answer', 30000);
    const before = await footer();
    const file = activeGenerationOf(home, journeyId).piSessionFile;
    // Whole lines only: Pi may be writing the last one.
    const compactions = () => readFileSync(file, 'utf8').split('\n').slice(0, -1).map((line) => JSON.parse(line))
      .filter((entry) => entry.type === 'compaction');
    const earlier = compactions().length;

    await compactFromMenu();
    // Nothing is typed while this one runs: its summary is answered at once.
    endCompaction();
    await waitFor(async () => (await noticeStatus()) === 'completed', 'the compaction to end', 120000);
    // Pi's own figures: its estimate of the context before the compaction, kept in the
    // compaction, and of what it sends next, from its loader.
    const compaction = await waitFor(() => compactions().slice(earlier).at(-1), 'the compaction in Pi\'s session');
    const next = piLoaderOf(file).estimate.tokens;
    assert.ok(next < compaction.tokensBefore, JSON.stringify({ next, before: compaction.tokensBefore }));
    await waitFor(async () => (await footer()) === `~${reading(next)}`, `the footer to read ~${reading(next)}`, 30000)
      .catch(async (error) => assert.fail(`${error.message}; it reads ${await footer()}`));
    await untilAsserted(async () => {
      const after = await footer();
      assert.ok(percentOf(after) < percentOf(before), `${after} after ${before}`);
      assert.equal(await attribute('context-reading', 'data-state'), 'estimated');
    }, 'the estimated reading lower than before');
    await picture(app.driver, 'context-compaction-10-after');
  });
});
