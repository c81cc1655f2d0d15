// The repair on the page, against a stand-in back end that answers as the outbox, the
// journal, the conversation store and the companion's home do: a turn whose delivery
// failed is completed from its preserved evidence, a repair that fails again says so, and
// nothing reaches the home twice or leaves the outbox without the home's receipt.
import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import {
  addTurnMessages,
  commitHarnessTurn,
  commitPi,
  conversationForThread,
  inspectOccupancy,
  readCapacitySnapshot,
  storedDocumentText,
  updateLedger,
  type DedicatedConversation,
  type TurnThread,
} from "../record";
import { resetRootStore, rootStore, updateTurn } from "../store";
import { FakeShell } from "../testing/fakeShell";
// The other areas' test fixtures are not part of their interfaces.
// eslint-disable-next-line no-restricted-imports
import { answerJournalAndLeases } from "../turn/fakeBackEnd";
import { setLanguage } from "../texts";
import { Settlement, initialTurnState, type RuntimeEntry, type SettlementNotice } from "../turn";
import { ledgerFailed, ledgerSettled } from "./ledgerSlice";
import type { RepairPorts } from "./ports";
import { listOwed } from "./readings";
import {
  automaticPreparationFailed,
  forgetTriedTurns,
  repairAfterOpening,
  repairSynchronization,
  repairWhenOpened,
  startRepair,
} from "./repair";
import { RecoveryRoutes, syncPending } from "./RecoveryRoutes";
import { refusalTexts, SyncNotice } from "./SyncNotice";

type Json = Record<string, unknown>;

const AT = "2026-01-01T00:00:00.000Z";
const thread: TurnThread = {
  ready: true,
  journeyId: "travel",
  threadId: "thread-1",
  active: {
    generation: 1,
    status: "ready",
    piSessionId: "session-1",
    piSessionFile: "/data/pi-sessions/session-1.jsonl",
    ostrelConversationId: "companion-1",
    activationReceiptActivatedAt: AT,
  },
};

const ids = (n: number) => ({
  runId: `agent-run-${String(n)}`,
  turnId: `turn-agent-run-${String(n)}`,
  user: `user-${String(n)}`,
  assistant: `assistant-${String(n)}`,
  createdAt: `2026-01-02T00:00:0${String(n)}.000Z`,
});

// What the turn's settlement left when the companion could not take it: the turn saved
// with its Pi and harness sides committed, its answer in the journal's evidence.
function savedTurn(conversation: DedicatedConversation, n: number, answer: string): DedicatedConversation {
  const id = ids(n);
  let c = addTurnMessages(conversation, {
    turnId: id.turnId,
    runId: id.runId,
    user: { id: id.user, role: "user", content: `Question ${String(n)}`, createdAt: id.createdAt },
    assistant: { id: id.assistant, role: "assistant", content: answer, createdAt: id.createdAt },
  });
  c = updateLedger(c, (ledger) =>
    commitPi(ledger, {
      turnId: id.turnId,
      userEntryId: `u${String(n)}`,
      assistantEntryId: `a${String(n)}`,
      leafEntryId: `a${String(n)}`,
      entryCount: 2 * n,
      sessionFile: "/data/pi-sessions/session-1.jsonl",
      committedAt: id.createdAt,
    }),
  );
  return commitHarnessTurn(c, id.turnId, id.createdAt);
}

function record(n: number, phase: string): Json {
  const id = ids(n);
  return {
    authority: {
      schemaVersion: "0.1.0",
      journeyId: "travel",
      runId: id.runId,
      turnId: id.turnId,
      threadId: "thread-1",
      generation: 1,
      piSessionId: "session-1",
      ostrelConversationId: "companion-1",
      harnessUserMessageId: id.user,
      harnessAssistantMessageId: id.assistant,
    },
    phase,
    terminalOutcome: "completed",
    terminalEvidence: {
      piExecution: {
        userEntryId: `u${String(n)}`,
        assistantEntryId: `a${String(n)}`,
        leafEntryId: `a${String(n)}`,
        entryCount: 2 * n,
        assistantText: `Answer ${String(n)}`,
        assistantTextTruncated: false,
        startedAt: id.createdAt,
        committedAt: id.createdAt,
      },
    },
    revision: 3,
    createdAt: id.createdAt,
    updatedAt: id.createdAt,
  };
}

function item(n: number): Json {
  const id = ids(n);
  return {
    schemaVersion: "1.1.0",
    itemId: id.turnId,
    journeyId: "travel",
    threadId: "thread-1",
    generation: 1,
    conversationId: "companion-1",
    createdAt: id.createdAt,
    messages: [
      { id: id.user, role: "user", content: `Question ${String(n)}` },
      { id: id.assistant, role: "assistant", content: `Answer ${String(n)}` },
    ],
  };
}

