// Pi's process events as the back end sends them, and their translation into the page's
// agent events: what the transcript, the runtime entry and the run's end consume.
import { isObject } from "../bridge";
// The root store imports the turn's slice, which imports this file, and the record's index
// leads back to the store, so the record's types come from their own file.
// eslint-disable-next-line no-restricted-imports
import { turnAuthorityIds } from "../record/authority";
// eslint-disable-next-line no-restricted-imports
import type { TurnJournalAuthority } from "../record/types";
import { type SimpleKey, inEnglish, t } from "../texts";

// A compaction's name and words as the run keeps them; the transcript shows them through the
// language tables.
export const compactionName: SimpleKey = "Context compaction";
const compactionRetrying: SimpleKey = "Compaction completed; retrying the interrupted turn.";

export type Json = Record<string, unknown>;

// The identity the back end stamps on every event of a run (the turn journal's form).
export type EventAuthority = TurnJournalAuthority;

// Equal when the received one carries the schema and the nine other fields agree.
export function sameEventAuthority(expected: EventAuthority, received: unknown): boolean {
  if (!isObject(received) || received.schemaVersion !== "0.1.0" || received.generation !== expected.generation) {
    return false;
  }
  return turnAuthorityIds.every((key) => received[key] === expected[key]);
}

export function workspaceKey(journeyId: string, threadId: string | null | undefined): string {
  return `${journeyId}|${threadId ?? ""}`;
}

export type PiProcessKind = "started" | "stdout" | "stderr" | "error" | "cancelled" | "done";
const processKinds: readonly string[] = ["started", "stdout", "stderr", "error", "cancelled", "done"];

export interface PiProcessEvent {
  kind: PiProcessKind;
  content: string;
  // Absent when the payload carried none; the router quarantines such events.
  authority: EventAuthority | null;
}

// The payload of "tesselin-pi-process", or null when it is not one at all.
export function readPiProcessEvent(payload: unknown): PiProcessEvent | null {
  if (!isObject(payload) || typeof payload.kind !== "string" || !processKinds.includes(payload.kind)) {
    return null;
  }
  const content = typeof payload.content === "string" ? payload.content : "";
  const authority = readEventAuthority(payload.authority);
  return { kind: payload.kind as PiProcessKind, content, authority };
}

function readEventAuthority(value: unknown): EventAuthority | null {
  if (!isObject(value) || value.schemaVersion !== "0.1.0") return null;
  if (typeof value.generation !== "number" || !Number.isInteger(value.generation)) return null;
  if (!turnAuthorityIds.every((key) => typeof value[key] === "string" && value[key] !== "")) return null;
  const authority = { schemaVersion: "0.1.0", generation: value.generation } as Json;
  for (const key of turnAuthorityIds) authority[key] = value[key];
  return authority as unknown as EventAuthority;
}

export interface ContextUsage {
  tokens: number | null;
  contextWindow: number | null;
  percent: number | null;
  cacheRead?: number;
  cacheWrite?: number;
  estimated: boolean;
}

export type OperationStatus = "preparing" | "running" | "completed" | "failed" | "interrupted";

export interface Operation {
  id: string;
  kind?: "compaction" | "skill";
  name: string;
  status: OperationStatus;
  arguments: unknown;
  output?: string;
  isError?: boolean;
}

export interface OstrelCommit {
  phase: "user" | "assistant";
  status: "committed" | "failed";
  turnId: string;
  runId: string;
  [evidence: string]: unknown;
}

export type AgentEvent =
  | { type: "run_status"; status: "starting" | "working" | "completed" }
  | { type: "message_delta"; content: string }
  | { type: "agent_comment_boundary" }
  | { type: "reasoning_summary_start" }
  | { type: "reasoning_summary_delta"; content: string }
  | { type: "reasoning_summary_end" }
  | { type: "operation_update"; operation: Operation }
  | { type: "context_usage"; usage: ContextUsage }
  | { type: "steering_queue"; queued: string[] }
  | { type: "persona_context"; persona: string | null; personaName?: string }
  | { type: "ostrel_commit"; commit: OstrelCommit }
  | { type: "raw_output"; content: string }
  | { type: "warning"; message: string }
  | { type: "diagnostic"; message: string }
  | { type: "error"; message: string }
  | { type: "cancelled"; message: string }
  | { type: "done" };

