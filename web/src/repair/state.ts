// The repair area's slice: each Journey's synchronization ledger, the exact error of each
// turn a settlement or repair left failed, the outbox as last listed, and the window's one
// repair in flight. None of it is stored: the back end's outbox and journal are the record.
// The root store imports this file, and the record's index leads back to the store, so the
// record's types come from their own file (it imports nothing).
// eslint-disable-next-line no-restricted-imports
import type { OutboxSummary } from "../record/types";
import type { SyncLedger } from "./ledger";

// One owed item as "list_ostrel_append_outbox" and the debt reconciliation answer it.
export type OwedItem = OutboxSummary;

export interface ExactError {
  journeyId: string;
  runId: string;
  turnId: string;
  text: string;
}

export type RepairOutcome =
  | { kind: "converged"; anything: boolean }
  | { kind: "failed"; message: string }
  | { kind: "refused"; reason: RefusalReason };

export type RefusalReason = "recovery_in_flight" | "occupancy_unknown" | "native_execution_active" | "renderer_streaming";

export interface RepairState {
  ledgers: Record<string, SyncLedger>;
  // By exactErrorKey(journeyId, runId, turnId).
  exactErrors: Record<string, ExactError>;
  outboxes: Record<string, OwedItem[]>;
  // The Journey whose repair this window runs.
  repairing: string | null;
  // The last answer of a repair, by Journey.
  outcomes: Record<string, RepairOutcome>;
}

export const initialRepairState: RepairState = {
  ledgers: {},
  exactErrors: {},
  outboxes: {},
  repairing: null,
  outcomes: {},
};
