// A turn's activity (thinking and tool calls): applied event by event while the turn
// runs, rebuilt from Pi's session afterwards, and grouped for display.
import { cutAtCharacter } from "../bridge";

import type {
  ActivityProjection,
  AgentEvent,
  Conversation,
  Operation,
  ProjectionStatus,
  ReasoningSummary,
  TerminalAgentActionEvidence,
} from "./types";
import { t } from "../texts";

export const THOUGHT_LIMIT = 8192;
export const TURN_THOUGHT_LIMIT = 65_536;

export function initialProjection(): ActivityProjection {
  return { status: "starting", operations: [], reasoningSummaries: [], activityOrder: [] };
}

function isSettled(projection: ActivityProjection): boolean {
  return projection.status !== "starting" && projection.status !== "working";
}

function thoughtTotal(summaries: ReasoningSummary[]): number {
  return summaries.reduce((sum, summary) => sum + summary.content.length, 0);
}

// Settling stops everything still under way: a failed turn fails its running tools,
// any other end interrupts them.
export function settleProjection(
  projection: ActivityProjection,
  status: Exclude<ProjectionStatus, "starting" | "working">,
  message?: string,
): ActivityProjection {
  const stopped: Operation["status"] = status === "failed" ? "failed" : "interrupted";
  return {
    ...projection,
    status,
    ...(message === undefined ? {} : { terminalMessage: message }),
    operations: projection.operations.map((operation) =>
      operation.status === "running" || operation.status === "preparing"
        ? { ...operation, status: stopped, ...(status === "failed" ? { isError: true } : {}) }
        : operation,
    ),
    reasoningSummaries: projection.reasoningSummaries.map((summary) =>
      summary.status === "streaming" ? { ...summary, status: "interrupted" } : summary,
    ),
  };
}

function completeStreaming(summaries: ReasoningSummary[]): ReasoningSummary[] {
  return summaries.map((summary) => (summary.status === "streaming" ? { ...summary, status: "completed" } : summary));
}

function startSummary(projection: ActivityProjection, summaries: ReasoningSummary[]): ActivityProjection {
  const id = `reasoning-${String(summaries.length + 1)}`;
  const elided = thoughtTotal(summaries) >= TURN_THOUGHT_LIMIT;
  const summary: ReasoningSummary = { id, content: "", status: "streaming", ...(elided ? { elided: true } : {}) };
  return {
    ...projection,
    reasoningSummaries: [...summaries, summary],
    activityOrder: [...projection.activityOrder, { type: "reasoning_summary", id }],
  };
}

function appendThought(projection: ActivityProjection, content: string): ActivityProjection {
  let next = projection;
  let summaries = next.reasoningSummaries;
  let last = summaries[summaries.length - 1];
  if (last?.status !== "streaming") {
    next = startSummary(next, summaries);
    summaries = next.reasoningSummaries;
    last = summaries[summaries.length - 1];
  }
  if (last === undefined || last.elided === true) return next;
  const room = Math.max(0, Math.min(THOUGHT_LIMIT - last.content.length, TURN_THOUGHT_LIMIT - thoughtTotal(summaries)));
  const kept = cutAtCharacter(content, room);
  const cut = kept.length < content.length;
  const updated: ReasoningSummary = { ...last, content: last.content + kept, ...(cut ? { truncated: true } : {}) };
  return { ...next, reasoningSummaries: [...summaries.slice(0, -1), updated] };
}

