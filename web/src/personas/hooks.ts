// Reading the person and a persona's look from the root store.
import { useRoot } from "../store";
import { person, type Person } from "./identity";

export function usePerson(): Person & { avatar: string | null } {
  const displayName = useRoot((state) => state.preferences.userDisplayName);
  const homeUser = useRoot((state) => state.firstRun.diagnostic?.ostrelUser);
  const avatar = useRoot((state) => state.personas.avatar);
  return { ...person(displayName, homeUser), avatar };
}

export function usePersonaImage(id: string | undefined): string | null {
  return useRoot((state) => (id === undefined ? null : (state.personas.images[id] ?? null)));
}