const summary = (i: Json) => Object.fromEntries(Object.entries(i).filter(([key]) => key !== "messages"));

class RepairBackEnd extends FakeShell {
  records: Json[] = [];
  stored: string | null = null;
  saves: Json[] = [];
  outbox: Json[] = [];
  leases: Json[] = [];
  timings: Json[] = [];
  // The companion's home: message id -> content, and the items whose receipt it recorded.
  home = new Map<string, string>();
  receipts = new Set<string>();
  hostDown = false;
  readonly scripted = new Map<string, (args: Json) => unknown>();

  constructor() {
    super();
    const on = (command: string, handler: (args: Json) => unknown) => this.scripted.set(command, handler);
    const listing = (args: Json) => this.outbox.filter((i) => i.journeyId === args.journeyId).map(summary);
    on("reconcile_pi_backed_ostrel_delivery_debt", listing);
    on("list_ostrel_append_outbox", listing);
    on("list_turn_journal", () => ({ schemaVersion: "0.1.0", records: this.records, savedAt: AT }));
    answerJournalAndLeases(on, this);
    on("load_dedicated_journey_conversation", () => this.stored);
    on("append_settlement_timing", (args) => {
      this.timings.push(args.record as Json);
      return null;
    });
    on("save_dedicated_journey_conversation", (args) => {
      this.saves.push(args);
      this.stored = args.payload as string;
      return null;
    });
    on("load_dedicated_journey_conversation_metadata", () => {
      if (this.stored === null) return null;
      const document = JSON.parse(this.stored) as { conversation: Json };
      return JSON.stringify({ ...document, conversation: { ...document.conversation, messages: [] } });
    });
    on("enqueue_ostrel_append_item", (args) => {
      this.outbox.push(JSON.parse(args.payload as string) as Json);
      return null;
    });
    const deliver = (queued: Json | undefined) => {
      if (queued === undefined) throw new Error("ostrel_append_item_missing");
      if (this.hostDown) throw new Error("ostrel_append_process_failed");
      const messages = (queued.messages as Json[]).map((m) => {
        const state = this.home.has(m.id as string) ? "existing" : "inserted";
        this.home.set(m.id as string, m.content as string);
        return { id: m.id, state };
      });
      this.receipts.add(queued.itemId as string);
      const inserted = messages.filter((m) => m.state === "inserted").length;
      return {
        schemaVersion: "1.0.0",
        status: "accepted",
        conversationId: queued.conversationId,
        journeyId: queued.journeyId,
        insertedCount: inserted,
        existingCount: 2 - inserted,
        messages,
      };
    };
    on("deliver_pi_backed_ostrel_outbox_item", (args) => {
      const queued = this.outbox.find((i) => i.itemId === args.itemId && i.journeyId === args.journeyId);
      if (queued?.schemaVersion !== "1.1.0") throw new Error("ostrel_append_pi_backed_item_required");
      return deliver(queued);
    });
    on("append_ostrel_outbox_item", (args) => {
      const queued = this.outbox.find((i) => i.itemId === args.itemId);
      if (queued !== undefined && queued.itemId !== (args.runAuthority as Json).turnId) throw new Error("ostrel_append_authority_mismatch");
      return deliver(queued);
    });
    // As the back end acknowledges: only an item whose receipt the home recorded, and
    // whose turn the saved conversation shows committed, leaves the outbox.
    on("acknowledge_ostrel_append_item", (args) => {
      const queued = this.outbox.find((i) => i.itemId === args.itemId && i.conversationId === args.conversationId);
      if (queued === undefined) return { status: "already_acknowledged" };
      if (!this.receipts.has(args.itemId as string)) throw new Error("ostrel_append_delivery_unconfirmed");
      const turns = ((JSON.parse(this.stored ?? "{}") as { conversation?: DedicatedConversation }).conversation?.reconciliation.turns ?? []);
      if (turns.find((t) => t.turnId === args.itemId)?.ostrel.state !== "committed") throw new Error("ostrel_append_acknowledgement_missing");
      this.outbox = this.outbox.filter((i) => i !== queued);
      return { status: "acknowledged" };
    });
  }

  override invoke(command: string, args?: Record<string, unknown> | Uint8Array): Promise<unknown> {
    const handler = this.scripted.get(command);
    if (handler === undefined) return super.invoke(command, args);
    this.calls.push({ command, args });
    try {
      return Promise.resolve(handler((args ?? {}) as Json));
    } catch (error: unknown) {
      return Promise.reject(error instanceof Error ? error : new Error(String(error)));
    }
  }

  count(command: string): number {
    return this.calls.filter((call) => call.command === command).length;
  }

