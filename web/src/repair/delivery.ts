// An owed item's delivery to the companion and its acknowledgement: the receipt checked
// whole, and the conversation's ledger with the companion's side committed.
import { invoke, isObject } from "../bridge";
import { commitOstrel, markOstrelPending, updateLedger, type DedicatedConversation, type SettlementAuthority } from "../record";
import {  } from "./readings";
import type { OwedItem } from "./state";

export interface DeliveryReceipt {
  messages: { id: string; state: "inserted" | "existing" }[];
}

// The companion's receipt of the two messages of `run`, checked whole; anything else is
// no receipt at all.
export function readDeliveryReceipt(value: unknown, run: SettlementAuthority): DeliveryReceipt {
  const invalid = new Error("ostrel_append_invalid_receipt");
  if (!isObject(value) || value.schemaVersion !== "1.0.0" || value.status !== "accepted") throw invalid;
  if (value.journeyId !== run.journeyId || value.conversationId !== run.ostrelConversationId) throw invalid;
  const messages = value.messages;
  if (!Array.isArray(messages) || messages.length !== 2) throw invalid;
  const read = messages.map((m: unknown): DeliveryReceipt["messages"][number] | null =>
    isObject(m) && typeof m.id === "string" && (m.state === "inserted" || m.state === "existing") ? { id: m.id, state: m.state } : null,
  );
  const [user, assistant] = read;
  if (user?.id !== run.harnessUserMessageId || assistant?.id !== run.harnessAssistantMessageId) throw invalid;
  const inserted = read.filter((m) => m?.state === "inserted").length;
  if (value.insertedCount !== inserted || value.existingCount !== 2 - inserted) throw invalid;
  return { messages: [user, assistant] };
}

export async function deliver(item: OwedItem, run: SettlementAuthority): Promise<DeliveryReceipt> {
  return readDeliveryReceipt(await invoke("deliver_pi_backed_ostrel_outbox_item", { itemId: item.itemId, journeyId: item.journeyId }), run);
}

export async function acknowledge(item: OwedItem, run: SettlementAuthority): Promise<void> {
  const answer = await invoke("acknowledge_ostrel_append_item", {
    itemId: item.itemId,
    conversationId: item.conversationId,
    runAuthority: run.runAuthority,
  });
  if (!isObject(answer) || (answer.status !== "acknowledged" && answer.status !== "already_acknowledged")) {
    throw new Error("ostrel_append_acknowledgement_invalid");
  }
}

export function ostrelCommitted(conversation: DedicatedConversation, run: SettlementAuthority): boolean {
  const turn = conversation.reconciliation.turns.find((candidate) => candidate.turnId === run.turnId);
  return (
    turn?.ostrel.state === "committed" &&
    turn.ostrel.userMessageId === run.harnessUserMessageId &&
    turn.ostrel.assistantMessageId === run.harnessAssistantMessageId
  );
}

export function withReceipt(conversation: DedicatedConversation, run: SettlementAuthority, now: string): DedicatedConversation {
  return updateLedger(conversation, (ledger) => {
    const pending = markOstrelPending(ledger, { turnId: run.turnId, userMessageId: run.harnessUserMessageId, at: now });
    return commitOstrel(pending, {
      turnId: run.turnId,
      userMessageId: run.harnessUserMessageId,
      assistantMessageId: run.harnessAssistantMessageId,
      messageCount: (pending.checkpoints.ostrel?.messageCount ?? 0) + 2,
      updatedAt: now,
      committedAt: now,
    });
  });
}
