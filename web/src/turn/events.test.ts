// Pi's process events turned into the page's agent events: a table of event lines as the
// back end sends them (mostly one stdout line per event; lines read together share one),
// and the runs' memory across events (usage, compactions, persona).
import { describe, expect, it } from "vitest";

import { createTranslator, piEventLines, type AgentEvent, type EventAuthority, type PiProcessEvent } from "./events";

const authority: EventAuthority = {
  schemaVersion: "0.1.0",
  journeyId: "travel",
  runId: "run-1",
  turnId: "turn-run-1",
  threadId: "thread-1",
  generation: 1,
  piSessionId: "session-1",
  ostrelConversationId: "companion-1",
  harnessUserMessageId: "user-run-1",
  harnessAssistantMessageId: "assistant-run-1",
};

const line = (value: unknown) => `${JSON.stringify(value)}\n`;
const stdout = (content: string): PiProcessEvent => ({ kind: "stdout", content, authority });
const usage = (input: number, output: number) => ({ input, output, cacheRead: 0, cacheWrite: 0, totalTokens: input + output });
const update = (assistantMessageEvent: unknown, extra: Record<string, unknown> = {}) =>
  line({ type: "message_update", assistantMessageEvent, ...extra });

function translator(mode = "ostrel", safeTestMode = false, providerLabel = "fixture/canned") {
  return createTranslator({ authority, invocationMode: mode, safeTestMode, providerLabel });
}