  storedConversation(): DedicatedConversation {
    return (JSON.parse(this.stored ?? "null") as { conversation: DedicatedConversation }).conversation;
  }
}

let shell: RepairBackEnd;
let shown: DedicatedConversation[];
let ports: RepairPorts;

// A Journey whose turns 1..n were saved and queued but never reached the home.
async function owed(turns: { n: number; phase: string; answer?: string }[]): Promise<void> {
  let conversation = conversationForThread(thread, new Date(AT));
  for (const turn of turns) {
    conversation = savedTurn(conversation, turn.n, turn.answer ?? `Answer ${String(turn.n)}`);
    shell.records.push(record(turn.n, turn.phase));
    shell.outbox.push(item(turn.n));
  }
  shell.stored = storedDocumentText(conversation, AT);
  await inspectOccupancy();
}

beforeEach(() => {
  resetRootStore();
  shell = new RepairBackEnd().install();
  shown = [];
  const settlement = new Settlement({
    readThread: () => Promise.resolve({ ready: true, activeGeneration: 1 }),
    putCatalogEntry: () => undefined,
    acceptOccupancy: (snapshot) => readCapacitySnapshot(snapshot) !== null,
    markOccupancyUnknown: () => undefined,
  });
  ports = { settlement, showConversation: (conversation) => shown.push(conversation), readGeneration: () => Promise.resolve(null) };
});

afterEach(() => {
  vi.useRealTimers();
  setLanguage("en");
});

const press = async (name: string | RegExp) => {
  await act(async () => {
    fireEvent.click(screen.getByRole("button", { name }));
    await new Promise((resolve) => setTimeout(resolve, 0));
  });
};

