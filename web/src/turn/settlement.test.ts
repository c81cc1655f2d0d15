// Settlement's parts on their own: the companion's receipts, the journal advance, the two
// per-Journey chains and their bound, the timing record and the finishing status.
import { afterEach, describe, expect, it, vi } from "vitest";

import { buildRunAuthority, buildSettlementAuthority, buildTurnCorrelation, type SettlementAuthority } from "../record";
import { abandonedText, FrontierChain, JourneyChain, OpenWork, operationBoundMs } from "./chains";
import { thread, TurnBackEnd } from "./fakeBackEnd";
import { advanceJournal } from "./journalRecords";
import { readAcknowledgement, readReceipt } from "./companionCopy";
import { initialTurnState, type RuntimeEntry } from "./state";
import { SettlementTimer } from "./timing";
import { runStatus } from "./TurnStatus";

const ids = { userMessageId: "user-1", assistantMessageId: "assistant-1", runId: "agent-run-1", turnId: "turn-agent-run-1" };

function settlementAuthority(): SettlementAuthority {
  if (!thread.ready) throw new Error("the fixture thread is ready");
  const correlation = buildTurnCorrelation(thread, ids);
  const live = {
    schemaVersion: "0.1.0" as const,
    journeyId: "travel",
    harnessConversationId: "thread-1",
    piSessionId: "session-1",
    piSessionFile: thread.active.piSessionFile ?? "",
    ostrelConversationId: "companion-1",
    activationReceiptActivatedAt: "2026-01-01T00:00:00.000Z",
    generation: 1,
    origin: "new" as const,
  };
  return buildSettlementAuthority(buildRunAuthority(correlation, live, thread.active));
}

afterEach(() => {
  vi.useRealTimers();
});

describe("the companion's receipt", () => {
  const good = {
    schemaVersion: "1.0.0",
    status: "accepted",
    conversationId: "companion-1",
    journeyId: "travel",
    insertedCount: 2,
    existingCount: 0,
    messages: [
      { id: "user-1", state: "inserted" },
      { id: "assistant-1", state: "inserted" },
    ],
  };
  const expect_ = { journeyId: "travel", conversationId: "companion-1", messageIds: ["user-1", "assistant-1"] as [string, string] };
  const cases: [string, unknown, boolean][] = [
    ["a receipt of both messages", good, true],
    [
      "one inserted and one existing",
      { ...good, insertedCount: 1, existingCount: 1, messages: [{ id: "user-1", state: "existing" }, { id: "assistant-1", state: "inserted" }] },
      true,
    ],
    ["counts that disagree with the states", { ...good, insertedCount: 1, existingCount: 1 }, false],
    ["counts that do not add up to two", { ...good, existingCount: 1 }, false],
    ["the answer listed first", { ...good, messages: [...good.messages].reverse() }, false],
    ["another conversation", { ...good, conversationId: "companion-2" }, false],
    ["another Journey", { ...good, journeyId: "elsewhere" }, false],
    ["a status other than accepted", { ...good, status: "queued" }, false],
    ["a third message", { ...good, messages: [...good.messages, { id: "x", state: "inserted" }] }, false],
    ["not an object", "accepted", false],
  ];

  it.each(cases)("%s", (_name, value, valid) => {
    if (valid) expect(readReceipt(value, expect_)).toEqual(value);
    else expect(() => readReceipt(value, expect_)).toThrow("ostrel_append_invalid_receipt");
  });

  it("reads an acknowledgement only with its two statuses", () => {
    expect(readAcknowledgement({ status: "already_acknowledged" })).toBe("already_acknowledged");
    expect(() => readAcknowledgement({ status: "done" })).toThrow("ostrel_append_acknowledgement_invalid");
  });
});

describe("advancing the journal", () => {
  const record = (phase: string, change: Record<string, unknown> = {}) => ({
    authority: { ...settlementAuthority().runAuthority.eventAuthority, ...change },
    phase,
    terminalOutcome: "completed",
    terminalEvidence: null,
    revision: 4,
    createdAt: "2026-01-02T00:00:00.000Z",
    updatedAt: "2026-01-02T00:00:00.000Z",
  });

  it("sends the transition from the record's revision and phase", async () => {
    const shell = new TurnBackEnd().install();
    shell.records = [record("terminal_durable")];
    await advanceJournal(settlementAuthority(), "outbox_enqueued", ["terminal_durable", "projected"]);
    expect(shell.calls.at(-1)?.args).toMatchObject({
      request: {
        expectedRevision: 4,
        expectedPhase: "terminal_durable",
        nextPhase: "outbox_enqueued",
        receiptId: "outbox_enqueued-agent-run-1",
        terminalOutcome: null,
        cancellationIntent: null,
        recoveryDisposition: "complete",
      },
    });
  });

  it("sends nothing for a record already there, and names a divergence", async () => {
    const shell = new TurnBackEnd().install();
    shell.records = [record("settled")];
    await advanceJournal(settlementAuthority(), "settled", ["outbox_enqueued"]);
    expect(shell.commands()).toEqual(["list_turn_journal"]);
    shell.records = [record("running")];
    await expect(advanceJournal(settlementAuthority(), "outbox_enqueued", ["projected", "outbox_enqueued"])).rejects.toThrow(
      "turn_journal_shadow_divergence:running:projected|outbox_enqueued",
    );
    shell.records = [record("terminal_durable", { piSessionId: "session-9" })];
    await expect(advanceJournal(settlementAuthority(), "settled", ["outbox_enqueued"])).rejects.toThrow("turn_journal_authority_mismatch");
  });
});

