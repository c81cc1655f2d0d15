// Composer drafts: loading, restoring and keeping them.
import type { Release } from "../bridge";

export { initialDraftsState, type DraftsState } from "./state";

export async function loadComposerDrafts(): Promise<void> {
  // Filled in by the drafts area.
}

export function startDrafts(): Release {
  return () => undefined;
}