describe("a turn whose delivery failed", () => {
  it("raises attention with its cause, and the repair completes it from the saved evidence", async () => {
    // The settlement saved the turn before its answer's text: the journal's evidence has it.
    await owed([{ n: 1, phase: "outbox_enqueued", answer: "" }]);
    shell.leases.push({
      authority: record(1, "x").authority,
      leasePhase: "finalizing",
      processCapacityState: "released",
      cancellationState: "none",
      terminalState: "completed",
    });
    await inspectOccupancy();
    await listOwed("travel");
    ledgerFailed("travel", "ostrel_append_timed_out", false);
    ledgerFailed("travel", "ostrel_append_timed_out", false);
    render(<SyncNotice journeyId="travel" ports={ports} />);
    expect(screen.getByRole("alert").textContent).toContain("Conversation synchronization needs attention");
    expect(screen.getByTestId("sync-cause").textContent).toMatch(/^Ostrel did not answer within 30 seconds/);
    expect(screen.getByTestId("sync-error").textContent).toContain("ostrel_append_timed_out");
    expect(screen.getByRole("alert").textContent).toContain("No recovery action will run the agent again.");

    await press("Repair synchronization");

    expect(screen.queryByRole("alert")).toBeNull();
    expect(shell.outbox).toEqual([]);
    expect([...shell.home.values()]).toEqual(["Question 1", "Answer 1"]);
    expect(shell.records[0]).toMatchObject({ phase: "settled" });
    expect(shell.leases).toEqual([]);
    expect(shell.saves.map((s) => [s.mode, s.outboxItemId])).toEqual([["generation_scoped_post_frontier", "turn-agent-run-1"]]);
    const saved = shell.storedConversation();
    expect(saved.messages.map((m) => m.content)).toEqual(["Question 1", "Answer 1"]);
    expect(saved.reconciliation.turns[0]).toMatchObject({ harness: { state: "committed" }, pi: { state: "committed" }, ostrel: { state: "committed" } });
    expect(shown.at(-1)?.reconciliation.turns[0]?.ostrel.state).toBe("committed");
    const timing = shell.timings[0];
    expect(Object.keys(timing ?? {}).sort()).toEqual(["finishedAt", "generation", "journeyId", "outcome", "phases", "recovery", "runId", "schemaVersion", "startedAt", "totalMs", "turnId"]);
    expect(timing).toMatchObject({ outcome: "settled", recovery: { route: "pi_backed_outbox" }, runId: "agent-run-1" });
    expect((timing?.phases as { phase: string; outcome: string }[]).map((p) => `${p.phase}:${p.outcome}`)).toEqual([
      "inspect_transcript:completed",
      "inspect_occupancy:completed",
      "deliver_outbox:completed",
      "save_projection:completed",
      "advance_journal:completed",
      "acknowledge_outbox:completed",
    ]);
    // The agent never ran again.
    expect(shell.count("start_pi_invocation")).toBe(0);
    expect(rootStore.get().repair.ledgers.travel?.consecutiveFailures ?? 0).toBe(0);
  });

  it("a repair that fails again keeps the item, tells why at once, and the next one completes it", async () => {
    await owed([{ n: 1, phase: "outbox_enqueued" }]);
    await listOwed("travel");
    ledgerFailed("travel", "ostrel_append_process_failed", false);
    vi.useFakeTimers({ toFake: ["Date", "setTimeout", "clearTimeout"], now: Date.now() });
    render(<SyncNotice journeyId="travel" ports={ports} />);
    // One failure that names no contract code: no attention for its first 10 seconds.
    expect(screen.queryByRole("alert")).toBeNull();
    act(() => {
      vi.advanceTimersByTime(10_000);
    });
    expect(screen.queryByRole("alert")).not.toBeNull();
    vi.useRealTimers();

    shell.hostDown = true;
    await press("Repair synchronization");
    const failure = "synchronization_convergence_partial:turn-agent-run-1:ostrel_append_process_failed";
    expect(screen.getByTestId("sync-error").textContent).toContain(failure);
    expect(screen.getByTestId("sync-outcome").textContent).toContain(`Recovery ran and failed: ${failure}`);
    expect(rootStore.get().repair.ledgers.travel?.consecutiveFailures).toBe(2);
    // Nothing was acknowledged without the home's receipt: the item waits, as it was.
    expect(shell.count("acknowledge_ostrel_append_item")).toBe(0);
    expect(shell.outbox.map((i) => i.itemId)).toEqual(["turn-agent-run-1"]);
    expect(shell.records[0]).toMatchObject({ phase: "outbox_enqueued" });

    shell.hostDown = false;
    await press("Repair synchronization");
    expect(screen.queryByRole("alert")).toBeNull();
    expect(shell.outbox).toEqual([]);
    expect(shell.home.size).toBe(2);
  });

  it("tells it in Brazilian Portuguese, the cause and a repair that failed again included", async () => {
    setLanguage("pt-BR");
    await owed([{ n: 1, phase: "outbox_enqueued" }]);
    await listOwed("travel");
    ledgerFailed("travel", "ostrel_append_conversation_unavailable", false);
    render(<SyncNotice journeyId="travel" ports={ports} />);
    const alert = screen.getByRole("alert");
    for (const text of [
      "A sincronização da conversa precisa de atenção",
      "O agente parou, mas o Tesselin não conseguiu concluir o salvamento preservado.",
      "Detalhes",
      "Nenhuma ação de recuperação roda o agente de novo.",
    ]) {
      expect(alert.textContent).toContain(text);
    }
    expect(screen.getByTestId("sync-cause").textContent).toBe("O Ostrel não guarda mais esta Conversa. O Tesselin não vai recriá-la sem avisar.");
    shell.hostDown = true;
    await press("Reparar a sincronização");
    expect(screen.getByTestId("sync-outcome").textContent).toMatch(/^A recuperação rodou e falhou: synchronization_convergence_partial:turn-agent-run-1:/);
  });

  it("repairs owed items oldest first, and one that fails does not stop the next", async () => {
    await owed([
      { n: 2, phase: "outbox_enqueued" },
      { n: 1, phase: "outbox_enqueued" },
    ]);
    // The first turn's conversation binding was refused by the home.
    const deliver = shell.invoke.bind(shell);
    vi.spyOn(shell, "invoke").mockImplementation((command, args) => {
      if (command === "deliver_pi_backed_ostrel_outbox_item" && (args as Json).itemId === "turn-agent-run-1") {
        shell.calls.push({ command, args });
        return Promise.reject(new Error("ostrel_append_journey_mismatch"));
      }
      return deliver(command, args);
    });
    const outcome = await repairSynchronization("travel", ports);
    expect(outcome).toEqual({ kind: "failed", message: "synchronization_convergence_partial:turn-agent-run-1:ostrel_append_journey_mismatch" });
    const delivered = shell.calls.filter((c) => c.command === "deliver_pi_backed_ostrel_outbox_item").map((c) => (c.args as Json).itemId);
    expect(delivered).toEqual(["turn-agent-run-1", "turn-agent-run-2"]);
    expect(shell.outbox.map((i) => i.itemId)).toEqual(["turn-agent-run-1"]);
    render(<SyncNotice journeyId="travel" ports={ports} />);
    // A contract code needs attention at the first failure.
    expect(screen.getByTestId("sync-cause").textContent).toMatch(/^Ostrel holds this Conversation under a different Journey/);
  });
});

