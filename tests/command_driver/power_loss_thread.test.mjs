// A Journey's thread provisioned under a power cut at every point: the program runs under
// strace, and each state that keeps only what was synced is opened by a fresh program. Every
// state opens; from the answer on, the thread is there; and after the page's next call the
// Journey is consistent: one session file per generation, and exactly its companion
// conversations in the home.
//
// Run by ctest with TESSELIN_COMMAND_DRIVER naming the driver program.
import fs from 'node:fs';
import path from 'node:path';

import { crashStateTests } from './crash_states.mjs';
import { companions, recorded, sessionHeaderId, setup, withHome, withProgram } from './power_loss.mjs';

withHome();

// Each state starts a fresh program and may run the real Pi, so the states are checked in
// parts, each a test of its own.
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
