import { describe, expect, it } from "vitest";

import { cutAtCharacter } from "../bridge";

import { conversation, turn } from "./fixtures";
import {
  applyAgentEvent,
  evidenceIsValid,
  firstArgument,
  groupProjection,
  initialProjection,
  reconstructProjection,
  THOUGHT_LIMIT,
} from "./projection";
import type { ActivityProjection, AgentEvent, TerminalAgentActionEvidence } from "./types";

const run = (events: AgentEvent[], from: ActivityProjection = initialProjection()) => events.reduce(applyAgentEvent, from);

describe("applying agent events", () => {
  it("cuts a long thought between characters, never inside one", () => {
    const text = `${"a".repeat(THOUGHT_LIMIT - 1)}😀 and more`;
    const streamed = run([{ type: "reasoning_summary_delta", content: text }]).reasoningSummaries[0];
    const rebuilt = reconstructProjection("m1", [{ kind: "thinking", text }], new Map(), "completed").reasoningSummaries[0];
    for (const summary of [streamed, rebuilt]) {
      expect(summary?.content).toBe("a".repeat(THOUGHT_LIMIT - 1));
      expect(summary?.truncated).toBe(true);
      // Saved as JSON, it holds no lone half of the emoji.
      expect(JSON.stringify(summary?.content)).not.toMatch(/\\ud83d/);
    }
    expect(cutAtCharacter("😀", 2)).toBe("😀");
    expect(cutAtCharacter("x😀", 2)).toBe("x");
  });


  it("builds comments, thoughts and operations as they arrive", () => {
    const projection = run([
      { type: "run_status", status: "working" },
      { type: "message_delta", content: "Look" },
      { type: "message_delta", content: "ing." },
      { type: "agent_comment_boundary" },
      { type: "message_delta", content: "Found it." },
      { type: "reasoning_summary_start" },
      { type: "reasoning_summary_delta", content: "plan" },
      { type: "operation_update", operation: { id: "op1", name: "bash", status: "running", arguments: { command: "ls" } } },
      { type: "operation_update", operation: { id: "op1", name: "bash", status: "completed", output: "a\nb" } },
    ]);
    expect(projection.agentComments).toEqual(["Looking.", "Found it."]);
    expect(projection.reasoningSummaries).toEqual([{ id: "reasoning-1", content: "plan", status: "streaming" }]);
    expect(projection.operations).toEqual([{ id: "op1", name: "bash", status: "completed", arguments: { command: "ls" }, output: "a\nb" }]);
    expect(projection.activityOrder).toEqual([
      { type: "reasoning_summary", id: "reasoning-1" },
      { type: "operation", id: "op1" },
    ]);
  });

  it.each<[string, AgentEvent, string, string]>([
    ["an error fails running tools", { type: "error", message: "provider down" }, "failed", "failed"],
    ["a cancel interrupts them", { type: "cancelled", message: "stopped" }, "cancelled", "interrupted"],
    ["done interrupts them", { type: "done" }, "completed", "interrupted"],
  ])("%s", (_name, end, status, operationStatus) => {
    const projection = run([
      { type: "reasoning_summary_delta", content: "thinking" },
      { type: "operation_update", operation: { id: "op1", name: "bash", status: "running" } },
      end,
    ]);
    expect(projection.status).toBe(status);
    expect(projection.operations[0]?.status).toBe(operationStatus);
    expect(projection.operations[0]?.isError).toBe(status === "failed" ? true : undefined);
    expect(projection.reasoningSummaries[0]?.status).toBe("interrupted");
  });

  it("ignores everything but usage and compaction once settled", () => {
    const settled = run([{ type: "done" }]);
    const after = run(
      [
        { type: "message_delta", content: "late" },
        { type: "operation_update", operation: { id: "op2", name: "bash", status: "running" } },
        { type: "operation_update", operation: { id: "c1", kind: "compaction", name: "compact", status: "running" } },
        { type: "context_usage", usage: { tokens: 10, percent: 1 } },
      ],
      { ...settled, contextUsage: { tokens: 1, percent: 0, contextWindow: 1000 } },
    );
    expect(after.agentComments).toBeUndefined();
    expect(after.operations.map((operation) => operation.id)).toEqual(["c1"]);
    expect(after.contextUsage).toEqual({ tokens: 10, percent: 1, contextWindow: 1000 });
  });

  it("keeps 8192 characters of one thought and 65,536 of a turn, then elides", () => {
    const events: AgentEvent[] = [{ type: "reasoning_summary_delta", content: "a".repeat(10_000) }];
    for (let index = 0; index < 8; index++) {
      events.push({ type: "reasoning_summary_start" }, { type: "reasoning_summary_delta", content: "b".repeat(8192) });
    }
    events.push({ type: "reasoning_summary_start" }, { type: "reasoning_summary_delta", content: "more" });
    const summaries = run(events).reasoningSummaries;
    expect(summaries[0]).toMatchObject({ truncated: true });
    expect(summaries[0]?.content).toHaveLength(8192);
    expect(summaries.reduce((sum, each) => sum + each.content.length, 0)).toBe(65_536);
    expect(summaries[summaries.length - 1]).toMatchObject({ content: "", elided: true });
    expect(groupProjection(run(events)).at(-1)?.label).toBe("further reasoning elided at the turn limit");
  });
});

