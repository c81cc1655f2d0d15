// The window benchmarks' start: a home with two Journeys, the first one's thread started
// (its empty record saved), then the other one chosen, so that the next start of the
// program opens there and the first Journey opens on a click that can be timed.
import assert from 'node:assert/strict';

import { invoke, launch, programProcesses, waitFor } from '../tests/e2e/harness.mjs';
import { layDownWorkspace, reach, startJourneyThread, waitForFrame } from '../tests/e2e/workspace.mjs';

const MUTATION = 'ostrel.journey-mutation@1.0';

// A locator as WebDriver takes it (selenium-webdriver is the window tests' own package).
const css = (selector) => ({ css: selector });

// Lays the two Journeys down and runs the program once to start the first one's thread
// and choose the other; the program has ended when it answers the first Journey's id.
export async function layDownTwoJourneys(home, { baseUrl, env }) {
  const otherId = 'other';
  const journeyId = await layDownWorkspace(home, {
    baseUrl,
    async prepare(running, firstId) {
      const made = await invoke(running.driver, 'mutate_journey_registry', {
        activeJourneyId: firstId,
        requestJson: JSON.stringify({
          schemaVersion: MUTATION,
          operation: 'create_journey',
          payload: { slug: otherId, name: 'Other', description: 'Another Journey, open when the program starts.', parentId: null },
        }),
      });
      assert.ok('ok' in made, made.error);
    },
  });

  const app = await launch(home, { env });
  try {
    await waitForFrame(app.driver);
    await startJourneyThread(app.driver);
    const other = await app.driver.findElement(css(`[data-testid="activity-row"][data-journey-id="${otherId}"]`));
    await reach(app.driver, other);
    await other.click();
    await waitFor(async () => JSON.parse((await invoke(app.driver, 'load_journey_preferences')).ok ?? '{}').preferences?.activeJourneyId === otherId, 'the other Journey kept as chosen');
    await invoke(app.driver, 'plugin:window|close').catch(() => {});
    await waitFor(() => programProcesses(home).length === 0, 'the program to end', 30000);
  } finally {
    await app.stop();
  }
  return journeyId;
}
