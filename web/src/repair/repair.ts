// Repairing a Journey's synchronization: every delivery its outbox still owes is completed
// from what is already durable (the journal's evidence, the saved conversation), without
// running the agent again. An item leaves the outbox only through an acknowledgement that
// follows an accepted receipt of this very repair, so a turn the companion never took is
// never dropped because the page's own files say it was delivered.
import { errorText, invoke } from "../bridge";
import { isActiveLease, type DedicatedConversation } from "../record";
import { rootStore, updateRepair, type RootState } from "../store";
import type { SimpleKey } from "../texts";
import { isBusy, type Settlement } from "../turn";
import { activeLeaseCode } from "./ledger";
import { changeLedger, clearExactError, clearJourneyExactErrors, exactErrorKey, setExactError } from "./ledgerSlice";
import { convergeLegacy, convergePiBacked, matchesItem, resumeProjected } from "./owedItem";
import type { RepairPorts } from "./ports";
import { keepOutbox, listOwed, listRecords, readOwedItems, type Record_ } from "./readings";
import type { RefusalReason, RepairOutcome } from "./state";

export const piBackedSchema = "1.1.0";
export const partialPrefix = "synchronization_convergence_partial:";

// Completes every owed delivery of the Journey, oldest first; a failed item does not stop
// the next. Answers whether anything converged, or fails with every item's failure.
export async function convergeDelivery(journeyId: string, ports: RepairPorts): Promise<boolean> {
  const items = readOwedItems(await invoke("reconcile_pi_backed_ostrel_delivery_debt", { journeyId }), journeyId);
  keepOutbox(journeyId, items);
  const failures: string[] = [];
  let converged = false;
  const piBacked = items.filter((item) => item.schemaVersion === piBackedSchema);
  const records = await listRecords(journeyId);
  for (const item of items.filter((owedItem) => owedItem.schemaVersion !== piBackedSchema)) {
    try {
      await convergeLegacy(item, records, ports);
      converged = true;
    } catch (error: unknown) {
      failures.push(`${item.itemId}:${errorText(error)}`);
    }
  }
  if (piBacked.length > 0) {
    for (const item of piBacked) {
      const record = records.find((candidate) => matchesItem(candidate, item));
      try {
        if ((await convergePiBacked(item, records, ports)) === "converged") converged = true;
      } catch (error: unknown) {
        const message = errorText(error);
        if (message === "ostrel_append_item_missing" && record?.phase === "settled") {
          clearExactError(journeyId, record.authority.runId, record.authority.turnId);
          continue;
        }
        failures.push(`${item.itemId}:${message}`);
        if (record !== undefined) {
          setExactError({ journeyId, runId: record.authority.runId, turnId: record.authority.turnId, text: message });
        }
      }
    }
  }
  // The listing above still serves: the turns it saw owed are left out.
  const resumed = await resumeProjected(journeyId, records, new Set(items.map((owedItem) => owedItem.itemId)), ports, failures);
  converged ||= resumed;
  try {
    keepOutbox(journeyId, readOwedItems(await invoke("list_ostrel_append_outbox", { journeyId }), journeyId));
  } catch {
    // The next listing tells; the repair's answer stands.
  }
  if (failures.length > 0) throw new Error(`${partialPrefix}${failures.join(",")}`);
  return converged;
}

// Why the repair cannot run now, checked in this order, or null.
export function refusalOf(state: RootState, journeyId: string): RefusalReason | null {
  if (state.repair.repairing !== null) return "recovery_in_flight";
  const occupancy = state.record.occupancy;
  if (occupancy.status !== "known") return "occupancy_unknown";
  if (occupancy.entries.some((entry) => entry.authority.journeyId === journeyId && isActiveLease(entry))) {
    return "native_execution_active";
  }
  if (Object.values(state.turn.entries).some((entry) => entry.journeyId === journeyId && isBusy(entry))) return "renderer_streaming";
  return null;
}

