import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import type { Release } from "../bridge";
import { resetRootStore, rootStore, updateFrame } from "../store";
import { FakeShell } from "../testing/fakeShell";
import {
  compactionReasons,
  contextConversationOf,
  contextRunStarting,
  ContextControl,
  explanations,
  PromptCacheNotice,
  readStatsCommand,
  reading,
  recordCacheReceipt,
  rereadContext,
  setContextInputs,
  setContextState,
  startContext,
  takeRunUsage,
  type CacheReceipt,
  type ContextConversation,
  type ContextInputs,
  type ContextStats,
} from ".";
import { durationText, receiptLine } from "./reading";
import { inspectionWarning } from "./service";

// The answers the back end gives on sessions the real Pi wrote (its command-driver test).
const plainTurnAnswer = { status: "available", snapshot: { tokens: 12, providerModel: "fixture/canned", estimated: false } };
const firstUsageAnswer = { status: "waiting", reason: "first_usage_pending", snapshot: null };
const afterCompactionAnswer = { status: "waiting", reason: "post_compaction_usage_pending", snapshot: null };

const label = "fixture/canned";

function stats(tokens: number | null, change: Partial<ContextStats> = {}, usage: Partial<ContextStats["usage"]> = {}): ContextStats {
  return {
    piSessionId: "s-1",
    generation: 2,
    providerModel: label,
    capturedAt: "2026-01-01T00:00:00.000Z",
    usage: { tokens, contextWindow: null, percent: null, ...usage },
    ...change,
  };
}

function conversation(change: Partial<ContextConversation> = {}): ContextConversation {
  return {
    journeyId: "j-1",
    threadId: "T",
    generation: 2,
    piSessionId: "s-1",
    piSessionFile: "/home/ana/pi-sessions/s-1.jsonl",
    stats: null,
    lastAnswerAt: null,
    ...change,
  };
}

function inputs(change: Partial<ContextInputs> = {}): ContextInputs {
  return {
    conversation: conversation(),
    surfaceReady: true,
    streaming: false,
    runActive: false,
    compacting: false,
    canSend: true,
    leafIsCompaction: false,
    safeTestMode: false,
    selectedLabel: label,
    catalogWindow: null,
    knownWindow: null,
    windowPending: false,
    ...change,
  };
}

// The record's owner: keeps the statistics the reading hands it and tells the reading.
let replaced: (ContextStats | null)[];
let shell: FakeShell;
let release: Release = () => undefined;

function startWith(first: ContextInputs) {
  release = startContext({
    replaceStats: (_conversation, expected, next) => {
      const held = rootStore.get().context.inputs;
      if (held?.conversation?.stats !== expected) return;
      replaced.push(next);
      setContextInputs({ ...held, conversation: { ...held.conversation, stats: next } });
    },
  });
  setContextInputs(first);
}

const state = () => rootStore.get().context.state;
const asks = () => shell.calls.filter((call) => call.command === readStatsCommand);

beforeEach(() => {
  resetRootStore();
  replaced = [];
  shell = new FakeShell().install();
});

