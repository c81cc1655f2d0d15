// Memory over a long conversation in the real window: the program under Xvfb, driven
// through WebKitWebDriver, on the real back end and the real Pi against the stand-in model
// server. TURNS (300) short turns are sent one after another in one conversation, each
// waited for until its settlement is recorded. After turn FIRST (30) and after the last,
// once the window has been idle for IDLE_MS, the memory is read three times a second apart
// and the median kept:
//
// - the program's own process: its RSS, USS (private pages), PSS (its share of every page
//   it maps, which does not jump as USS does when another process stops sharing a library
//   page with it) and anonymous memory (its heaps and stacks, whoever shares the libraries);
//   beside them, its threads and where its anonymous memory lies (heap, stacks, arenas);
// - the window's total: the PSS of the program and of its WebKit processes, and their
//   anonymous memory (PSS moves as other programs on the machine start and end sharing the
//   same libraries; anonymous memory is the processes' own);
// - everything the program runs (the host runtime too), PSS, beside them.
//
// The goal: at the last turn, the program's process and the window's total within 10% of
// their values at turn FIRST. Prints one JSON line with the machine's load.
//
//   make bench-memory
//   (or, with a program built: TESSELIN_BINARY=build/dev/app/tesselin xvfb-run -a node bench/memory_turns.mjs)
import { existsSync, readFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

import { launch, makeHome, programProcesses, waitFor } from '../tests/e2e/harness.mjs';
import { closeProgram } from './closing.mjs';
import { homeDataOf, layDownWorkspace, piEnv as env, sendMessage, startJourneyThread, waitForFrame } from '../tests/e2e/workspace.mjs';
import { startModelServer } from '../tests/fixtures/model_server.mjs';
import { against, machine, printFigures } from './frames.mjs';
import { descendants, memoryKiB } from './memory.mjs';

const repo = resolve(import.meta.dirname, '..');
if (process.env.TESSELIN_BINARY === undefined) {
  const dev = join(repo, 'build', 'dev', 'app', 'tesselin');
  process.env.TESSELIN_BINARY = existsSync(dev) ? dev : join(repo, 'build', 'test', 'app', 'tesselin');
}
const turns = Number(process.env.TURNS ?? 300);
const first = Number(process.env.FIRST ?? 30);
const idleMs = Number(process.env.IDLE_MS ?? 5000);

const commandOf = (pid) => {
  try {
    return readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0')[0].split('/').pop();
  } catch {
    return '';
  }
};

function rssKiB(pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  return Number(/^VmRSS:\s+(\d+) kB/m.exec(status)?.[1] ?? 0);
}

function threadsOf(pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  return Number(/^Threads:\s+(\d+)/m.exec(status)?.[1] ?? 0);
}

// Where the program's anonymous memory lies, in MiB: the main heap; mappings of no name of
// 8 MiB or a little more (a thread's stack); other mappings of no name (malloc's arenas of
// other threads, up to 64 MiB each, and large blocks); and the rest (libraries' data).
function anonymousByPlace(pid) {
  const places = { heap: 0, stacks: 0, unnamed: 0, rest: 0 };
  let place = 'rest';
  for (const line of readFileSync(`/proc/${pid}/smaps`, 'utf8').split('\n')) {
    const mapping = /^([0-9a-f]+)-([0-9a-f]+) \S+ \S+ \S+ \S+\s*(.*)$/.exec(line);
    if (mapping !== null) {
      const kib = (parseInt(mapping[2], 16) - parseInt(mapping[1], 16)) / 1024;
      const name = mapping[3];
      if (name === '[heap]') place = 'heap';
      else if (name === '' && kib >= 8192 && kib <= 8192 + 64) place = 'stacks';
      else if (name === '') place = 'unnamed';
      else place = 'rest';
      continue;
    }
    const anonymous = /^Anonymous:\s+(\d+) kB/.exec(line);
    if (anonymous !== null) places[place] += Number(anonymous[1]) / 1024;
  }
  return places;
}

// One reading of the program's memory, in MiB.
function reading(pid) {
  const tree = descendants(pid);
  const window = tree.filter((each) => each === pid || /^WebKit/.test(commandOf(each)));
  const own = memoryKiB([pid]);
  return {
    programRss: rssKiB(pid) / 1024,
    programUss: own.uss / 1024,
    programPss: own.pss / 1024,
    programAnonymous: own.anonymous / 1024,
    programThreads: threadsOf(pid),
    ...Object.fromEntries(Object.entries(anonymousByPlace(pid)).map(([place, mib]) => [`programAnonymous_${place}`, mib])),
    windowPss: memoryKiB(window).pss / 1024,
    windowAnonymous: memoryKiB(window).anonymous / 1024,
    everythingPss: memoryKiB(tree).pss / 1024,
  };
}

async function settledReading(pid) {
  await sleep(idleMs);
  const readings = [];
  for (let i = 0; i < 3; i += 1) {
    readings.push(reading(pid));
    await sleep(1000);
  }
  const median = (key) => readings.map((each) => each[key]).sort((a, b) => a - b)[1];
  return Object.fromEntries(Object.keys(readings[0]).map((key) => [key, median(key)]));
}

const home = makeHome();
let modelServer;
let app;
try {
  const machineBefore = machine();
  modelServer = await startModelServer({ reply: () => ({ text: 'Noted. The canned answer, a few words long.' }) });
  const journeyId = await layDownWorkspace(home, { baseUrl: modelServer.baseUrl });
  app = await launch(home, { env });
  const { driver } = app;
  await waitForFrame(driver);
  await startJourneyThread(driver);
  const pid = programProcesses(home)[0]?.pid;
  if (pid === undefined) throw new Error('the program is not running');

  const timingsFile = join(homeDataOf(home), 'settlement-timings', `${journeyId}.json`);
  // The newest settlement's run: the store keeps only its newest records, so their number
  // stops growing long before the last turn.
  const settled = () => {
    try {
      const last = JSON.parse(readFileSync(timingsFile, 'utf8')).records.filter((record) => record.kind !== 'turn_start').at(-1);
      return last === undefined ? null : `${String(last.runId)} ${String(last.finishedAt)}`;
    } catch {
      return null;
    }
  };
  let atFirst = null;
  const startedAt = Date.now();
  for (let turn = 1; turn <= turns; turn += 1) {
    const before = settled();
    await sendMessage(driver, `Turn ${String(turn)}: note this down.`);
    await waitFor(() => settled() !== before, `turn ${String(turn)} to settle`, 180000);
    if (turn === first) atFirst = await settledReading(pid);
  }
  const atLast = await settledReading(pid);
  const growth = (key) => atLast[key] / atFirst[key];

  printFigures({
    ...machineBefore,
    loadAfter: machine().load1,
    turns,
    first,
    minutes: (Date.now() - startedAt) / 60000,
    [`programRssMiBAt${String(first)}`]: atFirst.programRss,
    [`programRssMiBAt${String(turns)}`]: atLast.programRss,
    [`programUssMiBAt${String(first)}`]: atFirst.programUss,
    [`programUssMiBAt${String(turns)}`]: atLast.programUss,
    [`programPssMiBAt${String(first)}`]: atFirst.programPss,
    [`programPssMiBAt${String(turns)}`]: atLast.programPss,
    [`programAnonymousMiBAt${String(first)}`]: atFirst.programAnonymous,
    [`programAnonymousMiBAt${String(turns)}`]: atLast.programAnonymous,
    [`programThreadsAt${String(first)}`]: atFirst.programThreads,
    [`programThreadsAt${String(turns)}`]: atLast.programThreads,
    programAnonymousPlacesMiB: ['heap', 'stacks', 'unnamed', 'rest']
      .map((place) => `${place} ${atFirst[`programAnonymous_${place}`].toFixed(1)} -> ${atLast[`programAnonymous_${place}`].toFixed(1)}`).join(', '),
    [`windowPssMiBAt${String(first)}`]: atFirst.windowPss,
    [`windowPssMiBAt${String(turns)}`]: atLast.windowPss,
    [`windowAnonymousMiBAt${String(first)}`]: atFirst.windowAnonymous,
    [`windowAnonymousMiBAt${String(turns)}`]: atLast.windowAnonymous,
    [`everythingPssMiBAt${String(first)}`]: atFirst.everythingPss,
    [`everythingPssMiBAt${String(turns)}`]: atLast.everythingPss,
    programUssGrowth: against(growth('programUss'), 1.1),
    programPssGrowth: against(growth('programPss'), 1.1),
    windowPssGrowth: against(growth('windowPss'), 1.1),
  });
} finally {
  await closeProgram({ app, modelServer, home });
}
