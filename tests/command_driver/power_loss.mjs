// What the power-cut suites of a Journey's thread and of a Desktop Conversation share: a
// home with the real host runtime, memory.db and the real pinned Pi; a save recorded under
// strace; and a fresh program on each state that keeps only what was synced (see
// crash_states.mjs).
import fs from 'node:fs';
import path from 'node:path';
import { after, before } from 'node:test';

import { Setup, env } from './conversation_lifecycle_harness.mjs';
import { CrashRecording } from './crash_states.mjs';
import { Driver, IDENTIFIER } from './driver.mjs';

export let setup;
const PI_TOOLCHAIN = path.join('data', IDENTIFIER, 'pi');

// The suite's home, made before its tests and removed after them.
export function withHome() {
  before(async () => {
    setup = await new Setup().start('tesselin-power-loss-');
    // Nothing else may write below HOME while a run is recorded.
    await setup.driver.stop();
  });
  after(() => fs.rmSync(setup.home, { recursive: true, force: true }));
}

// Runs `body(driver)` on a program under strace and answers the recording.
export async function recorded(marks, body) {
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
export async function withProgram(body) {
  const driver = new Driver(setup.home, [], env);
  try {
    return await body(driver);
  } finally {
    await driver.stop();
  }
}

export const sessionHeaderId = (file) => {
  try {
    return JSON.parse(fs.readFileSync(file, 'utf8').split('\n')[0]).id;
  } catch {
    return null;
  }
};

export async function companions(driver, journeyId) {
  const answer = await driver.call('load_ostrel_conversation_catalog', { journeyId, limit: 100 });
  return 'error' in answer ? [] : answer.ok.entries.map((e) => e.conversationId).sort();
}

