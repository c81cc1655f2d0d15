// Whether a turn's kept agent actions hold a completed compaction: after such a turn
// every segment of the conversation is published again, not only the current one.
import type { DedicatedConversation } from "../record";

export function completedCompaction(conversation: DedicatedConversation, assistantMessageId: string): boolean {
  const operations = conversation.terminalAgentActionEvidence?.[assistantMessageId]?.projection.operations ?? [];
  return operations.some((operation) => operation.kind === "compaction" && operation.status === "completed");
}