export function applyAgentEvent(projection: ActivityProjection, event: AgentEvent): ActivityProjection {
  if (event.type === "context_usage") {
    const known = projection.contextUsage?.contextWindow ?? null;
    return {
      ...projection,
      contextUsage: {
        tokens: event.usage.tokens,
        percent: event.usage.percent,
        contextWindow: event.usage.contextWindow ?? known,
        ...(event.usage.cacheRead === undefined ? {} : { cacheRead: event.usage.cacheRead }),
        ...(event.usage.cacheWrite === undefined ? {} : { cacheWrite: event.usage.cacheWrite }),
      },
    };
  }
  if (isSettled(projection) && !(event.type === "operation_update" && event.operation.kind === "compaction")) {
    return projection;
  }
  switch (event.type) {
    case "cancelled":
      return settleProjection(projection, "cancelled", event.message);
    case "error":
      return settleProjection(projection, "failed", event.message);
    case "done":
      return settleProjection(projection, "completed");
    case "run_status":
      return event.status === "completed"
        ? settleProjection(projection, "completed")
        : projection.status === event.status
          ? projection
          : { ...projection, status: event.status };
    case "message_delta": {
      const comments = projection.agentComments ?? [];
      const startNew = comments.length === 0 || projection.agentCommentBoundaryPending === true;
      const next = startNew
        ? [...comments, event.content]
        : [...comments.slice(0, -1), (comments[comments.length - 1] ?? "") + event.content];
      return { ...projection, agentComments: next, agentCommentBoundaryPending: false };
    }
    case "agent_comment_boundary":
      return (projection.agentComments ?? []).length > 0
        ? { ...projection, agentCommentBoundaryPending: true }
        : projection;
    case "reasoning_summary_start":
      return startSummary(projection, completeStreaming(projection.reasoningSummaries));
    case "reasoning_summary_delta":
      return appendThought(projection, event.content);
    case "reasoning_summary_end": {
      const summaries = projection.reasoningSummaries;
      const index = summaries.map((summary) => summary.status).lastIndexOf("streaming");
      if (index === -1) return projection;
      const done = summaries.map((summary, at) => (at === index ? { ...summary, status: "completed" as const } : summary));
      return { ...projection, reasoningSummaries: done };
    }
    case "operation_update": {
      const update = event.operation;
      const index = projection.operations.findIndex((operation) => operation.id === update.id);
      if (index === -1) {
        return {
          ...projection,
          operations: [...projection.operations, { ...update }],
          activityOrder: [...projection.activityOrder, { type: "operation", id: update.id }],
        };
      }
      const operations = projection.operations.map((operation, at) =>
        at !== index
          ? operation
          : {
              ...operation,
              ...update,
              ...(update.arguments === undefined && operation.arguments !== undefined ? { arguments: operation.arguments } : {}),
              ...(update.output === undefined && operation.output !== undefined ? { output: operation.output } : {}),
            },
      );
      return { ...projection, operations };
    }
    case "other":
      return projection;
  }
}

// Pi's own content blocks of an answer, as the transcript reads them back.
export type NativeBlock =
  | { kind: "thinking"; text: string }
  | { kind: "toolCall"; id: string; name: string; arguments?: unknown };

export function nativeBlocks(content: unknown): NativeBlock[] {
  if (!Array.isArray(content)) return [];
  const blocks: NativeBlock[] = [];
  for (const raw of content as unknown[]) {
    if (typeof raw !== "object" || raw === null) continue;
    const block = raw as Record<string, unknown>;
    if (block.type === "thinking" && typeof block.thinking === "string" && block.thinking.trim() !== "") {
      blocks.push({ kind: "thinking", text: block.thinking });
    } else if (
      block.type === "toolCall" &&
      typeof block.id === "string" &&
      block.id !== "" &&
      typeof block.name === "string" &&
      block.name !== ""
    ) {
      blocks.push({
        kind: "toolCall",
        id: block.id,
        name: block.name,
        ...("arguments" in block ? { arguments: block.arguments } : {}),
      });
    }
  }
  return blocks;
}

// The activity of an answer rebuilt from its blocks, thought bounded as it is live.
// `toolErrors` tells for each tool call whose result was seen whether it failed.
export function reconstructProjection(
  messageId: string,
  blocks: NativeBlock[],
  toolErrors: ReadonlyMap<string, boolean>,
  status: "completed" | "cancelled" | "failed",
): ActivityProjection {
  const projection: ActivityProjection = { status, operations: [], reasoningSummaries: [], activityOrder: [] };
  let total = 0;
  for (const block of blocks) {
    if (block.kind === "thinking") {
      const id = `${messageId}:thinking:${String(projection.reasoningSummaries.length + 1)}`;
      if (total >= TURN_THOUGHT_LIMIT) {
        projection.reasoningSummaries.push({ id, content: "", status: "completed", elided: true });
      } else {
        const room = Math.min(THOUGHT_LIMIT, TURN_THOUGHT_LIMIT - total);
        const content = cutAtCharacter(block.text, room);
        total += content.length;
        projection.reasoningSummaries.push({
          id,
          content,
          status: "completed",
          ...(content.length < block.text.length ? { truncated: true } : {}),
        });
      }
      projection.activityOrder.push({ type: "reasoning_summary", id });
    } else {
      const error = toolErrors.get(block.id);
      projection.operations.push({
        id: block.id,
        name: block.name,
        status: error === undefined ? "interrupted" : error ? "failed" : "completed",
        ...(block.arguments === undefined ? {} : { arguments: block.arguments }),
        ...(error === true ? { isError: true } : {}),
      });
      projection.activityOrder.push({ type: "operation", id: block.id });
    }
  }
  return projection;
}

