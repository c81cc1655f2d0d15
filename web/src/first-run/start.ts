// The first run's waiting work: what starts by itself once the diagnostic, the
// preferences and the registry say so.
import type { Release } from "../bridge";
import { reactToRoot, updateFirstRun, updatePreferences, type RootState } from "../store";
import { updateClaudeModelsOnce } from "./installs";
import { takeHandOver } from "./names";
import { importRegistry, stopImports } from "./registryImport";

function react(state: RootState): void {
  const { firstRun, frame } = state;
  const validated = firstRun.diagnostic?.status === "validated";
  if (validated && frame.marks.preferencesLoaded) {
    if (frame.registry.roots.length > 0) {
      if (firstRun.registryImport !== "ready" && firstRun.registryImport !== "importing") {
        updateFirstRun((slice) => ({ ...slice, registryImport: "ready" }));
      }
    } else if (firstRun.registryImport === "idle") {
      void importRegistry();
    }
  }
  if (firstRun.diagnostic?.anthropicUpdating === true && !firstRun.claudeUpdateStarted) {
    void updateClaudeModelsOnce();
  }
  const ostrelUser = firstRun.diagnostic?.ostrelUser;
  if (!firstRun.handOverTaken && frame.marks.preferencesLoaded && ostrelUser !== undefined) {
    updateFirstRun((slice) => ({ ...slice, handOverTaken: true }));
    const name = takeHandOver(ostrelUser);
    if (name !== null) {
      updatePreferences((preferences) =>
        (preferences.userDisplayName ?? "").trim() !== "" ? preferences : { ...preferences, userDisplayName: name },
      );
    }
  }
}

export function startFirstRun(): Release {
  const unsubscribe = reactToRoot(react);
  return () => {
    unsubscribe();
    stopImports();
  };
}
