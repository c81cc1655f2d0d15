// Steering and stopping a turn in the real window, on the real back end, host runtime and
// Pi, against the stand-in model server: a correction typed while Pi's answer streams
// slowly reaches Pi once and is kept as applied; Stop while Pi's shell tool runs a long
// command ends the turn and the command with it, the message and its record kept.
import assert from 'node:assert/strict';
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import { after, afterEach, before, describe, test } from 'node:test';
import { By } from 'selenium-webdriver';

import { startModelServer, textOf as contentText } from '../fixtures/model_server.mjs';
import {
  clickWhenReady, invoke, launch, makeHome, picture, programProcesses, typeInto, untilAsserted, waitFor, waitForElement, withElement,
} from './harness.mjs';
import {
  activeGenerationOf, button, layDownWorkspace, messageBox, piEnv as env, reach, sendMessage, startJourneyThread, textOf, waitForFrame,
} from './workspace.mjs';

const QUESTION = 'describe the walk along the river, slowly please.';
const SLOW_ANSWER =
  'The walk starts at the old market and follows the river east, past the boat sheds, the fish stalls, the two bridges and the ' +
  'gardens, until the path climbs to the lighthouse where the view opens over the whole estuary and the far shore.';
const CORRECTION = 'mention the harbour too.';
const CORRECTED = 'And the harbour: the ferries leave from its north quay.';
const LONG_TASK = 'run the long survey of the folder.';
// A command no other process on the machine runs, so that finding it by name is exact.
const LONG_COMMAND = 'sleep 1207';

const usersOf = (request) => (request.messages ?? []).filter((m) => m.role === 'user').map((m) => contentText(m.content));

// The question's answer streams its first words and holds the rest until the correction is
// queued in Pi (`correctionQueued`), then the next answer takes it up at once; the long task
// has Pi run a shell command that outlives any test unless it is stopped.
let queued;
const correctionQueued = new Promise((resolve) => {
  queued = resolve;
});
function reply(request) {
  const messages = request.messages ?? [];
  const users = usersOf(request);
  if (users.at(-1)?.includes(CORRECTION)) return { text: CORRECTED };
  // The role and three parts: "The walk starts at the old market".
  if (users.at(-1)?.includes(QUESTION)) return { text: SLOW_ANSWER, pauses: [{ after: 4, until: correctionQueued }] };
  if (users.at(-1)?.includes(LONG_TASK) && messages.at(-1)?.role !== 'tool') {
    return { toolCalls: [{ name: 'bash', arguments: { command: LONG_COMMAND } }] };
  }
  return { text: 'The canned answer.' };
}

// Every living process that runs with the test's home and descends from the program (Pi,
// its tools, the host runtime), or outlived it (its parent gone: adopted by init).
function childProcesses(home) {
  const all = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const environ = readFileSync(`/proc/${name}/environ`, 'utf8').split('\0');
      if (!environ.includes(`HOME=${home.root}`)) continue;
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      const [state, ppid] = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      if (state === 'Z') continue;
      all.set(Number(name), { pid: Number(name), ppid: Number(ppid), cmdline: readFileSync(`/proc/${name}/cmdline`, 'utf8').split('\0').join(' ') });
    } catch {
      // gone meanwhile, or not ours to read
    }
  }
  const program = new Set(programProcesses(home).map((p) => p.pid));
  const fromProgram = (p) => {
    for (let at = p; at !== undefined; at = all.get(at.ppid)) if (program.has(at.ppid)) return true;
    return false;
  };
  // The web view's helpers are the window's own, not the turn's.
  const ours = (p) => !program.has(p.pid) && !/webkit2gtk/.test(p.cmdline) && (fromProgram(p) || /cli\.js|host\.mjs|sleep/.test(p.cmdline));
  return [...all.values()].filter(ours).map(({ pid, cmdline }) => ({ pid, cmdline }));
}