it("the repair button waits for the occupancy, and says so while the repair runs", async () => {
  await owed([{ n: 1, phase: "outbox_enqueued" }]);
  await listOwed("travel");
  ledgerFailed("travel", "ostrel_append_journey_mismatch", false);
  rootStore.set((s) => ({ ...s, record: { ...s.record, occupancy: { ...s.record.occupancy, status: "reconciling" } } }));
  render(<SyncNotice journeyId="travel" ports={ports} />);
  expect(screen.getByRole<HTMLButtonElement>("button", { name: "Repair synchronization" }).disabled).toBe(true);
  await act(async () => {
    await inspectOccupancy();
  });
  let release: (value: unknown) => void = () => undefined;
  const invoke = shell.invoke.bind(shell);
  vi.spyOn(shell, "invoke").mockImplementation((command, args) =>
    command === "reconcile_pi_backed_ostrel_delivery_debt"
      ? new Promise((resolve) => {
          release = resolve;
        }).then(() => invoke(command, args))
      : invoke(command, args),
  );
  await press("Repair synchronization");
  // While it runs the ledger is in flight: the notice waits for its answer.
  expect(rootStore.get().repair.repairing).toBe("travel");
  expect(screen.queryByRole("alert")).toBeNull();
  await act(async () => {
    release(null);
    await new Promise((resolve) => setTimeout(resolve, 0));
  });
  expect(shell.outbox).toEqual([]);
  expect(screen.queryByRole("alert")).toBeNull();
});

describe("nothing reaches the home twice", () => {
  it("a turn settled but still queued is delivered again, answered existing, and only then let go", async () => {
    // The program stopped after the journal recorded the turn settled, before the
    // acknowledgement: the home already holds both messages.
    await owed([{ n: 1, phase: "settled" }]);
    shell.home.set("user-1", "Question 1").set("assistant-1", "Answer 1");
    const conversation = shell.storedConversation();
    shell.stored = storedDocumentText(
      updateLedger(conversation, (ledger) => ({
        ...ledger,
        turns: ledger.turns.map((t) => ({ ...t, ostrel: { state: "committed", userMessageId: "user-1", assistantMessageId: "assistant-1", committedAt: AT } })),
      })),
      AT,
    );
    const answers: unknown[] = [];
    const invoke = shell.invoke.bind(shell);
    vi.spyOn(shell, "invoke").mockImplementation(async (command, args) => {
      const answer = await invoke(command, args);
      if (command === "deliver_pi_backed_ostrel_outbox_item") answers.push(answer);
      return answer;
    });

    expect(await repairSynchronization("travel", ports)).toEqual({ kind: "converged", anything: true });
    expect(answers).toMatchObject([{ insertedCount: 0, existingCount: 2 }]);
    expect(shell.outbox).toEqual([]);
    expect(shell.home.size).toBe(2);
    expect(shell.saves).toEqual([]);
    const commands = shell.calls.map((c) => c.command);
    expect(commands.indexOf("acknowledge_ostrel_append_item")).toBeGreaterThan(commands.indexOf("deliver_pi_backed_ostrel_outbox_item"));
  });

  it("a receipt that does not name the turn's messages lets nothing go", async () => {
    await owed([{ n: 1, phase: "outbox_enqueued" }]);
    const invoke = shell.invoke.bind(shell);
    vi.spyOn(shell, "invoke").mockImplementation(async (command, args) => {
      const answer = await invoke(command, args);
      if (command !== "deliver_pi_backed_ostrel_outbox_item") return answer;
      const receipt = answer as Json;
      return { ...receipt, messages: [...(receipt.messages as Json[])].reverse() };
    });
    expect(await repairSynchronization("travel", ports)).toEqual({
      kind: "failed",
      message: "synchronization_convergence_partial:turn-agent-run-1:ostrel_append_invalid_receipt",
    });
    expect(shell.count("acknowledge_ostrel_append_item")).toBe(0);
    expect(shell.saves).toEqual([]);
    expect(shell.outbox).toHaveLength(1);
  });
});

describe("the other owed turns", () => {
  it("a completed turn the journal holds as projected, never queued, is queued, delivered and acknowledged", async () => {
    await owed([{ n: 1, phase: "projected" }]);
    shell.outbox = [];
    expect(await repairSynchronization("travel", ports)).toEqual({ kind: "converged", anything: true });
    const commands = shell.calls.map((c) => c.command);
    expect(commands.filter((c) => ["enqueue_ostrel_append_item", "append_ostrel_outbox_item", "acknowledge_ostrel_append_item"].includes(c))).toEqual([
      "enqueue_ostrel_append_item",
      "append_ostrel_outbox_item",
      "acknowledge_ostrel_append_item",
    ]);
    expect(shell.outbox).toEqual([]);
    expect(shell.records[0]).toMatchObject({ phase: "settled" });
    expect([...shell.home.values()]).toEqual(["Question 1", "Answer 1"]);
    expect(shell.timings.map((t) => (t.recovery as Json).route)).toEqual(["projected_resume"]);
  });

  it("an item of the earlier schema is delivered under its turn's own authority", async () => {
    await owed([{ n: 1, phase: "outbox_enqueued" }]);
    shell.outbox = [{ ...item(1), schemaVersion: "1.0.0" }];
    expect(await repairSynchronization("travel", ports)).toEqual({ kind: "converged", anything: true });
    expect(shell.count("deliver_pi_backed_ostrel_outbox_item")).toBe(0);
    const append = shell.calls.find((c) => c.command === "append_ostrel_outbox_item")?.args as Json;
    expect(append.runAuthority).toMatchObject({ runId: "agent-run-1", harnessUserMessageId: "user-1", harnessAssistantMessageId: "assistant-1" });
    expect(shell.outbox).toEqual([]);
    expect(shell.records[0]).toMatchObject({ phase: "settled" });
  });
});

