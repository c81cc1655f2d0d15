// Steering a running turn against the fake window shell: the main road from Steer to the
// agent's receipt, the refusals with their words, the waits on a Pi not ready yet, the
// turn's end, and a correction that never reaches Pi twice.
import { fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { saveConversation, type DedicatedConversation, type SteeringRequest } from "../record";
import { resetRootStore, rootStore } from "../store";
import { FakeShell } from "../testing/fakeShell";
import { setLanguage } from "../texts";
import { conversation, endRun, putEntry, request, runOf } from "./fixtures";
import { SteeringNotices } from "./SteeringNotices";
import { Steering, steeringOffered, steeringTexts, withHeldSteering, type OpenView, type SteeringPorts } from "./steering";

type Json = Record<string, unknown>;

const open: OpenView = { journeyId: "travel", threadId: "thread-1", config: { invocationMode: "ostrel", safeTestMode: false } };
const run = runOf(1);

interface Harness {
  shell: FakeShell;
  steering: Steering;
  shown: DedicatedConversation[];
  log: string[];
  composer: { text: string; files: number };
  clock: { now: number };
}

function harness(change: Partial<SteeringPorts> = {}, onSleep: () => void = () => undefined): Harness {
  const shell = new FakeShell().install();
  shell.resolves("save_dedicated_journey_conversation", null);
  const shown: DedicatedConversation[] = [];
  const log: string[] = [];
  const composer = { text: "", files: 0 };
  const clock = { now: Date.parse("2026-01-02T10:01:30.000Z") };
  const ports: SteeringPorts = {
    openView: () => open,
    pendingFileCount: () => composer.files,
    showConversation: (shownConversation) => shown.push(shownConversation),
    clearComposer: (pressed) => {
      composer.text = "";
      log.push(`composer let go of ${JSON.stringify(pressed)}`);
    },
    setAttachmentProblem: (text) => log.push(`attachment: ${text}`),
    saveLifecycle: (conversation) => saveConversation(conversation, { mode: "lifecycle" }),
    ...change,
  };
  const steering = new Steering(ports, {
    now: () => clock.now,
    sleep: (ms) => {
      clock.now += ms;
      onSleep();
      return Promise.resolve();
    },
  });
  return { shell, steering, shown, log, composer, clock };
}

const list = (): SteeringRequest[] => rootStore.get().steering.runs[run.runId] ?? [];
const warnings = () => (rootStore.get().steering.notices["travel|thread-1"] ?? []).map((notice) => notice.text);
const steers = (shell: FakeShell) => shell.calls.filter((call) => call.command === "steer_pi_invocation");
const saves = (shell: FakeShell) =>
  shell.calls
    .filter((call) => call.command === "save_dedicated_journey_conversation")
    .map((call) => {
      const args = call.args as Json;
      return { mode: args.mode, conversation: (JSON.parse(args.payload as string) as { conversation: DedicatedConversation }).conversation };
    });

// Answers steer_pi_invocation with these statuses in turn, the last one for good.
function answering(shell: FakeShell, ...statuses: string[]): void {
  let n = 0;
  const others = shell.invoke.bind(shell);
  shell.invoke = (command, args) => {
    if (command !== "steer_pi_invocation") return others(command, args);
    shell.calls.push({ command, args });
    const status = statuses[Math.min(n, statuses.length - 1)];
    n += 1;
    return Promise.resolve({ requestId: `steer-${run.runId}-1`, sequence: 1, status });
  };
}

beforeEach(() => {
  resetRootStore();
});

describe("steering a running turn", () => {
  it("stages the correction, sends it once, follows Pi's queue and applies it from the session at the end", async () => {
    const h = harness();
    putEntry(run);
    answering(h.shell, "accepted");
    h.composer.text = "  Mention the harbour too. ";
    await h.steering.steer(h.composer.text);

    // Saved pending before it was sent, with the composer let go only after the save.
    const [staged, recorded] = saves(h.shell);
    expect(staged?.mode).toBe("lifecycle");
    expect(staged?.conversation.steeringEvidence).toMatchObject([
      { requestId: `steer-${run.runId}-1`, sequence: 1, text: "Mention the harbour too.", status: "pending", turnId: run.turnId },
    ]);
    expect(h.log).toEqual(['composer let go of "  Mention the harbour too. "']);
    expect(steers(h.shell).map((call) => call.args)).toEqual([
      {
        request: {
          schemaVersion: "0.1.0",
          requestId: `steer-${run.runId}-1`,
          sequence: 1,
          text: "Mention the harbour too.",
          runAuthority: run,
        },
      },
    ]);
    expect(recorded?.conversation.steeringEvidence?.[0]?.status).toBe("accepted");
    expect(h.shown.at(-1)?.steeringEvidence?.[0]?.status).toBe("accepted");

    // Pi's queue: still waiting, then taken.
    h.steering.onAgentEvent(run, { type: "steering_queue", queued: ["Mention the harbour too."] });
    expect(list()[0]?.status).toBe("accepted");
    h.steering.onAgentEvent(run, { type: "steering_queue", queued: [] });
    expect(list()[0]?.status).toBe("delivered");

    h.shell.resolves("load_dedicated_pi_user_entries", { userEntries: [
      { userEntryId: "entry-early", userText: "Mention the harbour too.", recordedAt: "2026-01-02T09:00:00.000Z" },
      { userEntryId: "entry-7", userText: "Mention the harbour too.", recordedAt: "2026-01-02T10:01:40.000Z" },
    ], earlierCursor: null });
    endRun(run);
    const settled = await h.steering.settleRun(run, "completed");
    // The entry recorded before the request was made is not its receipt.
    expect(settled).toMatchObject([{ status: "applied", piUserEntryId: "entry-7", updatedAt: "2026-01-02T10:01:40.000Z" }]);
    expect(h.shell.calls.find((call) => call.command === "load_dedicated_pi_user_entries")?.args).toEqual({
      journeyId: "travel",
      threadId: "thread-1",
      generation: 1,
      sessionId: "session-1",
      sessionFile: "/data/pi-sessions/session-1.jsonl",
      paged: true,
    });
    expect(steers(h.shell)).toHaveLength(1);
    expect(warnings()).toEqual([]);
  });

  it("asks again with the same request while Pi cannot take it yet, and stops at 120 s", async () => {
    const h = harness();
    putEntry(run);
    answering(h.shell, "waiting", "waiting", "accepted");
    await h.steering.steer("Go left.");
    const ids = steers(h.shell).map((call) => ((call.args as Json).request as Json).requestId);
    expect(ids).toEqual([`steer-${run.runId}-1`, `steer-${run.runId}-1`, `steer-${run.runId}-1`]);
    expect(list()).toMatchObject([{ sequence: 1, status: "accepted" }]);

    resetRootStore();
    const late = harness();
    putEntry(run);
    answering(late.shell, "waiting");
    await late.steering.steer("Go left.");
    expect(warnings()).toEqual([
      "Steering was rejected: The Pi invocation was not ready to take the correction within 120 s.",
    ]);
    expect(list()).toMatchObject([
      { status: "rejected", rejectionReason: "The Pi invocation was not ready to take the correction within 120 s." },
    ]);
    // Every 250 ms for 120 s, then no more.
    expect(steers(late.shell)).toHaveLength(481);
  });

  it("leaves a correction pending while the turn ended meanwhile, and closes it with the turn's reason", async () => {
    const h = harness({}, () => {
      endRun(run);
    });
    putEntry(run);
    answering(h.shell, "waiting");
    await h.steering.steer("Go left.");
    expect(steers(h.shell)).toHaveLength(2);
    expect(list()).toMatchObject([{ status: "pending" }]);
    expect(warnings()).toEqual([]);

    h.shell.resolves("load_dedicated_pi_user_entries", { userEntries: [], earlierCursor: null });
    const settled = await h.steering.settleRun(run, "cancelled");
    expect(settled).toMatchObject([{ status: "terminally_unconsumed", terminalReason: "cancelled" }]);
  });

  it.each([
    ["completed", "settled_without_application"],
    ["failed", "provider_failed"],
  ] as const)("closes what a %s turn did not take as %s", async (outcome, reason) => {
    const h = harness();
    putEntry(run, { snapshot: { ...conversation(1), steeringEvidence: [request(1), request(2, { status: "rejected" })] } });
    h.shell.resolves("load_dedicated_pi_user_entries", { userEntries: [], earlierCursor: null });
    const settled = await h.steering.settleRun(run, outcome);
    expect(settled.map((each) => [each.status, each.terminalReason])).toEqual([
      ["terminally_unconsumed", reason],
      ["rejected", undefined],
    ]);
  });

  it("keeps the list and says so when the session cannot be read at the end", async () => {
    const h = harness();
    putEntry(run, { snapshot: { ...conversation(1), steeringEvidence: [request(1)] } });
    h.shell.rejects("load_dedicated_pi_user_entries", "Pi session is unavailable.");
    const settled = await h.steering.settleRun(run, "completed");
    expect(settled).toMatchObject([{ status: "pending" }]);
    expect(rootStore.get().steering.notices["travel|thread-1"]).toEqual([
      { kind: "diagnostic", text: "Could not reconcile Steering evidence: Pi session is unavailable." },
    ]);
  });
});

describe("refusals", () => {
  const full = { ...conversation(1), steeringEvidence: Array.from({ length: 8 }, (_, at) => request(at + 1, { status: "delivered" })) };
  const otherTurn = { ...conversation(1), reconciliation: { ...conversation(1).reconciliation, turns: [] } };

  it.each([
    ["a ninth correction in the turn", { snapshot: full }, null, "Steering was not staged: steering_queue_full"],
    ["a conversation the run no longer speaks for", { snapshot: otherTurn }, null, "Steering was not staged: steering_authority_mismatch"],
    ["a save the store refuses", {}, "Could not persist dedicated Journey projection.", "Steering was not staged: Could not persist dedicated Journey projection."],
  ])("%s leaves the text in the composer and sends nothing", async (_name, entry, saveFailure, warning) => {
    const h = harness();
    putEntry(run, entry);
    if (saveFailure !== null) h.shell.rejects("save_dedicated_journey_conversation", saveFailure);
    answering(h.shell, "accepted");
    const before = list().length;
    await h.steering.steer("Go left.");
    expect(warnings()).toEqual([warning]);
    expect(h.log).toEqual([]);
    expect(steers(h.shell)).toHaveLength(0);
    // Nothing staged stays behind for a second press to duplicate.
    expect(list()).toHaveLength(before);
  });

  it.each([
    ["the turn ended meanwhile", "The targeted Pi invocation is not running."],
    ["a correction the back end refuses", "Steering commands, templates and skills are outside this delivery boundary."],
  ])("%s is recorded as rejected with the back end's words", async (_name, text) => {
    const h = harness();
    putEntry(run);
    h.shell.rejects("steer_pi_invocation", text);
    await h.steering.steer("Go left.");
    expect(warnings()).toEqual([`Steering was rejected: ${text}`]);
    expect(list()).toMatchObject([{ status: "rejected", rejectionReason: text }]);
    expect(saves(h.shell).map((save) => save.conversation.steeringEvidence?.[0]?.status)).toEqual(["pending", "rejected"]);
  });

  it("cuts a long rejection to 2,000 characters", async () => {
    const h = harness();
    putEntry(run);
    h.shell.rejects("steer_pi_invocation", "x".repeat(2_500));
    await h.steering.steer("Go left.");
    expect(list()[0]?.rejectionReason).toHaveLength(2_000);
  });

  it("refuses pending files with the attachment problem and stages nothing", async () => {
    const h = harness();
    putEntry(run);
    h.composer.files = 1;
    await h.steering.steer("Go left.");
    expect(h.log).toEqual([`attachment: ${steeringTexts.attachments}`]);
    expect(h.shell.calls).toEqual([]);
  });
});

describe("in Brazilian Portuguese", () => {
  afterEach(() => {
    setLanguage("en");
  });

  it("tells each refusal in the language and keeps the back end's reason in the record as it came", async () => {
    setLanguage("pt-BR");
    const h = harness();
    putEntry(run);
    h.shell.rejects("steer_pi_invocation", "The targeted Pi invocation is not running.");
    await h.steering.steer("Go left.");
    expect(warnings()).toEqual(["A correção foi recusada: O turno do Pi pedido não está rodando."]);
    expect(list()).toMatchObject([{ status: "rejected", rejectionReason: "The targeted Pi invocation is not running." }]);
    h.composer.files = 1;
    await h.steering.steer("Go right.");
    expect(h.log.at(-1)).toBe("attachment: Ainda não é possível anexar arquivos a uma correção do turno.");
  });
});

describe("when Steer is offered", () => {
  it.each<[string, Parameters<typeof putEntry>[1], OpenView | null]>([
    ["a run that no longer streams", { isStreaming: false }, open],
    ["a run that finishes its turn", { isFinalizingTurn: true }, open],
    ["an agent run that is not running", { status: "completed" }, open],
    ["a run without live authority", { mock: true }, open],
    ["another conversation open", {}, { ...open, threadId: "thread-2" }],
    ["raw mode", {}, { ...open, config: { invocationMode: "raw", safeTestMode: false } }],
    ["safe test mode", {}, { ...open, config: { invocationMode: "ostrel", safeTestMode: true } }],
    ["no open conversation", {}, null],
  ])("is not offered for %s, and a press does nothing", async (_name, entry, view) => {
    putEntry(run, entry);
    expect(steeringOffered(rootStore.get().turn.entries, view)).toBe(false);
    const h = harness({ openView: () => view });
    await h.steering.steer("Go left.");
    expect(h.shell.calls).toEqual([]);
  });

  it("is offered for the open conversation's streaming run in ostrel mode", () => {
    putEntry(run);
    expect(steeringOffered(rootStore.get().turn.entries, open)).toBe(true);
  });
});

describe("a correction never sent twice", () => {
  it("stages and sends one request when Steer is pressed again while the first is being saved", async () => {
    const h = harness();
    putEntry(run);
    const held = h.shell.defers("save_dedicated_journey_conversation");
    answering(h.shell, "accepted");
    const first = h.steering.steer("Go left.");
    const second = h.steering.steer("Go left.");
    await second;
    held[0]?.resolve(null);
    await vi.waitFor(() => {
      expect(held.length).toBe(2);
    });
    held[1]?.resolve(null);
    await first;
    expect(steers(h.shell)).toHaveLength(1);
    expect(list()).toMatchObject([{ sequence: 1, status: "accepted" }]);
  });

  it("numbers a second correction after the first and leaves the first as it was", async () => {
    const h = harness();
    putEntry(run);
    h.shell.resolves("steer_pi_invocation", { requestId: "x", sequence: 1, status: "accepted" });
    await h.steering.steer("Go left.");
    await h.steering.steer("Then right.");
    expect(steers(h.shell).map((call) => ((call.args as Json).request as Json).requestId)).toEqual([
      `steer-${run.runId}-1`,
      `steer-${run.runId}-2`,
    ]);
    expect(list().map((each) => [each.sequence, each.text, each.status])).toEqual([
      [1, "Go left.", "accepted"],
      [2, "Then right.", "accepted"],
    ]);
  });

  it("does not move a request Pi's queue already gave the agent back to accepted", async () => {
    const h = harness();
    putEntry(run);
    const pending = h.shell.defers("steer_pi_invocation");
    const steered = h.steering.steer("Go left.");
    await vi.waitFor(() => {
      expect(pending).toHaveLength(1);
    });
    h.steering.queueUpdate(run, []);
    pending[0]?.resolve({ requestId: `steer-${run.runId}-1`, sequence: 1, status: "accepted" });
    await steered;
    expect(list()).toMatchObject([{ status: "delivered" }]);
  });
});

describe("opening a conversation again", () => {
  it("applies a closed request the session now shows, and leaves a rejected one", async () => {
    const h = harness();
    const stored = {
      ...conversation(1),
      steeringEvidence: [
        request(1, { status: "terminally_unconsumed", terminalReason: "settled_without_application", text: "Go left." }),
        request(2, { status: "rejected", text: "Go left." }),
      ],
    };
    h.shell.resolves("load_dedicated_pi_user_entries", { userEntries: [
      { userEntryId: "entry-1", userText: "Go left.", recordedAt: "2026-01-02T10:05:00.000Z" },
      { userEntryId: "entry-2", userText: "Go left.", recordedAt: "2026-01-02T10:06:00.000Z" },
    ], earlierCursor: null });
    const changed = await h.steering.reapplyOnOpen(stored);
    expect(changed?.steeringEvidence?.map((each) => [each.status, each.piUserEntryId, each.terminalReason])).toEqual([
      ["applied", "entry-1", undefined],
      ["rejected", undefined, undefined],
    ]);
    expect(saves(h.shell).map((save) => save.mode)).toEqual(["lifecycle"]);
  });

  it("reads nothing for a conversation with nothing left to apply", async () => {
    const h = harness();
    const done = { ...conversation(1), steeringEvidence: [request(1, { status: "applied", piUserEntryId: "entry-1" })] };
    expect(await h.steering.reapplyOnOpen(done)).toBeNull();
    expect(h.shell.calls).toEqual([]);
  });
});

describe("the steering notices", () => {
  it("show the open conversation's warnings, not its diagnostics, until dismissed", async () => {
    const h = harness();
    putEntry(run);
    h.shell.rejects("steer_pi_invocation", "The targeted Pi invocation is not running.");
    await h.steering.steer("Go left.");
    h.shell.rejects("load_dedicated_pi_user_entries", "Pi session is unavailable.");
    await h.steering.settleRun(run, "completed");
    render(<SteeringNotices journeyId="travel" threadId="thread-1" />);
    expect(screen.getByRole("alert").querySelectorAll("p")).toHaveLength(1);
    expect(screen.getByRole("alert").textContent).toContain("Steering was rejected: The targeted Pi invocation is not running.");
    fireEvent.click(screen.getByRole("button", { name: "Dismiss" }));
    expect(screen.queryByRole("alert")).toBeNull();
  });
});

describe("the run's end as the turn's events tell it", () => {
  it.each([
    ["cancelled", "cancelled"],
    ["failed", "provider_failed"],
    ["completed", "settled_without_application"],
  ] as const)("a %s stream closes what the agent did not take as %s", async (status, reason) => {
    const h = harness();
    putEntry(run, { status, isStreaming: false, snapshot: { ...conversation(1), steeringEvidence: [request(1)] } });
    h.shell.resolves("load_dedicated_pi_user_entries", { userEntries: [], earlierCursor: null });
    h.steering.onAgentEvent(run, { type: "done" });
    await vi.waitFor(() => {
      expect(list()).toMatchObject([{ status: "terminally_unconsumed", terminalReason: reason }]);
    });
  });

  it("lays the held lists over a conversation another area hands to the view", async () => {
    const h = harness();
    putEntry(run);
    h.shell.resolves("steer_pi_invocation", { requestId: `steer-${run.runId}-1`, sequence: 1, status: "accepted" });
    await h.steering.steer("Go left.");
    const settled = { ...conversation(2), steeringEvidence: [request(1, { status: "applied", piUserEntryId: "e" }, runOf(2))] };
    const shown = withHeldSteering(settled);
    expect(shown.steeringEvidence?.map((each) => [each.runId, each.status])).toEqual([
      [runOf(2).runId, "applied"],
      [run.runId, "accepted"],
    ]);
    expect(withHeldSteering(conversation(0))).toEqual(conversation(0));
  });
});