describe("the per-Journey chains", () => {
  it("runs one Journey's operations one after another, another Journey's alongside", async () => {
    const open = new OpenWork();
    const chain = new JourneyChain(open);
    const order: string[] = [];
    let release: () => void = () => undefined;
    const first = chain.run({ journeyId: "a", runId: "r1" }, "one", () => new Promise<void>((resolve) => (release = () => { order.push("a1"); resolve(); })));
    const second = chain.run({ journeyId: "a", runId: "r2" }, "two", () => Promise.resolve(order.push("a2")));
    await chain.run({ journeyId: "b", runId: "r3" }, "three", () => Promise.resolve(order.push("b1")));
    expect(order).toEqual(["b1"]);
    // What waits and what runs both count as open work, until each has ended.
    expect(open.runIds()).toEqual(["r1", "r2"]);
    release();
    await Promise.all([first, second]);
    expect(order).toEqual(["b1", "a1", "a2"]);
    expect(open.runIds()).toEqual([]);
  });

  it("gives up waiting after the bound so the Journey's next operation runs, and drops the late answer", async () => {
    vi.useFakeTimers();
    const chain = new JourneyChain(new OpenWork());
    let late: (value: string) => void = () => undefined;
    const stuck = chain.run({ journeyId: "a", runId: "r1" }, "save_durable_projection", () => new Promise<string>((resolve) => (late = resolve)));
    const next = chain.run({ journeyId: "a", runId: "r2" }, "next", () => Promise.resolve("ran"));
    const failed = expect(stuck).rejects.toThrow(abandonedText("save_durable_projection"));
    await vi.advanceTimersByTimeAsync(operationBoundMs);
    await failed;
    expect(await next).toBe("ran");
    late("too late");
    expect(abandonedText("x")).toBe("persistence_operation_abandoned:x:120000");
  });

  it("joins a repeated frontier write, but never a different write of the same phase", async () => {
    const chain = new FrontierChain(new OpenWork());
    const write = { journeyId: "travel", runId: "run-1", turnId: "turn-run-1", phase: "pre_frontier" as const };
    let finish: () => void = () => undefined;
    const work = vi.fn(() => new Promise<void>((resolve) => (finish = resolve)));
    const admitted = chain.run(write, "save_admitted_projection", work);
    const again = chain.run(write, "save_admitted_projection", work);
    // The settled save shares the phase with the admitted one still pending: it must run.
    const settled = vi.fn(() => Promise.resolve());
    const durable = chain.run(write, "save_durable_projection", settled);
    expect(chain.list()).toEqual([write, write]);
    await vi.waitFor(() => {
      expect(work).toHaveBeenCalled();
    });
    finish();
    await Promise.all([admitted, again, durable]);
    expect(work).toHaveBeenCalledTimes(1);
    expect(settled).toHaveBeenCalledTimes(1);
    expect(chain.list()).toEqual([]);
  });
});

describe("the timing record", () => {
  it("keeps the steps in start order with their depth and names the failed one", async () => {
    let now = 0;
    const timer = new SettlementTimer({ journeyId: "travel", runId: "r", turnId: "t", generation: 1 }, () => (now += 5));
    await timer.step("outer", () => timer.step("inner", () => Promise.resolve()));
    await expect(timer.step("save_post_frontier_projection", () => Promise.reject(new Error("x")))).rejects.toThrow("x");
    const record = timer.finish("failed", "y".repeat(600));
    expect(record.phases.map((p) => [p.phase, p.depth, p.outcome])).toEqual([
      ["outer", 0, "completed"],
      ["inner", 1, "completed"],
      ["save_post_frontier_projection", 0, "failed"],
    ]);
    expect(record.failure?.phase).toBe("save_post_frontier_projection");
    expect(record.failure?.reason).toHaveLength(512);
    expect(record.failure?.reason.endsWith("…")).toBe(true);
    expect(timer.finish("settled")).toBe(record);
  });

  it("names the last completed step when the failure came between steps", async () => {
    const timer = new SettlementTimer({ journeyId: "travel", runId: "r", turnId: "t", generation: 1 });
    await timer.step("load_journal", () => Promise.resolve());
    expect(timer.finish("failed", "turn_journal_completed_outcome_required").failure).toEqual({
      reason: "turn_journal_completed_outcome_required",
      afterPhase: "load_journal",
    });
  });
});

describe("the composer's run status", () => {
  const entry = (change: Partial<RuntimeEntry>) => ({ journeyId: "travel", isStreaming: false, isFinalizingTurn: true, agentRun: { status: "completed" }, ...change }) as RuntimeEntry;

  it("is working while the run streams, finishing while it settles, with the step after 3 seconds", () => {
    const state = (e: RuntimeEntry, step: string | null, since: number) => ({
      ...initialTurnState,
      entries: { "travel|thread-1": e },
      finishing: { travel: { startedAt: 0, step, stepStartedAt: since } },
    });
    expect(runStatus(state(entry({ isStreaming: true }), null, 0), "travel|thread-1", "travel", 0)).toEqual({ state: "working", label: null });
    const finishing = state(entry({}), "deliver_outbox_item", 1_000);
    expect(runStatus(finishing, "travel|thread-1", "travel", 3_999)).toEqual({ state: "finishing", label: null });
    expect(runStatus(finishing, "travel|thread-1", "travel", 4_000)).toEqual({ state: "finishing", label: "sending to Ostrel" });
    expect(runStatus(finishing, "travel|thread-1", "elsewhere", 4_000)).toBeNull();
  });
});