afterEach(() => {
  release();
  release = () => undefined;
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("the figures of the reading", () => {
  const base = { state: "available" as const, selectedLabel: label, catalogWindow: null, knownWindow: null, compacting: false };
  it.each([
    ["a warning at 75% of 200K", { stats: stats(150_000), catalogWindow: 200_000 }, "75% / 200K", "warning"],
    ["an error at 92.5%, rounded", { stats: stats(185_000), catalogWindow: 200_000 }, "93% / 200K", "error"],
    ["one decimal below 10%, millions with one decimal", { stats: stats(5_000), knownWindow: 1_000_000 }, "0.5% / 1.0M", "normal"],
    ["70% exactly is no warning", { stats: stats(140_000), catalogWindow: 200_000 }, "70% / 200K", "normal"],
    ["the catalog's window before the known one", { stats: stats(50_000), catalogWindow: 100_000, knownWindow: 400_000 }, "50% / 100K", "normal"],
    ["the stored window when nothing else gives one", { stats: stats(50_000, {}, { contextWindow: 400_000 }) }, "13% / 400K", "normal"],
    ["the count without a window", { stats: stats(1_234_567) }, "1.2M", "normal"],
    ["without a window, the count toned by the stored percent", { stats: stats(900, {}, { percent: 95 }) }, "900", "error"],
    ["another model's statistics are approximate", { stats: stats(40_000, { providerModel: "other/model" }), catalogWindow: 200_000 }, "~20% / 200K", "normal"],
    ["an approximate state is marked", { state: "estimated" as const, stats: stats(12), catalogWindow: 200_000 }, "~0.0% / 200K", "normal"],
    ["no session file and no statistics", { state: "session_missing" as const, stats: null, catalogWindow: 200_000 }, "– / 200K", "normal"],
    ["not initialized", { state: "not_initialized" as const, stats: null }, "–", "normal"],
    ["no count while checking", { state: "checking" as const, stats: stats(null), catalogWindow: 200_000 }, "– / 200K", "normal"],
    ["no count before the first answer", { state: "waiting" as const, stats: null, knownWindow: 128_000 }, "– / 128K", "normal"],
    ["no count while a turn runs", { state: "updating" as const, stats: null, catalogWindow: 128_000 }, "– / 128K", "normal"],
    ["no count after a compaction, nor a window", { state: "unknown_after_compaction" as const, stats: stats(null) }, "–", "normal"],
    ["compacting hides the figures and the tone", { stats: stats(195_000), catalogWindow: 200_000, compacting: true }, "Compacting…", "normal"],
  ])("%s", (_name, facts, text, tone) => {
    const shown = reading({ ...base, ...facts });
    expect([shown.text, shown.tone]).toEqual([text, tone]);
  });

  it("the control shows the figures, the state's explanation and the menu", () => {
    render(<ContextControl onCompact={() => undefined} />);
    act(() => {
      startWith(inputs({ conversation: conversation({ piSessionFile: null }), catalogWindow: 200_000 }));
    });
    const control = screen.getByRole("button", { name: "Context window actions" });
    expect(control.textContent).toBe("– / 200K");
    expect(control.title).toBe(`${explanations.session_missing} Context window actions.`);
    fireEvent.click(control);
    expect(screen.getByRole("menu", { name: "Context window actions" }).textContent).toContain(
      "Closes a chapter: Pi summarizes the conversation so far and continues on the summary.",
    );
  });
});

describe("reading the statistics", () => {
  it("takes the figures of a real answer into the conversation and reads them as measured", async () => {
    shell.resolves(readStatsCommand, plainTurnAnswer);
    render(<ContextControl onCompact={() => undefined} />);
    await act(async () => {
      startWith(inputs({ catalogWindow: 200_000 }));
      await Promise.resolve();
    });
    expect(asks().map((call) => call.args)).toEqual([
      { journeyId: "j-1", sessionId: "s-1", sessionFile: "/home/ana/pi-sessions/s-1.jsonl", generation: 2, threadId: "T" },
    ]);
    expect(state()).toBe("available");
    expect(replaced).toEqual([
      expect.objectContaining({ piSessionId: "s-1", generation: 2, providerModel: "fixture/canned", usage: { tokens: 12, contextWindow: null, percent: null } }),
    ]);
    expect(screen.getByRole("button", { name: "Context window actions" }).textContent).toBe("0.0% / 200K");
  });

  it.each([
    ["another model measured it", plainTurnAnswer, "other/model", "model_mismatch"],
    ["the model has not reported yet", firstUsageAnswer, label, "waiting"],
    ["a compaction waits for the next report", afterCompactionAnswer, label, "unknown_after_compaction"],
    ["the session is gone", { status: "missing", snapshot: null }, label, "session_missing"],
    ["an estimate", { status: "available", snapshot: { ...plainTurnAnswer.snapshot, estimated: true } }, label, "estimated"],
    ["an available answer without a snapshot", { status: "available", snapshot: null }, label, "inspection_failed"],
  ])("an answer where %s", async (_name, answer, selected, expected) => {
    vi.useFakeTimers();
    shell.resolves(readStatsCommand, answer);
    startWith(inputs({ selectedLabel: selected }));
    await vi.advanceTimersByTimeAsync(400);
    expect(state()).toBe(expected);
  });

  it("asks again at 75 and 225 ms while the first usage is pending, then at 1.5, 5 and 15 s, then stops", async () => {
    vi.useFakeTimers();
    shell.resolves(readStatsCommand, firstUsageAnswer);
    startWith(inputs());
    await vi.advanceTimersByTimeAsync(74);
    expect(asks()).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(asks()).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(225);
    expect(asks()).toHaveLength(3);
    expect(state()).toBe("waiting");
    // Each read again asks three times; they start 1.5, 5 and 15 s after the one before.
    for (const delay of [1500, 5000, 15_000]) {
      await vi.advanceTimersByTimeAsync(delay - 1);
      const before = asks().length;
      await vi.advanceTimersByTimeAsync(1 + 300);
      expect(asks().length - before).toBe(3);
    }
    await vi.advanceTimersByTimeAsync(120_000);
    expect(asks()).toHaveLength(12);

    // Another generation starts the count again.
    setContextInputs(inputs({ conversation: conversation({ generation: 3 }) }));
    await vi.advanceTimersByTimeAsync(300 + 1500 + 300);
    expect(asks()).toHaveLength(18);
  });

  it("stops reading again once the reading is measured", async () => {
    vi.useFakeTimers();
    shell.resolves(readStatsCommand, { status: "available", snapshot: null });
    startWith(inputs());
    await vi.advanceTimersByTimeAsync(0);
    expect(state()).toBe("inspection_failed");
    shell.resolves(readStatsCommand, plainTurnAnswer);
    await vi.advanceTimersByTimeAsync(1500);
    expect(state()).toBe("available");
    await vi.advanceTimersByTimeAsync(60_000);
    expect(asks()).toHaveLength(2);
  });

  it("after a compaction, drops the measured statistics it held and waits for the next report", async () => {
    shell.resolves(readStatsCommand, afterCompactionAnswer);
    startWith(inputs({ conversation: conversation({ stats: stats(150_000) }) }));
    expect(state()).toBe("available");
    await act(() => Promise.resolve());
    expect(state()).toBe("unknown_after_compaction");
    expect(replaced).toEqual([null]);
  });

  it("shows held statistics at once and never reads while a turn streams, in safe test mode or before the surface is ready", async () => {
    shell.resolves(readStatsCommand, plainTurnAnswer);
    startWith(inputs({ streaming: true, conversation: conversation({ stats: stats(80_000, {}, { estimated: true }) }) }));
    setContextInputs(inputs({ safeTestMode: true }));
    setContextInputs(inputs({ surfaceReady: false }));
    await act(() => Promise.resolve());
    expect(asks()).toHaveLength(0);

    setContextState("updating");
    setContextInputs(inputs({ conversation: conversation({ stats: stats(80_000) }) }));
    // A held reading keeps "updating" until the answer comes.
    expect(state()).toBe("updating");
    await act(() => Promise.resolve());
    expect(state()).toBe("available");
    expect(asks()).toHaveLength(1);

    rereadContext();
    await act(() => Promise.resolve());
    expect(asks()).toHaveLength(2);
  });

  it("without a session file reads nothing and says the session is missing", async () => {
    startWith(inputs({ conversation: conversation({ piSessionFile: null }) }));
    await act(() => Promise.resolve());
    expect(asks()).toHaveLength(0);
    expect(state()).toBe("session_missing");
  });
});

describe("a failed reading", () => {
  it.each([
    ["a rejection", (fake: FakeShell) => fake.rejects(readStatsCommand, "Dedicated Pi session exceeds its byte bound.")],
    ["an answer of another shape", (fake: FakeShell) => fake.resolves(readStatsCommand, { status: "ready" })],
  ])("%s says the session could not be inspected, and never clears the conversation's statistics", async (_name, script) => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    script(shell);
    startWith(inputs());
    await act(() => Promise.resolve());
    expect(state()).toBe("inspection_failed");
    expect(warn).toHaveBeenCalledOnce();
    expect(String(warn.mock.calls[0]?.[0]).startsWith(`${inspectionWarning} `)).toBe(true);

    release();
    replaced = [];
    startWith(inputs({ conversation: conversation({ stats: stats(90_000) }) }));
    await act(() => Promise.resolve());
    expect(state()).toBe("available");
    expect(replaced).toEqual([]);
    expect(rootStore.get().context.inputs?.conversation?.stats).toEqual(stats(90_000));
  });

  it("drops an answer that arrives after the conversation changed", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    const pending = shell.defers(readStatsCommand);
    startWith(inputs());
    setContextInputs(inputs({ conversation: conversation({ threadId: "U" }) }));
    pending[0]?.resolve(plainTurnAnswer);
    await act(() => Promise.resolve());
    expect(replaced).toEqual([]);
    expect(state()).toBe("checking");
    pending[1]?.reject("Pi session inspection authority does not match the active Conversation generation.");
    await act(() => Promise.resolve());
    expect(state()).toBe("inspection_failed");
    // Only the answer for the conversation shown is told.
    expect(warn.mock.calls).toEqual([
      [`${inspectionWarning} Pi session inspection authority does not match the active Conversation generation.`],
    ]);
  });
});

