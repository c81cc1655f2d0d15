// The search index of the current registry, built once per registry.
import { flattenRegistry, rootStore, type JourneyRegistry } from "../store";
import { buildIndex, type SearchIndex } from "./model";

let indexed: { registry: JourneyRegistry; index: SearchIndex } | null = null;

export function registryIndex(registry: JourneyRegistry = rootStore.get().frame.registry): SearchIndex {
  if (indexed?.registry !== registry) {
    indexed = { registry, index: buildIndex(flattenRegistry(registry)) };
  }
  return indexed.index;
}

export function resetRegistryIndex(): void {
  indexed = null;
}