describe("a turn the saved conversation lacks", () => {
  it("is rebuilt from the session entries the evidence names; without them that item fails and the next goes on", async () => {
    await owed([
      { n: 1, phase: "outbox_enqueued" },
      { n: 2, phase: "outbox_enqueued" },
    ]);
    // The generation's conversation was never saved; the session holds only turn 2.
    shell.stored = null;
    const entry = (entryId: string, role: string, visibleText: string, timestamp: string) => ({ entryId, role, visibleText, timestamp });
    // Turn 2 lies in the chapter before the current one; the reading stops once it has it.
    shell.answersWith("inspect_dedicated_pi_transcript", (args) => {
      if (args.before === undefined) {
        return { schemaVersion: "0.1.0", entries: [entry("u9", "user", "Later", "2026-01-03T00:00:00.000Z")], window: { earlierCursor: "40:u2" } };
      }
      if (args.before === "40:u2") {
        return {
          schemaVersion: "0.1.0",
          entries: [entry("u2", "user", "Question 2", "2026-01-02T00:00:02.100Z"), entry("a2", "assistant", "Answer 2 as shown", "2026-01-02T00:00:02.900Z")],
          window: { earlierCursor: "0:u0" },
        };
      }
      return { schemaVersion: "0.1.0", entries: [entry("u0", "user", "First", "2026-01-01T00:00:00.000Z")], window: { earlierCursor: null } };
    });
    const withThread: RepairPorts = { ...ports, readGeneration: () => Promise.resolve(thread.active) };

    expect(await repairSynchronization("travel", withThread)).toEqual({
      kind: "failed",
      message: "synchronization_convergence_partial:turn-agent-run-1:ostrel_append_complete_durable_evidence_missing",
    });
    const inspections = shell.calls.filter((c) => c.command === "inspect_dedicated_pi_transcript").map((c) => c.args as Json);
    expect(inspections[0]).toMatchObject({ allowInactiveGeneration: true, scope: "current_segment", detail: "view", sessionFile: "/data/pi-sessions/session-1.jsonl" });
    // Turn 1's entries are nowhere: every page is read, the first once (kept since).
    expect(inspections.filter((args) => args.before === "40:u2").length).toBe(1);
    expect(inspections.some((args) => args.before === "0:u0")).toBe(true);
    expect(shell.outbox.map((i) => i.itemId)).toEqual(["turn-agent-run-1"]);
    const saved = shell.storedConversation();
    expect(saved.messages.map((m) => [m.id, m.content, m.createdAt])).toEqual([
      ["user-2", "Question 2", "2026-01-02T00:00:02.100Z"],
      ["assistant-2", "Answer 2", "2026-01-02T00:00:02.900Z"],
    ]);
    expect(saved.reconciliation.turns[0]).toMatchObject({ turnId: "turn-agent-run-2", pi: { state: "committed" }, ostrel: { state: "committed" } });
    expect(shell.records.map((r) => r.phase)).toEqual(["outbox_enqueued", "settled"]);
  });

  it("without the thread's record of the generation, nothing is rebuilt", async () => {
    await owed([{ n: 1, phase: "outbox_enqueued" }]);
    shell.stored = null;
    expect(await repairSynchronization("travel", ports)).toEqual({
      kind: "failed",
      message: "synchronization_convergence_partial:turn-agent-run-1:ostrel_append_complete_durable_projection_missing",
    });
    expect(shell.count("deliver_pi_backed_ostrel_outbox_item")).toBe(0);
  });
});

