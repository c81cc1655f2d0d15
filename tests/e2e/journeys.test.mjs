// The Journey registry and preferences in the real window: a new home's first run loads
// both without the start-up warning, imports the home's first Journey, and a preference
// changed through the bridge is what the page shows after a restart.
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { invoke, launch, makeHome, waitFor, waitForPageStart } from './harness.mjs';
import { homeDataOf } from './workspace.mjs';

// The class list of the screen the page shows (the first-run shell or the main frame).
async function screenClasses(driver) {
  return driver.executeScript(
    `const screen = document.querySelector('[data-testid="first-run"], [data-testid="frame"]');
     return screen ? screen.className : null;`,
  );
}

describe('Journey registry and preferences', () => {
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
  const stored = (name) => {
    const folder = homeData();
    const file = folder === null ? null : join(folder, name);
    return file !== null && existsSync(file) ? readFileSync(file, 'utf8') : null;
  };

  test('the first run of a new home imports its first Journey and keeps the preferences', async () => {
    app = await launch(home);
    await waitForPageStart(app.driver);
    const made = await invoke(app.driver, 'create_ostrel_home', { userName: 'ana', folder: null });
    assert.ok('ok' in made, made.error);
    await app.stop();

    app = await launch(home);
    await waitForPageStart(app.driver);
    // The page saves its preferences once they are loaded, and asks the home for its
    // Journeys since it has none yet.
    const registryText = await waitFor(() => stored('journey-registry.json'), 'the registry', 30000);
    const [first] = JSON.parse(registryText).roots;
    assert.equal(first.name, 'My first Journey');
    await waitFor(() => stored('journey-preferences.json'), 'the preferences', 30000);
    assert.deepEqual(await invoke(app.driver, 'load_journey_registry'), { ok: registryText });
    // The load answers the file's text. The page may save more than once while it settles,
    // so both are read again should a save land in between.
    let saved = null;
    await waitFor(async () => {
      const loaded = await invoke(app.driver, 'load_journey_preferences');
      saved = stored('journey-preferences.json');
      return loaded.ok === saved;
    }, 'the loaded preferences to be the stored file');

    const document = JSON.parse(saved);
    assert.equal(document.preferences.applicationTheme, 'channel');
    document.preferences.applicationTheme = 'parchment';
    const changed = JSON.stringify(document, null, 2);
    assert.deepEqual(await invoke(app.driver, 'save_journey_preferences', { payload: changed }), {
      ok: null,
    });
    await app.stop();

    app = await launch(home);
    await waitForPageStart(app.driver);
    // Both loads answered: a failed one would have set the default preferences instead.
    await waitFor(
      async () => /\btheme-parchment\b/.test((await screenClasses(app.driver)) ?? ''),
      'the page to show the chosen theme',
    );
    // The page saves again once it has made the imported Journey the active one.
    const after = await waitFor(() => {
      const document = JSON.parse(stored('journey-preferences.json'));
      return document.preferences.activeJourneyId === first.id ? document : null;
    }, 'the preferences to name the active Journey');
    assert.equal(after.preferences.applicationTheme, 'parchment');
  });
});
