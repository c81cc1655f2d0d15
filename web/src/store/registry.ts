// The Journey registry as the frame holds it: roots with their children, and the
// depth-first order the frame picks the first Journey from.

// A Journey node as the registry document holds it. Keys the page does not read are
// carried unchanged.
export interface RegistryJourney {
  id: string;
  name: string;
  description?: string;
  status?: string;
  stage?: string;
  projectPath?: string;
  // The companion's version stamp, needed for edits.
  updatedAt?: string;
  parentId?: string | null;
  siblingPosition?: number;
  children: RegistryJourney[];
}

export interface JourneyRegistry {
  schemaVersion: "0.1.0" | "0.2.0";
  sourceVersion?: string;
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

// A Journey in the flattened registry: the names from its root down to its own, and its
// depth (0 for a root).
export interface JourneyEntry {
  journey: RegistryJourney;
  breadcrumb: string[];
  depth: number;
  parentId: string | null;
  // Its index among its siblings.
  index: number;
}

export function flattenRegistry(registry: JourneyRegistry): JourneyEntry[] {
  const out: JourneyEntry[] = [];
  const visit = (journeys: RegistryJourney[], trail: string[], parentId: string | null) => {
    journeys.forEach((journey, index) => {
      const breadcrumb = [...trail, journey.name];
      out.push({ journey, breadcrumb, depth: trail.length, parentId, index });
      visit(journey.children, breadcrumb, journey.id);
    });
  };
  visit(registry.roots, [], null);
  return out;
}