describe("usage of a running turn", () => {
  it.each([
    ["statistics of this session, generation and model", stats(30_000), label, "updating"],
    ["another model's statistics", stats(30_000), "other/model", "waiting"],
    ["statistics of another generation", stats(30_000, { generation: 1 }), label, "waiting"],
    ["statistics without a count", stats(null), label, "waiting"],
  ])("a run that starts over %s", (_name, held, providerLabel, expected) => {
    startWith(inputs({ conversation: conversation({ stats: held }), streaming: true }));
    contextRunStarting("T", providerLabel);
    expect(state()).toBe(expected);
  });


  it("sets the state of the loaded conversation and keeps a receipt from the first reported usage", () => {
    startWith(inputs({ streaming: true }));
    const run = { runId: "r-1", threadId: "T", previousAnswerAt: new Date(Date.now() - 10 * 60_000).toISOString() };
    takeRunUsage(run, { tokens: 60_000, estimated: true, cacheRead: 0, cacheWrite: 0 });
    expect(state()).toBe("estimated");
    expect(rootStore.get().context.receipts).toEqual({});
    takeRunUsage(run, { tokens: 70_000, cacheRead: 5_000, cacheWrite: 50_000 });
    expect(state()).toBe("available");
    takeRunUsage(run, { tokens: 90_000, cacheRead: 80_000, cacheWrite: 1_000 });
    takeRunUsage(run, { tokens: null });
    expect(state()).toBe("unknown_after_compaction");
    const receipt = rootStore.get().context.receipts.T;
    expect(receipt).toMatchObject({ conversationId: "T", tokens: 70_000, cacheRead: 5_000, cacheWrite: 50_000 });
    expect(receipt?.pauseMs).toBeGreaterThanOrEqual(10 * 60_000);

    // Another conversation's run leaves the loaded one's state alone; a small turn gives no receipt.
    takeRunUsage({ runId: "r-2", threadId: "U", previousAnswerAt: null }, { tokens: 49_999, cacheRead: 0, cacheWrite: 0 });
    expect(state()).toBe("unknown_after_compaction");
    expect(Object.keys(rootStore.get().context.receipts)).toEqual(["T"]);
  });
});

