// Saving the preferences: once when the joint load has set its marks (only when it read
// the user's file as it is), then the whole document at every change, chained.
import { invoke, type Release } from "../bridge";
import { rootStore } from "../store";
import type { Preferences } from "./document";
import { createSaveChain, type SaveChain } from "./saveChain";
import { preferencesDocumentText } from "./write";

let running: SaveChain | null = null;

// Settles once the preferences as they stand are stored (what a quit waits for).
export async function preferencesStored(): Promise<void> {
  await running?.idle();
}

export function startPreferencesSaving(now: () => Date = () => new Date()): Release {
  // After a failed load or a refused document, the first save sets the user's file aside
  // beside itself before it writes, so what the page could not use is never lost.
  let setAsideUnread = false;
  const chain = createSaveChain(async (payload) => {
    const aside = setAsideUnread;
    await invoke("save_journey_preferences", aside ? { payload, setAsideUnread: true } : { payload });
    if (aside) setAsideUnread = false;
  });
  // The preferences as last considered; undefined until the marks are set.
  let considered: Preferences | undefined;
  const consider = () => {
    const { frame, preferences } = rootStore.get();
    if (!frame.marks.preferencesLoaded) {
      return;
    }
    const first = considered === undefined;
    if (!first && preferences === considered) {
      return;
    }
    considered = preferences;
    // After a failed load or a refused document the user's file is left alone until the
    // user changes a preference, so a passing failure never overwrites it with defaults.
    if (first && !frame.preferencesTrusted) {
      setAsideUnread = true;
      return;
    }
    const journeysShown = !preferences.sidebarCompact && frame.sidebarView === "journeys";
    chain.save(preferencesDocumentText({ ...preferences, journeyListOrder: journeysShown ? "tree" : "recent" }, now()));
  };
  running = chain;
  const unsubscribe = rootStore.subscribe(consider);
  consider();
  return () => {
    unsubscribe();
    chain.dispose();
    if (running === chain) running = null;
  };
}