// The models whose context windows the page knows without the catalog.
const knownWindows: Record<string, number> = {
  "openai-codex/gpt-5": 400_000,
  "openai-codex/gpt-5-codex": 400_000,
  "openai-codex/gpt-5.1-codex": 400_000,
  "openai-codex/gpt-5.1-codex-max": 400_000,
  "openai-codex/gpt-5.1-codex-mini": 400_000,
  "openai-codex/gpt-5.2": 400_000,
  "openai-codex/gpt-5.2-codex": 400_000,
  "openai-codex/gpt-5.3-codex": 400_000,
  "openai-codex/gpt-5.4-mini": 400_000,
  "openai-codex/gpt-5.4-nano": 400_000,
  "openai-codex/gpt-5.4": 1_050_000,
  "openai-codex/gpt-5.4-pro": 1_050_000,
};

export function knownContextWindow(label: string): number | null {
  return Object.hasOwn(knownWindows, label) ? (knownWindows[label] ?? null) : null;
}

export interface TranslatorOptions {
  authority: EventAuthority;
  invocationMode: string;
  safeTestMode: boolean;
  // The configuration's label (provider and model joined by a slash).
  providerLabel: string;
}

// Terminal escape sequences (ESC "[" parameters and a final byte) never reach the page.
// eslint-disable-next-line no-control-regex
const escapes = /\u001b\[[0-?]*[ -/]*[@-~]/g;

export function withoutEscapes(text: string): string {
  return text.replace(escapes, "");
}

export function toolOutputText(value: unknown): string | undefined {
  const parts = Array.isArray(value) ? value : isObject(value) && Array.isArray(value.content) ? value.content : null;
  if (parts === null) return undefined;
  const texts = parts
    .filter((part): part is Json => isObject(part) && part.type === "text" && typeof part.text === "string")
    .map((part) => part.text as string);
  return withoutEscapes(texts.join("\n"));
}

const personaPattern = /^[a-z0-9-]+$/;
// eslint-disable-next-line no-control-regex
const controlCharacters = /[\u0000-\u001f\u007f]/;
const skillTag = /^<skill\b([^>]*)>/;

function attribute(tag: string, name: string): string | null {
  const match = new RegExp(`\\b${name}\\s*=\\s*"([^"]*)"`).exec(tag);
  return match ? (match[1] ?? null) : null;
}

function messageText(message: Json): string {
  const content = message.content;
  if (typeof content === "string") return content;
  if (!Array.isArray(content)) return "";
  return content
    .filter((part): part is Json => isObject(part) && part.type === "text" && typeof part.text === "string")
    .map((part) => part.text as string)
    .join("");
}

function finite(value: unknown): number {
  return typeof value === "number" && Number.isFinite(value) ? value : 0;
}

// Lines of one stdout event that are Pi events, or null when any line is not one (the
// whole content is then raw output).
export function piEventLines(content: string): Json[] | null {
  const lines = content
    .split("\n")
    .map((line) => (line.endsWith("\r") ? line.slice(0, -1) : line).trim())
    .filter((line) => line !== "");
  if (lines.length === 0) return null;
  const events: Json[] = [];
  for (const line of lines) {
    if (!line.startsWith("{")) return null;
    let parsed: unknown;
    try {
      parsed = JSON.parse(line);
    } catch {
      return null;
    }
    if (!isObject(parsed) || !Object.hasOwn(parsed, "type")) return null;
    events.push(parsed);
  }
  return events;
}

// One translator per run: it remembers the last usage, the compactions and the persona.
export function createTranslator(options: TranslatorOptions): (event: PiProcessEvent) => AgentEvent[] {
  const ostrelLive = options.invocationMode === "ostrel" && !options.safeTestMode;
  const window = knownContextWindow(options.providerLabel);
  let lastTokens: string | null = null;
  let compactions = 0;
  let openCompaction: string | null = null;
  let persona: string | null | undefined;

  function usageOf(event: Json): AgentEvent[] {
    let usage: unknown = event.usage;
    if (!isObject(usage) && isObject(event.message) && event.message.role === "assistant") {
      usage = event.message.usage;
    }
    if (!isObject(usage)) return [];
    let tokens = finite(usage.totalTokens);
    if (tokens === 0) {
      tokens = finite(usage.input) + finite(usage.output) + finite(usage.cacheRead) + finite(usage.cacheWrite);
    }
    if (!(tokens > 0)) return [];
    if (String(tokens) === lastTokens) return [];
    lastTokens = String(tokens);
    const reading: ContextUsage = {
      tokens,
      contextWindow: window,
      percent: window === null ? null : (tokens * 100) / window,
      estimated: false,
    };
    if (typeof usage.cacheRead === "number") reading.cacheRead = usage.cacheRead;
    if (typeof usage.cacheWrite === "number") reading.cacheWrite = usage.cacheWrite;
    return [{ type: "context_usage", usage: reading }];
  }

  function assistantEvent(value: unknown): AgentEvent[] {
    if (!isObject(value)) return [];
    switch (value.type) {
      case "text_delta":
        return typeof value.delta === "string" && value.delta !== "" ? [{ type: "message_delta", content: value.delta }] : [];
      case "thinking_start":
        return options.safeTestMode ? [] : [{ type: "reasoning_summary_start" }];
      case "thinking_delta":
        return !options.safeTestMode && typeof value.delta === "string" && value.delta !== ""
          ? [{ type: "reasoning_summary_delta", content: value.delta }]
          : [];
      case "thinking_end":
        return options.safeTestMode ? [] : [{ type: "reasoning_summary_end" }];
      case "toolcall_end": {
        const call = value.toolCall;
        if (!isObject(call) || typeof call.id !== "string" || typeof call.name !== "string") return [];
        return [
          {
            type: "operation_update",
            operation: { id: call.id, name: call.name, status: "preparing", arguments: call.arguments },
          },
        ];
      }
      case "error": {
        const error = value.error;
        const message =
          isObject(error) && typeof error.errorMessage === "string" && error.errorMessage !== ""
            ? error.errorMessage
            : t("Pi's answer broke off.");
        return [{ type: "error", message }];
      }
      default:
        return [];
    }
  }

  function toolOperation(event: Json, status: OperationStatus): Operation {
    const name = typeof event.toolName === "string" && event.toolName !== "" ? event.toolName : "tool";
    const id = typeof event.toolCallId === "string" && event.toolCallId !== "" ? event.toolCallId : `${name}-unknown`;
    return { id, name, status, arguments: event.args };
  }

  function compactionEnd(event: Json): AgentEvent[] {
    const id = openCompaction ?? `compaction-${String(Math.max(compactions, 1))}`;
    openCompaction = null;
    const failed = typeof event.errorMessage === "string";
    const status: OperationStatus = failed ? "failed" : event.aborted === true ? "interrupted" : "completed";
    const result = isObject(event.result) ? event.result : {};
    const before = result.tokensBefore;
    const after = result.estimatedTokensAfter;
    let output: string | undefined;
    if (failed) {
      output = event.errorMessage as string;
    } else if (typeof before === "number" && typeof after === "number") {
      // Kept with the run's record and shown through the tables (shownText): English here.
      output =
        event.willRetry === true
          ? inEnglish("{before} → approximately {after} tokens; retrying", { before: String(before), after: String(after) })
          : inEnglish("{before} → approximately {after} tokens", { before: String(before), after: String(after) });
    } else if (event.willRetry === true) {
      output = compactionRetrying;
    }
    const operation: Operation = { id, kind: "compaction", name: compactionName, status, arguments: undefined };
    if (output !== undefined) operation.output = output;
    operation.isError = failed;
    const events: AgentEvent[] = [{ type: "operation_update", operation }];
    if (status === "completed") {
      const tokens = typeof after === "number" ? after : null;
      events.push({
        type: "context_usage",
        usage: { tokens, contextWindow: null, percent: null, estimated: tokens !== null },
      });
    }
    return events;
  }

  function ostrelContext(event: Json): AgentEvent[] {
    const named = event.persona;
    const valid =
      event.schemaVersion === "0.1.0" &&
      event.mode === "ostrel" &&
      typeof event.journeyId === "string" &&
      (named === null || named === undefined || (typeof named === "string" && personaPattern.test(named)));
    if (!valid) return [{ type: "diagnostic", message: t("An unreadable notice from Ostrel about the context was refused.") }];
    const next = typeof named === "string" ? named : null;
    if (persona !== undefined && persona === next) return [];
    persona = next;
    const result: AgentEvent = { type: "persona_context", persona: next };
    const name = typeof event.personaName === "string" ? event.personaName.trim() : "";
    if (next !== null && name.length >= 1 && name.length <= 80 && !controlCharacters.test(name)) {
      result.personaName = name;
    }
    return [result];
  }

  function ostrelCommit(event: Json): AgentEvent[] {
    if (
      event.schemaVersion !== "0.1.0" ||
      (event.phase !== "user" && event.phase !== "assistant") ||
      (event.status !== "committed" && event.status !== "failed") ||
      typeof event.turnId !== "string" ||
      typeof event.runId !== "string"
    ) {
      return [{ type: "diagnostic", message: t("An unreadable notice from Ostrel about what it saved was refused.") }];
    }
    const commit = Object.fromEntries(Object.entries(event).filter(([key]) => key !== "type" && key !== "schemaVersion"));
    return [{ type: "ostrel_commit", commit: commit as OstrelCommit }];
  }

  function mcpNotice(event: Json): AgentEvent[] {
    if (
      event.method !== "notify" ||
      event.notifyType !== "warning" ||
      typeof event.message !== "string" ||
      !event.message.startsWith("MCP ")
    ) {
      return [];
    }
    const output = event.message
      .split("\n")
      .filter((line) => line.trim() !== "Run /mcp to fix.")
      .join("\n");
    const id = typeof event.id === "string" && event.id !== "" ? event.id : "unknown";
    return [
      {
        type: "operation_update",
        operation: { id: `mcp-notice-${id}`, name: "MCP", status: "failed", arguments: undefined, output, isError: true },
      },
    ];
  }

  function piEvent(event: Json): AgentEvent[] {
    const usage = usageOf(event);
    const message = isObject(event.message) ? event.message : null;
    if (event.type === "message_end" && message?.role === "assistant") {
      return [...usage, { type: "agent_comment_boundary" }];
    }
    switch (event.type) {
      case "agent_start":
        return [{ type: "run_status", status: "working" }];
      case "message_start": {
        if (message?.role !== "user") return [];
        const tag = skillTag.exec(messageText(message));
        const name = tag ? attribute(tag[1] ?? "", "name") : null;
        const location = tag ? attribute(tag[1] ?? "", "location") : null;
        if (name === null || location === null) return [];
        return [
          {
            type: "operation_update",
            operation: { id: `skill:${name}:${location}`, kind: "skill", name, status: "completed", arguments: { location } },
          },
        ];
      }
      case "queue_update":
        return Array.isArray(event.steering) && event.steering.every((item) => typeof item === "string")
          ? [{ type: "steering_queue", queued: event.steering }]
          : [];
      case "message_update":
        return [...usage, ...assistantEvent(event.assistantMessageEvent)];
      case "tool_execution_start":
        return [{ type: "operation_update", operation: toolOperation(event, "running") }];
      case "tool_execution_update": {
        const operation = toolOperation(event, "running");
        const output = toolOutputText(event.partialResult);
        if (output !== undefined) operation.output = output;
        return [{ type: "operation_update", operation }];
      }
      case "tool_execution_end": {
        const isError = event.isError === true;
        const operation = toolOperation(event, isError ? "failed" : "completed");
        const output = toolOutputText(event.result);
        if (output !== undefined) operation.output = output;
        operation.isError = isError;
        return [{ type: "operation_update", operation }];
      }
      case "compaction_start": {
        compactions += 1;
        openCompaction = `compaction-${String(compactions)}`;
        const reason = typeof event.reason === "string" ? event.reason : "manual";
        return [
          {
            type: "operation_update",
            operation: { id: openCompaction, kind: "compaction", name: compactionName, status: "running", arguments: { reason } },
          },
        ];
      }
      case "compaction_end":
        return compactionEnd(event);
      case "agent_end":
        return ostrelLive ? [] : [{ type: "run_status", status: "completed" }];
      case "agent_settled":
        return ostrelLive ? [{ type: "run_status", status: "completed" }] : [];
      case "ostrel_context":
        return ostrelContext(event);
      case "ostrel_commit":
        return ostrelCommit(event);
      case "extension_ui_request":
        return mcpNotice(event);
      default:
        return [];
    }
  }

  return (event) => {
    if (event.authority === null) return [{ type: "error", message: t("A message from Pi that does not say which turn it is for was refused.") }];
    if (!sameEventAuthority(options.authority, event.authority)) {
      return [{ type: "error", message: t("A message from Pi for another turn was refused.") }];
    }
    switch (event.kind) {
      case "started":
        return [{ type: "run_status", status: "starting" }];
      case "stdout": {
        const lines = piEventLines(event.content);
        if (lines === null) return [{ type: "raw_output", content: event.content }];
        return lines.flatMap(piEvent);
      }
      case "stderr":
        return [
          { type: "warning", message: event.content },
          { type: "diagnostic", message: event.content },
        ];
      case "error":
        return [{ type: "error", message: event.content }];
      case "cancelled":
        return [{ type: "cancelled", message: event.content }];
      case "done":
        return [{ type: "done" }];
    }
  };
}
