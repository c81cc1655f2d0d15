// A turn the model provider refuses, in the real window, on the real back end, host runtime
// and Pi, against the stand-in model server: the first thing the person reads of it is the
// provider's own reason, as Pi gave it, then what it means for the turn.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { startModelServer } from '../fixtures/model_server.mjs';
import { launch, makeHome, picture, waitFor } from './harness.mjs';
import { layDownWorkspace, piEnv as env, sendMessage, startJourneyThread, textOf, waitForFrame } from './workspace.mjs';

// Typed with the driver, which loses Shift: no capitals.
const QUESTION = 'which trams run to belem?';
const REASON = 'Incorrect API key provided: the key was revoked.';

describe('a turn the provider refuses', () => {
  let home;
  let app;
  let modelServer;

  before(async () => {
    home = makeHome();
    modelServer = await startModelServer({ reply: () => ({ status: 401, message: REASON }) });
    await layDownWorkspace(home, { baseUrl: modelServer.baseUrl });
  });

  after(async () => {
    await app?.stop();
    await modelServer?.close?.();
    home?.remove();
  });

  test('is told in the provider\'s words first', { timeout: 300000 }, async () => {
    app = await launch(home, { env });
    await waitForFrame(app.driver);
    await startJourneyThread(app.driver);
    await sendMessage(app.driver, QUESTION);
    let notice;
    try {
      notice = await waitFor(() => textOf(app.driver, 'not-sent-notice'), 'the not-sent notice', 120000);
    } finally {
      await picture(app.driver, 'provider-refusal-1-notice');
    }
    // "Message was not sent", then the provider's status and words, then the program's sentence.
    const told = notice.replace(/^Message was not sent\s*/, '');
    assert.ok(told.startsWith('401'), notice);
    assert.ok(told.includes(REASON.replace(/\.$/, '')), notice);
    assert.ok(told.indexOf(REASON.replace(/\.$/, '')) < told.indexOf('Pi provider ended without a complete assistant answer.'), notice);
    assert.ok(modelServer.requests.length > 0, 'Pi never asked the provider');
  });
});
