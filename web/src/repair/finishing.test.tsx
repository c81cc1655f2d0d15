// A turn that stays finishing: when it reads as stranded, when stopping the wait is
// offered, and the release of a turn whose process already exited.
import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { initialOccupancyView, inspectOccupancy, type OccupancyView, type PiLeaseRecord } from "../record";
import { resetRootStore, rootStore, updateTurn } from "../store";
import { FakeShell } from "../testing/fakeShell";
import { setLanguage } from "../texts";
import {
  exitedLeaseOf,
  finishingTexts,
  startStrandedWatch,
  stopWaitingOffer,
  strandedOf,
  type BelievedRecord,
  type SessionLeaf,
  type Stranded,
} from "./finishing";
import { ExitedTurnNotice, SlowFinishingNotice } from "./FinishingNotices";
import { ledgerFailed } from "./ledgerSlice";
import { FinalizingNotice } from "./SettlementNotices";
import type { RepairPorts } from "./ports";

const workspace = { journeyId: "travel", threadId: "thread-1" };

function lease(change: Partial<PiLeaseRecord> = {}, threadId = "thread-1"): PiLeaseRecord {
  return {
    authority: {
      schemaVersion: "0.1.0",
      journeyId: "travel",
      runId: `agent-run-${threadId}`,
      turnId: `turn-agent-run-${threadId}`,
      threadId,
      generation: 1,
      piSessionId: "session-1",
      ostrelConversationId: "companion-1",
      harnessUserMessageId: "user-1",
      harnessAssistantMessageId: "assistant-1",
    },
    leasePhase: "running",
    processCapacityState: "running",
    cancellationState: "none",
    terminalState: "open",
    ...change,
  };
}

const known = (...entries: PiLeaseRecord[]): OccupancyView => ({
  ...initialOccupancyView,
  status: "known",
  limit: 4,
  journeyWorkspaceShare: 3,
  processCapacityInUse: entries.length,
  entries,
});

describe("a stranded turn", () => {
  const now = Date.parse("2026-01-02T00:01:00.000Z");
  const ago = (ms: number) => new Date(now - ms).toISOString();
  const terminal = (phase: string, updatedMs: number, outcome: string | null = "completed"): BelievedRecord => ({
    phase,
    terminalOutcome: outcome,
    createdAt: ago(60_000),
    updatedAt: ago(updatedMs),
  });
  const open: BelievedRecord = { phase: "running", terminalOutcome: null, createdAt: ago(30_000), updatedAt: ago(30_000) };
  const leaf = (ms: number, change: Partial<SessionLeaf> = {}): SessionLeaf => ({ role: "assistant", stopReason: "stop", timestamp: ago(ms), ...change });
  it.each([
    ["a terminal record 9 seconds old", terminal("terminal_durable", 9_000), null, "none"],
    ["a terminal record 10 seconds old", terminal("terminal_durable", 10_000), null, "completed"],
    ["an interrupted record", terminal("interrupted", 20_000, "cancelled"), null, "stopped"],
    ["an open record whose answer stopped 10 seconds ago", open, leaf(10_000), "open"],
    ["an open record whose answer stopped 9 seconds ago", open, leaf(9_000), "none"],
    ["an open record whose answer was cut at its length", open, leaf(12_000, { stopReason: "length" }), "open"],
    ["an open record whose leaf is a tool call", open, leaf(12_000, { stopReason: "toolUse" }), "none"],
    ["an open record whose leaf is older than the record", open, leaf(40_000), "none"],
    ["an open record without a leaf", open, null, "none"],
    ["no record", null, leaf(20_000), "none"],
  ] as const)("%s", (_name, record, sessionLeaf, expected) => {
    const answer = strandedOf(record, sessionLeaf, now);
    const kind = answer.kind === "none" ? "none" : answer.recordOpen ? "open" : answer.completed ? "completed" : "stopped";
    expect(kind).toBe(expected);
  });
});

