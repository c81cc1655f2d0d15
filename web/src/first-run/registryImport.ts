// Reading the Journey registry from the companion when the page starts without one.
import { errorText, invoke, RequestSequence, settleIfCurrent } from "../bridge";
import {
  closeSettings,
  journeysDepthFirst,
  rootStore,
  setRegistry,
  updateFirstRun,
  updateFrame,
  type JourneyRegistry,
  type RegistryJourney,
} from "../store";

export const emptyMessage = "Ostrel is connected, but no Journeys were found.";
export const errorMessage = "Ostrel was connected, but Journeys couldn’t be loaded.";
const unreadable = "The refreshed Journey registry is invalid.";

class UnreadableRegistry extends Error {}

type Node = RegistryJourney & Record<string, unknown>;

function readNode(value: unknown): Node | null {
  if (typeof value !== "object" || value === null || Array.isArray(value)) {
    return null;
  }
  const node = value as Record<string, unknown>;
  if (typeof node.id !== "string" || typeof node.name !== "string") {
    return null;
  }
  const children: Node[] = [];
  if (node.children !== undefined) {
    if (!Array.isArray(node.children)) {
      return null;
    }
    for (const child of node.children) {
      const read = readNode(child);
      if (read === null) {
        return null;
      }
      children.push(read);
    }
  }
  return { ...node, id: node.id, name: node.name, children };
}

// The registry when it passes the check and holds a Journey; null when it counts as empty.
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
  const record = document as Record<string, unknown>;
  const { schemaVersion, sourceVersion, syncedAt, roots } = record;
  if (schemaVersion !== "0.1.0" && schemaVersion !== "0.2.0") return null;
  if (schemaVersion === "0.2.0" && (typeof sourceVersion !== "string" || !/^[0-9a-f]{64}$/.test(sourceVersion))) {
    return null;
  }
  if (typeof syncedAt !== "string" || syncedAt.trim() === "" || !Array.isArray(roots)) return null;
  const nodes = roots.map(readNode);
  if (nodes.some((node) => node === null)) return null;
  const registry = { ...record, roots: nodes as Node[] } as unknown as JourneyRegistry;
  const journeys = journeysDepthFirst(registry);
  const ids = new Set<string>();
  for (const journey of journeys) {
    if (journey.id.trim() === "" || ids.has(journey.id)) return null;
    ids.add(journey.id);
  }
  return journeys.length > 0 ? registry : null;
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