describe("Compact now", () => {
  it.each([
    ["safe test mode", { safeTestMode: true, canSend: false }, compactionReasons.safeTestMode],
    ["a conversation that cannot send", { canSend: false, leafIsCompaction: true }, compactionReasons.notReady],
    ["a session that ends in a compaction", { leafIsCompaction: true }, compactionReasons.alreadyCompacted],
  ])("is unavailable in %s, and says why", (_name, change, reason) => {
    const onCompact = vi.fn();
    render(<ContextControl onCompact={onCompact} />);
    act(() => {
      setContextInputs(inputs({ conversation: conversation({ piSessionFile: null }), ...change }));
    });
    fireEvent.click(screen.getByRole("button", { name: "Context window actions" }));
    const item = screen.getByRole("menuitem");
    expect(item).toHaveProperty("disabled", true);
    expect(item.title).toBe(reason);
    expect(screen.getByTestId("compact-unavailable").textContent).toBe(reason);
    fireEvent.click(item);
    expect(onCompact).not.toHaveBeenCalled();
  });

  it("closes when focus moves elsewhere, as when the composer is taken with the keyboard", () => {
    render(
      <>
        <ContextControl onCompact={vi.fn()} />
        <textarea aria-label="composer" />
      </>,
    );
    act(() => {
      setContextInputs(inputs({ conversation: conversation({ piSessionFile: null }) }));
    });
    fireEvent.click(screen.getByRole("button", { name: "Context window actions" }));
    screen.getByRole("menuitem", { name: "Compact now" }).focus();
    expect(screen.getByRole("menu")).toBeTruthy();
    act(() => {
      screen.getByRole("textbox", { name: "composer" }).focus();
    });
    expect(screen.queryByRole("menu")).toBeNull();
  });

  it("closes the menu and starts the compaction; while it runs the item waits", () => {
    const onCompact = vi.fn();
    render(<ContextControl onCompact={onCompact} />);
    act(() => {
      setContextInputs(inputs({ conversation: conversation({ piSessionFile: null }) }));
    });
    fireEvent.click(screen.getByRole("button", { name: "Context window actions" }));
    fireEvent.click(screen.getByRole("menuitem", { name: "Compact now" }));
    expect(onCompact).toHaveBeenCalledTimes(1);
    expect(screen.queryByRole("menu")).toBeNull();

    act(() => {
      setContextInputs(inputs({ conversation: conversation({ piSessionFile: null }), compacting: true }));
    });
    const control = screen.getByRole("button", { name: "Context window actions" });
    expect(control.textContent).toBe("Compacting…");
    fireEvent.click(control);
    expect(screen.getByRole("menuitem", { name: "Compacting…" })).toHaveProperty("disabled", true);
  });
});