describe("the recovery routes", () => {
  it("offer the retry beside a new conversation and a reset, and readiness reads sync_pending meanwhile", async () => {
    await owed([{ n: 1, phase: "outbox_enqueued" }]);
    await listOwed("travel");
    ledgerFailed("travel", "ostrel_append_conversation_unavailable", false);
    const conversation = shell.storedConversation();
    const startNew = vi.fn();
    expect(syncPending(rootStore.get(), "travel", false, Date.now())).toBe(true);
    expect(syncPending(rootStore.get(), "travel", true, Date.now())).toBe(false);
    render(<RecoveryRoutes conversation={conversation} unsettledRecord={false} finalizing={false} ports={ports} startNew={startNew} reset={null} preparationError={null} />);
    const routes = screen.getByTestId("recovery-routes");
    expect(routes.textContent).toContain("Repair Ostrel synchronization");
    expect(routes.textContent).toContain("Creates a separate local Conversation without changing this one.");
    expect(screen.queryByRole("button", { name: "Reset agent context" })).toBeNull();
    expect(screen.getByTestId("recovery-routes-error").textContent).toBe("ostrel_append_conversation_unavailable");
    expect(screen.getByTestId("recovery-routes-cause").textContent).toBe("Ostrel no longer holds this Conversation. Tesselin will not recreate it silently.");
    fireEvent.click(screen.getByRole("button", { name: "Start new Conversation" }));
    expect(startNew).toHaveBeenCalled();
    await press("Retry Ostrel synchronization");
    expect(shell.outbox).toEqual([]);
    expect(screen.queryByTestId("recovery-routes")).toBeNull();
    expect(syncPending(rootStore.get(), "travel", false, Date.now())).toBe(false);
  });

  it("stay while their retry runs, its label marked and every route held, though attention waits meanwhile", async () => {
    await owed([{ n: 1, phase: "outbox_enqueued" }]);
    await listOwed("travel");
    ledgerFailed("travel", "ostrel_append_conversation_unavailable", false);
    const deliver = shell.scripted.get("deliver_pi_backed_ostrel_outbox_item");
    let letGo: () => void = () => undefined;
    const held = new Promise<void>((resolve) => {
      letGo = resolve;
    });
    shell.scripted.set("deliver_pi_backed_ostrel_outbox_item", async (args) => {
      await held;
      return deliver?.(args);
    });
    render(<RecoveryRoutes conversation={shell.storedConversation()} unsettledRecord={false} finalizing={false} ports={ports} startNew={vi.fn()} reset={null} preparationError={null} />);
    await press("Retry Ostrel synchronization");
    await waitFor(() => {
      expect(shell.count("deliver_pi_backed_ostrel_outbox_item")).toBe(1);
    });
    expect(screen.getByRole<HTMLButtonElement>("button", { name: "Retry Ostrel synchronization…" }).disabled).toBe(true);
    expect(screen.getByRole<HTMLButtonElement>("button", { name: "Start new Conversation" }).disabled).toBe(true);
    await act(async () => {
      letGo();
      await held;
    });
    await waitFor(() => {
      expect(screen.queryByTestId("recovery-routes")).toBeNull();
    });
    expect(shell.outbox).toEqual([]);
  });

  it("while a run of the Journey streams, show nothing", async () => {
    await owed([{ n: 1, phase: "outbox_enqueued" }]);
    await listOwed("travel");
    ledgerFailed("travel", "ostrel_append_conversation_unavailable", false);
    const busy = { journeyId: "travel", isStreaming: true, isFinalizingTurn: false, agentRun: { status: "running" } } as RuntimeEntry;
    updateTurn(() => ({ ...initialTurnState, entries: { "travel|thread-2": busy } }));
    expect(syncPending(rootStore.get(), "travel", false, Date.now())).toBe(false);
    render(<RecoveryRoutes conversation={shell.storedConversation()} unsettledRecord={false} finalizing={false} ports={ports} startNew={null} reset={null} preparationError={null} />);
    expect(screen.queryByTestId("recovery-routes")).toBeNull();
  });
});

describe("a repair that starts by itself", () => {
  it("when a conversation opens with delivery owed, and not while the occupancy is unknown", async () => {
    await owed([{ n: 1, phase: "outbox_enqueued" }]);
    rootStore.set((s) => ({ ...s, record: { ...s.record, occupancy: { ...s.record.occupancy, status: "unknown" } } }));
    expect(await repairWhenOpened("travel", ports)).toBeNull();
    expect(rootStore.get().repair.outboxes.travel).toHaveLength(1);
    await inspectOccupancy();
    expect(await repairWhenOpened("travel", ports)).toEqual({ kind: "converged", anything: true });
    expect(shell.outbox).toEqual([]);
  });

  it("a listing that fails is a ledger failure whose evidence could not be read", async () => {
    const failing = new FakeShell().install().rejects("list_ostrel_append_outbox", "Could not read the outbox.");
    expect(await listOwed("travel")).toBeNull();
    expect(rootStore.get().repair.ledgers.travel).toMatchObject({ consecutiveFailures: 1, evidenceUnavailable: true, lastFailureReason: "Could not read the outbox." });
    expect(failing.calls).toHaveLength(1);
  });

  it("once per projected turn the conversation already shows delivered, and tells when the journal cannot be read", async () => {
    await owed([{ n: 1, phase: "projected" }]);
    shell.outbox = [];
    const delivered = updateLedger(shell.storedConversation(), (ledger) => ({
      ...ledger,
      turns: ledger.turns.map((t) => ({ ...t, ostrel: { state: "committed", userMessageId: "user-1", assistantMessageId: "assistant-1", committedAt: AT } })),
    }));
    forgetTriedTurns();
    expect(await repairAfterOpening(delivered, ports)).toBeNull();
    expect(await repairAfterOpening(delivered, ports)).toBeNull();
    expect(shell.count("reconcile_pi_backed_ostrel_delivery_debt")).toBe(1);
    new FakeShell().install().rejects("list_turn_journal", "turn_journal_unavailable");
    expect(await repairAfterOpening(delivered, ports)).toBe(automaticPreparationFailed);
  });
});

