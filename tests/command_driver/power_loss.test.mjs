// A Journey's thread and a Desktop Conversation made under a power cut at every point: the
// program runs under strace, and each state that keeps only what was synced (see
// crash_states.mjs) is opened by a fresh program with the real host runtime, memory.db and
// the real pinned Pi. Every state opens; from the answer on, the thread or the conversation is
// there; and after the page's next call the Journey is consistent: one session file per
// generation, and exactly its companion conversations in the home.
//
// Run by ctest with TESSELIN_COMMAND_DRIVER naming the driver program.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before } from 'node:test';

import { Setup, env } from './conversation_lifecycle_harness.mjs';
import { CrashRecording, crashStateTests } from './crash_states.mjs';
import { Driver, IDENTIFIER } from './driver.mjs';

let setup;
const PI_TOOLCHAIN = path.join('data', IDENTIFIER, 'pi');

before(async () => {
  setup = await new Setup().start('tesselin-power-loss-');
  // Nothing else may write below HOME while a run is recorded.
  await setup.driver.stop();
});

after(() => fs.rmSync(setup.home, { recursive: true, force: true }));

// Runs `body(driver)` on a program under strace and answers the recording.
async function recorded(marks, body) {
  const recording = new CrashRecording(setup.home, { exclude: [PI_TOOLCHAIN], marks });
  const driver = new Driver(setup.home, [], env, { wrap: recording.begin() });
  try {
    await body(driver);
  } finally {
    await driver.stop();
  }
  return recording;
}

// A fresh program on the state, given to `body`; its answer is the check's.
async function withProgram(body) {
  const driver = new Driver(setup.home, [], env);
  try {
    return await body(driver);
  } finally {
    await driver.stop();
  }
}

const sessionHeaderId = (file) => {
  try {
    return JSON.parse(fs.readFileSync(file, 'utf8').split('\n')[0]).id;
  } catch {
    return null;
  }
};

async function companions(driver, journeyId) {
  const answer = await driver.call('load_ostrel_conversation_catalog', { journeyId, limit: 100 });
  return 'error' in answer ? [] : answer.ok.entries.map((e) => e.conversationId).sort();
}

// Each state of these runs starts a fresh program and may run the real Pi, so they are
// checked in parts.
const THREAD = 'thread-cut';
const OPERATION = () => path.join(setup.data(), 'journey-thread-operations', `${THREAD}.json`);
crashStateTests('a Journey thread provisioned under a power cut is there once answered and never half made', {
  parts: 12,
  record: () => recorded([['"activeGeneration"', 'ack']], async (driver) => {
    await driver.ok('provision_journey_thread', { journeyId: THREAD, journeyName: 'Cut' });
  }),
  check: (state) =>
    withProgram(async (driver) => {
      const loaded = await driver.call('load_journey_thread', { journeyId: THREAD });
      if ('error' in loaded) return `the thread does not open: ${loaded.error}`;
      if (loaded.ok === null && state.after('ack')) return 'the answered thread is gone';
      let thread = loaded.ok === null ? null : JSON.parse(loaded.ok).thread;
      // An operation left in flight is finished by the page's next provisioning, with the ids
      // it reserved; only then is the Journey whole.
      if (fs.existsSync(OPERATION())) {
        const again = await driver.call('provision_journey_thread', { journeyId: THREAD, journeyName: 'Cut' });
        if ('error' in again) return `the interrupted provisioning does not finish: ${again.error}`;
        if (thread !== null && JSON.stringify(thread) !== JSON.stringify(again.ok)) {
          return 'the finished provisioning answered another thread than the one stored';
        }
        thread = again.ok;
      }
      const bound = [];
      for (const generation of thread?.generations ?? []) {
        if (sessionHeaderId(generation.piSessionFile) !== generation.piSessionId) {
          return `generation ${generation.generation} has no session file of its own`;
        }
        bound.push(generation.ostrelConversationId);
      }
      // No companion conversation is left that no thread names.
      const held = await companions(driver, THREAD);
      if (JSON.stringify(held) !== JSON.stringify(bound.sort())) {
        return `the home holds ${JSON.stringify(held)}, the thread names ${JSON.stringify(bound)}`;
      }
      return null;
    }),
});

const CONVERSATION = 'conversation-cut';
crashStateTests('a Desktop Conversation made under a power cut is listed once answered and never half made', {
  parts: 12,
  record: () => recorded([['"title":"Fresh"', 'ack']], async (driver) => {
    await driver.ok('create_desktop_conversation', { journeyId: CONVERSATION, journeyName: 'Cut', title: 'Fresh' });
  }),
  check: (state) =>
    withProgram(async (driver) => {
      // The load finishes an interrupted creation first.
      const catalog = await driver.call('load_desktop_conversation_catalog', { journeyId: CONVERSATION });
      if ('error' in catalog) return `the catalog does not open: ${catalog.error}`;
      const titles = catalog.ok.entries.map((e) => e.title);
      if (JSON.stringify(titles) !== JSON.stringify(['Fresh']) &&
          (state.after('ack') || titles.length !== 0)) {
        return `the catalog lists ${JSON.stringify(titles)}`;
      }
      for (const kind of ['creation', 'reset', 'deletion']) {
        if (fs.existsSync(setup.record(CONVERSATION, kind))) return `a ${kind} record is left`;
      }
      const bound = [];
      for (const entry of catalog.ok.entries) {
        for (const generation of entry.authority.generations) {
          if (sessionHeaderId(generation.piSessionFile) !== generation.piSessionId) {
            return `${entry.title} has no session file of its own`;
          }
          bound.push(generation.ostrelConversationId);
        }
      }
      const held = await companions(driver, CONVERSATION);
      if (JSON.stringify(held) !== JSON.stringify(bound.sort())) {
        return `the home holds ${JSON.stringify(held)}, the catalog names ${JSON.stringify(bound)}`;
      }
      return null;
    }),
});
