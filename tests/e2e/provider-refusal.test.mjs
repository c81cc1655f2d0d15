// A turn the model provider refuses, in the real window, on the real back end, host runtime
// and Pi, against the stand-in model server: the conversation tells it once, as an attempt
// that ended before its answer, with the provider's reason in plain words.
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

  test('is told once, in the provider\'s own words, as an interrupted attempt', { timeout: 300000 }, async () => {
    app = await launch(home, { env });
    await waitForFrame(app.driver);
    await startJourneyThread(app.driver);
    await sendMessage(app.driver, QUESTION);
    let notice;
    try {
      notice = await waitFor(() => textOf(app.driver, 'interrupted-attempt'), 'the interrupted attempt\'s notice', 120000);
    } finally {
      await picture(app.driver, 'provider-refusal-1-notice');
    }
    assert.ok(notice.startsWith('Previous attempt was interrupted'), notice);
    assert.ok(notice.includes('It ended before producing a response.'), notice);
    // The provider's message, not the error body Pi passed on.
    assert.ok(notice.includes(`The provider reported: “${REASON}”`), notice);
    assert.ok(!notice.includes('{') && !notice.includes('invalid_request_error'), notice);
    // Told once: Pi took the message, so nothing says it was not sent.
    const page = await app.driver.executeScript('return document.body.innerText;');
    assert.equal(page.split(REASON.replace(/\.$/, '')).length - 1, 1, page);
    assert.equal(await textOf(app.driver, 'not-sent-notice'), null);
    assert.ok(modelServer.requests.length > 0, 'Pi never asked the provider');
  });
});