// Pi and its tools, leaving out the host runtime, which stays while the program runs.
const turnProcesses = (home) => childProcesses(home).filter((p) => !p.cmdline.includes('host.mjs'));

describe('steering and stopping a turn in the real window', () => {
  let home;
  let app;
  let modelServer;
  let journeyId;

  const storedConversation = async () => {
    const loaded = await invoke(app.driver, 'load_dedicated_journey_conversation', { journeyId, generation: activeGenerationOf(home, journeyId).generation });
    assert.ok('ok' in loaded, loaded.error);
    return JSON.parse(loaded.ok).conversation;
  };
  const journalRecords = async () => (await invoke(app.driver, 'list_turn_journal', { journeyId })).ok?.records ?? [];
  const sessionEntries = () =>
    readFileSync(activeGenerationOf(home, journeyId).piSessionFile, 'utf8').trim().split('\n').map((l) => JSON.parse(l));
  const runEnded = () =>
    waitFor(async () => (await app.driver.findElements(button('Send message'))).length === 1 && !(await textOf(app.driver, 'run-status')), 'the run to end', 60000);

  before(async () => {
    home = makeHome();
    modelServer = await startModelServer({ reply });
    journeyId = await layDownWorkspace(home, { baseUrl: modelServer.baseUrl });
    app = await launch(home, { env });
    await waitForFrame(app.driver);
    await startJourneyThread(app.driver);
  });

  afterEach(async () => {
    // No Pi and no tool command of the test's turns outlives them.
    await waitFor(() => turnProcesses(home).length === 0, `no turn process left: ${JSON.stringify(turnProcesses(home))}`, 15000);
  });

  after(async () => {
    await app?.stop();
    await waitFor(() => programProcesses(home).length === 0 && childProcesses(home).length === 0, 'every process of the test to end', 30000).catch((error) => {
      throw new Error(`${error.message}: ${JSON.stringify(childProcesses(home))}`);
    });
    await modelServer?.close?.();
    home?.remove();
  });

  test('a correction sent while the answer streams reaches Pi once, shows at its turn and is kept as applied', { timeout: 240000 }, async () => {
    await picture(app.driver, 'steering-1-ready');
    await sendMessage(app.driver, QUESTION);
    await waitFor(async () => ((await textOf(app.driver, 'transcript')) ?? '').includes('old market'), 'the answer to stream', 60000);
    await waitForElement(app.driver, button('Steer active turn'), 'Steer to be offered', { timeoutMs: 30000 });
    await waitFor(
      async () => (await app.driver.findElement(messageBox).getAttribute('placeholder')) === 'Send a correction to the active turn',
      'the composer to take a correction',
    );
    await typeInto(app.driver, messageBox, CORRECTION, 'the correction');
    await picture(app.driver, 'steering-2-correction-typed');
    const before = modelServer.requests.length;
    await clickWhenReady(app.driver, button('Steer active turn'), 'Steer to take the text');

    // The composer lets the text go, and the correction shows under the running answer.
    await waitFor(async () => (await app.driver.findElement(messageBox).getAttribute('value')) === '', 'the composer to let the correction go');
    await waitFor(async () => ((await textOf(app.driver, 'transcript')) ?? '').includes(CORRECTION), 'the correction in the transcript');
    await picture(app.driver, 'steering-3-correction-sent');
    // Pi took it into its queue: the answer may end now, and Pi asks again with it.
    await waitFor(async () => /queued|reached the agent|applied/.test(await app.driver.findElement(By.css('.correction')).getText()), 'the correction queued', 30000);
    queued();
    await waitFor(async () => ((await textOf(app.driver, 'transcript')) ?? '').includes(CORRECTED), 'the answer to the correction', 60000);
    await runEnded();

    // Pi asked the model again with the correction among the user's messages, once.
    const later = modelServer.requests.slice(before);
    assert.ok(later.length >= 1, 'no request after the correction');
    assert.equal(usersOf(later.at(-1)).filter((text) => text.includes(CORRECTION)).length, 1, JSON.stringify(usersOf(later.at(-1))));
    assert.ok(modelServer.requests.slice(0, before).every((request) => !usersOf(request).some((text) => text.includes(CORRECTION))));
    const steered = sessionEntries().filter((e) => e.type === 'message' && e.message.role === 'user' && contentText(e.message.content).includes(CORRECTION));
    assert.equal(steered.length, 1);

    // The stored record holds the request as applied, on the session's own entry.
    await waitFor(async () => (await journalRecords()).at(-1)?.phase === 'settled', 'the turn settled', 60000);
    const conversation = await storedConversation();
    assert.equal(conversation.steeringEvidence?.length, 1, JSON.stringify(conversation.steeringEvidence));
    const [request] = conversation.steeringEvidence;
    const [turn] = conversation.reconciliation.turns;
    assert.equal(request.text, CORRECTION);
    assert.equal(request.status, 'applied');
    assert.equal(request.piUserEntryId, steered[0].id);
    assert.equal(request.runId, turn.runId);
    assert.equal(request.requestId, `steer-${turn.runId}-1`);
    await withElement(app.driver, By.css('.correction'), (correction) => reach(app.driver, correction), 'the correction');
    await untilAsserted(async () => assert.match(await app.driver.findElement(By.css('.correction')).getText(), /applied/), 'the correction applied');
    await picture(app.driver, 'steering-4-settled');
  });

  test('Stop while Pi\'s shell tool runs ends the turn and the command, and keeps the message', { timeout: 240000 }, async () => {
    const records = (await journalRecords()).length;
    await sendMessage(app.driver, LONG_TASK);
    const command = await waitFor(() => childProcesses(home).find((p) => p.cmdline.includes(LONG_COMMAND)), 'the tool command to run', 60000);
    assert.ok(command.cmdline.includes(LONG_COMMAND));
    await waitForElement(app.driver, button('Cancel run'), 'Stop to be offered');
    await picture(app.driver, 'steering-5-tool-running');
    await clickWhenReady(app.driver, button('Cancel run'), 'Stop');

    // The turn ends in the window with the cancelled turn's words, and the command is gone.
    await waitFor(async () => ((await textOf(app.driver, 'transcript')) ?? '').includes('You stopped this turn. What was answered is kept.'), 'the cancelled turn in the transcript', 60000);
    await runEnded();
    await waitFor(() => !existsSync(`/proc/${command.pid}`) || readFileSync(`/proc/${command.pid}/stat`, 'utf8').includes(') Z'), `the tool command ${command.pid} to end`, 15000);
    assert.deepEqual(childProcesses(home).filter((p) => p.cmdline.includes(LONG_COMMAND)), []);

    // The message stays in the transcript and in the record; the journal holds the turn cancelled.
    assert.ok(((await textOf(app.driver, 'transcript')) ?? '').includes(LONG_TASK));
    await waitFor(async () => {
      const all = await journalRecords();
      return all.length === records + 1 && all.at(-1).phase === 'interrupted';
    }, 'the journal to close the turn', 60000);
    assert.equal((await journalRecords()).at(-1).terminalOutcome, 'cancelled');
    const conversation = await storedConversation();
    const turn = conversation.reconciliation.turns.at(-1);
    const user = conversation.messages.find((m) => m.id === turn.harness.userMessageId);
    assert.ok(user?.content.includes(LONG_TASK), JSON.stringify(conversation.messages));
    assert.equal(turn.pi.failureCode, 'turn_journal_cancelled', JSON.stringify(turn));
    // The composer takes the next message.
    await typeInto(app.driver, messageBox, 'thanks.', 'the next message');
    await waitForElement(app.driver, button('Send message'), 'Send to be offered again', { enabled: true });
    await picture(app.driver, 'steering-6-stopped');
    await app.driver.findElement(messageBox).clear();
  });
});
