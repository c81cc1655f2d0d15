// Reading the Journey registry from the companion when the page starts without one.
import { errorText, invoke, RequestSequence, settleIfCurrent } from "../bridge";
import {
  checkRegistry,
  closeSettings,
  journeysDepthFirst,
  rootStore,
  setRegistry,
  updateFirstRun,
  updateFrame,
  type JourneyRegistry,
} from "../store";
import type { SimpleKey } from "../texts";

export const emptyMessage: SimpleKey = "Ostrel is connected, but no Journeys were found.";
export const errorMessage: SimpleKey = "Ostrel was connected, but Journeys couldn’t be loaded.";
const unreadable: SimpleKey = "The refreshed Journey registry is invalid.";

class UnreadableRegistry extends Error {}

// The registry when it passes the registry check (the one the start-up load and the
// reload use) and holds a Journey; null when it counts as empty. Text that is not a JSON
// object is a failure of its own.
export function checkedRegistry(text: unknown): JourneyRegistry | null {
  let document: unknown;
  try {
    document = typeof text === "string" ? JSON.parse(text) : undefined;
  } catch {
    throw new UnreadableRegistry(unreadable);
  }
  if (typeof document !== "object" || document === null || Array.isArray(document)) {
    throw new UnreadableRegistry(unreadable);
  }
  const reading = checkRegistry(document);
  return reading.ok ? reading.registry : null;
}

const imports = new RequestSequence();

export function stopImports(): void {
  imports.invalidate();
}

export async function importRegistry(): Promise<void> {
  updateFirstRun((slice) => ({ ...slice, registryImport: "importing" }));
  await settleIfCurrent(
    imports.begin(),
    invoke("refresh_journey_registry").then(checkedRegistry),
    (registry) => {
      if (registry === null) {
        updateFirstRun((slice) => ({ ...slice, registryImport: "empty", registryMessage: emptyMessage }));
        return;
      }
      setRegistry(registry);
      const journeys = journeysDepthFirst(registry);
      const wanted = [rootStore.get().frame.activeJourneyId, rootStore.get().preferences.activeJourneyId];
      const kept = wanted.find((id) => journeys.some((journey) => journey.id === id));
      updateFrame((frame) => ({ ...frame, activeJourneyId: kept ?? journeys[0]?.id ?? null }));
      updateFirstRun((slice) => ({
        ...slice,
        registryImport: "ready",
        registryMessage: null,
        editConnection: false,
      }));
      // The connection the user edited in settings now works: back to the workspace.
      closeSettings();
    },
    (rejection) => {
      console.warn("Journeys could not be imported from Ostrel.", errorText(rejection));
      updateFirstRun((slice) => ({ ...slice, registryImport: "error", registryMessage: errorMessage }));
    },
  );
}

export function registryHoldsJourney(): boolean {
  return rootStore.get().frame.registry.roots.length > 0;
}