describe("the prompt cache notice", () => {
  const minute = 60_000;

  function showNotice(tokens: number, answeredMsAgo: number, change: Partial<ContextInputs> = {}, measuredBy = label) {
    const lastAnswerAt = new Date(Date.now() - answeredMsAgo).toISOString();
    const held = stats(tokens, { providerModel: measuredBy });
    act(() => {
      setContextInputs(inputs({ conversation: conversation({ piSessionFile: null, stats: held, lastAnswerAt }), ...change }));
      setContextState("available");
    });
  }

  beforeEach(() => {
    updateFrame((frame) => ({ ...frame, promptCacheNotices: true }));
  });

  it("shows from 50,000 measured tokens, not at 49,999, with the clock of what remains", () => {
    vi.useFakeTimers();
    render(<PromptCacheNotice onCompact={() => undefined} />);
    showNotice(49_999, minute);
    expect(screen.queryByTestId("prompt-cache-notice")).toBeNull();
    showNotice(50_000, minute);
    expect(screen.getByTestId("prompt-cache-line").textContent).toContain(
      "This conversation is at 50K tokens. After a 5-minute pause, your next message re-processes all of it.Cache warm · 4:00",
    );
    act(() => {
      vi.advanceTimersByTime(1000);
    });
    expect(screen.getByText("Cache warm · 3:59").title).toBe(
      "What remains of the model's cache, about five minutes from its last answer.",
    );
  });

  it.each([
    ["the setting is off", { promptCacheNotices: false }, {}, label],
    ["a run is in progress", {}, { runActive: true }, label],
    ["a compaction runs", {}, { compacting: true }, label],
    ["the thread is not ready", {}, { surfaceReady: false }, label],
    ["another model measured the statistics", {}, {}, "other/model"],
  ])("stays hidden while %s", (_name, frame, change, measuredBy) => {
    updateFrame((held) => ({ ...held, ...frame }));
    render(<PromptCacheNotice onCompact={() => undefined} />);
    showNotice(120_000, minute, change, measuredBy);
    expect(screen.queryByTestId("prompt-cache-notice")).toBeNull();
  });

  it("tells an expired cache, and Not now hides it until a new receipt", () => {
    const onCompact = vi.fn();
    render(<PromptCacheNotice onCompact={onCompact} />);
    showNotice(1_500_000, 2 * 60 * minute + 5 * minute);
    expect(screen.getByTestId("prompt-cache-line").textContent).toContain(
      "The model's cache expired 2 h ago. Your next message re-processes the whole conversation: 1.5M tokens.Cache expired",
    );
    fireEvent.click(screen.getByRole("button", { name: "Compact now" }));
    expect(onCompact).toHaveBeenCalledTimes(1);
    fireEvent.click(screen.getByRole("button", { name: "Not now" }));
    expect(screen.queryByTestId("prompt-cache-notice")).toBeNull();

    const receipt: CacheReceipt = { conversationId: "T", at: new Date().toISOString(), tokens: 100_000, cacheRead: 90_000, cacheWrite: 0, pauseMs: null };
    act(() => {
      recordCacheReceipt(receipt);
    });
    expect(screen.getByTestId("prompt-cache-line")).toBeTruthy();
    expect(screen.getByTestId("prompt-cache-receipt").textContent).toBe("The last message read 90K tokens from the model's cache.");
  });

  it.each([
    ["60% written and 10% read: the whole conversation", { cacheWrite: 60_000, cacheRead: 10_000 }, "The last message re-processed the whole conversation (100K tokens)."],
    ["most of it, after a long pause", { cacheWrite: 50_000, cacheRead: 30_000, pauseMs: 90 * 60_000 }, "The last message re-processed most of the conversation (50K of 100K tokens) after a 1 h 30 min pause."],
    ["a pause under a minute is not told", { cacheWrite: 100_000, cacheRead: 0, pauseMs: 59_000 }, "The last message re-processed the whole conversation (100K tokens)."],
    ["read from the cache", { cacheWrite: 1_000, cacheRead: 50_000 }, "The last message read 50K tokens from the model's cache."],
    ["neither", { cacheWrite: 40_000, cacheRead: 40_000 }, null],
  ])("a receipt with %s", (_name, change, line) => {
    const receipt: CacheReceipt = { conversationId: "T", at: "2026-01-01T00:00:00.000Z", tokens: 100_000, pauseMs: null, ...change };
    expect(receiptLine(receipt)).toBe(line);
  });

  it.each([
    [20_000, "1 min"],
    [59 * 60_000, "59 min"],
    [60 * 60_000, "1 h"],
    [47 * 3_600_000 + 59 * 60_000, "47 h 59 min"],
    [48 * 3_600_000, "2 d"],
    [100 * 3_600_000, "4 d"],
  ])("a duration of %i ms is written %s", (ms, text) => {
    expect(durationText(ms)).toBe(text);
  });
});

