// The current selection for components: built from two stable fields, so a render never
// sees a new object for the same selection.
import { useMemo } from "react";

import { useRoot } from "../store";
import type { ConversationSelection } from "./state";

export function useSelection(): ConversationSelection | null {
  const active = useRoot((state) => state.frame.activeJourneyId);
  const stored = useRoot((state) => state.journeys.selection);
  return useMemo(() => {
    if (active === null) return null;
    return stored?.journeyId === active ? stored : { kind: "journey_workspace", journeyId: active };
  }, [active, stored]);
}
