// The outbox and the turn journal as the repair reads them: the Journey's owed items,
// oldest first, and the journal's records with their Pi evidence.
import { errorText, invoke, isObject } from "../bridge";
import { turnAuthorityIds, type TurnJournalAuthority } from "../record";
import { updateRepair } from "../store";
import { changeLedger } from "./ledgerSlice";
import type { OwedItem } from "./state";

function readOwedItem(value: unknown): OwedItem | null {
  if (!isObject(value)) return null;
  const { schemaVersion, itemId, journeyId, threadId, generation, conversationId, createdAt } = value;
  if (
    typeof schemaVersion !== "string" ||
    typeof itemId !== "string" ||
    itemId === "" ||
    typeof journeyId !== "string" ||
    typeof threadId !== "string" ||
    typeof generation !== "number" ||
    !Number.isInteger(generation) ||
    generation < 0 ||
    typeof conversationId !== "string" ||
    typeof createdAt !== "string"
  ) {
    return null;
  }
  return { schemaVersion, itemId, journeyId, threadId, generation, conversationId, createdAt };
}

// An outbox listing: the Journey's items, oldest first; another Journey's entries and
// entries that do not read are left out.
export function readOwedItems(value: unknown, journeyId: string): OwedItem[] {
  if (!Array.isArray(value)) throw new Error("ostrel_append_outbox_invalid");
  return value
    .map(readOwedItem)
    .filter((item): item is OwedItem => item !== null && item.journeyId === journeyId)
    .sort((a, b) => (a.createdAt < b.createdAt ? -1 : a.createdAt > b.createdAt ? 1 : 0));
}

export function keepOutbox(journeyId: string, items: OwedItem[]): void {
  updateRepair((state) => ({ ...state, outboxes: { ...state.outboxes, [journeyId]: items } }));
}

// Lists the Journey's outbox (a conversation opened); a failure is a ledger failure whose
// evidence could not be read.
export async function listOwed(journeyId: string): Promise<OwedItem[] | null> {
  try {
    const items = readOwedItems(await invoke("list_ostrel_append_outbox", { journeyId }), journeyId);
    keepOutbox(journeyId, items);
    return items;
  } catch (error: unknown) {
    changeLedger(journeyId, { type: "failed", reason: errorText(error), at: Date.now(), evidenceUnavailable: true });
    return null;
  }
}

export interface Evidence {
  userEntryId: string;
  assistantEntryId: string;
  leafEntryId: string;
  entryCount: number;
  assistantText: string;
  committedAt: string;
}

export interface Record_ {
  // The journal's authority as the reading checks it: its schema version is not read.
  authority: Omit<TurnJournalAuthority, "schemaVersion">;
  phase: string;
  revision: number;
  terminalOutcome: string | null;
  evidence: Evidence | null;
  createdAt: string;
  updatedAt: string;
}

function readEvidence(value: unknown): Evidence | null {
  if (!isObject(value) || !isObject(value.piExecution)) return null;
  const e = value.piExecution;
  if (
    typeof e.userEntryId !== "string" ||
    typeof e.assistantEntryId !== "string" ||
    typeof e.leafEntryId !== "string" ||
    typeof e.entryCount !== "number" ||
    typeof e.assistantText !== "string" ||
    typeof e.committedAt !== "string"
  ) {
    return null;
  }
  return {
    userEntryId: e.userEntryId,
    assistantEntryId: e.assistantEntryId,
    leafEntryId: e.leafEntryId,
    entryCount: e.entryCount,
    assistantText: e.assistantText,
    committedAt: e.committedAt,
  };
}

function readRecord(value: unknown): Record_ | null {
  if (!isObject(value) || !isObject(value.authority)) return null;
  const authority = value.authority;
  if (!turnAuthorityIds.every((field) => typeof authority[field] === "string") || typeof authority.generation !== "number") {
    return null;
  }
  if (typeof value.phase !== "string" || typeof value.revision !== "number") return null;
  return {
    authority: authority as Record_["authority"],
    phase: value.phase,
    revision: value.revision,
    terminalOutcome: typeof value.terminalOutcome === "string" ? value.terminalOutcome : null,
    evidence: readEvidence(value.terminalEvidence),
    createdAt: typeof value.createdAt === "string" ? value.createdAt : "",
    updatedAt: typeof value.updatedAt === "string" ? value.updatedAt : "",
  };
}

export type JournalRecordReading = Record_;

export async function listRecords(journeyId: string): Promise<Record_[]> {
  const answer = await invoke("list_turn_journal", { journeyId });
  if (!isObject(answer) || !Array.isArray(answer.records)) throw new Error("turn_journal_invalid");
  return answer.records.map(readRecord).filter((record): record is Record_ => record !== null);
}
