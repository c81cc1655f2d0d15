// A first turn whose model has no key, in the real window, on the real back end, host runtime
// and Pi: Pi refuses the prompt, and the page gives the message back with Pi's own words.
//
// The files a finished first run leaves are laid down, so the program starts in the
// workspace: a provider with a key, and another without one whose model the agent settings
// choose.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { piModelsConfig, startModelServer } from '../fixtures/model_server.mjs';
import { launch, makeHome, picture, waitFor } from './harness.mjs';
import {
  agentSettings, layDownWorkspace, messageBox, piEnv as env, sendMessage, startJourneyThread, textOf, waitForFrame,
} from './workspace.mjs';

const QUESTION = 'when does the ferry to cacilhas leave?';

describe('a first turn without a provider key', () => {
  let home;
  let app;
  let modelServer;

  before(async () => {
    home = makeHome();
    modelServer = await startModelServer();
    const models = piModelsConfig(modelServer.baseUrl);
    const keyless = structuredClone(piModelsConfig(modelServer.baseUrl).providers.fixture);
    delete keyless.apiKey;
    models.providers.keyless = keyless;
    const settings = JSON.parse(agentSettings);
    settings.globalProfile.model = { provider: 'keyless', model: 'canned' };
    await layDownWorkspace(home, { models, settings: JSON.stringify(settings, null, 2) });
  });

  after(async () => {
    await app?.stop();
    await modelServer?.close?.();
    home?.remove();
  });

  test('shows Pi\'s own words for the refused prompt and gives the message back', { timeout: 300000 }, async () => {
    app = await launch(home, { env });
    await waitForFrame(app.driver);
    await startJourneyThread(app.driver);
    await sendMessage(app.driver, QUESTION);

    let notice;
    try {
      notice = await waitFor(() => textOf(app.driver, 'not-sent-notice'), 'the not-sent notice', 60000);
    } finally {
      await picture(app.driver, 'turn-without-key');
    }
    assert.match(notice, /No API key found for keyless\./, notice);
    assert.doesNotMatch(notice, /commit evidence/, notice);
    const composer = await app.driver.findElement(messageBox).getAttribute('value');
    assert.equal(composer, QUESTION);
    // Pi was never asked to answer.
    assert.equal(modelServer.requests.length, 0);
  });
});
