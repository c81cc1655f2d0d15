// Conversations and Pi transcripts for the transcript's tests.
import type { PiTranscript, PiTranscriptEntry } from "./piTranscript";
import type { Conversation, ReconciliationTurn } from "./types";

export function conversation(overrides: Partial<Conversation> = {}): Conversation {
  return {
    id: "thread-1",
    journeyId: "garden",
    createdAt: "2026-01-01T00:00:00.000Z",
    messages: [],
    liveIdentity: {
      journeyId: "garden",
      harnessConversationId: "thread-1",
      generation: 1,
      piSessionId: "session-1",
      piSessionFile: "/data/pi-sessions/session-1.jsonl",
      ostrelConversationId: "ostrel-1",
      activationReceiptActivatedAt: "2026-01-01T00:00:00.000Z",
    },
    reconciliation: { turns: [] },
    ...overrides,
  };
}

export function turn(id: string, overrides: Partial<ReconciliationTurn> = {}): ReconciliationTurn {
  return {
    turnId: id,
    runId: `run-${id}`,
    origin: "tesselin",
    startedAt: "2026-01-01T00:00:00.000Z",
    harness: { state: "committed", userMessageId: `user-${id}`, assistantMessageId: `answer-${id}` },
    pi: { state: "committed" },
    ...overrides,
  };
}

// Entries minute by minute from the conversation's start, unless a time is given.
let clock = 0;
export function resetClock(): void {
  clock = 0;
}

function at(): string {
  clock += 1;
  return new Date(Date.UTC(2026, 0, 1, 0, clock)).toISOString();
}

export function user(entryId: string, text: string, extra: Partial<PiTranscriptEntry> = {}): PiTranscriptEntry {
  return entry(entryId, "user", text, extra);
}

export function assistant(entryId: string, text: string, extra: Partial<PiTranscriptEntry> = {}): PiTranscriptEntry {
  return entry(entryId, "assistant", text, extra);
}

export function toolResult(entryId: string, toolCallId: string, isError = false): PiTranscriptEntry {
  return entry(entryId, "toolResult", "output", { toolCallId, isError });
}

function entry(entryId: string, role: string, text: string, extra: Partial<PiTranscriptEntry>): PiTranscriptEntry {
  return {
    entryId,
    role,
    visibleText: text,
    timestamp: at(),
    nativeContent: null,
    toolCallId: null,
    isError: false,
    provider: null,
    model: null,
    ostrelPersona: null,
    ostrelPersonaNone: false,
    stopReason: null,
    errorMessage: null,
    ...extra,
  };
}

export function toolCall(id: string, name = "bash", args: unknown = { command: "ls" }) {
  return { type: "toolCall", id, name, arguments: args };
}

export function thinking(text: string) {
  return { type: "thinking", thinking: text };
}

export function transcript(entries: PiTranscriptEntry[], overrides: Partial<PiTranscript> = {}): PiTranscript {
  return {
    entries,
    chapterClosures: [],
    leafIsCompaction: false,
    compactionCount: 0,
    omittedChapterCount: 0,
    leafEntryId: entries.at(-1)?.entryId ?? null,
    incompleteUserEntryId: null,
    earlierCursor: null,
    damagedLineCount: 0,
    ...overrides,
  };
}

// The inspection's answer as the back end sends it.
export function summary(entries: PiTranscriptEntry[], omittedChapterCount = 0): Record<string, unknown> {
  return {
    schemaVersion: "0.1.0",
    leafEntryId: entries[entries.length - 1]?.entryId ?? null,
    compactionCount: omittedChapterCount,
    leafIsCompaction: false,
    chapterClosures: [],
    entries,
    window: { scope: "current_segment", omittedChapterCount },
  };
}
