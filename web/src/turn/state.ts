// The turn area's slice: the runtime entry of each conversation with a live run, the send
// marks, the notices of refused and returned messages, and what settlement is doing.
// The root store imports this file, and the record's index leads back to the store, so the
// record's types come from their own file (it imports nothing).
// eslint-disable-next-line no-restricted-imports
import type { DedicatedConversation, RunIdentity } from "../record/types";
import type { ContextUsage, Operation } from "./events";

export type { RunIdentity };

export interface AgentRun {
  id: string;
  status: "idle" | "running" | "completed" | "failed" | "cancelled";
  startedAt: string;
  completedAt: string | null;
  error: string | null;
  lastRequest: { content: string; mode: "live" };
}

export interface ReasoningSummary {
  id: string;
  content: string;
  status: "streaming" | "completed" | "interrupted";
}

// What the run is doing as the transcript shows it while it streams.
export interface ActivityProjection {
  status: "starting" | "working" | "completed" | "cancelled" | "failed";
  operations: Operation[];
  reasoningSummaries: ReasoningSummary[];
  activityOrder: { type: "operation" | "reasoning_summary"; id: string }[];
  terminalMessage?: string;
  contextUsage: ContextUsage | null;
}

export interface RuntimeEntry {
  journeyId: string;
  workspace: { journeyId: string; threadId: string };
  workspaceKey: string;
  identity: RunIdentity;
  agentRun: AgentRun;
  isStreaming: boolean;
  isFinalizingTurn: boolean;
  warnings: string[];
  diagnostics: string[];
  runtimeProjection: ActivityProjection;
  runtimeProjectionMessageId: string;
  providerModel: string;
  streamedAssistantContent: string;
  conversationSnapshot: DedicatedConversation | null;
  mode: "live" | "mock";
  // What a raw-mode answer held besides its prose.
  missionDraft?: { id: string; title: string; purpose: string; status: "formulated" | "draft" } | null;
  safety?: { execution?: unknown; filesMutated?: unknown; ostrelInvoked?: unknown } | null;
}

export interface RefusedAction {
  journeyId: string;
  runId: string;
  reason: "same_workspace_occupied" | "authority_mismatch" | "unknown_run";
}

export interface FinishingState {
  startedAt: number;
  step: string | null;
  stepStartedAt: number | null;
}

export interface TurnState {
  entries: Record<string, RuntimeEntry>;
  refusedActions: RefusedAction[];
  // A send is being prepared (a second one is ignored) / a started run has not yet
  // answered with its first event (sends are blocked).
  preparing: boolean;
  starting: boolean;
  // The Journey's "Message was not sent" notice.
  notSent: Record<string, { text: string; shownAt: number }>;
  finishing: Record<string, FinishingState>;
  // The exact settlement error of a turn, by turn id.
  exactErrors: Record<string, string>;
  // The turn journal of each Journey as last listed.
  journals: Record<string, JournalEntry[]>;
  // The runs whose settlement (live, interrupted or a repair) waits or runs in a chain.
  settling: string[];
  // The interrupted attempt each conversation's transcript last showed, by workspace key.
  attempts: Record<string, HeldAttempt>;
}

// A user entry Pi began and never answered, with the provider's words when the session
// ended on an error; it belongs to one generation and session of its thread.
export interface HeldAttempt {
  journeyId: string;
  threadId: string;
  generation: number;
  piSessionId: string;
  userEntryId: string;
  providerFailure: string | null;
}

// What the page keeps of a journal record to tell the user about an interrupted turn.
export interface JournalEntry {
  runId: string;
  threadId: string;
  phase: string;
  terminalOutcome: string | null;
  providerFailure: { message: string; truncated: boolean } | null;
  updatedAt: string;
}

// The record without one key (the same record when it has none).
export function omitKey<T>(record: Record<string, T>, key: string): Record<string, T> {
  if (!Object.hasOwn(record, key)) return record;
  const next = { ...record };
  // eslint-disable-next-line @typescript-eslint/no-dynamic-delete
  delete next[key];
  return next;
}

export const initialTurnState: TurnState = {
  entries: {},
  refusedActions: [],
  preparing: false,
  starting: false,
  notSent: {},
  finishing: {},
  exactErrors: {},
  journals: {},
  settling: [],
  attempts: {},
};