describe("a repair refused", () => {
  const busy = { journeyId: "travel", isStreaming: true, isFinalizingTurn: false, agentRun: { status: "running" } } as RuntimeEntry;
  const activeLease = { leasePhase: "running", processCapacityState: "running", cancellationState: "none", terminalState: "open" };
  it.each([
    ["another repair in flight", "recovery_in_flight"],
    ["the occupancy not yet read", "occupancy_unknown"],
    ["a live Pi process of the Journey", "native_execution_active"],
    ["a run of the Journey still streaming", "renderer_streaming"],
  ] as const)("while %s", async (_name, reason) => {
    await owed([{ n: 1, phase: "outbox_enqueued" }]);
    if (reason === "recovery_in_flight") rootStore.set((s) => ({ ...s, repair: { ...s.repair, repairing: "other" } }));
    if (reason === "occupancy_unknown") rootStore.set((s) => ({ ...s, record: { ...s.record, occupancy: { ...s.record.occupancy, status: "reconciling" } } }));
    if (reason === "native_execution_active") {
      shell.leases.push({ authority: record(9, "x").authority, ...activeLease });
      await inspectOccupancy();
    }
    if (reason === "renderer_streaming") updateTurn(() => ({ ...initialTurnState, entries: { "travel|thread-1": busy } }));
    expect(await repairSynchronization("travel", ports)).toEqual({ kind: "refused", reason });
    expect(shell.count("reconcile_pi_backed_ostrel_delivery_debt")).toBe(0);
    expect(refusalTexts[reason]).toMatch(/^Recovery did not run: /);
  });
});

it("a repair put off by a run still holding the Journey is no failure", async () => {
  await owed([{ n: 1, phase: "outbox_enqueued" }]);
  await listOwed("travel");
  ledgerFailed("travel", "ostrel_append_timed_out", false);
  const invoke = shell.invoke.bind(shell);
  vi.spyOn(shell, "invoke").mockImplementation((command, args) =>
    command === "reconcile_pi_backed_ostrel_delivery_debt" ? Promise.reject(new Error("ostrel_append_pi_recovery_active_lease")) : invoke(command, args),
  );
  expect(await repairSynchronization("travel", ports)).toEqual({ kind: "failed", message: "ostrel_append_pi_recovery_active_lease" });
  expect(rootStore.get().repair.ledgers.travel).toMatchObject({ inFlight: false, consecutiveFailures: 1, lastFailureReason: "ostrel_append_timed_out" });
  expect(rootStore.get().repair.repairing).toBeNull();
});

it("a settlement's changed evidence lists the Journey's outbox again", async () => {
  await owed([{ n: 1, phase: "outbox_enqueued" }]);
  let listener: ((notice: SettlementNotice) => void) | null = null;
  const stop = startRepair({
    subscribe: (heard) => {
      listener = heard;
      return () => {
        listener = null;
      };
    },
  });
  expect(rootStore.get().repair.outboxes.travel).toBeUndefined();
  await act(async () => {
    listener?.({ type: "durable_evidence_changed", journeyId: "travel" });
    await new Promise((resolve) => setTimeout(resolve, 0));
  });
  expect(rootStore.get().repair.outboxes.travel?.map((i) => i.itemId)).toEqual(["turn-agent-run-1"]);
  stop();
  expect(listener).toBeNull();
});

it("a settled live turn clears the Journey's ledger", () => {
  ledgerFailed("travel", "ostrel_append_timed_out", false);
  ledgerFailed("travel", "ostrel_append_pi_recovery_active_lease", true);
  expect(rootStore.get().repair.ledgers.travel?.consecutiveFailures).toBe(1);
  ledgerSettled("travel");
  expect(rootStore.get().repair.ledgers.travel?.consecutiveFailures).toBe(0);
});
