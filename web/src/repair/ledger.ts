// A Journey's synchronization ledger and when its failures need the user: pure, so the
// rules can be read and tested apart from the work that feeds them.
import { t, tn, type SimpleKey } from "../texts";

export interface SyncLedger {
  inFlight: boolean;
  consecutiveFailures: number;
  firstFailureAt: number | null;
  lastFailureAt: number | null;
  lastFailureReason: string | null;
  evidenceUnavailable: boolean;
}

export const clearLedger: SyncLedger = {
  inFlight: false,
  consecutiveFailures: 0,
  firstFailureAt: null,
  lastFailureAt: null,
  lastFailureReason: null,
  evidenceUnavailable: false,
};

export type LedgerEvent =
  | { type: "started" }
  | { type: "succeeded" }
  | { type: "deferred" }
  | { type: "failed"; reason: string; at: number; evidenceUnavailable?: boolean };

export function applyLedgerEvent(ledger: SyncLedger, event: LedgerEvent): SyncLedger {
  switch (event.type) {
    case "started":
      return ledger.inFlight ? ledger : { ...ledger, inFlight: true };
    case "succeeded":
      return clearLedger;
    case "deferred":
      return ledger.inFlight ? { ...ledger, inFlight: false } : ledger;
    case "failed":
      return {
        inFlight: false,
        consecutiveFailures: ledger.consecutiveFailures + 1,
        firstFailureAt: ledger.firstFailureAt ?? event.at,
        lastFailureAt: event.at,
        lastFailureReason: event.reason,
        evidenceUnavailable: ledger.evidenceUnavailable || event.evidenceUnavailable === true,
      };
  }
}

// A deferral: another run still holds the Journey, so the repair waits rather than fails.
export const activeLeaseCode = "ostrel_append_pi_recovery_active_lease";

// Failures the companion will answer the same way however often they are retried: every
// rejection the host runtime answers a delivery with ("ostrel_append_<reason>"), and the
// back end's own end of a Journey binding it could not repair.
export const terminalCodes = [
  "ostrel_append_journey_mismatch",
  "ostrel_append_conversation_unavailable",
  "ostrel_append_idempotency_conflict",
  "ostrel_append_journey_binding_not_owned",
  "ostrel_append_journey_binding_unrepaired",
] as const;

// The position of `code` in `text` as a whole word (not followed by a letter, digit or
// "_", nor preceded by one), or -1.
function wordAt(text: string, code: string): number {
  let from = 0;
  for (;;) {
    const at = text.indexOf(code, from);
    if (at < 0) return -1;
    const before = at === 0 ? "" : text.charAt(at - 1);
    const after = text.charAt(at + code.length);
    if (!/[A-Za-z0-9_]/.test(before) && !/[A-Za-z0-9_]/.test(after)) return at;
    from = at + 1;
  }
}

export function namesTerminalCode(text: string): boolean {
  return terminalCodes.some((code) => wordAt(text, code) >= 0);
}

export const causes: Record<string, SimpleKey> = {
  ostrel_append_journey_mismatch:
    "Ostrel holds this Conversation under a different Journey than the one Tesselin asserts, so the append contract refuses it. Restoring the binding could not be completed automatically.",
  ostrel_append_journey_binding_not_owned:
    "The Journey binding diverged, but Tesselin did not create this Conversation and will not move it.",
  ostrel_append_journey_binding_unrepaired:
    "Ostrel reported a Journey mismatch while already holding the Journey Tesselin asserts, so there was nothing to restore.",
  ostrel_append_conversation_unavailable: "Ostrel no longer holds this Conversation. Tesselin will not recreate it silently.",
  ostrel_append_timed_out:
    "Ostrel did not answer within 30 seconds, so Tesselin stopped waiting rather than hold every other action behind it. The turn is kept on this machine and will be tried again.",
  ostrel_append_idempotency_conflict:
    "Ostrel already holds a message with this identity and different content, so appending it again would rewrite history.",
};

export const abandonedCause: SimpleKey =
  "A step in saving this turn stopped responding and was given up on, so the Journey is usable again. The agent's answer is preserved in the Pi session and nothing was discarded. Repairing synchronization completes the turn from that evidence.";

// What the user is told caused a failure: the cause of the code found first in the text,
// or null when none of them is there.
export function causeOf(text: string): string | null {
  let first: { at: number; code: string } | null = null;
  for (const code of Object.keys(causes)) {
    const at = wordAt(text, code);
    if (at >= 0 && (first === null || at < first.at)) first = { at, code };
  }
  const cause = first === null ? undefined : causes[first.code];
  if (cause !== undefined) return t(cause);
  return text.includes("persistence_operation_abandoned") ? t(abandonedCause) : null;
}

export const attentionDelayMs = 10_000;

export interface AttentionInputs {
  ledger: SyncLedger;
  // The outbox holds an item of the Journey, or its journal a completed record in phase
  // projected or outbox_enqueued.
  owesDelivery: boolean;
  // The exact errors of the Journey's turns, by turn.
  exactErrors: readonly string[];
  now: number;
}

export interface Attention {
  attention: boolean;
  errorText: string | null;
  // When the answer can change by time alone: evaluate again then.
  recheckAt: number | null;
}

const none: Attention = { attention: false, errorText: null, recheckAt: null };

export function attentionOf({ ledger, owesDelivery, exactErrors, now }: AttentionInputs): Attention {
  const reason = ledger.lastFailureReason;
  if (ledger.consecutiveFailures === 0 || reason === null) return none;
  if (!owesDelivery && !ledger.evidenceUnavailable) return none;
  if (ledger.inFlight) return none;
  const at = ledger.firstFailureAt ?? now;
  const immediate = namesTerminalCode(reason) || ledger.consecutiveFailures >= 2;
  if (!immediate && now - at < attentionDelayMs) return { ...none, recheckAt: at + attentionDelayMs };
  const others = exactErrors.filter((text) => text !== reason).length;
  const errorText =
    others === 0 ? reason : `${reason} ${tn("{count} exact Ostrel settlement operations also need attention.", others)}`;
  return { attention: true, errorText, recheckAt: null };
}
