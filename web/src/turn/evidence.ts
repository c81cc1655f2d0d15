// The record of what the agent did in a turn, made from its live activity projection when
// the turn ends, and kept with the conversation under the turn's answer.
import type { TurnCorrelation } from "./authority";
import type { TurnConversation } from "./conversation";
import { ledgerTurn } from "./conversation";
import { withoutEscapes } from "./events";
import type { ActivityProjection } from "./state";

export type TerminalStatus = "completed" | "cancelled" | "failed";

export function terminalEvidence(
  projection: ActivityProjection,
  status: TerminalStatus,
  correlation: TurnCorrelation,
  fragment: string | null,
): Record<string, unknown> | null {
  const operations = projection.operations.map((operation) => ({
    id: operation.id,
    name: operation.name,
    status:
      operation.status === "preparing" || operation.status === "running"
        ? status === "failed"
          ? "failed"
          : "interrupted"
        : operation.status,
    arguments: operation.arguments,
    ...(operation.output === undefined ? {} : { output: withoutEscapes(operation.output) }),
    isError: operation.isError === true,
    kind: operation.kind,
  }));
  const reasoningSummaries = projection.reasoningSummaries.map((summary) => ({
    id: summary.id,
    content: summary.content,
    status: summary.status === "streaming" ? "interrupted" : summary.status,
  }));
  const kept = fragment === null ? "" : withoutEscapes(fragment);
  if (operations.length === 0 && reasoningSummaries.length === 0 && kept.trim() === "") return null;
  return {
    schemaVersion: "0.1.0",
    journeyId: correlation.journeyId,
    generation: correlation.generation,
    runId: correlation.runId,
    turnId: correlation.turnId,
    assistantMessageId: correlation.harnessAssistantMessageId,
    projection: {
      status,
      operations,
      reasoningSummaries,
      activityOrder: projection.activityOrder,
      terminalMessage: projection.terminalMessage,
    },
    ...(kept.trim() === "" ? {} : { interruptedFragment: kept }),
  };
}

export function attachEvidence(conversation: TurnConversation, evidence: Record<string, unknown> | null): TurnConversation {
  if (evidence === null) return conversation;
  const turn = ledgerTurn(conversation, String(evidence.turnId));
  if (turn === undefined || turn.harness.assistantMessageId !== evidence.assistantMessageId) {
    throw new Error("terminal_agent_action_evidence_authority_mismatch");
  }
  const key = String(evidence.assistantMessageId);
  return {
    ...conversation,
    terminalAgentActionEvidence: { ...(conversation.terminalAgentActionEvidence ?? {}), [key]: evidence },
  };
}

export function completedCompaction(conversation: TurnConversation, assistantMessageId: string): boolean {
  const evidence = conversation.terminalAgentActionEvidence?.[assistantMessageId] as
    | { projection?: { operations?: { kind?: unknown; status?: unknown }[] } }
    | undefined;
  return (evidence?.projection?.operations ?? []).some(
    (operation) => operation.kind === "compaction" && operation.status === "completed",
  );
}
