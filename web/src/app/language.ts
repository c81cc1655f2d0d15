// The page's language follows the preferences: the one the person chose, else the system's.
import type { Release } from "../bridge";
import { rootStore } from "../store";
import { resolveLanguage, setLanguage } from "../texts";

export function startLanguage(): Release {
  const apply = () => {
    setLanguage(resolveLanguage(rootStore.get().preferences.appLanguage));
  };
  apply();
  return rootStore.subscribe(apply);
}