describe("watching for a stranded turn", () => {
  afterEach(() => {
    vi.useRealTimers();
  });

  it("lists the journal every 15 seconds and reads the leaf only while the believed run's record is open", async () => {
    vi.useFakeTimers({ now: Date.parse("2026-01-02T00:00:30.000Z") });
    const shell = new FakeShell().install();
    const authority = { ...lease().authority, runId: "agent-run-1", turnId: "turn-agent-run-1" };
    const journal: { records: Record<string, unknown>[] } = { records: [{ authority, phase: "running", revision: 2, terminalOutcome: null, createdAt: "2026-01-02T00:00:00.000Z", updatedAt: "2026-01-02T00:00:00.000Z" }] };
    shell.resolves("list_turn_journal", journal);
    shell.resolves("inspect_pi_session_leaf", { entryId: "a1", entryType: "message", role: "assistant", stopReason: "stop", timestamp: "2026-01-02T00:00:25.000Z" });
    const seen: Stranded[] = [];
    const stop = startStrandedWatch({
      journeyId: "travel",
      threadId: "thread-1",
      generation: 1,
      piSessionId: "session-1",
      piSessionFile: "/data/pi-sessions/session-1.jsonl",
      liveRunId: () => "agent-run-1",
      onChange: (stranded) => seen.push(stranded),
    });
    await vi.advanceTimersByTimeAsync(0);
    // The answer stopped 5 seconds ago: not yet.
    expect(seen).toEqual([{ kind: "none" }]);
    await vi.advanceTimersByTimeAsync(15_000);
    expect(seen.at(-1)).toEqual({ kind: "stranded", recordOpen: true, completed: true });
    // Once the record ended, the leaf is not read again.
    journal.records[0] = { ...journal.records[0], phase: "settled", terminalOutcome: "completed", updatedAt: "2026-01-02T00:00:20.000Z" };
    await vi.advanceTimersByTimeAsync(15_000);
    expect(seen.at(-1)).toEqual({ kind: "stranded", recordOpen: false, completed: true });
    expect(shell.calls.filter((c) => c.command === "inspect_pi_session_leaf")).toHaveLength(2);
    stop();
    await vi.advanceTimersByTimeAsync(30_000);
    expect(shell.calls.filter((c) => c.command === "list_turn_journal")).toHaveLength(3);
  });
});

describe("stopping the wait", () => {
  const start = 1_000_000;
  it.each([
    ["60 seconds without a lease", known(), 60_000, { kind: "none" }],
    ["61 seconds without a lease", known(), 61_000, { kind: "offer", seconds: 61 }],
    ["61 seconds with the lease active", known(lease()), 61_000, { kind: "refused", why: "executing", seconds: 61 }],
    ["61 seconds with another conversation's lease", known(lease({}, "thread-2")), 61_000, { kind: "offer", seconds: 61 }],
    ["61 seconds with the lease finalizing", known(lease({ leasePhase: "finalizing", processCapacityState: "released", terminalState: "completed" })), 61_000, { kind: "offer", seconds: 61 }],
    ["61 seconds with the occupancy unknown", initialOccupancyView, 61_000, { kind: "refused", why: "unknown", seconds: 61 }],
  ] as const)("%s", (_name, view, lasted, expected) => {
    expect(stopWaitingOffer(start, view, workspace, start + lasted)).toEqual(expected);
  });

  it("a confirmed stop ends the wait through the turn, then repairs the Journey", async () => {
    resetRootStore();
    const shell = new FakeShell().install();
    shell.resolves("inspect_pi_invocations", { schemaVersion: "0.1.0", limit: 4, journeyWorkspaceShare: 3, processCapacityInUse: 0, entries: [] });
    shell.resolves("reconcile_pi_backed_ostrel_delivery_debt", []);
    shell.resolves("list_ostrel_append_outbox", []);
    shell.resolves("list_turn_journal", { records: [] });
    await inspectOccupancy();
    vi.useFakeTimers({ toFake: ["Date", "setInterval", "clearInterval"], now: 5_000_000 });
    updateTurn((state) => ({ ...state, finishing: { travel: { startedAt: Date.now(), step: "deliver_outbox_item", stepStartedAt: Date.now() } } }));
    const stopWaiting = vi.fn(() => true);
    const ports = { settlement: {}, showConversation: () => undefined } as unknown as RepairPorts;
    render(<SlowFinishingNotice journeyId="travel" threadId="thread-1" ports={ports} stopWaiting={stopWaiting} />);
    expect(screen.queryByTestId("slow-finishing")).toBeNull();
    act(() => {
      vi.advanceTimersByTime(61_000);
    });
    expect(screen.getByTestId("slow-finishing").textContent).toContain("Still finishing after 61s");
    vi.useRealTimers();
    fireEvent.click(screen.getByRole("button", { name: "Stop waiting" }));
    fireEvent.click(screen.getByRole("button", { name: "Keep waiting" }));
    expect(stopWaiting).not.toHaveBeenCalled();
    fireEvent.click(screen.getByRole("button", { name: "Stop waiting" }));
    const dialog = screen.getByRole("dialog", { name: finishingTexts.stopQuestion });
    await act(async () => {
      fireEvent.click(dialog.querySelectorAll("button")[1] as HTMLButtonElement);
      await new Promise((resolve) => setTimeout(resolve, 0));
    });
    expect(stopWaiting).toHaveBeenCalledWith("travel");
    expect(shell.calls.map((c) => c.command)).toContain("reconcile_pi_backed_ostrel_delivery_debt");
    expect(rootStore.get().repair.outcomes.travel).toEqual({ kind: "converged", anything: false });
  });
});

