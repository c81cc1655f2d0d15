// When a Journey's failed settlements need the user, and with which words.
import { describe, expect, it } from "vitest";

import { abandonedCause, applyLedgerEvent, attentionOf, causeOf, clearLedger, type SyncLedger } from "./ledger";

const t0 = 1_000_000;

function failures(...reasons: string[]): SyncLedger {
  return reasons.reduce((ledger, reason, i) => applyLedgerEvent(ledger, { type: "failed", reason, at: t0 + i * 1000 }), clearLedger);
}

describe("the ledger", () => {
  it("keeps the first failure's time, counts failures, and a deferral only ends the repair in flight", () => {
    let ledger = failures("ostrel_append_timed_out", "ostrel_append_process_failed");
    expect(ledger).toMatchObject({ consecutiveFailures: 2, firstFailureAt: t0, lastFailureAt: t0 + 1000, lastFailureReason: "ostrel_append_process_failed" });
    ledger = applyLedgerEvent(ledger, { type: "started" });
    expect(ledger.inFlight).toBe(true);
    ledger = applyLedgerEvent(ledger, { type: "deferred" });
    expect(ledger).toMatchObject({ inFlight: false, consecutiveFailures: 2, lastFailureReason: "ostrel_append_process_failed" });
    expect(applyLedgerEvent(ledger, { type: "succeeded" })).toBe(clearLedger);
  });
});

describe("attention", () => {
  const timedOut = "ostrel_append_timed_out";
  const cases: { name: string; ledger: SyncLedger; owes?: boolean; now: number; attention: boolean; recheckAt?: number | null }[] = [
    { name: "a first failure before 10 seconds", ledger: failures(timedOut), now: t0 + 9_999, attention: false, recheckAt: t0 + 10_000 },
    { name: "a first failure at 10 seconds", ledger: failures(timedOut), now: t0 + 10_000, attention: true },
    { name: "a second failure in a row, at once", ledger: failures(timedOut, timedOut), now: t0 + 1_000, attention: true },
    { name: "a terminal code, at once", ledger: failures("deliver: ostrel_append_journey_mismatch"), now: t0, attention: true },
    { name: "a terminal code inside a longer word waits", ledger: failures("ostrel_append_journey_mismatch_x"), now: t0, attention: false, recheckAt: t0 + 10_000 },
    { name: "a terminal code after an underscore waits", ledger: failures("x_ostrel_append_journey_mismatch"), now: t0, attention: false },
    { name: "a terminal code in a partial repair's list", ledger: failures("synchronization_convergence_partial:turn-1:ostrel_append_idempotency_conflict,turn-2:x"), now: t0, attention: true },
    { name: "nothing owed and the evidence readable", ledger: failures(timedOut, timedOut), owes: false, now: t0 + 60_000, attention: false },
    {
      name: "nothing owed but the outbox could not be read",
      ledger: applyLedgerEvent(clearLedger, { type: "failed", reason: "outbox unreadable", at: t0, evidenceUnavailable: true }),
      owes: false,
      now: t0 + 10_000,
      attention: true,
    },
    { name: "a repair in flight", ledger: applyLedgerEvent(failures(timedOut, timedOut), { type: "started" }), now: t0 + 60_000, attention: false },
    { name: "no failure", ledger: clearLedger, now: t0 + 60_000, attention: false },
  ];
  it.each(cases)("$name", ({ ledger, owes = true, now, attention, recheckAt }) => {
    const answer = attentionOf({ ledger, owesDelivery: owes, exactErrors: [], now });
    expect(answer.attention).toBe(attention);
    expect(answer.errorText).toBe(attention ? ledger.lastFailureReason : null);
    if (recheckAt !== undefined) expect(answer.recheckAt).toBe(recheckAt);
  });

  it("tells how many other exact operations also need attention", () => {
    const ledger = failures("a", "b");
    const text = (exactErrors: string[]) => attentionOf({ ledger, owesDelivery: true, exactErrors, now: t0 }).errorText;
    expect(text(["b"])).toBe("b");
    expect(text(["b", "c"])).toBe("b 1 exact Ostrel settlement operation also needs attention.");
    expect(text(["c", "d", "b"])).toBe("b 2 exact Ostrel settlement operations also need attention.");
  });
});

describe("the cause shown", () => {
  it.each([
    ["ostrel_append_journey_mismatch", "Ostrel holds this Conversation under a different Journey"],
    ["ostrel_append_journey_binding_not_owned", "The Journey binding diverged, but Tesselin did not create this Conversation"],
    ["ostrel_append_journey_binding_unrepaired", "Ostrel reported a Journey mismatch while already holding the Journey"],
    ["ostrel_append_conversation_unavailable", "Ostrel no longer holds this Conversation."],
    ["ostrel_append_timed_out", "Ostrel did not answer within 30 seconds"],
    ["ostrel_append_idempotency_conflict", "Ostrel already holds a message with this identity and different content"],
  ])("%s", (code, start) => {
    expect(causeOf(`synchronization_convergence_partial:turn-1:${code}`)?.startsWith(start)).toBe(true);
  });

  it("names the code found first, then an abandoned step, else nothing", () => {
    expect(causeOf("turn-1:ostrel_append_timed_out,turn-2:ostrel_append_conversation_unavailable")).toMatch(/^Ostrel did not answer/);
    expect(causeOf("persistence_operation_abandoned:deliver_outbox_item:120000")).toBe(abandonedCause);
    expect(causeOf("persistence_operation_abandoned:x ostrel_append_idempotency_conflict")).toMatch(/^Ostrel already holds/);
    expect(causeOf("ostrel_append_process_failed")).toBeNull();
    expect(causeOf("ostrel_append_timed_outer")).toBeNull();
  });
});