// Stored evidence is drawn only when it belongs to this conversation's own turn.
export function evidenceIsValid(conversation: Conversation, key: string, evidence: TerminalAgentActionEvidence): boolean {
  const identity = conversation.liveIdentity;
  return (
    evidence.schemaVersion === "0.1.0" &&
    evidence.assistantMessageId === key &&
    evidence.journeyId === conversation.journeyId &&
    evidence.journeyId === identity.journeyId &&
    evidence.generation === identity.generation &&
    conversation.reconciliation.turns.some(
      (turn) =>
        turn.harness.assistantMessageId === key && turn.turnId === evidence.turnId && turn.runId === evidence.runId,
    )
  );
}

export interface ActionGroup {
  id: string;
  label: string;
  kind?: "reasoning";
  reasoningText?: string;
  truncated?: boolean;
  elided?: boolean;
  operations: Operation[];
  active: boolean;
}

const ESCAPES = new RegExp(String.raw`\u001b\[[0-9;?]*[ -/]*[@-~]`, "g");

// An operation's first argument, short enough for a heading.
export function firstArgument(args: unknown): string | null {
  let value: unknown = args;
  if (Array.isArray(value)) value = (value as unknown[])[0];
  else if (typeof value === "object" && value !== null) value = Object.values(value)[0];
  if (value === undefined || value === null) return null;
  const text = (typeof value === "string" ? value : JSON.stringify(value))
    .replace(ESCAPES, "")
    .replace(/\s+/g, " ")
    .trim();
  if (text === "") return null;
  return shorten(text);
}

export function shorten(text: string): string {
  // Cut by code points so no character is split in half.
  const chars = Array.from(text);
  return chars.length > 58 ? `${chars.slice(0, 29).join("")}…${chars.slice(-28).join("")}` : text;
}

const WHOLLY_BOLD = /^(?:\*\*([\s\S]+)\*\*|__([\s\S]+)__)$/;

function boldInner(paragraph: string): string | null {
  const match = WHOLLY_BOLD.exec(paragraph.trim());
  return match === null ? null : (match[1] ?? match[2] ?? "").trim();
}

function reasoningLabel(text: string): string {
  const first = text.split("\n").find((line) => line.trim() !== "")?.trim() ?? "";
  let label = first;
  if (label.length > 80) {
    const sentence = /^.*?[.!?](?=\s|$)/.exec(label);
    if (sentence !== null) label = sentence[0];
  }
  return label.length > 80 ? `${label.slice(0, 79)}…` : label;
}

function operationLabel(operation: Operation): string {
  const argument = firstArgument(operation.arguments);
  return argument === null ? operation.name : `${operation.name} · ${argument}`;
}

function operationActive(operation: Operation): boolean {
  return operation.status === "preparing" || operation.status === "running";
}

// The projection's groups for display, in the order the activity arrived.
export function groupProjection(projection: ActivityProjection): ActionGroup[] {
  const groups: ActionGroup[] = [];
  let current: ActionGroup | null = null;
  const summaries = new Map(projection.reasoningSummaries.map((summary) => [summary.id, summary]));
  const operations = new Map(projection.operations.map((operation) => [operation.id, operation]));
  for (const entry of projection.activityOrder) {
    if (entry.type === "reasoning_summary") {
      const summary = summaries.get(entry.id);
      if (summary === undefined) continue;
      const streaming = summary.status === "streaming";
      if (summary.elided === true) {
        current = { id: summary.id, label: t("further reasoning elided at the turn limit"), kind: "reasoning", elided: true, operations: [], active: streaming };
        groups.push(current);
        continue;
      }
      if (summary.content.trim() === "") {
        current = null;
        continue;
      }
      const paragraphs = summary.content.split(/\n\s*\n/).filter((paragraph) => paragraph.trim() !== "");
      const bold = paragraphs.map(boldInner);
      if (paragraphs.length > 1 && bold.every((inner) => inner !== null && inner !== "")) {
        bold.forEach((inner, index) => {
          current = {
            id: `${summary.id}:${String(index + 1)}`,
            label: inner ?? "",
            operations: [],
            active: streaming && index === bold.length - 1,
          };
          groups.push(current);
        });
        continue;
      }
      const text = summary.content
        .split("\n")
        .map((line) => boldInner(line) ?? line)
        .join("\n")
        .trim();
      current =
        !text.includes("\n") && text.length <= 120
          ? { id: summary.id, label: text, operations: [], active: streaming }
          : {
              id: summary.id,
              label: reasoningLabel(text),
              kind: "reasoning",
              reasoningText: text,
              ...(summary.truncated === true ? { truncated: true } : {}),
              operations: [],
              active: streaming,
            };
      groups.push(current);
    } else {
      const operation = operations.get(entry.id);
      if (operation === undefined) continue;
      if (current === null) {
        current = { id: operation.id, label: operationLabel(operation), operations: [], active: false };
        groups.push(current);
      }
      current.operations.push(operation);
      if (operationActive(operation)) current.active = true;
    }
  }
  return groups;
}
