// A Desktop Conversation made under a power cut at every point: the program runs under
// strace, and each state that keeps only what was synced is opened by a fresh program. Every
// state opens; from the answer on, the conversation is listed; and the Journey is consistent:
// no record of the creation left, one session file per generation, and exactly its companion
// conversations in the home.
//
// Run by ctest with TESSELIN_COMMAND_DRIVER naming the driver program.
import fs from 'node:fs';

import { crashStateTests } from './crash_states.mjs';
import { companions, recorded, sessionHeaderId, setup, withHome, withProgram } from './power_loss.mjs';

withHome();

// Each state starts a fresh program and may run the real Pi, so the states are checked in
// parts, each a test of its own.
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
