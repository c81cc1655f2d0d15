// A whole turn on the page, from Send to its settlement, against a stand-in back end that
// plays Pi's events: the main road, each way a turn can fail, and cancellation.
import { act, render, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";

import { conversationForThread, readCapacitySnapshot, type DedicatedConversation } from "../record";
import { resetRootStore, rootStore, updatePreferences } from "../store";
import { answerLines, line, thread, TurnBackEnd } from "./fakeBackEnd";
import { PiEventRouter } from "./router";
import { sentences, TurnRunner, type SendContext, type TurnPorts, type TurnSubmission } from "./run";
import { interruptedTurn, NotSentNotice } from "./TurnStatus";
import { joinFailure } from "../texts";


const config = { command: "pi", args: ["--model", "fixture/canned"], useStdin: false, safeTestMode: false, invocationMode: "ostrel" };
const key = "travel|thread-1";
let clock = Date.parse("2026-01-02T00:00:00.000Z");

interface Harness {
  shell: TurnBackEnd;
  runner: TurnRunner;
  composer: { text: string; files: readonly unknown[] };
  shown: DedicatedConversation[];
  log: string[];
  context: SendContext;
}

function harness(change: Partial<SendContext> = {}): Harness {
  const shell = new TurnBackEnd().install();
  const composer: { text: string; files: readonly unknown[] } = { text: "Hello Pi", files: [] };
  const shown: DedicatedConversation[] = [];
  const log: string[] = [];
  const context: SendContext = {
    selectedJourneyId: "travel",
    conversation: conversationForThread(thread, new Date("2026-01-01T00:00:00.000Z")),
    thread,
    threadReady: true,
    canSend: true,
    config,
    configProblems: [],
    providerLabel: "fixture/canned",
    agentSettingsReady: true,
    modelUnavailable: null,
    ...change,
  };
  const ports: TurnPorts = {
    readThread: () => Promise.resolve({ ready: true, activeGeneration: 1 }),
    putCatalogEntry: () => undefined,
    acceptOccupancy: (snapshot) => readCapacitySnapshot(snapshot) !== null,
    markOccupancyUnknown: (diagnostic) => log.push(`occupancy: ${diagnostic}`),
    sendContext: () => context,
    mergeTranscript: (conversation) => Promise.resolve(conversation),
    promptText: (packet) => `User request: ${packet.conversation.at(-1)?.content ?? ""}`,
    showConversation: (conversation) => shown.push(conversation),
    clearComposer: () => {
      composer.text = "";
    },
    returnText: (text, placement) => {
      composer.text = placement === "replace" || composer.text === "" ? text : `${text}\n\n${composer.text}`;
    },
    restoreFiles: (files) => {
      composer.files = files;
    },
    setAttachmentProblem: (text) => log.push(`attachment: ${text}`),
    clearDraftIfEqual: () => undefined,
    holdQueue: (queueKey, reason) => log.push(`hold ${queueKey}: ${reason}`),
    removeQueue: (queueKey) => log.push(`remove ${queueKey}`),
    reportStarted: () => undefined,
    reportWorked: () => undefined,
    reportFinished: () => log.push("finished"),
    clearProviderFailure: () => undefined,
    ledgerSettled: () => log.push("ledger settled"),
    ledgerFailed: (_journey, message, deferral) => log.push(`ledger failed${deferral ? " (deferred)" : ""}: ${message}`),
    onAgentEvent: () => undefined,
    afterFailure: () => undefined,
    layOverRun: (_authority, conversation) => conversation,
    onRunEnd: () => Promise.resolve(),
    settlementTone: (outcome) => tones.push(outcome),
  };
  let n = 0;
  const runner = new TurnRunner(ports, new PiEventRouter(), () => {
    n += 1;
    const at = new Date(clock + n).toISOString();
    return { userMessageId: `user-${at}`, assistantMessageId: `assistant-${at}`, runId: `agent-run-${at}`, turnId: `turn-agent-run-${at}`, at };
  });
  return { shell, runner, composer, shown, log, context };
}

function submission(h: Harness, change: Partial<TurnSubmission> = {}): TurnSubmission {
  return { text: h.composer.text, pendingFiles: [], attachmentProblem: null, preparingAttachments: false, fileLimit: 32, ...change };
}

const stored = (h: Harness) => (JSON.parse(h.shell.stored ?? "null") as { conversation: DedicatedConversation } | null)?.conversation;
const notSent = () => rootStore.get().turn.notSent.travel?.text;

// The settlement tones the runner asked for, in order.
const tones: string[] = [];

beforeEach(() => {
  resetRootStore();
  tones.length = 0;
  clock += 60_000;
});

describe("a turn on the main road", () => {
  it("streams Pi's answer into the conversation and settles it on every side, in order", async () => {
    const h = harness();
    h.shell.play = {
      events: answerLines("The note is there.").map((content) => ["stdout", content]),
      outcome: "completed",
      assistantText: "The note is there.",
      apart: true,
    };
    await h.runner.send(submission(h));

    // The answer grew as it streamed, then stood whole.
    const answers = h.shown.map((c) => c.messages.find((m) => m.role === "assistant")?.content);
    expect(answers).toContain("The no");
    expect(answers.at(-1)).toBe("The note is there.");
    expect(h.composer.text).toBe("");

    const commands = h.shell.commands();
    const at = (name: string) => commands.indexOf(name);
    expect(commands.filter((c) => c === "start_pi_invocation")).toHaveLength(1);
    expect(h.shell.saves.map((s) => s.mode)).toEqual(["admitted_pre_frontier", "active_pre_frontier", "generation_scoped_post_frontier"]);
    // Saved, then the lease let go, then queued, delivered, recorded and acknowledged.
    expect(at("release_pi_invocation_lease")).toBeGreaterThan(commands.lastIndexOf("load_conversation_segments"));
    expect(at("enqueue_ostrel_append_item")).toBeGreaterThan(at("release_pi_invocation_lease"));
    expect(at("append_ostrel_outbox_item")).toBeGreaterThan(at("enqueue_ostrel_append_item"));
    expect(at("acknowledge_ostrel_append_item")).toBeGreaterThan(commands.lastIndexOf("transition_turn_journal"));
    expect(h.shell.records[0]).toMatchObject({ phase: "settled" });

    const ledger = stored(h)?.reconciliation;
    expect(ledger?.turns[0]).toMatchObject({ harness: { state: "committed" }, pi: { state: "committed", leafEntryId: "e0000003" }, ostrel: { state: "committed" } });
    expect(ledger?.classification).toBe("in_sync");
    expect(stored(h)?.messages.map((m) => m.content)).toEqual(["Hello Pi", "The note is there."]);

    // The start carried the prompt text, the configuration and the run authority.
    const start = h.shell.calls.find((c) => c.command === "start_pi_invocation")?.args as Record<string, unknown>;
    expect(start.prompt).toBe("User request: Hello Pi");
    expect(start.config).toEqual(config);
    expect(start.runAuthority).toMatchObject({ journeyId: "travel", threadId: "thread-1", piSessionFile: thread.ready ? thread.active.piSessionFile : "" });

    const timing = h.shell.timings[0];
    expect(timing).toMatchObject({ schemaVersion: "0.1.0", journeyId: "travel", outcome: "settled" });
    expect((timing?.phases as { phase: string }[]).map((p) => p.phase)).toEqual([
      "load_journal",
      "load_active_evidence",
      "save_durable_projection",
      "load_segments",
      "load_active_evidence",
      "cleanup_lease",
      "notify_lease_released",
      "create_outbox_item",
      "enqueue_outbox_item",
      "advance_journal",
      "deliver_outbox_item",
      "load_persisted_projection",
      "save_post_frontier_projection",
      "advance_journal",
      "acknowledge_outbox_item",
    ]);
    expect(tones).toEqual(["settled"]);
    expect(h.log).toEqual(["ledger settled", "finished"]);
    const entry = rootStore.get().turn.entries[key];
    expect(entry).toMatchObject({ isStreaming: false, isFinalizingTurn: false, agentRun: { status: "completed" } });
    expect(entry?.runtimeProjection.contextUsage?.tokens).toBe(12);
  });

  it.each<[string, string, boolean, string]>([
    ["the streamed answer whole when the journal kept only its start", "The note", true, "The note is there."],
    ["the journal's answer when it kept all of it", "The note", false, "The note"],
    ["the journal's answer when the streamed one is another", "A note", true, "A note"],
  ])("shows %s, and delivers the journal's", async (_name, journal, truncated, shown) => {
    const h = harness();
    h.shell.play = {
      events: answerLines("The note is there.").map((content) => ["stdout", content]),
      outcome: "completed",
      assistantText: journal,
      assistantTextTruncated: truncated,
    };
    await h.runner.send(submission(h));
    expect(h.shown.at(-1)?.messages.map((m) => m.content)).toEqual(["Hello Pi", shown]);
    const enqueued = h.shell.calls.find((c) => c.command === "enqueue_ostrel_append_item")?.args as { payload: string } | undefined;
    const delivered = (JSON.parse(enqueued?.payload ?? "{}") as { messages?: { content: string }[] }).messages;
    expect(delivered?.map((m) => m.content)).toEqual(["Hello Pi", journal]);
    expect(rootStore.get().turn.exactErrors).toEqual({});
  });

  it("draws the pieces of an answer read together once", async () => {
    const h = harness();
    const lines = answerLines("The note is there.");
    // One stdout read holding all the pieces, the answer's end and what follows it.
    h.shell.play = { events: [["stdout", lines.join("")]], outcome: "completed", assistantText: "The note is there." };
    await h.runner.send(submission(h));
    const answers = h.shown.map((c) => c.messages.find((m) => m.role === "assistant")?.content ?? "").filter((text) => text !== "");
    expect(answers.length).toBeGreaterThan(0);
    expect(answers.filter((text) => !text.startsWith("The note is there."))).toEqual([]);
    expect(stored(h)?.messages.map((m) => m.content)).toEqual(["Hello Pi", "The note is there."]);
    expect(rootStore.get().turn.entries[key]?.agentRun.status).toBe("completed");
  });

  it("takes Pi's events of one frame into the store in one change, however many reads they came in", async () => {
    const h = harness();
    const text = "A longer answer, streamed in many small pieces that all arrive before the next frame is drawn.";
    // Each line is a read of its own, all of them before a frame.
    h.shell.play = { events: answerLines(text).map((content) => ["stdout", content]), outcome: "completed", assistantText: text };
    let entryChanges = 0;
    let last = rootStore.get().turn.entries[key];
    const stop = rootStore.subscribe(() => {
      const entry = rootStore.get().turn.entries[key];
      if (entry !== last && entry?.isStreaming === true) entryChanges++;
      last = entry;
    });
    await h.runner.send(submission(h));
    stop();
    const answers = h.shown.map((c) => c.messages.find((m) => m.role === "assistant")?.content ?? "").filter((answer) => answer !== "");
    // The answer is shown once, whole, rather than once a piece.
    expect(answers[0]).toBe(text);
    // Registered, the agent's start, then the whole answer with the run's end.
    expect(entryChanges).toBeLessThanOrEqual(3);
    expect(rootStore.get().turn.entries[key]?.streamedAssistantContent).toBe(`${text}\n\n`);
  });

  it("shows a tool call as it runs and keeps it with the answer", async () => {
    const h = harness();
    const lines = answerLines("Done.");
    lines.splice(
      1,
      0,
      line({ type: "tool_execution_start", toolCallId: "call-1", toolName: "write", args: { path: "note.txt" } }),
      line({ type: "tool_execution_end", toolCallId: "call-1", toolName: "write", result: { content: [{ type: "text", text: "Wrote note.txt" }] }, isError: false }),
    );
    h.shell.play = { events: lines.map((content) => ["stdout", content]), outcome: "completed", assistantText: "Done." };
    await h.runner.send(submission(h));
    const operations = rootStore.get().turn.entries[key]?.runtimeProjection.operations;
    expect(operations).toEqual([{ id: "call-1", name: "write", status: "completed", arguments: { path: "note.txt" }, output: "Wrote note.txt", isError: false }]);
    const evidence = Object.values(stored(h)?.terminalAgentActionEvidence ?? {})[0];
    expect(evidence?.projection.operations[0]).toMatchObject({ id: "call-1", status: "completed", output: "Wrote note.txt" });
  });
});

describe("a raw-mode turn", () => {
  it("makes Pi's plain output the answer, with its Mission draft and open questions", async () => {
    const raw = { ...config, invocationMode: "raw" };
    const h = harness({ config: raw });
    const output = '{"missionDraft":{"id":"m1","title":"Trip","purpose":"Go","status":"formulated"},"openQuestions":["When?"],"assistantMessage":"Let us go."}';
    h.shell.play = { events: [["stdout", `${output}\n`]], outcome: "completed", assistantText: "Let us go." };
    await h.runner.send(submission(h));
    const entry = rootStore.get().turn.entries[key];
    expect(entry?.missionDraft).toEqual({ id: "m1", title: "Trip", purpose: "Go", status: "formulated" });
    expect(entry?.warnings).toContain("When?");
    expect(h.shown.some((c) => c.messages.some((m) => m.content === "Let us go."))).toBe(true);
    expect(h.shell.timings[0]).toMatchObject({ outcome: "settled" });
  });
});

describe("a slow admitted save", () => {
  it("is awaited before the settled turn is checked against the stored record", async () => {
    const h = harness();
    h.shell.play = { events: answerLines("Yes.").map((content) => ["stdout", content]), outcome: "completed", assistantText: "Yes." };
    const save = h.shell.scripted.get("save_dedicated_journey_conversation");
    let first = true;
    h.shell.on("save_dedicated_journey_conversation", (args) => {
      if (!first) return save?.(args);
      first = false;
      // The admitted save lands only after the turn has ended.
      return new Promise((resolve) => {
        setTimeout(() => {
          resolve(save?.(args));
        }, 30);
      });
    });
    await h.runner.send(submission(h));
    expect(h.shell.timings[0]).toMatchObject({ outcome: "settled" });
    expect(stored(h)?.reconciliation.classification).toBe("in_sync");
  });
});

describe("a send refused before anything starts", () => {
  const refusals: [string, Partial<SendContext>, string][] = [
    ["another Journey selected", { selectedJourneyId: "elsewhere" }, sentences.authorityChanged],
    ["a model that cannot be used", { modelUnavailable: "The model fixture/canned is not signed in." }, "The model fixture/canned is not signed in."],
    [
      "a conversation without a Pi session file",
      { conversation: { ...conversationForThread(thread), liveIdentity: { ...conversationForThread(thread).liveIdentity, piSessionFile: "" } } },
      sentences.metadataChanged,
    ],
  ];

  it.each(refusals)("%s: the notice says why and the message stays in the composer", async (_name, change, words) => {
    const h = harness(change);
    await h.runner.send(submission(h));
    expect(notSent()).toBe(words);
    expect(rootStore.get().turn.entries[key]?.warnings).toEqual([joinFailure(sentences.notSent, words)]);
    expect(h.composer.text).toBe("Hello Pi");
    expect(h.shell.commands()).not.toContain("start_pi_invocation");
  });

  it("sends nothing, and holds a queued send, when the conversation cannot send", async () => {
    const h = harness({ canSend: false });
    await h.runner.send(submission(h, { queue: { key: "q1", text: "waiting words" } }));
    expect(h.log).toEqual([`hold q1: ${sentences.notReady}`]);
    expect(h.shell.calls).toEqual([]);
  });

  it("refuses files of another Journey as an attachment problem", async () => {
    const h = harness();
    await h.runner.send(submission(h, { pendingFiles: [{ journeyId: "elsewhere" }] }));
    expect(h.log).toEqual([`attachment: ${sentences.filesChanged}`]);
    expect(h.shell.commands()).not.toContain("start_pi_invocation");
  });
});

describe("a turn that does not finish", () => {
  it("gives the message back when the back end refuses the start", async () => {
    const h = harness();
    h.shell.on("start_pi_invocation", () => {
      throw new Error("This conversation already has an active or finalizing Pi invocation.");
    });
    h.composer.text = "Hello Pi";
    await h.runner.send(submission(h));
    const words = joinFailure(sentences.invoke, "This conversation already has an active or finalizing Pi invocation.");
    expect(h.composer.text).toBe("Hello Pi");
    expect(notSent()).toBe(joinFailure(sentences.returned, words));
    // The conversation is back as it was: no message of the refused turn stays.
    expect(h.shown.at(-1)?.messages).toEqual([]);
    expect(h.shell.saves).toEqual([]);
  });

  it("rolls a spawn failure back completely and lets its lease go", async () => {
    const h = harness();
    h.shell.play = { events: [["error", "Could not start Pi: No such file or directory"]], outcome: "spawn_failed" };
    await h.runner.send(submission(h));
    expect(h.composer.text).toBe("Hello Pi");
    expect(h.shown.at(-1)?.messages).toEqual([]);
    expect(notSent()).toBe(joinFailure(sentences.returned, "Could not start Pi: No such file or directory"));
    expect(h.shell.commands()).toContain("release_pi_invocation_lease");
    expect(h.shell.leases).toEqual([]);
    expect(h.shell.saves).toEqual([]);
    expect(tones).toEqual([]);
  });

  it("gives back a prompt Pi refused with Pi's own words, not a warning before them", async () => {
    const h = harness();
    h.shell.play = {
      events: [
        ["stderr", "This turn went without Ostrel's context: the host runtime did not answer."],
        ["error", "No API key found for the selected model."],
      ],
      outcome: "process_died",
    };
    await h.runner.send(submission(h));
    expect(h.composer.text).toBe("Hello Pi");
    expect(notSent()).toBe(joinFailure(sentences.returned, "No API key found for the selected model."));
    // Without Pi's words, the last warning is what the user is told.
    h.shell.play = { events: [["stderr", "Global Pi extensions were not loaded: unbound."]], outcome: "process_died" };
    await h.runner.send(submission(h));
    expect(notSent()).toBe(joinFailure(sentences.returned, "Global Pi extensions were not loaded: unbound."));
  });

  it("keeps the user's message after a provider error and a crash, told by the conversation, not as a message not sent", async () => {
    // A provider's refusal is told first in the provider's words.
    const refused = "401 Incorrect API key provided. Pi provider ended without a complete assistant answer.";
    for (const [events, words, outcome] of [
      [[["stdout", line({ type: "agent_start" })], ["error", refused]], refused, "provider_failed"],
      [
        [
          ["stdout", line({ type: "agent_start" })],
          ["stdout", line({ type: "message_update", assistantMessageEvent: { type: "text_delta", delta: "Half an ans" } })],
          ["stderr", "fatal: the fake Pi crashed mid-stream"],
          ["error", "Pi command exited with status exit code: 3"],
        ],
        "Pi command exited with status exit code: 3",
        "process_died",
      ],
    ] as [[string, string][], string, "provider_failed" | "process_died"][]) {
      resetRootStore();
      const h = harness();
      h.shell.play = { events, outcome, providerFailure: "401 Incorrect API key provided." };
      await h.runner.send(submission(h));
      const kept = stored(h);
      expect(kept?.messages[0]).toMatchObject({ role: "user", content: "Hello Pi" });
      expect(kept?.reconciliation.turns[0]).toMatchObject({ pi: { state: "failed", failureCode: "turn_journal_failed" }, ostrel: { state: "failed" } });
      expect(h.shell.records[0]?.phase).toBe("interrupted");
      expect(h.shell.leases).toEqual([]);
      const entry = rootStore.get().turn.entries[key];
      expect(entry?.runtimeProjection.terminalMessage).toBe(sentences.failed);
      expect(entry?.warnings).toContain(words);
      // Pi took the message: it is not told as one that was not sent.
      expect(notSent()).toBeUndefined();
      expect(entry).toMatchObject({ isStreaming: false, isFinalizingTurn: false });
      // The conversation then says its last turn was interrupted, with the provider's words.
      if (kept !== undefined) {
        expect(interruptedTurn(kept, rootStore.get().turn.journals.travel ?? [], false)).toEqual({
          kind: "interrupted",
          title: "Previous turn was interrupted",
          text: "The turn ended without an answer, and none was made up in its place. Your next message starts a new turn.",
          providerFailure: "401 Incorrect API key provided.",
        });
        expect(interruptedTurn(kept, [], true)).toBeNull();
      }
      expect(tones).toEqual([]);
    }
  });

  it("keeps a half answer of a crash as the turn's answer", async () => {
    const h = harness();
    h.shell.play = {
      events: [
        ["stdout", line({ type: "agent_start" })],
        ["stdout", line({ type: "message_update", assistantMessageEvent: { type: "text_delta", delta: "Half an ans" } })],
        ["error", "Pi command exited with status exit code: 3"],
      ],
      outcome: "process_died",
    };
    await h.runner.send(submission(h));
    expect(stored(h)?.messages.map((m) => m.content)).toEqual(["Hello Pi", "Half an ans"]);
  });
});

describe("sends of the window", () => {
  it("ignores a send while one is prepared, and takes another conversation's once the first run answered", async () => {
    const h = harness();
    h.shell.play = { events: [["stdout", line({ type: "agent_start" })]], outcome: "completed", hang: true };
    const first = h.runner.send(submission(h));
    // Still being prepared: a second press of Send does nothing.
    await h.runner.send(submission(h));
    await vi.waitFor(() => {
      expect(rootStore.get().turn.entries[key]?.runtimeProjection.status).toBe("working");
    });
    const desktopThread = { ...thread, threadId: "desktop-thread-0002" } as typeof thread;
    h.context.thread = desktopThread;
    h.context.conversation = conversationForThread(desktopThread);
    h.shell.stored = null;
    void h.runner.send(submission(h, { text: "Another conversation" }));
    await vi.waitFor(() => {
      expect(h.shell.commands().filter((c) => c === "start_pi_invocation")).toHaveLength(2);
    });
    void first;
  });
});

describe("a run that outlived a reload", () => {
  it("has its route taken up again from the lease, and its end heard", async () => {
    const h = harness();
    h.shell.play = { events: [["stdout", line({ type: "agent_start" })]], outcome: "completed", hang: true };
    void h.runner.send(submission(h));
    await vi.waitFor(() => {
      expect(h.shell.saves).toHaveLength(1);
    });
    // The page reloads: a new router and runner, the runtime state gone.
    h.runner.router.dispose();
    resetRootStore();
    const router = new PiEventRouter();
    const after = new TurnRunner({} as TurnPorts, router);
    const conversation = stored(h);
    const lease = readCapacitySnapshot(await h.shell.invoke("inspect_pi_invocations", {}))?.entries[0];
    if (conversation === undefined || lease === undefined) throw new Error("the turn was admitted");
    expect(await after.rehydrate(conversation, thread, lease)).toBe(true);
    const inspections = () => h.shell.commands().filter((c) => c === "inspect_pi_invocations").length;
    const before = inspections();
    await h.shell.invoke("cancel_pi_invocation", {});
    await vi.waitFor(() => {
      expect(inspections()).toBe(before + 1);
    });
    expect(router.route("travel", "thread-1")).toBeUndefined();
    // A lease whose turn the conversation does not hold is not taken up.
    const stranger = { ...lease, authority: { ...lease.authority, turnId: "turn-other" } };
    expect(await after.rehydrate(conversation, thread, stranger)).toBe(false);
  });
});

describe("the Message was not sent notice", () => {
  it("shows the reason and goes away by itself after 8 seconds", async () => {
    vi.useFakeTimers();
    try {
      const h = harness({ modelUnavailable: "No model." });
      await h.runner.send(submission(h));
      render(<NotSentNotice journeyId="travel" />);
      expect(screen.getByRole("alert").textContent).toBe("Message was not sent No model.");
      act(() => {
        vi.advanceTimersByTime(7_999);
      });
      expect(screen.queryByRole("alert")).not.toBeNull();
      act(() => {
        vi.advanceTimersByTime(1);
      });
      expect(screen.queryByRole("alert")).toBeNull();
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("cancelling a run", () => {
  it("returns a message the agent never answered, before what was typed meanwhile", async () => {
    const h = harness();
    h.shell.play = { events: [["stdout", line({ type: "agent_start" })]], outcome: "completed", hang: true };
    const sent = h.runner.send(submission(h));
    await vi.waitFor(() => {
      expect(rootStore.get().turn.entries[key]?.runtimeProjection.status).toBe("working");
    });
    h.composer.text = "typed meanwhile";
    await h.runner.cancel(key);
    expect(rootStore.get().turn.entries[key]?.agentRun.status).toBe("cancelled");
    await sent;
    expect(h.composer.text).toBe("Hello Pi\n\ntyped meanwhile");
    expect(notSent()).toBe(joinFailure(sentences.returned, sentences.cancelledEarly));
    expect(h.shell.records[0]?.phase).toBe("interrupted");
    expect(stored(h)?.messages.map((m) => m.role)).toEqual(["user"]);
    expect(stored(h)?.reconciliation.turns[0]?.pi).toMatchObject({ state: "failed", failureCode: "turn_journal_cancelled" });
  });

  it("shows the back end's refusal of a cancel as the run's error", async () => {
    const h = harness();
    h.shell.play = { events: [["stdout", line({ type: "agent_start" })]], outcome: "completed", hang: true };
    h.shell.on("cancel_pi_invocation", () => {
      throw new Error("Could not access the targeted Pi child process.");
    });
    void h.runner.send(submission(h));
    await vi.waitFor(() => {
      expect(rootStore.get().turn.entries[key]?.runtimeProjection.status).toBe("working");
    });
    await h.runner.cancel(key);
    expect(rootStore.get().turn.entries[key]?.agentRun).toMatchObject({ status: "failed", error: "Could not access the targeted Pi child process." });
  });
});

describe("stopping the wait for a slow settlement", () => {
  it("records the settlement as given up, frees the composer, and the settlement still completes without a second record", async () => {
    const h = harness();
    updatePreferences((preferences) => ({ ...preferences, turnCompletionSound: true }));
    h.shell.play = { events: answerLines("The note is there.").map((content) => ["stdout", content]), outcome: "completed", assistantText: "The note is there." };
    const deliver = h.shell.scripted.get("append_ostrel_outbox_item");
    let letGo: () => void = () => undefined;
    const held = new Promise<void>((resolve) => {
      letGo = resolve;
    });
    h.shell.on("append_ostrel_outbox_item", async (args) => {
      await held;
      return deliver?.(args);
    });
    expect(h.runner.stopWaiting("travel", "settlement_wait_abandoned_by_navigator")).toBe(false);
    const sent = h.runner.send(submission(h));
    await vi.waitFor(() => {
      expect(h.shell.commands()).toContain("append_ostrel_outbox_item");
    });
    expect(rootStore.get().turn.entries[key]?.isFinalizingTurn).toBe(true);

    expect(h.runner.stopWaiting("travel", "settlement_wait_abandoned_by_navigator")).toBe(true);
    expect(rootStore.get().turn.finishing.travel).toBeUndefined();
    expect(rootStore.get().turn.entries[key]?.isFinalizingTurn).toBe(false);
    await vi.waitFor(() => {
      expect(h.shell.timings).toHaveLength(1);
    });
    expect(h.shell.timings[0]).toMatchObject({ outcome: "failed", failure: { reason: "settlement_wait_abandoned_by_navigator" } });
    await vi.waitFor(() => {
      expect(tones).toEqual(["failed"]);
    });

    letGo();
    await sent;
    expect(h.shell.records[0]).toMatchObject({ phase: "settled" });
    expect(h.shell.timings).toHaveLength(1);
    expect(h.runner.stopWaiting("travel", "settlement_wait_abandoned_by_navigator")).toBe(false);
  });
});

describe("a settlement that fails at a step", () => {
  // [command, which call of it fails, the step the timing record names]
  const failures: [string, number, string][] = [
    ["list_turn_journal", 2, "load_journal"],
    ["load_dedicated_journey_conversation_metadata", 1, "load_active_evidence"],
    ["save_dedicated_journey_conversation", 2, "save_durable_projection"],
    ["load_conversation_segments", 1, "load_segments"],
    ["release_pi_invocation_lease", 1, "cleanup_lease"],
    ["enqueue_ostrel_append_item", 1, "enqueue_outbox_item"],
    ["transition_turn_journal", 1, "advance_journal"],
    ["append_ostrel_outbox_item", 1, "deliver_outbox_item"],
    ["save_dedicated_journey_conversation", 3, "save_post_frontier_projection"],
    ["acknowledge_ostrel_append_item", 1, "acknowledge_outbox_item"],
  ];

  it.each(failures)("%s (call %i) fails the settlement at %s and keeps what was written", async (command, nth, step) => {
    const h = harness();
    h.shell.play = { events: answerLines("The note is there.").map((content) => ["stdout", content]), outcome: "completed", assistantText: "The note is there." };
    const original = h.shell.scripted.get(command);
    let calls = 0;
    h.shell.on(command, (args) => {
      calls += 1;
      if (calls === nth) throw new Error(`${command}_refused`);
      return original?.(args);
    });
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    await h.runner.send(submission(h));
    warn.mockRestore();

    const words = command === "load_dedicated_journey_conversation_metadata" ? "settlement_pre_frontier_authority_stale" : `${command}_refused`;
    const timing = h.shell.timings[0];
    expect(timing).toMatchObject({ outcome: "failed", failure: { reason: words, phase: step } });
    expect(h.log).toContain(`ledger failed: ${words}`);
    const turnId = String((h.shell.records[0]?.authority as Record<string, unknown>).turnId);
    expect(rootStore.get().turn.exactErrors[turnId]).toBe(words);
    expect(tones).toEqual(["failed"]);
    // Nothing durable is taken back: the journal keeps the turn, the stored
    // conversation both messages, and no step after the failed one ran.
    expect(h.shell.records).toHaveLength(1);
    expect(stored(h)?.messages.map((m) => m.role)).toEqual(["user", "assistant"]);
    if (step !== "acknowledge_outbox_item") expect(h.shell.commands()).not.toContain("acknowledge_ostrel_append_item");
    expect(rootStore.get().turn.entries[key]).toMatchObject({ isFinalizingTurn: false });
    expect(rootStore.get().turn.finishing.travel).toBeUndefined();
  });

  it("only writes a console line when the timing record cannot be stored", async () => {
    const h = harness();
    h.shell.play = { events: answerLines("Yes.").map((content) => ["stdout", content]), outcome: "completed", assistantText: "Yes." };
    h.shell.on("append_settlement_timing", () => {
      throw new Error("settlement_timing_unavailable");
    });
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    await h.runner.send(submission(h));
    expect(warn).toHaveBeenCalledWith("settlement timing not recorded for travel: settlement_timing_unavailable");
    warn.mockRestore();
    expect(h.log).toContain("ledger settled");
    expect(tones).toEqual(["settled"]);
  });
});

// The back end ignores any key a command does not read, so a misspelt argument would pass
// unseen: every argument a turn sends is checked against the readers of its command in
// app/desktop/, and the run authority against the journal's reader of it.
const desktopSources = import.meta.glob<string>(["../../../app/desktop/*.cpp", "../../../app/desktop/*.h"], {
  query: "?raw",
  import: "default",
  eager: true,
});
const runAuthoritySource =
  Object.values(import.meta.glob<string>("../../../app/turn_journal/run_authority.cpp", { query: "?raw", import: "default", eager: true }))[0] ?? "";

// A helper's definition (not a declaration): its body and the key parameter it may take
// after the arguments, with that parameter's default.
function helperDefinition(name: string, sources: string): { body: string; keyParameter: string | undefined; keyDefault: string | undefined } | null {
  for (const found of sources.matchAll(new RegExp(`\\b${name}\\(\\s*(?:CommandContext& context,\\s*)?const CommandArgs& args`, "g"))) {
    const rest = sources.slice(found.index);
    const brace = rest.indexOf("{");
    const semicolon = rest.indexOf(";");
    if (brace < 0 || (semicolon >= 0 && semicolon < brace)) continue;
    const signature = rest.slice(0, brace);
    const key = /const CommandArgs& args,\s*std::string_view (\w+)(?:\s*=\s*"(\w+)")?/.exec(signature);
    const parameter = key?.[1];
    const declared = parameter === undefined ? null : new RegExp(`const CommandArgs& args,\\s*std::string_view ${parameter}\\s*=\\s*"(\\w+)"`).exec(sources);
    return { body: rest.slice(0, rest.indexOf("\n}\n")), keyParameter: parameter, keyDefault: key?.[2] ?? declared?.[1] };
  }
  return null;
}

// The keys a reader body reads. A read nested in a condition counts as optional; the
// helpers it hands the arguments to are read too, with the key it names for them.
function readsOf(body: string, sources: string, seen: Set<string>, keys: Record<string, string> = {}): { required: string[]; optional: string[] } {
  const required: string[] = [];
  const optional: string[] = [];
  for (const text of body.split("\n")) {
    const read = /args\.(required|optional)<[^>]+>\((?:"(\w+)"|(\w+))\)/.exec(text);
    if (read === null) continue;
    const key = read[2] ?? keys[read[3] ?? ""];
    if (key === undefined) continue;
    const nested = (/^( *)/.exec(text)?.[1]?.length ?? 0) > 2;
    (read[1] === "required" && !nested ? required : optional).push(key);
  }
  for (const helper of body.matchAll(/(\w+)\((?:context, )?args\b(?:, "(\w+)")?/g)) {
    const name = helper[1] ?? "";
    const literal = helper[2];
    const seenAs = `${name}:${literal ?? ""}`;
    if (seen.has(seenAs)) continue;
    seen.add(seenAs);
    const definition = helperDefinition(name, sources);
    if (definition === null) continue;
    const value = literal ?? definition.keyDefault;
    const inner = readsOf(definition.body, sources, seen, definition.keyParameter && value ? { [definition.keyParameter]: value } : {});
    required.push(...inner.required);
    optional.push(...inner.optional);
  }
  return { required, optional };
}

function declaredArguments(command: string): { required: string[]; optional: string[] } {
  const table = Object.values(desktopSources).join("\n");
  const entry = new RegExp(`\\{"${command}",\\s*CommandMode::\\w+,\\s*&(\\w+)\\}`).exec(table);
  if (entry === null) throw new Error(`${command} is not in the command table`);
  const name = entry[1] ?? "";
  const start = table.indexOf(`CommandOutcome ${name}(`);
  if (start < 0) throw new Error(`${name} is not defined in app/desktop/`);
  return readsOf(table.slice(start, table.indexOf("\n}\n", start)), table, new Set([`${name}:`]));
}

function quotedKeys(source: string, array: string): string[] {
  const at = source.indexOf(`${array} = {`);
  return [...source.slice(at, source.indexOf("};", at)).matchAll(/"(\w+)"/g)].map((m) => m[1] ?? "");
}

describe("the arguments a turn sends", () => {
  it("are the ones each command reads, with every required one present", async () => {
    const calls: { command: string; args: unknown }[] = [];
    const completed = harness();
    completed.shell.play = { events: answerLines("Yes.").map((content) => ["stdout", content]), outcome: "completed", assistantText: "Yes." };
    await completed.runner.send(submission(completed));
    calls.push(...completed.shell.calls);
    resetRootStore();
    const desktopThread = { ...thread, threadId: "desktop-thread-0001" } as typeof thread;
    const cancelled = harness({ conversation: conversationForThread(desktopThread), thread: desktopThread });
    cancelled.shell.play = { events: [["stdout", line({ type: "agent_start" })]], outcome: "completed", hang: true };
    const sent = cancelled.runner.send(submission(cancelled));
    await vi.waitFor(() => {
      expect(rootStore.get().turn.entries["travel|desktop-thread-0001"]?.runtimeProjection.status).toBe("working");
    });
    await cancelled.runner.cancel("travel|desktop-thread-0001");
    await sent;
    calls.push(...cancelled.shell.calls);
    // A completed turn of a Desktop Conversation with a chapter manifest publishes its
    // chapter and brings its catalog entry up to date.
    resetRootStore();
    const desktop = harness({ conversation: cancelled.context.conversation, thread: cancelled.context.thread });
    desktop.shell.play = { events: answerLines("Yes.").map((content) => ["stdout", content]), outcome: "completed", assistantText: "Yes." };
    desktop.shell
      .on("load_conversation_segments", (args) => ({
        schemaVersion: "1.0.0",
        journeyId: args.journeyId,
        threadId: args.threadId,
        generation: args.generation,
        piSessionId: args.sessionId,
        sourceEntryCount: 3,
        segments: [{ segment: 1, segmentId: "segment-1", status: "current" }],
      }))
      .on("publish_conversation_segment_projections", () => 2)
      .on("reconcile_desktop_conversation_catalog_entry", () => ({}));
    await desktop.runner.send(submission(desktop));
    expect(desktop.shell.timings[0]).toMatchObject({ outcome: "settled" });
    calls.push(...desktop.shell.calls);

    const commands = [...new Set(calls.map((call) => call.command))].sort();
    expect(commands).toEqual(
      expect.arrayContaining([
        "append_ostrel_outbox_item",
        "cancel_pi_invocation",
        "publish_conversation_segment_projections",
        "reconcile_desktop_conversation_catalog_entry",
        "start_pi_invocation",
        "transition_turn_journal",
      ]),
    );
    const problems: string[] = [];
    for (const command of commands) {
      const declared = declaredArguments(command);
      for (const call of calls.filter((c) => c.command === command)) {
        const keys = Object.keys(call.args as Record<string, unknown>);
        for (const key of keys) if (![...declared.required, ...declared.optional].includes(key)) problems.push(`${command} is sent ${key}, which it does not read`);
        for (const key of declared.required) if (!keys.includes(key)) problems.push(`${command} is not sent ${key}`);
      }
    }
    expect(problems).toEqual([]);

    const start = calls.find((call) => call.command === "start_pi_invocation")?.args as { runAuthority: Record<string, unknown> };
    const authorityKeys = quotedKeys(runAuthoritySource, "kAuthorityKeys");
    const correlationKeys = quotedKeys(runAuthoritySource, "kCorrelationKeys");
    expect(authorityKeys).toHaveLength(14);
    expect(Object.keys(start.runAuthority).filter((key) => key !== "eventAuthority").sort()).toEqual([...authorityKeys].sort());
    expect(Object.keys(start.runAuthority.correlation as object).sort()).toEqual([...correlationKeys].sort());
  });
});
