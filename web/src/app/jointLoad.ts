// The joint load of the start-up: the registry, the preferences, the drafts and the
// retirement of the legacy parity state, together, then the three marks at once.
import { z } from "zod";

import { decode, invoke } from "../bridge";
import { loadComposerDrafts } from "../drafts";
import { defaultPreferences, fitPreferences, readPreferences, type Preferences } from "../preferences";
import { journeysDepthFirst, readRegistryText, registryIds, rootStore, type JourneyRegistry } from "../store";
import { t } from "../texts";

const storedText = z.string().nullable();

async function loadText(command: string): Promise<string | null> {
  return decode(storedText, await invoke(command), t("{command} answered in a form Tesselin does not know.", { command }));
}

export interface JointLoadOutcome {
  registry: JourneyRegistry;
  preferences: Preferences;
  activeJourneyId: string | null;
  // The user's file was read as it is (or there was none): saving may rewrite it.
  trusted: boolean;
}

// The active Journey: the remembered one while the registry holds it, else the first
// Journey in depth-first order, else none.
export function chooseActiveJourney(registry: JourneyRegistry, remembered: string | undefined): string | null {
  const journeys = journeysDepthFirst(registry);
  if (remembered !== undefined && journeys.some((journey) => journey.id === remembered)) {
    return remembered;
  }
  return journeys[0]?.id ?? null;
}

export function settleJointLoad(registryText: string | null, preferencesText: string | null): JointLoadOutcome {
  const registry = readRegistryText(registryText);
  const reading = readPreferences(preferencesText);
  const ids = registryIds(registry);
  // With no Journey known yet (the first-run import still to come) fitting would drop
  // every per-Journey value; they are kept as read until a registry holds Journeys.
  const preferences = ids.size === 0 ? reading.preferences : fitPreferences(reading.preferences, ids);
  const activeJourneyId = chooseActiveJourney(registry, preferences.activeJourneyId);
  if (activeJourneyId !== null) {
    preferences.activeJourneyId = activeJourneyId;
  }
  return { registry, preferences, activeJourneyId, trusted: reading.outcome === "accepted" };
}

// Sets everything the joint load read in one change, marks included, unless `isLive`
// says the root view has gone away meanwhile.
export async function runJointLoad(isLive: () => boolean): Promise<void> {
  const stores = Promise.all([loadText("load_journey_registry"), loadText("load_journey_preferences")]);
  const drafts = loadComposerDrafts();
  const retirement = invoke("retire_legacy_parity_state").then(
    () => undefined,
    (rejection: unknown) => {
      console.warn("Legacy parity state was retained for manual review.", rejection);
    },
  );
  let outcome: JointLoadOutcome;
  try {
    const [registryText, preferencesText] = await stores;
    outcome = settleJointLoad(registryText, preferencesText);
  } catch (rejection) {
    console.warn("Could not load Journey registry/preferences from user disk.", rejection);
    outcome = settleJointLoad(null, null);
    outcome.preferences = defaultPreferences();
    outcome.trusted = false;
  }
  await Promise.all([drafts.catch(() => undefined), retirement]);
  if (!isLive()) {
    return;
  }
  rootStore.set((state) => ({
    ...state,
    preferences: outcome.preferences,
    frame: {
      ...state.frame,
      registry: outcome.registry,
      activeJourneyId: outcome.activeJourneyId,
      preferencesTrusted: outcome.trusted,
      marks: { draftsLoaded: true, preferencesLoaded: true, frameReady: true },
    },
  }));
}
