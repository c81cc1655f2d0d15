// The interrupted attempt found in Pi's transcript after a failed turn.
import { describe, expect, it } from "vitest";

import { attemptNotice, interruptedAttempt } from "./attempt";
import type { JournalEntry } from "./state";

const user = { entryId: "u1", role: "user", visibleText: "Hello" };
const failed = { entryId: "a1", role: "assistant", visibleText: "", stopReason: "error", errorMessage: " 401 Incorrect API key provided. " };
const summary = (entries: unknown[], leafEntryId: string, incompleteUserEntryId: string | null = "u1") => ({
  leafEntryId,
  incompleteUserEntryId,
  entries,
});

describe("the interrupted attempt", () => {
  const cases: [string, unknown, ReturnType<typeof interruptedAttempt>][] = [
    ["a user entry left with a provider error", summary([user, failed], "a1"), { userEntryId: "u1", providerFailure: "401 Incorrect API key provided." }],
    ["a user entry left without an answer", summary([user], "u1"), { userEntryId: "u1", providerFailure: null }],
    ["an answered one", summary([user, { ...failed, stopReason: "stop" }], "a1"), null],
    ["one cut at its length", summary([user, { ...failed, stopReason: "length" }], "a1"), null],
    ["a blank user entry", summary([{ ...user, visibleText: " " }, failed], "a1"), null],
    ["one after the leaf", summary([failed, user], "a1"), null],
    ["no incomplete entry", summary([user, failed], "a1", null), null],
    ["not a summary", "nothing", null],
  ];
  it.each(cases)("%s", (_name, value, expected) => {
    expect(interruptedAttempt(value)).toEqual(expected);
  });

  it("cuts a long provider message at 600 characters", () => {
    const long = interruptedAttempt(summary([user, { ...failed, errorMessage: "x".repeat(700) }], "a1"));
    expect(long?.providerFailure).toBe(`${"x".repeat(600)}…`);
  });

  it("is told only with the provider's words and while the conversation is quiet, the journal's words first", () => {
    const attempt = { userEntryId: "u1", providerFailure: "from the transcript" };
    const journal: JournalEntry[] = [
      { runId: "r1", threadId: "thread-1", phase: "interrupted", terminalOutcome: "process_died", providerFailure: { message: "older", truncated: false }, updatedAt: "2026-01-01T00:00:00.000Z" },
      { runId: "r2", threadId: "thread-1", phase: "interrupted", terminalOutcome: "process_died", providerFailure: { message: "newest", truncated: true }, updatedAt: "2026-01-02T00:00:00.000Z" },
      { runId: "r3", threadId: "thread-2", phase: "interrupted", terminalOutcome: "process_died", providerFailure: { message: "elsewhere", truncated: false }, updatedAt: "2026-01-03T00:00:00.000Z" },
    ];
    expect(attemptNotice(attempt, journal, "thread-1", true)?.providerFailure).toBe("newest…");
    expect(attemptNotice(attempt, [], "thread-1", true)).toEqual({
      title: "Previous attempt was interrupted",
      text: "It ended before producing a response. No retry was started. You can continue by sending a new message.",
      providerFailure: "from the transcript",
    });
    expect(attemptNotice(attempt, journal, "thread-1", false)).toBeNull();
    expect(attemptNotice({ userEntryId: "u1", providerFailure: null }, journal, "thread-1", true)).toBeNull();
  });
});