describe("grouping for display", () => {
  it("makes one statement per wholly bold paragraph, only the last active while streaming", () => {
    const groups = groupProjection(run([{ type: "reasoning_summary_delta", content: "**Reading**\n\n**Planning**\n\n__Writing__" }]));
    expect(groups.map((group) => [group.label, group.active])).toEqual([
      ["Reading", false],
      ["Planning", false],
      ["Writing", true],
    ]);
  });

  it("puts operations under the thought before them, or alone under their name and first argument", () => {
    const groups = groupProjection(
      run([
        { type: "operation_update", operation: { id: "op0", name: "read", status: "completed", arguments: { path: "/etc/hosts" } } },
        { type: "reasoning_summary_start" },
        { type: "reasoning_summary_delta", content: "Now the tests" },
        { type: "operation_update", operation: { id: "op1", name: "bash", status: "running" } },
      ]),
    );
    expect(groups.map((group) => [group.label, group.operations.map((operation) => operation.id), group.active])).toEqual([
      ["read · /etc/hosts", ["op0"], false],
      ["Now the tests", ["op1"], true],
    ]);
  });

  it("labels a long thought by its first sentence", () => {
    const text = `Checking the garden beds carefully for weeds and pests before planting. Then more.\nSecond line`;
    const [group] = groupProjection(run([{ type: "reasoning_summary_delta", content: text }]));
    expect(group).toMatchObject({ kind: "reasoning", label: "Checking the garden beds carefully for weeds and pests before planting." });
  });

  it.each<[string, unknown, string | null]>([
    ["a 100-character argument keeps its ends", "x".repeat(29) + "m".repeat(43) + "y".repeat(28), `${"x".repeat(29)}…${"y".repeat(28)}`],
    ["a list gives its first element", ["one", "two"], "one"],
    ["an object gives its first value as JSON when not text", { count: 3 }, "3"],
    ["colour codes and runs of blanks are removed", "\u001b[31mred\u001b[0m   text", "red text"],
    ["nothing gives nothing", undefined, null],
  ])("%s", (_name, args, expected) => {
    expect(firstArgument(args)).toBe(expected);
  });
});

describe("terminal evidence", () => {
  const evidence = (overrides: Partial<TerminalAgentActionEvidence> = {}): TerminalAgentActionEvidence => ({
    schemaVersion: "0.1.0",
    journeyId: "garden",
    generation: 1,
    runId: "run-t1",
    turnId: "t1",
    assistantMessageId: "answer-t1",
    projection: initialProjection(),
    ...overrides,
  });
  const base = conversation({ reconciliation: { turns: [turn("t1")] } });

  it.each<[string, Partial<TerminalAgentActionEvidence>, boolean]>([
    ["its own turn's evidence", {}, true],
    ["another run's", { runId: "run-t2" }, false],
    ["another generation's", { generation: 2 }, false],
    ["another Journey's", { journeyId: "trip" }, false],
    ["under another key", { assistantMessageId: "answer-t2" }, false],
  ])("draws %s: %s", (_name, overrides, valid) => {
    expect(evidenceIsValid(base, "answer-t1", evidence(overrides))).toBe(valid);
  });
});
