// Records the tests of this area build on: a ready thread, its conversation with one
// turn, a stored document of it, lease records and snapshots.
import { buildRunAuthority, buildTurnCorrelation } from "./authority";
import { addTurnMessages } from "./ledger";
import { conversationForThread } from "./making";
import type {
  DedicatedConversation,
  Json,
  PiCapacitySnapshot,
  PiLeaseRecord,
  RunAuthority,
  TurnIdentifiers,
  TurnThread,
} from "./types";

export const at = new Date("2026-03-01T10:00:00.000Z");

export function readyThread(change: Partial<Extract<TurnThread, { ready: true }>["active"]> = {}): Extract<TurnThread, { ready: true }> {
  return {
    ready: true,
    journeyId: "garden",
    threadId: "desktop-thread-garden-0001",
    active: {
      generation: 2,
      status: "ready",
      piSessionId: "pi-session-garden-2",
      piSessionFile: "/home/u/.pi/sessions/garden-2.jsonl",
      ostrelConversationId: "ostrel-conv-garden-2",
      activationReceiptActivatedAt: "2026-02-28T09:00:00.000Z",
      ...change,
    },
  };
}

export function turnIds(n: number): TurnIdentifiers {
  const time = new Date(at.getTime() + n * 1000).toISOString();
  return {
    userMessageId: `user-${time}`,
    assistantMessageId: `assistant-${time}`,
    runId: `agent-run-${time}`,
    turnId: `turn-agent-run-${time}`,
  };
}

export function withTurn(conversation: DedicatedConversation, n: number, answer = `answer ${String(n)}`): DedicatedConversation {
  const ids = turnIds(n);
  const time = new Date(at.getTime() + n * 1000).toISOString();
  return addTurnMessages(conversation, {
    turnId: ids.turnId,
    runId: ids.runId,
    user: { id: ids.userMessageId, role: "user", content: `question ${String(n)}`, createdAt: time },
    assistant: { id: ids.assistantMessageId, role: "assistant", content: answer, createdAt: time },
  });
}

export function conversation(turns = 0): DedicatedConversation {
  let made = conversationForThread(readyThread(), at);
  for (let n = 1; n <= turns; n += 1) made = withTurn(made, n);
  return made;
}

export function runAuthority(n = 1): RunAuthority {
  const thread = readyThread();
  return buildRunAuthority(buildTurnCorrelation(thread, turnIds(n)), conversation().liveIdentity, thread.active);
}

// A stored document as JSON (a plain copy that tests may change freely).
export function storedJson(made: DedicatedConversation = conversation(1), schemaVersion = "0.9.0"): Json {
  return JSON.parse(JSON.stringify({ schemaVersion, conversation: made, savedAt: "2026-03-01T11:00:00.000Z" })) as Json;
}

export function lease(
  journeyId: string,
  threadId: string,
  runId: string,
  change: Partial<Omit<PiLeaseRecord, "authority">> = {},
): PiLeaseRecord {
  return {
    authority: {
      schemaVersion: "0.1.0",
      journeyId,
      runId,
      turnId: `turn-${runId}`,
      threadId,
      generation: 1,
      piSessionId: `pi-${threadId}`,
      ostrelConversationId: `ostrel-${threadId}`,
      harnessUserMessageId: `user-${runId}`,
      harnessAssistantMessageId: `assistant-${runId}`,
    },
    leasePhase: "running",
    processCapacityState: "running",
    cancellationState: "none",
    terminalState: "open",
    ...change,
  };
}

export function snapshot(entries: PiLeaseRecord[], change: Partial<PiCapacitySnapshot> = {}): PiCapacitySnapshot {
  return {
    schemaVersion: "0.1.0",
    limit: 4,
    journeyWorkspaceShare: 2,
    processCapacityInUse: entries.filter((entry) => entry.processCapacityState !== "released").length,
    entries,
    ...change,
  };
}