function setOutcome(journeyId: string, outcome: RepairOutcome): void {
  updateRepair((state) => ({ ...state, outcomes: { ...state.outcomes, [journeyId]: outcome } }));
}

// The entry point of every repair: the buttons and the automatic triggers.
export async function repairSynchronization(journeyId: string, ports: RepairPorts): Promise<RepairOutcome> {
  const reason = refusalOf(rootStore.get(), journeyId);
  if (reason !== null) {
    const refused: RepairOutcome = { kind: "refused", reason };
    setOutcome(journeyId, refused);
    return refused;
  }
  updateRepair((state) => ({ ...state, repairing: journeyId }));
  changeLedger(journeyId, { type: "started" });
  let outcome: RepairOutcome;
  try {
    const anything = await convergeDelivery(journeyId, ports);
    changeLedger(journeyId, { type: "succeeded" });
    clearJourneyExactErrors(journeyId);
    outcome = { kind: "converged", anything };
  } catch (error: unknown) {
    const message = errorText(error);
    changeLedger(
      journeyId,
      message.includes(activeLeaseCode) ? { type: "deferred" } : { type: "failed", reason: message, at: Date.now() },
    );
    outcome = { kind: "failed", message };
  }
  updateRepair((state) => ({ ...state, repairing: null }));
  setOutcome(journeyId, outcome);
  return outcome;
}

// A conversation opened: the Journey's outbox is listed, and the repair runs by itself
// when nothing of the Journey is running and the occupancy is known.
export async function repairWhenOpened(journeyId: string, ports: RepairPorts): Promise<RepairOutcome | null> {
  if ((await listOwed(journeyId)) === null) return null;
  if (refusalOf(rootStore.get(), journeyId) !== null) return null;
  return repairSynchronization(journeyId, ports);
}

// Kept as the conversation's preparation error in English, and shown in the language of the day.
export const automaticPreparationFailed: SimpleKey = "Ostrel couldn’t prepare the previous attempt automatically. Your data is preserved.";

// Turns whose repair already ran by itself while their Journey stayed selected.
const triedTurns = new Set<string>();

// Another Journey was selected: its turns may be tried again by themselves.
export function forgetTriedTurns(): void {
  triedTurns.clear();
}

// A conversation of a ready thread opened (once the occupancy has been known): when its
// newest projected turn already reads as delivered here while the journal never moved it
// on, the repair runs once for that turn. Answers the preparation error, if any.
export async function repairAfterOpening(
  conversation: DedicatedConversation,
  ports: RepairPorts,
): Promise<string | null> {
  const { journeyId } = conversation;
  const threadId = conversation.id;
  const generation = conversation.liveIdentity.generation;
  let records: Record_[];
  try {
    records = await listRecords(journeyId);
  } catch {
    return automaticPreparationFailed;
  }
  const own = records.filter((record) => record.authority.threadId === threadId && record.authority.generation === generation);
  if (own.some((record) => record.phase === "admitted" || record.phase === "running")) return null;
  const projected = own.filter((record) => record.phase === "projected").at(-1);
  if (projected === undefined) return null;
  const turn = conversation.reconciliation.turns.find((candidate) => candidate.turnId === projected.authority.turnId);
  if (turn?.ostrel.state !== "committed") return null;
  const key = exactErrorKey(journeyId, projected.authority.runId, projected.authority.turnId);
  if (triedTurns.has(key)) return null;
  triedTurns.add(key);
  await repairSynchronization(journeyId, ports);
  return null;
}

// Keeps each Journey's outbox listing current: whenever a settlement says the Journey's
// durable evidence changed, its outbox is listed again (a failure to list is a ledger
// failure whose evidence could not be read).
export function startRepair(settlement: Pick<Settlement, "subscribe">): () => void {
  return settlement.subscribe((notice) => {
    if (notice.type === "durable_evidence_changed") void listOwed(notice.journeyId);
  });
}
