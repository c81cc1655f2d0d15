// Composer drafts across a quit in the real window: a draft stored the way the page stores
// one, the program quit through its close path and started again, the draft is back.
import assert from 'node:assert/strict';
import { readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { invoke, launch, makeHome, programProcesses, waitFor, waitForPageStart } from './harness.mjs';
import { homeDataOf } from './workspace.mjs';

describe('composer drafts', () => {
  let home;
  let app;
  before(() => {
    home = makeHome();
  });
  after(async () => {
    await app?.stop();
    home?.remove();
  });

  const homeData = () => homeDataOf(home);
  const draftsFile = () => join(homeData(), 'composer-drafts.json');

  const quitThroughClose = async () => {
    // The page flushes its drafts before it confirms the quit.
    await invoke(app.driver, 'plugin:window|close').catch(() => {});
    await waitFor(() => programProcesses(home).length === 0, 'the program to end', 30000);
    await app.stop();
    app = undefined;
  };

  test('a stored draft survives the quit and comes back at the next start', async () => {
    app = await launch(home);
    await waitForPageStart(app.driver);
    const made = await invoke(app.driver, 'create_ostrel_home', { userName: 'ana', folder: null });
    assert.ok('ok' in made, made.error);
    await app.stop();

    app = await launch(home);
    await waitForPageStart(app.driver);
    assert.deepEqual(await invoke(app.driver, 'load_composer_drafts'), { ok: null });
    const document = JSON.stringify({
      schemaVersion: '1.1.0',
      savedAt: new Date().toISOString(),
      drafts: { [`j1`]: 'half a thought about the garden 🌱' },
      queued: { j1: ['first waiting message', 'second one'] },
    });
    assert.deepEqual(await invoke(app.driver, 'save_composer_drafts', { payload: document }), { ok: null });
    await quitThroughClose();
    assert.equal(readFileSync(draftsFile(), 'utf8'), document);

    app = await launch(home);
    await waitForPageStart(app.driver);
    assert.deepEqual(await invoke(app.driver, 'load_composer_drafts'), { ok: document });
    // The start-up restored the drafts rather than starting empty: its quit flush has nothing
    // new to store, so the file is still the one saved before.
    await quitThroughClose();
    assert.equal(readFileSync(draftsFile(), 'utf8'), document);
  });

  test('a damaged drafts file is set aside at start, not replaced', async () => {
    writeFileSync(draftsFile(), '{"schemaVersion":"1.0.0","drafts":');
    app = await launch(home);
    await waitForPageStart(app.driver);
    const aside = await waitFor(
      () => readdirSync(homeData()).find((name) => name.startsWith('composer-drafts.json.unreadable-')),
      'the damaged file to be set aside',
    );
    assert.equal(readFileSync(join(homeData(), aside), 'utf8'), '{"schemaVersion":"1.0.0","drafts":');
    assert.deepEqual(await invoke(app.driver, 'load_composer_drafts'), { ok: null });
    await quitThroughClose();
  });
});
