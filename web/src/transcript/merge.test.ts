import { beforeEach, describe, expect, it } from "vitest";

import { assistant, conversation, resetClock, summary, thinking, toolCall, toolResult, transcript, turn, user } from "./fixtures";
import { mergePiTranscript, METADATA_CONFLICT } from "./merge";
import { INSPECTION_INVALID, readPiTranscript } from "./piTranscript";
import type { SteeringRequest } from "./types";

beforeEach(() => {
  resetClock();
});

const ids = (merged: { messages: { id: string; role: string }[] }) => merged.messages.map((message) => `${message.role}:${message.id}`);

function correction(requestId: string, turnId: string, piUserEntryId: string): SteeringRequest {
  return {
    requestId,
    sequence: 1,
    runId: `run-${turnId}`,
    turnId,
    assistantMessageId: `answer-${turnId}`,
    text: "also this",
    status: "applied",
    createdAt: "2026-01-01T00:00:00.000Z",
    piUserEntryId,
  };
}

describe("reading the inspection", () => {
  it.each<[string, (entries: Record<string, unknown>[]) => unknown]>([
    ["a repeated entry id", (entries) => summary([...entries, { ...entries[0] }] as never)],
    ["an entry without a string timestamp", (entries) => summary([{ ...entries[0], timestamp: 5 }] as never)],
    ["an empty entry id", (entries) => summary([{ ...entries[0], entryId: "" }] as never)],
    ["another schema", (entries) => ({ ...summary(entries as never), schemaVersion: "0.2.0" })],
    ["no entry list", () => ({ schemaVersion: "0.1.0" })],
  ])("refuses %s", (_name, make) => {
    const entries = [user("u1", "hi")] as unknown as Record<string, unknown>[];
    expect(() => readPiTranscript(make(entries))).toThrow(INSPECTION_INVALID);
  });

  it("reads the earlier chapters not loaded from the window", () => {
    expect(readPiTranscript(summary([user("u1", "hi")], 3)).omittedChapterCount).toBe(3);
  });

  // The current chapter as the back end answered it after Pi 1.10 compacted three turns,
  // keeping the last answer: the compaction entry follows the entry it kept, so the
  // window's own count of compactions before it is 0, yet one chapter lies before it.
  it("counts the chapter whose compaction follows the window's first entry", () => {
    const answer = {
      schemaVersion: "0.1.0",
      leafEntryId: "4ec8107c",
      activeEntryCount: 11,
      compactionCount: 1,
      leafIsCompaction: false,
      chapterClosures: [{ firstKeptEntryId: "2fe38809", summaryHead: "## Goal\n- plan a day in lisbon", closedAt: "2026-12-28T00:27:59.133Z" }],
      entries: [
        assistant("2fe38809", "A bifana at the market hall, near the river."),
        user("2448bc2e", "and after lunch?"),
        assistant("4ec8107c", "A walk along the river to the tower."),
      ],
      window: { scope: "current_segment", fromEntryId: "2fe38809", omittedEntryCount: 5, omittedChapterCount: 0 },
    };
    expect(readPiTranscript(answer).omittedChapterCount).toBe(1);
    // The whole session, read from its root, leaves none out.
    expect(readPiTranscript({ ...answer, window: { scope: "complete", fromEntryId: null, omittedEntryCount: 0, omittedChapterCount: 0 } }).omittedChapterCount).toBe(0);
  });
});

