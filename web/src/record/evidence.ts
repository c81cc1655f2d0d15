// The terminal agent action evidence of a turn: what the agent did, kept with its answer
// once the turn has ended, made from the run's live activity projection.
import type { DedicatedConversation, TerminalAgentActionEvidence, TurnCorrelation } from "./types";

export const evidenceNeedsSettledProjection = "terminal_agent_action_evidence_requires_settled_projection";
export const evidenceAuthorityMismatch = "terminal_agent_action_evidence_authority_mismatch";

// The live activity projection as the transcript keeps it, as far as evidence reads it.
export interface ActivityProjectionInput {
  status: "starting" | "working" | "completed" | "cancelled" | "failed";
  operations: {
    id: string;
    name: string;
    kind?: string;
    status: "preparing" | "running" | "completed" | "failed" | "interrupted";
    arguments?: unknown;
    output?: string;
    isError?: boolean;
  }[];
  reasoningSummaries: {
    id: string;
    content: string;
    status: "streaming" | "completed" | "interrupted";
    truncated?: boolean;
    elided?: boolean;
  }[];
  activityOrder: { type: "operation" | "reasoning_summary"; id: string }[];
  agentComments?: string[];
  terminalMessage?: string;
}

// CSI and OSC sequences and any other escape followed by one character.
// eslint-disable-next-line no-control-regex
const escapes = /\u001b\[[0-?]*[ -/]*[@-~]|\u001b\][^\u0007\u001b]*(?:\u0007|\u001b\\)|\u001b[@-_]/g;

export function withoutTerminalEscapes(text: string): string {
  return text.replace(escapes, "");
}

export function makeTerminalEvidence(
  projection: ActivityProjectionInput,
  correlation: TurnCorrelation,
  terminalStatus?: "completed" | "cancelled" | "failed",
  interruptedFragment?: string,
): TerminalAgentActionEvidence {
  const status = terminalStatus ?? projection.status;
  if (status === "starting" || status === "working") throw new Error(evidenceNeedsSettledProjection);
  const unfinished = status === "failed" ? "failed" : "interrupted";
  const fragment = interruptedFragment === undefined ? "" : withoutTerminalEscapes(interruptedFragment);
  return {
    schemaVersion: "0.1.0",
    journeyId: correlation.journeyId,
    generation: correlation.generation,
    runId: correlation.runId,
    turnId: correlation.turnId,
    assistantMessageId: correlation.harnessAssistantMessageId,
    projection: {
      status,
      operations: projection.operations.map((operation) => ({
        id: operation.id,
        name: operation.name,
        status: operation.status === "preparing" || operation.status === "running" ? unfinished : operation.status,
        ...(operation.arguments !== undefined ? { arguments: operation.arguments } : {}),
        ...(operation.output !== undefined ? { output: withoutTerminalEscapes(operation.output) } : {}),
        ...(operation.isError !== undefined ? { isError: operation.isError } : {}),
        ...(operation.kind !== undefined ? { kind: operation.kind } : {}),
      })),
      reasoningSummaries: projection.reasoningSummaries.map((summary) => ({
        id: summary.id,
        content: summary.content,
        status: summary.status === "streaming" ? "interrupted" : summary.status,
        ...(summary.truncated === true ? { truncated: true as const } : {}),
        ...(summary.elided === true ? { elided: true as const } : {}),
      })),
      activityOrder: projection.activityOrder.map((item) => ({ ...item })),
      ...(projection.terminalMessage !== undefined ? { terminalMessage: projection.terminalMessage } : {}),
    },
    ...(fragment.trim() !== "" ? { interruptedFragment: fragment } : {}),
  };
}

// Attaches the evidence to its answer; evidence of nothing is not attached.
export function attachTerminalEvidence(
  conversation: DedicatedConversation,
  evidence: TerminalAgentActionEvidence,
): DedicatedConversation {
  const held = conversation.reconciliation.turns.some(
    (turn) =>
      turn.turnId === evidence.turnId &&
      turn.runId === evidence.runId &&
      turn.harness.assistantMessageId === evidence.assistantMessageId,
  );
  if (!held) throw new Error(evidenceAuthorityMismatch);
  const empty =
    evidence.projection.operations.length === 0 &&
    evidence.projection.reasoningSummaries.length === 0 &&
    evidence.interruptedFragment === undefined;
  if (empty) return conversation;
  return {
    ...conversation,
    terminalAgentActionEvidence: { ...conversation.terminalAgentActionEvidence, [evidence.assistantMessageId]: evidence },
  };
}