describe("the finishing notices in Brazilian Portuguese", () => {
  afterEach(() => {
    setLanguage("en");
    vi.useRealTimers();
  });

  it("title the wait by its seconds and ask with the dialog's own words", async () => {
    resetRootStore();
    const shell = new FakeShell().install();
    shell.resolves("inspect_pi_invocations", { schemaVersion: "0.1.0", limit: 4, journeyWorkspaceShare: 3, processCapacityInUse: 0, entries: [] });
    await inspectOccupancy();
    setLanguage("pt-BR");
    vi.useFakeTimers({ toFake: ["Date", "setInterval", "clearInterval"], now: 5_000_000 });
    updateTurn((state) => ({ ...state, finishing: { travel: { startedAt: Date.now(), step: "deliver_outbox_item", stepStartedAt: Date.now() } } }));
    const ports = { settlement: {}, showConversation: () => undefined } as unknown as RepairPorts;
    render(<SlowFinishingNotice journeyId="travel" threadId="thread-1" ports={ports} stopWaiting={() => false} />);
    act(() => {
      vi.advanceTimersByTime(61_000);
    });
    const notice = screen.getByRole("status", { name: "O encerramento está demorando mais que o normal" });
    expect(notice.querySelector("h3")?.textContent).toBe("Ainda terminando depois de 61 s");
    fireEvent.click(screen.getByRole("button", { name: "Parar de esperar" }));
    const dialog = screen.getByRole("dialog", { name: "Parar de esperar por este turno?" });
    expect([...dialog.querySelectorAll("li")].map((item) => item.textContent)).toEqual([
      "A resposta e a sua mensagem já estão guardadas e ficam exatamente como estão.",
      "Se este turno ainda deve uma atualização ao Ostrel, a recuperação a conclui em segundo plano.",
      "Este turno fica registrado como um que não terminou de se concluir, então a demora deixa um rastro.",
    ]);
    expect(screen.getByRole("button", { name: "Continuar esperando" })).toBeTruthy();
  });
});

