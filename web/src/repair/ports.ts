// What the repair takes from the other areas: the window's settlement, the open
// conversation, and a thread's generations.
import type { ActiveGeneration, DedicatedConversation } from "../record";
import type { Settlement } from "../turn";

// What the repair takes from the other areas; wired where the turn runner is built.
export interface RepairPorts {
  // The window's one settlement: its frontier chain orders the repair's writes with the
  // live turns' writes, and its lease release re-inspects the occupancy.
  settlement: Pick<Settlement, "coordinator" | "frontier" | "releaseLease" | "exactSettlement">;
  // The open conversation shows a repaired turn (same Journey, conversation, generation).
  showConversation(conversation: DedicatedConversation): void;
  // A generation of the thread as its record holds it, or null; for a turn whose
  // conversation was never saved.
  readGeneration(journeyId: string, threadId: string, generation: number): Promise<ActiveGeneration | null>;
}