describe("merging a Pi transcript", () => {
  it("keeps the ledger's message ids and a user message's attachments, in Pi's order", () => {
    const attachments = [{ schemaVersion: "0.2.0", attachmentId: "file-1", absolutePath: "/a.png", displayName: "a.png" }];
    const base = conversation({
      messages: [
        { id: "user-t1", role: "user", content: "old", createdAt: "2025-12-31T00:00:00.000Z", attachments },
        { id: "answer-t1", role: "assistant", content: "old answer", createdAt: "2025-12-31T00:00:00.000Z" },
      ],
      reconciliation: { turns: [turn("t1", { pi: { state: "committed", userEntryId: "u1", assistantEntryId: "a1" } })] },
    });
    const merged = mergePiTranscript(
      base,
      transcript([user("u1", ""), assistant("a1", "Hello there", { provider: "openai", model: "gpt-5" }), user("u2", "next"), assistant("a2", "ok")]),
      (visible) => visible.toUpperCase(),
    );
    expect(ids(merged)).toEqual(["user:user-t1", "assistant:answer-t1", "user:pi-u2", "assistant:pi-a2"]);
    expect(merged.messages[0]?.attachments).toEqual(attachments);
    expect(merged.messages[1]?.content).toBe("HELLO THERE");
    expect(merged.responseModels).toEqual({ "answer-t1": { provider: "openai", model: "gpt-5" } });
  });

  it("declines an older turn that contradicts the ledger, and fails on a contradicting last turn", () => {
    const first = turn("t1", { pi: { state: "committed", userEntryId: "u1", assistantEntryId: "a1" } });
    const contradicting = turn("t2", {
      harness: { state: "committed", userMessageId: "user-t1", assistantMessageId: "answer-t2" },
      pi: { state: "committed", userEntryId: "u2", assistantEntryId: "a2" },
    });
    const last = turn("t3", { pi: { state: "committed", userEntryId: "u3", assistantEntryId: "a3" } });
    const entries = [user("u1", "one"), assistant("a1", "1"), user("u2", "two"), assistant("a2", "2"), user("u3", "three"), assistant("a3", "3")];
    const merged = mergePiTranscript(conversation({ reconciliation: { turns: [first, contradicting, last] } }), transcript(entries));
    expect(merged.declinedPiEvidenceTurnIds).toEqual(["t2"]);
    expect(ids(merged)).toEqual(["user:user-t1", "assistant:answer-t1", "user:pi-u2", "assistant:pi-a2", "user:user-t3", "assistant:answer-t3"]);
    expect(() => mergePiTranscript(conversation({ reconciliation: { turns: [first, contradicting] } }), transcript(entries))).toThrow(METADATA_CONFLICT);
  });

  it.each<[string, string, "failed" | "cancelled"]>([
    ["a failed turn", "provider_failed", "failed"],
    ["a cancelled turn", "turn_cancelled_by_user", "cancelled"],
  ])("shows the tool calls of %s that never answered as a synthetic answer", (_name, failureCode, status) => {
    const entries = [
      user("u0", "before"),
      assistant("a0", "fine"),
      user("u1", "run it"),
      assistant("a1", "", { nativeContent: [thinking("let me look"), toolCall("call-1")] }),
      toolResult("r1", "call-1"),
      assistant("a2", "", { nativeContent: [toolCall("call-2", "read", ["/tmp/x"])] }),
    ];
    const started = new Date(Date.parse(entries[1]?.timestamp ?? "") + 1).toISOString();
    const base = conversation({
      reconciliation: { turns: [turn("t1", { startedAt: started, harness: { state: "pending", userMessageId: "user-t1", assistantMessageId: "answer-t1" }, pi: { state: "failed", failureCode } })] },
    });
    const merged = mergePiTranscript(base, transcript(entries));
    expect(ids(merged)).toEqual(["user:pi-u0", "assistant:pi-a0", "user:user-t1", "assistant:pi-a1"]);
    const projection = merged.reconstructedAgentActions?.["pi-a1"];
    expect(projection?.status).toBe(status);
    expect(projection?.operations.map((operation) => [operation.id, operation.status])).toEqual([
      ["call-1", "completed"],
      ["call-2", "interrupted"],
    ]);
    expect(projection?.reasoningSummaries.map((summary) => summary.content)).toEqual(["let me look"]);
    expect(merged.correctionAnchors).toEqual({ "answer-t1": "pi-a1" });
  });

  it("matches a pending turn to the answered request by time", () => {
    const entries = [user("u1", "hello"), assistant("a1", "hi")];
    const base = conversation({
      reconciliation: {
        turns: [turn("t1", { startedAt: entries[0]?.timestamp ?? "", harness: { state: "pending", userMessageId: "user-t1", assistantMessageId: "answer-t1" }, pi: { state: "pending" } })],
      },
    });
    expect(ids(mergePiTranscript(base, transcript(entries)))).toEqual(["user:user-t1", "assistant:answer-t1"]);
  });

  it("treats a correction's Pi entry as no user message, unless two corrections claim it", () => {
    const entries = [user("u1", "do it"), user("u2", "also this"), assistant("a1", "done")];
    const turns = [turn("t1", { pi: { state: "committed", userEntryId: "u1", assistantEntryId: "a1" } })];
    const one = mergePiTranscript(conversation({ reconciliation: { turns }, steeringEvidence: [correction("s1", "t1", "u2")] }), transcript(entries));
    expect(ids(one)).toEqual(["user:user-t1", "assistant:answer-t1"]);

    const two = mergePiTranscript(
      conversation({ reconciliation: { turns }, steeringEvidence: [correction("s1", "t1", "u2"), correction("s2", "t1", "u2")] }),
      transcript(entries),
    );
    expect(ids(two)).toEqual(["user:user-t1", "user:pi-u2", "assistant:answer-t1"]);
  });

  it("bounds rebuilt thought as live thought is bounded", () => {
    const thoughts = [thinking("a".repeat(10_000)), ...Array.from({ length: 8 }, () => thinking("b".repeat(8192))), thinking("late")];
    const merged = mergePiTranscript(conversation(), transcript([user("u1", "think"), assistant("a1", "answer", { nativeContent: thoughts })]));
    const summaries = merged.reconstructedAgentActions?.["pi-a1"]?.reasoningSummaries ?? [];
    expect(summaries[0]).toMatchObject({ id: "pi-a1:thinking:1", truncated: true });
    expect(summaries[0]?.content).toHaveLength(8192);
    expect(summaries.reduce((sum, each) => sum + each.content.length, 0)).toBe(65_536);
    expect(summaries[summaries.length - 1]).toMatchObject({ content: "", elided: true });
  });

  it("marks all but the last answer of a run as trail and attaches chapter dividers", () => {
    const merged = mergePiTranscript(
      conversation(),
      transcript([user("u1", "go"), assistant("a1", "working"), assistant("a2", "done"), user("u2", "more"), assistant("a3", "sure")], {
        chapterClosures: [{ firstKeptEntryId: "u2", summaryHead: "## Goal\nPlanting the beds\n## Progress\nmore", closedAt: "2026-01-02T00:00:00.000Z" }],
      }),
    );
    expect(merged.agentCommentRoles).toEqual({ "pi-a1": "trail" });
    expect(merged.chapterDividers).toEqual({ "pi-u2": { title: "Planting the beds", closedAt: "2026-01-02T00:00:00.000Z" } });
  });

  it("gives a message whose ledger id is taken its entry's id, and fails when that is taken too", () => {
    const turns = [turn("t1", { harness: { state: "committed", userMessageId: "pi-u2", assistantMessageId: "x" }, pi: { state: "committed", userEntryId: "u1" } })];
    const merged = mergePiTranscript(conversation({ reconciliation: { turns } }), transcript([user("u2", "b"), user("u1", "a")]));
    expect(ids(merged)).toEqual(["user:pi-u2", "user:pi-u1"]);
    expect(() => mergePiTranscript(conversation({ reconciliation: { turns } }), transcript([user("u1", "a"), user("u2", "b")]))).toThrow(INSPECTION_INVALID);
  });

  it("keeps stored evidence of messages not in the loaded chapter, so a later save does not lose it", () => {
    const evidence = {
      schemaVersion: "0.1.0",
      journeyId: "garden",
      generation: 1,
      runId: "run-t0",
      turnId: "t0",
      assistantMessageId: "answer-t0",
      projection: { status: "completed" as const, operations: [], reasoningSummaries: [], activityOrder: [] },
    };
    const merged = mergePiTranscript(conversation({ terminalAgentActionEvidence: { "answer-t0": evidence } }), transcript([user("u9", "late")]));
    expect(merged.terminalAgentActionEvidence).toEqual({ "answer-t0": evidence });
  });
});
