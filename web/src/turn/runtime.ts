// The runtime entries: one per conversation with a live run, changed only through the
// actions below. An action that names a run the entry does not hold is refused and kept
// (at most 20) for the diagnostics.
import { rootStore, updateTurn } from "../store";
import type { AgentEvent, Operation } from "./events";
import { sameRun } from "../record";
import { workspaceKey, withoutEscapes } from "./events";
import { omitKey, type ActivityProjection, type RefusedAction, type RunIdentity, type RuntimeEntry, type TurnState } from "./state";
import type { SimpleKey } from "../texts";

const stoppedByYou: SimpleKey = "You stopped this turn. What was answered is kept.";

const keptAtMost = 20;

export function emptyProjection(): ActivityProjection {
  return { status: "starting", operations: [], reasoningSummaries: [], activityOrder: [], contextUsage: null };
}

function runIdOf(identity: RunIdentity): string {
  return identity.mode === "live" ? identity.authority.runId : identity.runId;
}

function journeyOf(identity: RunIdentity): string {
  return identity.mode === "live" ? identity.authority.journeyId : identity.journeyId;
}

export function isBusy(entry: RuntimeEntry | undefined): boolean {
  return entry !== undefined && (entry.isStreaming || entry.isFinalizingTurn || entry.agentRun.status === "running");
}

// Applies one agent event to the live activity projection.
// Agent work in flight, as the quit counts it: every busy run, and every run whose
// settlement still waits or runs in a chain without a busy entry of its own (a repair, or
// a settlement the user stopped waiting for).
export function workInFlight(turn: TurnState): number {
  const busy = Object.values(turn.entries).filter(isBusy);
  const runs = new Set(busy.map((entry) => (entry.identity.mode === "live" ? entry.identity.authority.runId : entry.identity.runId)));
  return busy.length + turn.settling.filter((runId) => !runs.has(runId)).length;
}

export function projectEvent(projection: ActivityProjection, event: AgentEvent): ActivityProjection {
  switch (event.type) {
    case "run_status":
      return event.status === "completed" ? { ...projection, status: "completed" } : { ...projection, status: event.status };
    case "operation_update": {
      const operation: Operation = event.operation.output === undefined
        ? event.operation
        : { ...event.operation, output: withoutEscapes(event.operation.output) };
      const at = projection.operations.findIndex((known) => known.id === operation.id);
      if (at >= 0) {
        const operations = [...projection.operations];
        const known = operations[at] as Operation;
        operations[at] = { ...known, ...operation, arguments: operation.arguments ?? known.arguments };
        return { ...projection, operations };
      }
      return {
        ...projection,
        operations: [...projection.operations, operation],
        activityOrder: [...projection.activityOrder, { type: "operation", id: operation.id }],
      };
    }
    case "reasoning_summary_start": {
      const id = `reasoning-${String(projection.reasoningSummaries.length + 1)}`;
      return {
        ...projection,
        reasoningSummaries: [...projection.reasoningSummaries, { id, content: "", status: "streaming" }],
        activityOrder: [...projection.activityOrder, { type: "reasoning_summary", id }],
      };
    }
    case "reasoning_summary_delta":
    case "reasoning_summary_end": {
      const summaries = [...projection.reasoningSummaries];
      const last = summaries.at(-1);
      if (last === undefined || last.status !== "streaming") return projection;
      summaries[summaries.length - 1] =
        event.type === "reasoning_summary_delta" ? { ...last, content: last.content + event.content } : { ...last, status: "completed" };
      return { ...projection, reasoningSummaries: summaries };
    }
    case "context_usage":
      return { ...projection, contextUsage: event.usage };
    case "cancelled":
      // The person stopped the turn: the page's own words say so, whatever the back end's were.
      return { ...projection, status: "cancelled", terminalMessage: stoppedByYou };
    case "error":
      return { ...projection, terminalMessage: event.message };
    default:
      return projection;
  }
}

function refuse(state: TurnState, action: RefusedAction): TurnState {
  return { ...state, refusedActions: [...state.refusedActions, action].slice(-keptAtMost) };
}

function turn(): TurnState {
  return rootStore.get().turn;
}

export function entryOf(key: string): RuntimeEntry | undefined {
  return turn().entries[key];
}

export interface Registration {
  identity: RunIdentity;
  workspace: { journeyId: string; threadId: string };
  assistantMessageId: string;
  providerModel: string;
  content: string;
  startedAt: string;
  snapshot: RuntimeEntry["conversationSnapshot"];
}

