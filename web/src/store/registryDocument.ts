// Reading the registry text `load_journey_registry` answers. A document that fails the
// check counts as an empty registry; the reason is only for the console.
import { isObject } from "../bridge";
import { emptyRegistry, journeysDepthFirst, type JourneyRegistry, type RegistryJourney } from "./registry";

// Why a document is refused, for developers: every caller reads a refusal as no registry.
class RegistryRefusal extends Error {}

function readNodes(value: unknown): RegistryJourney[] {
  if (value === undefined) {
    return [];
  }
  if (!Array.isArray(value)) {
    // eslint-disable-next-line texts/from-tables -- a reason for developers, never shown
    throw new RegistryRefusal("Journey registry roots are invalid.");
  }
  return value.map((node: unknown) => {
    if (!isObject(node) || typeof node.id !== "string" || node.id.trim() === "") {
      // eslint-disable-next-line texts/from-tables -- a reason for developers, never shown
      throw new RegistryRefusal("Journey id is required.");
    }
    // The optional texts the page reads are kept only when they are texts.
    const texts = ["description", "status", "stage", "projectPath", "updatedAt"];
    const carried = Object.fromEntries(
      Object.entries(node).filter(([key, value]) => !texts.includes(key) || typeof value === "string"),
    );
    return {
      ...carried,
      id: node.id,
      name: typeof node.name === "string" ? node.name : node.id,
      children: readNodes(node.children),
    };
  });
}

export type RegistryReading = { ok: true; registry: JourneyRegistry } | { ok: false; reason: string };

export function checkRegistry(document: unknown): RegistryReading {
  try {
    if (!isObject(document) || (document.schemaVersion !== "0.1.0" && document.schemaVersion !== "0.2.0")) {
      // eslint-disable-next-line texts/from-tables -- a reason for developers, never shown
      throw new RegistryRefusal("Unsupported Journey registry schema version.");
    }
    if (
      document.schemaVersion === "0.2.0" &&
      (typeof document.sourceVersion !== "string" || !/^[0-9a-f]{64}$/.test(document.sourceVersion))
    ) {
      // eslint-disable-next-line texts/from-tables -- a reason for developers, never shown
      throw new RegistryRefusal("Journey registry sourceVersion is invalid.");
    }
    if (typeof document.syncedAt !== "string" || document.syncedAt.trim() === "") {
      // eslint-disable-next-line texts/from-tables -- a reason for developers, never shown
      throw new RegistryRefusal("Journey registry syncedAt is required.");
    }
    if (!Array.isArray(document.roots)) {
      // eslint-disable-next-line texts/from-tables -- a reason for developers, never shown
      throw new RegistryRefusal("Journey registry roots are invalid.");
    }
    const registry: JourneyRegistry = {
      schemaVersion: document.schemaVersion,
      ...(typeof document.sourceVersion === "string" ? { sourceVersion: document.sourceVersion } : {}),
      source: typeof document.source === "string" ? document.source : "",
      syncedAt: document.syncedAt,
      roots: readNodes(document.roots),
    };
    const seen = new Set<string>();
    const all = journeysDepthFirst(registry);
    for (const journey of all) {
      if (seen.has(journey.id)) {
        // eslint-disable-next-line texts/from-tables -- a reason for developers, never shown
        throw new RegistryRefusal(`Duplicate Journey id: ${journey.id}`);
      }
      seen.add(journey.id);
    }
    if (all.length === 0) {
      // eslint-disable-next-line texts/from-tables -- a reason for developers, never shown
      throw new RegistryRefusal("Journey registry holds no Journey.");
    }
    return { ok: true, registry };
  } catch (error) {
    if (error instanceof RegistryRefusal) {
      return { ok: false, reason: error.message };
    }
    throw error;
  }
}

// null (no registry yet), text that is not JSON and a document that fails the check all
// read as the empty registry.
export function readRegistryText(text: string | null): JourneyRegistry {
  if (text === null) {
    return emptyRegistry();
  }
  let document: unknown;
  try {
    document = JSON.parse(text);
  } catch {
    return emptyRegistry();
  }
  const reading = checkRegistry(document);
  return reading.ok ? reading.registry : emptyRegistry();
}
