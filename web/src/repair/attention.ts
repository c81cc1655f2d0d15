// Whether a Journey owes delivery, and the attention its ledger, outbox and exact errors
// call for.
import type { RootState } from "../store";
import { attentionOf, type Attention } from "./ledger";
import { ledgerOf } from "./ledgerSlice";

// The Journey owes durable delivery: an outbox item, or a completed record the journal
// holds in phase projected or outbox_enqueued.
export function owesDelivery(state: RootState, journeyId: string): boolean {
  if ((state.repair.outboxes[journeyId]?.length ?? 0) > 0) return true;
  return (state.turn.journals[journeyId] ?? []).some(
    (entry) => entry.terminalOutcome === "completed" && (entry.phase === "projected" || entry.phase === "outbox_enqueued"),
  );
}

export function journeyAttention(state: RootState, journeyId: string, now: number): Attention {
  return attentionOf({
    ledger: ledgerOf(state, journeyId),
    owesDelivery: owesDelivery(state, journeyId),
    exactErrors: Object.values(state.repair.exactErrors)
      .filter((error) => error.journeyId === journeyId)
      .map((error) => error.text),
    now,
  });
}