describe("translating one event", () => {
  const cases: [string, PiProcessEvent, AgentEvent[]][] = [
    ["started", { kind: "started", content: "Starting Pi", authority }, [{ type: "run_status", status: "starting" }]],
    [
      "stderr is a warning and a diagnostic",
      { kind: "stderr", content: "fatal: crashed", authority },
      [
        { type: "warning", message: "fatal: crashed" },
        { type: "diagnostic", message: "fatal: crashed" },
      ],
    ],
    ["error", { kind: "error", content: "Pi command exited with status 3", authority }, [{ type: "error", message: "Pi command exited with status 3" }]],
    ["cancelled", { kind: "cancelled", content: "Pi invocation cancelled.", authority }, [{ type: "cancelled", message: "Pi invocation cancelled." }]],
    ["done", { kind: "done", content: "Pi invocation finished.", authority }, [{ type: "done" }]],
    ["agent_start", stdout(line({ type: "agent_start" })), [{ type: "run_status", status: "working" }]],
    [
      "a text delta with its usage",
      stdout(update({ type: "text_delta", contentIndex: 0, delta: "Hello" }, { usage: usage(10, 2) })),
      [
        { type: "context_usage", usage: { tokens: 12, contextWindow: null, percent: null, cacheRead: 0, cacheWrite: 0, estimated: false } },
        { type: "message_delta", content: "Hello" },
      ],
    ],
    ["an empty text delta", stdout(update({ type: "text_delta", delta: "" })), []],
    [
      "the assistant's message end wins over its usage-less form",
      stdout(line({ type: "message_end", message: { role: "assistant", content: [], usage: usage(0, 0) } })),
      [{ type: "agent_comment_boundary" }],
    ],
    ["a user message end", stdout(line({ type: "message_end", message: { role: "user", content: [] } })), []],
    [
      "a tool call prepared",
      stdout(update({ type: "toolcall_end", toolCall: { id: "call-1", name: "write", arguments: { path: "note.txt" } } })),
      [{ type: "operation_update", operation: { id: "call-1", name: "write", status: "preparing", arguments: { path: "note.txt" } } }],
    ],
    [
      "a tool that starts without an id",
      stdout(line({ type: "tool_execution_start", toolName: "bash", args: { command: "ls" } })),
      [{ type: "operation_update", operation: { id: "bash-unknown", name: "bash", status: "running", arguments: { command: "ls" } } }],
    ],
    [
      "a tool's end loses terminal escapes and keeps only text parts",
      stdout(
        line({
          type: "tool_execution_end",
          toolCallId: "call-1",
          toolName: "bash",
          result: { content: [{ type: "text", text: "\u001b[31mred\u001b[0m" }, { type: "image", data: "x" }, { type: "text", text: "two" }] },
          isError: true,
        }),
      ),
      [{ type: "operation_update", operation: { id: "call-1", name: "bash", status: "failed", arguments: undefined, output: "red\ntwo", isError: true } }],
    ],
    [
      "a steering queue",
      stdout(line({ type: "queue_update", steering: ["go left"], followUp: [] })),
      [{ type: "steering_queue", queued: ["go left"] }],
    ],
    ["a steering queue that is not texts", stdout(line({ type: "queue_update", steering: [1] })), []],
    [
      "a skill named in the user's message",
      stdout(line({ type: "message_start", message: { role: "user", content: [{ type: "text", text: '<skill name="plan" location="/s/plan.md">x' }] } })),
      [{ type: "operation_update", operation: { id: "skill:plan:/s/plan.md", kind: "skill", name: "plan", status: "completed", arguments: { location: "/s/plan.md" } } }],
    ],
    [
      "a thinking stream",
      stdout(update({ type: "thinking_start" }) + update({ type: "thinking_delta", delta: "hm" }) + update({ type: "thinking_end" })),
      [{ type: "reasoning_summary_start" }, { type: "reasoning_summary_delta", content: "hm" }, { type: "reasoning_summary_end" }],
    ],
    [
      "the assistant stream's error",
      stdout(update({ type: "error", error: { errorMessage: "401 Incorrect API key provided." } })),
      [{ type: "error", message: "401 Incorrect API key provided." }],
    ],
    ["the assistant stream's error without words", stdout(update({ type: "error" })), [{ type: "error", message: "Pi's answer broke off." }]],
    ["a command's response", stdout(line({ id: "prompt-run-1", type: "response", command: "prompt", success: true })), []],
    [
      "the companion's persona",
      stdout(line({ type: "ostrel_context", schemaVersion: "0.1.0", mode: "ostrel", journeyId: "travel", persona: "guide", personaName: " Guide " })),
      [{ type: "persona_context", persona: "guide", personaName: "Guide" }],
    ],
    [
      "a malformed companion context",
      stdout(line({ type: "ostrel_context", schemaVersion: "0.1.0", mode: "ostrel", journeyId: "travel", persona: "Not Valid" })),
      [{ type: "diagnostic", message: "An unreadable notice from Ostrel about the context was refused." }],
    ],
    [
      "a companion commit",
      stdout(line({ type: "ostrel_commit", schemaVersion: "0.1.0", phase: "user", status: "committed", turnId: "t", runId: "r", messageId: "m" })),
      [{ type: "ostrel_commit", commit: { phase: "user", status: "committed", turnId: "t", runId: "r", messageId: "m" } }],
    ],
    [
      "a malformed companion commit",
      stdout(line({ type: "ostrel_commit", schemaVersion: "0.1.0", phase: "later", status: "committed", turnId: "t", runId: "r" })),
      [{ type: "diagnostic", message: "An unreadable notice from Ostrel about what it saved was refused." }],
    ],
    [
      "an MCP warning",
      stdout(line({ type: "extension_ui_request", id: "n1", method: "notify", notifyType: "warning", message: "MCP server down\n  Run /mcp to fix.  " })),
      [{ type: "operation_update", operation: { id: "mcp-notice-n1", name: "MCP", status: "failed", arguments: undefined, output: "MCP server down", isError: true } }],
    ],
    ["a dialog request", stdout(line({ type: "extension_ui_request", id: "d", method: "confirm", title: "Allow?" })), []],
    // Lines that are not Pi events make the whole content raw output.
    ["a plain line", stdout("this line is not JSON\n"), [{ type: "raw_output", content: "this line is not JSON\n" }]],
    [
      "a JSON line beside a plain one",
      stdout(`${line({ type: "agent_start" })}plain\n`),
      [{ type: "raw_output", content: `${line({ type: "agent_start" })}plain\n` }],
    ],
    ["a brace that does not parse", stdout('{"type": "agent_start"\n'), [{ type: "raw_output", content: '{"type": "agent_start"\n' }]],
    ["an object without a type", stdout('{"kind":"agent_start"}\n'), [{ type: "raw_output", content: '{"kind":"agent_start"}\n' }]],
    ["an array", stdout("[1]\n"), [{ type: "raw_output", content: "[1]\n" }]],
    ["nothing but blank lines", stdout(" \r\n\n"), [{ type: "raw_output", content: " \r\n\n" }]],
    [
      "an event of no run",
      { kind: "stdout", content: line({ type: "agent_start" }), authority: null },
      [{ type: "error", message: "A message from Pi that does not say which turn it is for was refused." }],
    ],
    [
      "an event of another run",
      { kind: "done", content: "", authority: { ...authority, runId: "run-2" } },
      [{ type: "error", message: "A message from Pi for another turn was refused." }],
    ],
  ];

  it.each(cases)("%s", (_name, event, expected) => {
    expect(translator()(event)).toEqual(expected);
  });

  it("reads carriage returns and surrounding blanks as part of the line break", () => {
    expect(piEventLines(' {"type":"agent_start"} \r\n\r\n{"type":"agent_end"}')).toEqual([{ type: "agent_start" }, { type: "agent_end" }]);
  });
});

