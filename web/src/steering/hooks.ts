// What the conversation surface reads of steering to fill the composer's status.
import { useRoot } from "../store";
import { steeringOffered, type OpenView } from "./steering";

export function useSteeringOffered(open: OpenView | null): boolean {
  return useRoot((state) => steeringOffered(state.turn.entries, open));
}
