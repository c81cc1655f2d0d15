// The program under a power cut, for the command-driver tests: the program runs under
// `strace -f`, and the crash_states helper (app/platform/testing/crash_states_main.cpp, the
// model of platform/testing/crash_states.h) builds every state a power cut could leave below
// the test's HOME, keeping only what was synced. Each state is then written in place of HOME
// and opened by a fresh program.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

const BUILT = path.dirname(process.env.TESSELIN_COMMAND_DRIVER ?? '.');
const HELPER = path.join(BUILT, 'platform', 'crash_states');

function helper(args) {
  return execFileSync(HELPER, args, { encoding: 'utf8', maxBuffer: 256 << 20 });
}

// One recorded run below `root` (HOME), leaving `exclude` (paths relative to it: the Pi
// toolchain, the keyring's files) out of the model. `marks` are [text, name] pairs: the
// program's first answer or event holding the text marks the point `name`.
// `folderPrefixes` false keeps to the first model: only what was synced, without the states
// that also keep a prefix of the later folder operations.
export class CrashRecording {
  constructor(root, { exclude = [], marks = [], folderPrefixes = true } = {}) {
    this.root = root;
    this.exclude = exclude;
    this.marks = marks;
    this.folderPrefixes = folderPrefixes;
    this.scratch = fs.mkdtempSync(`${root}-crash-`);
    this.before = path.join(this.scratch, 'before');
    this.trace = path.join(this.scratch, 'trace.txt');
    this.built = path.join(this.scratch, 'states');
  }

  options() {
    const out = [];
    for (const excluded of this.exclude) out.push('--exclude', excluded);
    for (const [text, name] of this.marks) out.push('--mark', `${text}=${name}`);
    if (!this.folderPrefixes) out.push('--no-folder-prefixes');
    return out;
  }

  // Copies what is below the root now (what the model starts from) and answers the command
  // that runs the program under strace: the Driver's `wrap`. The leak checker of a sanitized
  // build cannot run under a tracer, so it is off for the traced program.
  begin() {
    const excluded = (source) => {
      const relative = path.relative(this.root, source);
      return this.exclude.some((e) => relative === e || relative.startsWith(`${e}/`));
    };
    fs.cpSync(this.root, this.before, {
      recursive: true, verbatimSymlinks: true, filter: (source) => !excluded(source),
    });
    const args = helper(['arguments', this.trace]).trim().split('\n');
    return ['/usr/bin/strace', ...args, '--', '/usr/bin/env', 'ASAN_OPTIONS=detect_leaks=0'];
  }

  // Once the recorded program has ended: {calls, states: [{afterCall, keptFolderOps, marks}]},
  // each state written once into the scratch folder (on the first call only).
  states() {
    this.built_ ??= JSON.parse(helper(['states', this.root, this.before, this.trace, this.built, ...this.options()]));
    return this.built_;
  }

  // Makes the root hold the state `index` (or "final", where the run ended).
  write(index) {
    const excluded = this.exclude.flatMap((e) => ['--exclude', e]);
    helper(['put', this.root, path.join(this.built, String(index)), ...excluded]);
  }

  remove() {
    fs.rmSync(this.scratch, { recursive: true, force: true });
  }
}

// Writes each state of `recording` in place of its root and asks `check(state)` (async) what
// is wrong with it: a text, or nothing. Answers {calls, states, failures}, printing its
// summary under `name`. `select(state)` keeps a part of the states (a run too long for one
// test is checked in parts); unless `last` is false, the root is then put back as the run
// left it and the recording removed.
export async function checkCrashStates(name, recording, check, { select = () => true, last = true } = {}) {
  const started = Date.now();
  const { calls, states } = recording.states();
  const built = Date.now();
  const failures = [];
  let tried = 0;
  for (const [index, recorded] of states.entries()) {
    const state = { ...recorded, index, after: (mark) => recorded.marks.includes(mark) };
    if (!select(state)) continue;
    tried += 1;
    recording.write(index);
    let problem;
    try {
      problem = await check(state);
    } catch (error) {
      problem = `the check failed: ${error.stack ?? error}`;
    }
    if (problem) {
      failures.push(`state ${index} after call ${state.afterCall} +${state.keptFolderOps} ` +
        `(past ${state.marks.join(' ') || 'nothing'}): ${problem}`);
    }
  }
  if (last) finishRecording(recording);
  const seconds = (ms) => (ms / 1000).toFixed(1);
  console.log(`${name}: ${calls} calls recorded, ${tried} of ${states.length} crash states, ${failures.length} failed ` +
    `(states built in ${seconds(built - started)} s, opened in ${seconds(Date.now() - built)} s)`);
  return { calls, states: tried, failures };
}

// The end of the run again below the root, for what the test does next, and the recording gone.
export function finishRecording(recording) {
  recording.write('final');
  recording.remove();
}

// A run whose states take minutes to open, as node tests: one that records it (`record()`
// answers the recording), then `parts` tests, each of which checks one stretch of its states
// with `check(state)`, so that no one test runs for long. `title` names the tests.
export function crashStateTests(title, { record, check, parts }) {
  let recording;
  test(`${title}: the save runs under strace`, async () => {
    recording = await record();
    assert.ok(recording.states().states.length > 0);
  });
  for (let part = 0; part < parts; part += 1) {
    test(`${title}: states of part ${part + 1} of ${parts}`, async (t) => {
      if (!recording) return t.skip('the recorded save did not finish');
      const count = recording.states().states.length;
      const [from, to] = [Math.floor((part * count) / parts), Math.floor(((part + 1) * count) / parts)];
      const run = await checkCrashStates(`${title} (part ${part + 1} of ${parts})`, recording, check, {
        select: (state) => state.index >= from && state.index < to, last: part === parts - 1,
      });
      assertNoFailures(run);
    });
  }
}

export function assertNoFailures(run) {
  assert.deepEqual(run.failures, [], run.failures.slice(0, 10).join('\n'));
}