// A new run in its workspace; refused while the workspace's entry is busy.
export function registerEntry(registration: Registration): boolean {
  const key = workspaceKey(registration.workspace.journeyId, registration.workspace.threadId);
  const current = entryOf(key);
  if (isBusy(current)) {
    updateTurn((state) =>
      refuse(state, { journeyId: registration.workspace.journeyId, runId: runIdOf(registration.identity), reason: "same_workspace_occupied" }),
    );
    return false;
  }
  const entry: RuntimeEntry = {
    journeyId: registration.workspace.journeyId,
    workspace: registration.workspace,
    workspaceKey: key,
    identity: registration.identity,
    agentRun: {
      id: runIdOf(registration.identity),
      status: "running",
      startedAt: registration.startedAt,
      completedAt: null,
      error: null,
      lastRequest: { content: registration.content, mode: "live" },
    },
    isStreaming: true,
    isFinalizingTurn: false,
    warnings: [],
    diagnostics: [],
    runtimeProjection: emptyProjection(),
    runtimeProjectionMessageId: registration.assistantMessageId,
    providerModel: registration.providerModel,
    streamedAssistantContent: "",
    conversationSnapshot: registration.snapshot,
    mode: registration.identity.mode,
  };
  updateTurn((state) => ({ ...state, entries: { ...state.entries, [key]: entry } }));
  return true;
}

// Changes the run's own entry; a run the entry does not hold is refused.
export function changeEntry(key: string, identity: RunIdentity, change: (entry: RuntimeEntry) => RuntimeEntry): boolean {
  const entry = entryOf(key);
  if (entry === undefined || !sameRun(entry.identity, identity)) {
    updateTurn((state) =>
      refuse(state, { journeyId: journeyOf(identity), runId: runIdOf(identity), reason: entry === undefined ? "unknown_run" : "authority_mismatch" }),
    );
    return false;
  }
  updateTurn((state) => ({ ...state, entries: { ...state.entries, [key]: change(entry) } }));
  return true;
}

// A warning of the workspace (refused sends have one before any run exists).
export function appendWarning(key: string, journeyId: string, threadId: string, warning: string): void {
  updateTurn((state) => {
    const entry = state.entries[key];
    if (entry === undefined) {
      const idle: RuntimeEntry = {
        journeyId,
        workspace: { journeyId, threadId },
        workspaceKey: key,
        identity: { mode: "mock", journeyId, runId: "" },
        agentRun: { id: "", status: "idle", startedAt: "", completedAt: null, error: null, lastRequest: { content: "", mode: "live" } },
        isStreaming: false,
        isFinalizingTurn: false,
        warnings: [warning],
        diagnostics: [],
        runtimeProjection: emptyProjection(),
        runtimeProjectionMessageId: "",
        providerModel: "",
        streamedAssistantContent: "",
        conversationSnapshot: null,
        mode: "live",
      };
      return { ...state, entries: { ...state.entries, [key]: idle } };
    }
    return { ...state, entries: { ...state.entries, [key]: { ...entry, warnings: [...entry.warnings, warning] } } };
  });
}

// Removes an entry that is not busy.
export function removeEntry(key: string): void {
  updateTurn((state) => {
    const entry = state.entries[key];
    if (entry === undefined || isBusy(entry)) return state;
    return { ...state, entries: omitKey(state.entries, key) };
  });
}

// The conversation's agent context was reset: its runtime state starts again (an entry
// that is busy stays; a reset is never offered while one is).
export function resetRuntime(journeyId: string, threadId: string): void {
  removeEntry(workspaceKey(journeyId, threadId));
}

function finish(entry: RuntimeEntry, status: "completed" | "failed" | "cancelled", error: string | null): RuntimeEntry {
  if (entry.agentRun.status !== "running") return entry;
  return { ...entry, agentRun: { ...entry.agentRun, status, error, completedAt: new Date().toISOString() } };
}

// What one agent event does to the entry: the run record, the projection, the streamed
// text, the warnings and diagnostics; a completed run ends streaming and starts finishing.
export function applyAgentEvent(entry: RuntimeEntry, event: AgentEvent): RuntimeEntry {
  let next: RuntimeEntry = { ...entry, runtimeProjection: projectEvent(entry.runtimeProjection, event) };
  switch (event.type) {
    case "message_delta":
      next.streamedAssistantContent += event.content;
      break;
    case "agent_comment_boundary":
      next.streamedAssistantContent = commentBoundary(next.streamedAssistantContent);
      break;
    case "diagnostic":
      next.diagnostics = [...next.diagnostics, event.message];
      break;
    case "warning":
      next.warnings = [...next.warnings, event.message];
      break;
    case "error":
      next.warnings = [...next.warnings, event.message];
      next = finish(next, "failed", event.message);
      break;
    case "cancelled":
      next.warnings = [...next.warnings, event.message];
      next = finish(next, "cancelled", null);
      break;
    case "done":
      next = finish(next, "completed", null);
      break;
    case "run_status":
      if (event.status === "completed") {
        next = { ...finish(next, "completed", null), isStreaming: false, isFinalizingTurn: true };
      }
      break;
    default:
      break;
  }
  return next;
}

// The end of an agent comment: the trailing white space goes and a blank line follows.
export function commentBoundary(text: string): string {
  const trimmed = text.replace(/\s+$/, "");
  return trimmed === "" ? "" : `${trimmed}\n\n`;
}