describe("what a run remembers across events", () => {
  it("reads lines that share an event as it reads them one an event", () => {
    const lines = [
      line({ type: "agent_start" }),
      update({ type: "text_delta", delta: "Hel" }, { usage: usage(10, 2) }),
      update({ type: "text_delta", delta: "lo" }, { usage: usage(10, 2) }),
      line({ type: "tool_execution_start", toolCallId: "c1", toolName: "bash", args: { command: "ls" } }),
      line({ type: "compaction_start", reason: "threshold" }),
      line({ type: "compaction_end", result: { tokensBefore: 900, estimatedTokensAfter: 300 } }),
      update({ type: "text_delta", delta: "!" }, { usage: usage(10, 5) }),
      line({ type: "message_end", message: { role: "assistant", content: [], usage: usage(10, 5) } }),
    ];
    const apart = translator();
    const oneByOne = lines.flatMap((text) => apart(stdout(text)));
    expect(oneByOne.filter((event) => event.type === "context_usage")).toHaveLength(3);
    expect(translator()(stdout(lines.join("")))).toEqual(oneByOne);
  });

  it("completes at agent_settled in the companion's mode and at agent_end otherwise", () => {
    const end = stdout(line({ type: "agent_end", messages: [] }));
    const settled = stdout(line({ type: "agent_settled", aborted: false }));
    const completed = [{ type: "run_status", status: "completed" }];
    const ostrel = translator("ostrel");
    expect([ostrel(end), ostrel(settled)]).toEqual([[], completed]);
    const raw = translator("raw");
    expect([raw(end), raw(settled)]).toEqual([completed, []]);
    const safe = translator("ostrel", true);
    expect([safe(end), safe(settled)]).toEqual([completed, []]);
  });

  it("reports usage once per changed count, also counting the usage of events that do not report it", () => {
    const translate = translator("ostrel", false, "openai-codex/gpt-5");
    const delta = (extra: Record<string, unknown>) => translate(stdout(update({ type: "text_delta", delta: "a" }, extra)));
    expect(delta({ usage: usage(100, 0) })[0]).toEqual({
      type: "context_usage",
      usage: { tokens: 100, contextWindow: 400_000, percent: 0.025, cacheRead: 0, cacheWrite: 0, estimated: false },
    });
    expect(delta({ usage: usage(100, 0) })).toEqual([{ type: "message_delta", content: "a" }]);
    // A turn end carrying a new count records it without reporting it.
    translate(stdout(line({ type: "turn_end", usage: usage(150, 0) })));
    expect(delta({ usage: usage(150, 0) })).toEqual([{ type: "message_delta", content: "a" }]);
    // Without a total, the parts add up; the assistant message's usage counts too.
    expect(delta({ message: { role: "assistant", usage: { input: 150, output: 5, cacheRead: 0, cacheWrite: 0 } } })[0]).toMatchObject({
      usage: { tokens: 155 },
    });
  });

  it("numbers compactions and closes the open one", () => {
    const translate = translator();
    expect(translate(stdout(line({ type: "compaction_start" })))).toEqual([
      {
        type: "operation_update",
        operation: { id: "compaction-1", kind: "compaction", name: "Context compaction", status: "running", arguments: { reason: "manual" } },
      },
    ]);
    expect(translate(stdout(line({ type: "compaction_end", result: { tokensBefore: 9000, estimatedTokensAfter: 1200 }, willRetry: true })))).toEqual([
      {
        type: "operation_update",
        operation: {
          id: "compaction-1",
          kind: "compaction",
          name: "Context compaction",
          status: "completed",
          arguments: undefined,
          output: "9000 → approximately 1200 tokens; retrying",
          isError: false,
        },
      },
      { type: "context_usage", usage: { tokens: 1200, contextWindow: null, percent: null, estimated: true } },
    ]);
    translate(stdout(line({ type: "compaction_start", reason: "overflow" })));
    expect(translate(stdout(line({ type: "compaction_end", errorMessage: "too small" })))[0]).toMatchObject({
      operation: { id: "compaction-2", status: "failed", output: "too small", isError: true },
    });
    expect(translate(stdout(line({ type: "compaction_end", aborted: true })))[0]).toMatchObject({
      operation: { id: "compaction-2", status: "interrupted" },
    });
  });

  it("tells a persona once, and its name only within bounds", () => {
    const translate = translator();
    const context = (persona: unknown, personaName?: string) =>
      translate(stdout(line({ type: "ostrel_context", schemaVersion: "0.1.0", mode: "ostrel", journeyId: "travel", persona, personaName })));
    expect(context(null)).toEqual([{ type: "persona_context", persona: null }]);
    expect(context(null)).toEqual([]);
    expect(context("guide", "x".repeat(81))).toEqual([{ type: "persona_context", persona: "guide" }]);
    expect(context("guide", "Guide")).toEqual([]);
  });

  it("projects no reasoning in safe test mode", () => {
    expect(translator("raw", true)(stdout(update({ type: "thinking_delta", delta: "hm" })))).toEqual([]);
  });
});
