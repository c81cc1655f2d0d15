// The rows of a conversation built again after a change: a long conversation changes one
// answer at a time while it streams, and every row the change left alone must stay the
// same row (its drawing is then skipped).
import { describe, expect, it } from "vitest";

import { conversation } from "./fixtures";
import { buildRows } from "./rowModel";
import type { ConversationMessage } from "./types";

const at = "2026-01-01T00:00:00.000Z";
const message = (id: string, role: "user" | "assistant", content: string): ConversationMessage => ({ id, role, content, createdAt: at });

describe("rows built again", () => {
  const messages = [
    message("u1", "user", "first?"),
    message("a1", "assistant", "◇ blue-harbor\nFirst answer."),
    message("u2", "user", "second?"),
    message("a2", "assistant", "Second"),
  ];
  const before = buildRows(conversation({ messages }));

  it("keep every row the change left alone, and rebuild the changed one and those it speaks before", () => {
    const grown = messages.map((m) => (m.id === "a2" ? { ...m, content: "Second answer, longer." } : m));
    const after = buildRows(conversation({ messages: grown }));
    expect(after.map((row) => row.key)).toEqual(["u1", "a1", "u2", "a2"]);
    expect(after.slice(0, 3).every((row, index) => row === before[index])).toBe(true);
    expect(after[3]).not.toBe(before[3]);
    expect(after[3]?.kind === "agent" && after[3].messages[0]?.content).toBe("Second answer, longer.");
  });

  it("follow a persona mark that appears in a changed answer, and the next run's speaker with it", () => {
    const withNext = [...messages, message("u3", "user", "third?"), message("a3", "assistant", "Third.")];
    const first = buildRows(conversation({ messages: withNext }));
    expect(first[3]?.kind === "agent" && first[3].speaker.label).toBe("Agent");
    const marked = withNext.map((m) => (m.id === "a2" ? { ...m, content: "◇ red-kite\nSecond." } : m));
    const after = buildRows(conversation({ messages: marked }));
    expect(after[1]).toBe(first[1]);
    expect(after[3]?.kind === "agent" && after[3].speaker).toMatchObject({ label: "Red Kite", kind: "persona" });
    // The run after it is told of the new speaker before it.
    expect(after[5]).not.toBe(first[5]);
    expect(after[5]?.kind === "agent" && after[5].previousSpeaker).toBe("Red Kite");
  });

  // Each change built on top of the rows before it gives the rows a build from nothing does.
  const base = [
    message("u1", "user", "one"),
    message("a1", "assistant", "◇ blue-harbor\nOne."),
    message("a1b", "assistant", "And more."),
    message("u2", "user", "two"),
    message("a2", "assistant", "Two"),
  ];
  const fresh = (messages: ConversationMessage[], extra: Parameters<typeof conversation>[0] = {}) => {
    buildRows(conversation({ messages: [] }));
    return buildRows(conversation({ ...extra, messages }));
  };
  it.each<[string, ConversationMessage[], Parameters<typeof conversation>[0]?]>([
    ["the last answer grows", base.map((m) => (m.id === "a2" ? { ...m, content: "Two, longer" } : m))],
    ["an answer joins the last run", [...base, message("a2b", "assistant", "◇ red-kite\nLater.")]],
    ["a user message follows", [...base, message("u3", "user", "three")]],
    ["an answer in the middle changes its speaker", base.map((m) => (m.id === "a1b" ? { ...m, content: "◇ red-kite\nMore." } : m))],
    ["the first message changes", base.map((m) => (m.id === "u1" ? { ...m, content: "uno" } : m))],
    ["the last messages go", base.slice(0, 3)],
    ["earlier messages come before", [message("u0", "user", "zero"), message("a0", "assistant", "Zero."), ...base]],
    ["a chapter divider splits a run", base, { chapterDividers: { a1b: { title: "Chapter 2", closedAt: null } } }],
  ])("%s", (_name, changed, extra = {}) => {
    buildRows(conversation({ messages: base }));
    const built = buildRows(conversation({ ...extra, messages: changed }));
    expect(built).toEqual(fresh(changed, extra));
  });
});
