// What the steering tests build on: a ready thread, its conversation holding one running
// turn, the turn's run authority and its runtime entry as the turn area registers it.
import {
  addTurnMessages,
  buildRunAuthority,
  buildTurnCorrelation,
  conversationForThread,
  type DedicatedConversation,
  type RunAuthority,
  type SteeringRequest,
  type TurnThread,
} from "../record";
import { updateTurn } from "../store";
import type { RuntimeEntry } from "../turn";

export const thread: Extract<TurnThread, { ready: true }> = {
  ready: true,
  journeyId: "travel",
  threadId: "thread-1",
  active: {
    generation: 1,
    status: "ready",
    piSessionId: "session-1",
    piSessionFile: "/data/pi-sessions/session-1.jsonl",
    ostrelConversationId: "companion-1",
    activationReceiptActivatedAt: "2026-01-01T00:00:00.000Z",
  },
};

export const started = "2026-01-02T10:00:00.000Z";

export function turnOf(n: number): { ids: { userMessageId: string; assistantMessageId: string; runId: string; turnId: string }; at: string } {
  const at = new Date(Date.parse(started) + n * 60_000).toISOString();
  return {
    ids: { userMessageId: `user-${at}`, assistantMessageId: `assistant-${at}`, runId: `agent-run-${at}`, turnId: `turn-agent-run-${at}` },
    at,
  };
}

// The conversation with turns 1..n, the last one running.
export function conversation(turns = 1): DedicatedConversation {
  let made = conversationForThread(thread, new Date("2026-01-01T00:00:00.000Z"));
  for (let n = 1; n <= turns; n += 1) {
    const { ids, at } = turnOf(n);
    made = addTurnMessages(made, {
      turnId: ids.turnId,
      runId: ids.runId,
      user: { id: ids.userMessageId, role: "user", content: `question ${String(n)}`, createdAt: at },
      assistant: { id: ids.assistantMessageId, role: "assistant", content: "", createdAt: at },
    });
  }
  return made;
}

export function runOf(n = 1): RunAuthority {
  return buildRunAuthority(buildTurnCorrelation(thread, turnOf(n).ids), conversation(n).liveIdentity, thread.active);
}

export interface EntryChange {
  isStreaming?: boolean;
  isFinalizingTurn?: boolean;
  status?: RuntimeEntry["agentRun"]["status"];
  mock?: boolean;
  snapshot?: DedicatedConversation;
}

// Puts the run's runtime entry into the turn slice, as the turn area has it while Pi works.
export function putEntry(run: RunAuthority, change: EntryChange = {}): void {
  const key = `${run.journeyId}|${run.threadId}`;
  const entry: RuntimeEntry = {
    journeyId: run.journeyId,
    workspace: { journeyId: run.journeyId, threadId: run.threadId },
    workspaceKey: key,
    identity: change.mock === true ? { mode: "mock", journeyId: run.journeyId, runId: run.runId } : { mode: "live", authority: run },
    agentRun: {
      id: run.runId,
      status: change.status ?? "running",
      startedAt: started,
      completedAt: null,
      error: null,
      lastRequest: { content: "question", mode: "live" },
    },
    isStreaming: change.isStreaming ?? true,
    isFinalizingTurn: change.isFinalizingTurn ?? false,
    warnings: [],
    diagnostics: [],
    runtimeProjection: { status: "working", operations: [], reasoningSummaries: [], activityOrder: [], contextUsage: null },
    runtimeProjectionMessageId: run.harnessAssistantMessageId,
    providerModel: "fixture/canned",
    streamedAssistantContent: "",
    conversationSnapshot: change.snapshot ?? conversation(1),
    mode: change.mock === true ? "mock" : "live",
  };
  updateTurn((state) => ({ ...state, entries: { ...state.entries, [key]: entry } }));
}

// The run ends as the turn area marks it: no longer streaming, its agent run closed.
export function endRun(run: RunAuthority): void {
  updateTurn((state) => {
    const key = `${run.journeyId}|${run.threadId}`;
    const entry = state.entries[key];
    if (entry === undefined) return state;
    return { ...state, entries: { ...state.entries, [key]: { ...entry, isStreaming: false, agentRun: { ...entry.agentRun, status: "completed" } } } };
  });
}

export function request(n: number, change: Partial<SteeringRequest> = {}, run: RunAuthority = runOf(1)): SteeringRequest {
  const at = new Date(Date.parse(turnOf(1).at) + n * 1000).toISOString();
  return {
    schemaVersion: "0.1.0",
    requestId: `steer-${run.runId}-${String(n)}`,
    sequence: n,
    journeyId: run.journeyId,
    generation: run.generation,
    runId: run.runId,
    turnId: run.turnId,
    assistantMessageId: run.harnessAssistantMessageId,
    text: `correction ${String(n)}`,
    status: "pending",
    createdAt: at,
    updatedAt: at,
    ...change,
  };
}
