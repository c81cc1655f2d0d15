// The Journey registry as the frame holds it: roots with their children, and the
// depth-first order the frame picks the first Journey from.

export interface RegistryJourney {
  id: string;
  name: string;
  children: RegistryJourney[];
}

export interface JourneyRegistry {
  schemaVersion: "0.1.0" | "0.2.0";
  source: string;
  syncedAt: string;
  roots: RegistryJourney[];
}

export function emptyRegistry(): JourneyRegistry {
  return { schemaVersion: "0.1.0", source: "fixture", syncedAt: "1970-01-01T00:00:00.000Z", roots: [] };
}

// A parent before its children, siblings in order.
export function journeysDepthFirst(registry: JourneyRegistry): RegistryJourney[] {
  const out: RegistryJourney[] = [];
  const visit = (journeys: RegistryJourney[]) => {
    for (const journey of journeys) {
      out.push(journey);
      visit(journey.children);
    }
  };
  visit(registry.roots);
  return out;
}

export function registryIds(registry: JourneyRegistry): Set<string> {
  return new Set(journeysDepthFirst(registry).map((journey) => journey.id));
}
