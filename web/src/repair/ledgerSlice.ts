// Each Journey's synchronization ledger and the exact errors of its turns, as the repair
// slice keeps them.
import { updateRepair, type RootState } from "../store";
import { applyLedgerEvent, clearLedger, type LedgerEvent, type SyncLedger } from "./ledger";
import type { ExactError } from "./state";

export function exactErrorKey(journeyId: string, runId: string, turnId: string): string {
  return JSON.stringify([journeyId, runId, turnId]);
}

export function changeLedger(journeyId: string, event: LedgerEvent): void {
  updateRepair((state) => {
    const before = state.ledgers[journeyId] ?? clearLedger;
    const after = applyLedgerEvent(before, event);
    return after === before ? state : { ...state, ledgers: { ...state.ledgers, [journeyId]: after } };
  });
}

export function ledgerOf(state: RootState, journeyId: string): SyncLedger {
  return state.repair.ledgers[journeyId] ?? clearLedger;
}

// A live settlement's end, for the Journey's ledger (the turn area's ports).
export function ledgerSettled(journeyId: string): void {
  changeLedger(journeyId, { type: "succeeded" });
}

export function ledgerFailed(journeyId: string, message: string, deferral: boolean): void {
  changeLedger(journeyId, deferral ? { type: "deferred" } : { type: "failed", reason: message, at: Date.now() });
}

// The ledger's part of a turn, as the turn run's ports take it.
export const ledgerTurnPorts = { ledgerSettled, ledgerFailed };

export function setExactError(error: ExactError): void {
  const key = exactErrorKey(error.journeyId, error.runId, error.turnId);
  updateRepair((state) => ({ ...state, exactErrors: { ...state.exactErrors, [key]: error } }));
}

export function clearExactError(journeyId: string, runId: string, turnId: string): void {
  const key = exactErrorKey(journeyId, runId, turnId);
  updateRepair((state) => {
    if (!Object.hasOwn(state.exactErrors, key)) return state;
    const exactErrors = { ...state.exactErrors };
    // eslint-disable-next-line @typescript-eslint/no-dynamic-delete
    delete exactErrors[key];
    return { ...state, exactErrors };
  });
}

export function clearJourneyExactErrors(journeyId: string): void {
  updateRepair((state) => {
    const kept = Object.entries(state.exactErrors).filter(([, error]) => error.journeyId !== journeyId);
    return kept.length === Object.keys(state.exactErrors).length ? state : { ...state, exactErrors: Object.fromEntries(kept) };
  });
}