describe("the conversation the reading takes", () => {
  const live = { journeyId: "j-1", generation: 2, piSessionId: "s-1", piSessionFile: "/s-1.jsonl" };
  const messages = [
    { id: "u-1", role: "user", createdAt: "2026-01-01T00:00:00.000Z" },
    { id: "a-1", role: "assistant", createdAt: "2026-01-01T00:01:00.000Z" },
    { id: "u-2", role: "user", createdAt: "2026-01-01T00:09:00.000Z" },
    { id: "a-2", role: "assistant", createdAt: "2026-01-01T00:09:01.000Z" },
  ];
  it.each([
    ["a record with statistics", { liveIdentity: live, authoritativeContextStats: stats(12), messages }, undefined, { stats: stats(12), lastAnswerAt: "2026-01-01T00:09:01.000Z" }],
    ["statistics of another shape are none", { liveIdentity: live, authoritativeContextStats: { usage: 12 }, messages }, undefined, { stats: null }],
    ["the answer a running turn writes is not the previous one", { liveIdentity: live, messages }, "a-2", { lastAnswerAt: "2026-01-01T00:01:00.000Z" }],
    ["no session file yet, no answer yet", { liveIdentity: { ...live, piSessionFile: "" }, messages: messages.slice(0, 1) }, undefined, { piSessionFile: null, lastAnswerAt: null }],
  ])("%s", (_name, record, excluding, expected) => {
    expect(contextConversationOf(record, "T", excluding)).toMatchObject({ journeyId: "j-1", threadId: "T", generation: 2, ...expected });
  });
});