describe("releasing a turn whose process exited", () => {
  beforeEach(() => {
    resetRootStore();
  });
  afterEach(() => {
    vi.restoreAllMocks();
  });

  it("is offered only for the conversation's held lease whose child exited", () => {
    expect(exitedLeaseOf(known(lease({ childLiveness: "exited" })), workspace)).not.toBeNull();
    for (const childLiveness of ["running", "absent", "unknown", undefined] as const) {
      expect(exitedLeaseOf(known(lease(childLiveness === undefined ? {} : { childLiveness })), workspace)).toBeNull();
    }
    expect(exitedLeaseOf(known(lease({ childLiveness: "exited" }, "thread-2")), workspace)).toBeNull();
    expect(exitedLeaseOf({ ...known(lease({ childLiveness: "exited" })), status: "reconciling" }, workspace)).toBeNull();
  });

  it.each([
    ["the back end releases it", { status: "reaped" }, null],
    ["the back end finds the child still running", { status: "child_still_running" }, "dead child release declined for travel/agent-run-thread-1: child_still_running"],
  ])("after confirming, when %s", async (_name, answer, warning) => {
    const shell = new FakeShell().install();
    const exited = lease({ childLiveness: "exited" });
    shell.resolves("inspect_pi_invocations", { schemaVersion: "0.1.0", limit: 4, journeyWorkspaceShare: 3, processCapacityInUse: 1, entries: [exited] });
    shell.resolves("reap_exited_pi_child", answer);
    await inspectOccupancy();
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    const afterRelease = vi.fn(() => Promise.resolve());
    render(<ExitedTurnNotice journeyId="travel" threadId="thread-1" afterRelease={afterRelease} />);
    expect(screen.getByRole("alert").textContent).toContain("This turn's process has already ended");
    fireEvent.click(screen.getByRole("button", { name: "Release this turn" }));
    fireEvent.click(screen.getByRole("button", { name: "Not now" }));
    expect(shell.calls.filter((c) => c.command === "reap_exited_pi_child")).toEqual([]);
    fireEvent.click(screen.getByRole("button", { name: "Release this turn" }));
    const dialog = screen.getByRole("dialog", { name: "Release this turn?" });
    await act(async () => {
      fireEvent.click(dialog.querySelectorAll("button")[1] as HTMLButtonElement);
      await new Promise((resolve) => setTimeout(resolve, 0));
    });
    expect(shell.calls.filter((c) => c.command === "reap_exited_pi_child").map((c) => c.args)).toEqual([{ journeyId: "travel", runId: "agent-run-thread-1" }]);
    expect(shell.calls.filter((c) => c.command === "inspect_pi_invocations")).toHaveLength(2);
    expect(afterRelease).toHaveBeenCalled();
    expect(warn.mock.calls.map((call) => call[0] as string)).toEqual(warning === null ? [] : [warning]);
  });
});

describe("the finalizing notice", () => {
  const finalizing = lease({ leasePhase: "finalizing", processCapacityState: "released", terminalState: "completed" });
  const ports = { settlement: {}, showConversation: () => undefined } as unknown as RepairPorts;

  async function occupied(entry: PiLeaseRecord): Promise<void> {
    resetRootStore();
    const shell = new FakeShell().install();
    shell.resolves("inspect_pi_invocations", { schemaVersion: "0.1.0", limit: 4, journeyWorkspaceShare: 3, processCapacityInUse: 0, entries: [entry] });
    await inspectOccupancy();
  }

  afterEach(() => {
    vi.useRealTimers();
  });

  it("shows after 300 ms while the conversation's lease finalizes, and not for the owed turn's released lease", async () => {
    await occupied(finalizing);
    vi.useFakeTimers();
    const { rerender } = render(<FinalizingNotice journeyId="travel" threadId="thread-1" owedRunId={null} ports={ports} />);
    act(() => {
      vi.advanceTimersByTime(299);
    });
    expect(screen.queryByTestId("finalizing-notice")).toBeNull();
    act(() => {
      vi.advanceTimersByTime(1);
    });
    expect(screen.getByRole("status").textContent).toContain("Finalizing turn…");
    rerender(<FinalizingNotice journeyId="travel" threadId="thread-2" owedRunId={null} ports={ports} />);
    act(() => {
      vi.advanceTimersByTime(700);
    });
    expect(screen.queryByTestId("finalizing-notice")).toBeNull();
    rerender(<FinalizingNotice journeyId="travel" threadId="thread-1" owedRunId="agent-run-thread-1" ports={ports} />);
    act(() => {
      vi.advanceTimersByTime(1_000);
    });
    expect(screen.queryByTestId("finalizing-notice")).toBeNull();
  });

  it("with an error text, shows at once as the alert with its cause and the repair", async () => {
    await occupied(finalizing);
    ledgerFailed("travel", "ostrel_append_idempotency_conflict", false);
    rootStore.set((s) => ({ ...s, repair: { ...s.repair, outboxes: { travel: [{ schemaVersion: "1.1.0", itemId: "turn-1", journeyId: "travel", threadId: "thread-1", generation: 1, conversationId: "companion-1", createdAt: "x" }] } } }));
    render(<FinalizingNotice journeyId="travel" threadId="thread-1" owedRunId={null} ports={ports} />);
    const alert = screen.getByRole("alert");
    expect(alert.textContent).toContain("Conversation synchronization needs attention");
    expect(alert.textContent).toContain("Ostrel already holds a message with this identity and different content");
    expect(screen.getByRole("button", { name: "Repair synchronization" })).not.toBeNull();
  });
});
