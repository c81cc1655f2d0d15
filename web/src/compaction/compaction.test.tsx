import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi, type Mock } from "vitest";

import type { Release } from "../bridge";
import { draftKey, keptReason, loadComposerDrafts, putDraft, startDrafts, waitingQueue } from "../drafts";
import { conversationForThread, type TurnThread } from "../record";
import { resetRootStore, rootStore, updateTranscript } from "../store";
import { FakeShell } from "../testing/fakeShell";
import { setLanguage } from "../texts";
import type { Conversation, TranscriptThread } from "../transcript";
import {
  backToComposer,
  compactionAvailability,
  compactionMarks,
  compactNow,
  composerQueueState,
  conversationTurnStarted,
  holdQueue,
  isCompacting,
  queueMessage,
  readCompactionResult,
  removeQueue,
  removeQueueItem,
  resultSentences,
  sendHeldQueue,
  sentences,
  startCompaction,
  transientNoticeMs,
  WaitingQueueView,
  CompactionNoticeView,
  type CompactionAreaPorts,
  type CompactionRequest,
  type QueueConditions,
} from ".";

const journeyId = "garden";
const threadId = "desktop-thread-garden-0001";
const key = draftKey(journeyId);
const sessionFile = "/home/u/.pi/sessions/garden-2.jsonl";
const config = { command: "pi", args: [], useStdin: true, safeTestMode: false, invocationMode: "ostrel" };
const timedOut = "Pi did not answer the compaction in time; it was stopped.";

const thread: TranscriptThread = {
  journeyId,
  threadId,
  generation: 2,
  piSessionId: "pi-session-garden-2",
  piSessionFile: sessionFile,
  ostrelConversationId: "ostrel-conv-garden-2",
  activatedAt: "2026-02-28T09:00:00.000Z",
};

const turnThread: TurnThread = {
  ready: true,
  journeyId,
  threadId,
  active: {
    generation: 2,
    status: "ready",
    piSessionId: thread.piSessionId,
    piSessionFile: sessionFile,
    ostrelConversationId: thread.ostrelConversationId,
    activationReceiptActivatedAt: thread.activatedAt,
  },
};

const request: CompactionRequest = { thread, threadReady: true, canSend: true, config, providerLabel: "local/model", draftKey: key };

// The inspection's answer after a compaction: the session now ends in one.
const inspection = (leafIsCompaction: boolean) => ({
  schemaVersion: "0.1.0",
  leafEntryId: null,
  compactionCount: 1,
  leafIsCompaction,
  chapterClosures: [],
  entries: [],
  window: { scope: "current_segment", omittedChapterCount: 1 },
});

const manifest = {
  schemaVersion: "1.0.0",
  journeyId,
  threadId,
  generation: 2,
  piSessionId: thread.piSessionId,
  sourceEntryCount: 9,
  segments: [
    { segment: 1, segmentId: "segment-1", status: "closed", compactionEntryId: "c1", retainedTailFromEntryId: "e5" },
    { segment: 2, segmentId: "segment-2", status: "current" },
  ],
};

const summary = "## Goal\n\n- Plant the tomatoes before the frost\n\n## Progress\nBeds dug.";

async function settle(): Promise<void> {
  for (let turn = 0; turn < 50; turn += 1) await Promise.resolve();
}

let shell: FakeShell;
let releases: Release[] = [];
let conditions: QueueConditions;
let sends: string[];
let notSent: string[];
let ports: CompactionAreaPorts;
let spies: {
  recordWork: Mock;
  reportStarted: Mock;
  reportFinished: Mock;
  contextCompacted: Mock;
  compactingChanged: Mock;
};

function loadConversation(): void {
  const conversation = conversationForThread(turnThread, new Date("2026-03-01T10:00:00.000Z")) as unknown as Conversation;
  updateTranscript((state) => ({ ...state, loaded: { journeyId, threadId, generation: 2, conversation } }));
}

beforeEach(async () => {
  vi.useFakeTimers();
  resetRootStore();
  shell = new FakeShell().install();
  shell.resolves("load_composer_drafts", null).resolves("save_composer_drafts", null);
  shell.resolves("inspect_dedicated_pi_transcript", inspection(true));
  shell.resolves("refresh_conversation_segments", manifest).resolves("publish_conversation_segment_projections", 0);
  releases.push(startDrafts());
  await loadComposerDrafts();
  loadConversation();
  conditions = { journeyId, threadId, draftKey: key, canSend: true, startPending: false, preparingAttachments: false };
  sends = [];
  notSent = [];
  spies = {
    recordWork: vi.fn(),
    reportStarted: vi.fn(),
    reportFinished: vi.fn(),
    contextCompacted: vi.fn(),
    compactingChanged: vi.fn(),
  };
  ports = {
    ...spies,
    queueConditions: () => conditions,
    // The turn's send: it answers once the turn has ended; the tests play the turn.
    send: (_key, text) => {
      sends.push(text);
      return new Promise(() => undefined);
    },
    showNotSent: (_journey, text) => {
      notSent.push(text);
    },
  };
  releases.push(startCompaction(ports));
});

afterEach(() => {
  setLanguage("en");
  for (const release of releases) release();
  releases = [];
  vi.useRealTimers();
});

const queue = () => waitingQueue(rootStore.get(), key);
const notice = () => rootStore.get().compaction.notices[`${journeyId}|${threadId}`];
const draft = () => rootStore.get().drafts.drafts[key] ?? "";

function type(text: string): void {
  putDraft(key, text);
  queueMessage(key, text);
}

function savedQueues(): unknown[] {
  return shell.calls
    .filter((call) => call.command === "save_composer_drafts")
    .map((call) => (JSON.parse((call.args as { payload: string }).payload) as { queued?: unknown }).queued);
}

describe("a compaction with two messages waiting", () => {
  it("compacts, closes the chapter, and then sends both messages once as one", async () => {
    const [answer] = [shell.defers("compact_pi_session")];
    const running = compactNow(request);
    await settle();
    expect(isCompacting(rootStore.get(), journeyId, threadId)).toBe(true);
    expect(spies.compactingChanged).toHaveBeenLastCalledWith([journeyId]);
    expect(spies.reportStarted).toHaveBeenCalledWith(journeyId);
    expect(notice()?.operation.status).toBe("running");
    expect(shell.calls.find((call) => call.command === "compact_pi_session")?.args).toEqual({
      journeyId,
      threadId,
      config,
      customInstructions: null,
    });

    type("  first  ");
    type("second");
    await settle();
    expect(queue()).toEqual({ items: ["first", "second"], state: "waiting" });
    expect(draft()).toBe("");
    expect(savedQueues().at(-1)).toEqual({ [key]: ["first", "second"] });
    expect(sends).toEqual([]);

    answer[0]?.resolve({ summary, firstKeptEntryId: "e5", tokensBefore: 120000, estimatedTokensAfter: 9000 });
    await running;
    await settle();

    expect(notice()?.operation).toMatchObject({ status: "completed", output: "Chapter closed: Plant the tomatoes before the frost", isError: false });
    expect(notice()?.lifetime).toBe("until_next_turn");
    expect(rootStore.get().transcript.loaded?.conversation.authoritativeContextStats).toMatchObject({
      providerModel: "local/model",
      usage: { tokens: 9000, contextWindow: null, percent: null, estimated: true },
    });
    expect(spies.contextCompacted).toHaveBeenCalledWith(journeyId, threadId);
    const published = shell.calls.find((call) => call.command === "publish_conversation_segment_projections")?.args as {
      projections: { segmentId: string }[];
    };
    expect(published.projections.map((projection) => projection.segmentId)).toEqual(["segment-1", "segment-2"]);
    expect(spies.reportFinished).toHaveBeenCalledWith(
      { journeyId, threadId, generation: 2, ostrelConversationId: thread.ostrelConversationId },
      false,
      expect.any(Number),
    );
    expect(spies.compactingChanged).toHaveBeenLastCalledWith([]);
    // Sent once, as one message, and not again while the turn runs.
    expect(sends).toEqual(["first\n\nsecond"]);
    expect(queue()?.state).toBe("sending");
    conditions = { ...conditions };
    type("third");
    await settle();
    expect(sends).toHaveLength(1);
    // The agent took them.
    removeQueue(key);
    expect(queue()).toBeUndefined();
    // The session ends in a compaction now; the next turn's start changes that, and the
    // completed notice goes with it.
    expect(compactionAvailability(rootStore.get(), { journeyId, threadId, canSend: true, safeTestMode: false }).reason).toBe(
      sentences.alreadyCompacted,
    );
    conversationTurnStarted(journeyId, threadId);
    expect(notice()).toBeUndefined();
    expect(compactionAvailability(rootStore.get(), { journeyId, threadId, canSend: true, safeTestMode: false }).available).toBe(true);
  });

  it("waits for the conversation to be able to send, and for a pending start", async () => {
    shell.resolves("compact_pi_session", { summary, firstKeptEntryId: "e5" });
    const running = compactNow(request);
    type("hello");
    conditions = { ...conditions, canSend: false };
    await running;
    await settle();
    expect(sends).toEqual([]);
    conditions = { ...conditions, canSend: true, startPending: true };
    putDraft(key, "x");
    expect(sends).toEqual([]);
    conditions = { ...conditions, startPending: false };
    putDraft(key, "");
    expect(sends).toEqual(["hello"]);
    // Without an estimate the statistics are removed.
    expect(rootStore.get().transcript.loaded?.conversation.authoritativeContextStats).toBeUndefined();
  });

  it("tells a chapter index that could not be rebuilt inside the completed notice", async () => {
    shell.resolves("compact_pi_session", { summary: "Beds dug.", firstKeptEntryId: "e5" });
    shell.rejects("refresh_conversation_segments", "Pi session file is unavailable.");
    await compactNow(request);
    expect(notice()?.operation).toMatchObject({
      status: "completed",
      output: "Chapter closed: Beds dug. (The chapter index was not updated: Pi session file is unavailable.)",
    });
  });

  // The outcomes are kept in English and shown in the language of the day, the back end's
  // own sentences inside them too.
  it("shows a kept outcome and the messages it held in Brazilian Portuguese", async () => {
    shell.resolves("compact_pi_session", { summary: "Beds dug.", firstKeptEntryId: "e5" });
    shell.rejects("refresh_conversation_segments", "Pi session file has no parent directory.");
    await compactNow(request);
    setLanguage("pt-BR");
    const { unmount } = render(<CompactionNoticeView journeyId={journeyId} threadId={threadId} />);
    expect(screen.getByTestId("compaction-notice").textContent).toContain(
      "Compactação do contexto Capítulo encerrado: Beds dug. (O índice de capítulos não foi atualizado: O arquivo da sessão do Pi não tem uma pasta acima dele.)",
    );
    unmount();

    shell.rejects("compact_pi_session", "Pi did not return a compaction response.");
    const running = compactNow(request);
    type("first");
    await running;
    await settle();
    render(
      <>
        <CompactionNoticeView journeyId={journeyId} threadId={threadId} />
        <WaitingQueueView draftKey={key} canSendNow />
      </>,
    );
    expect(screen.getByRole("alert").textContent).toContain("O Pi não respondeu ao pedido de compactação.");
    const section = screen.getByRole("region", { name: "Mensagens esperando a compactação" });
    expect(section.querySelector("[role=status]")?.textContent).toBe(
      "1 mensagem esperando. A compactação falhou, então estas não foram enviadas: O Pi não respondeu ao pedido de compactação.",
    );
    for (const name of ["Dispensar o aviso de compactação", "Remover a mensagem em espera 1", "Enviar agora", "Voltar ao editor"]) {
      expect(screen.getByRole("button", { name })).toBeTruthy();
    }
  });

  it("leaves a conversation that is no longer open as it is, and publishes nothing for it", async () => {
    const [answer] = [shell.defers("compact_pi_session")];
    const running = compactNow(request);
    await settle();
    const other = { ...rootStore.get().transcript.loaded, threadId: "desktop-thread-garden-0002" };
    updateTranscript((state) => ({ ...state, loaded: other as typeof state.loaded }));
    answer[0]?.resolve({ summary, firstKeptEntryId: "e5", estimatedTokensAfter: 9000 });
    await running;
    expect(shell.calls.filter((call) => call.command === "inspect_dedicated_pi_transcript")).toHaveLength(0);
    expect(shell.calls.filter((call) => call.command === "publish_conversation_segment_projections")).toHaveLength(0);
    expect(rootStore.get().transcript.loaded).toBe(other);
    expect(spies.contextCompacted).not.toHaveBeenCalled();
    expect(notice()?.operation.status).toBe("completed");
  });

  it("does nothing for a conversation that is not ready, has no session, cannot send or compacts already", async () => {
    shell.defers("compact_pi_session");
    for (const change of [{ threadReady: false }, { canSend: false }, { thread: { ...thread, piSessionFile: null } }]) {
      await compactNow({ ...request, ...change });
    }
    expect(shell.calls.filter((call) => call.command === "compact_pi_session")).toHaveLength(0);
    void compactNow(request);
    await compactNow(request);
    expect(shell.calls.filter((call) => call.command === "compact_pi_session")).toHaveLength(1);
  });
});

describe("a compaction that does not succeed", () => {
  it.each([
    ["a failure", "Pi did not return a compaction response.", false],
    ["its time limit", timedOut, false],
    ["a refusal while the session does not end in a compaction", "Pi refused to compact: Nothing to compact", false],
    ["an answer without a summary", null, false],
  ])("after %s holds the waiting messages and shows the error until dismissed", async (_case, error, leaf) => {
    shell.resolves("inspect_dedicated_pi_transcript", inspection(leaf));
    if (error === null) shell.resolves("compact_pi_session", { summary: "  ", firstKeptEntryId: "e5" });
    else shell.rejects("compact_pi_session", error);
    const expected = error ?? resultSentences.noSummary;
    const running = compactNow(request);
    type("first");
    type("second");
    await running;
    await settle();

    expect(sends).toEqual([]);
    expect(queue()).toEqual({ items: ["first", "second"], state: "held", reason: `The compaction failed, so these were not sent: ${expected}` });
    expect(notice()?.operation).toMatchObject({ status: "failed", output: expected, isError: true });
    expect(isCompacting(rootStore.get(), journeyId, threadId)).toBe(false);
    expect(spies.reportFinished).not.toHaveBeenCalled();

    render(
      <>
        <CompactionNoticeView journeyId={journeyId} threadId={threadId} />
        <WaitingQueueView draftKey={key} canSendNow />
      </>,
    );
    expect(screen.getByRole("alert").textContent).toContain(expected);
    vi.advanceTimersByTime(transientNoticeMs * 2);
    expect(notice()).toBeDefined();
    const section = screen.getByRole("region", { name: "Messages waiting for the compaction" });
    expect(section.textContent).toContain("2 messages waiting.");
    expect(section.textContent).toContain(`The compaction failed, so these were not sent: ${expected}`);

    // "Send now" sends every waiting text as one message, once.
    fireEvent.click(screen.getByRole("button", { name: "Send now" }));
    expect(sends).toEqual(["first\n\nsecond"]);
    expect(screen.queryByRole("button", { name: "Send now" })).toBeNull();
    expect(screen.getByRole("button", { name: "Remove waiting message 1" })).toHaveProperty("disabled", true);

    fireEvent.click(screen.getByRole("button", { name: "Dismiss compaction notice" }));
    expect(notice()).toBeUndefined();
  });

  it.each([
    ["Pi's refusal goes", "Pi refused to compact: Nothing to compact", false],
    ["another failure stays", "Pi did not return a compaction response.", true],
  ])("once the conversation's next turn starts, %s", async (_case, error, stays) => {
    shell.resolves("inspect_dedicated_pi_transcript", inspection(false));
    shell.rejects("compact_pi_session", error);
    await compactNow(request);
    await settle();
    expect(notice()?.operation.status).toBe("failed");
    conversationTurnStarted(journeyId, threadId);
    expect(notice() !== undefined).toBe(stays);
  });

  it("after a refusal of a session that already ends in a compaction had nothing to do, and goes after 8 seconds", async () => {
    shell.rejects("compact_pi_session", "Pi refused to compact: Nothing to compact (session too small)");
    const running = compactNow(request);
    type("hello");
    await running;
    await settle();
    expect(notice()).toMatchObject({ nothingToDo: true, lifetime: "transient" });
    expect(notice()?.operation).toMatchObject({ status: "failed", output: sentences.alreadyCompacted, isError: false });
    render(<CompactionNoticeView journeyId={journeyId} threadId={threadId} />);
    expect(screen.getByRole("status").textContent).toContain(sentences.alreadyCompacted);
    expect(screen.queryByRole("button", { name: "Dismiss compaction notice" })).toBeNull();
    // Not an error: the waiting message goes on to the agent.
    expect(sends).toEqual(["hello"]);
    act(() => {
      vi.advanceTimersByTime(transientNoticeMs - 1);
    });
    expect(notice()).toBeDefined();
    act(() => {
      vi.advanceTimersByTime(1);
    });
    expect(notice()).toBeUndefined();
  });
});

describe("the waiting queue", () => {
  it("comes back held after a reload, and is sent only on the user's word", async () => {
    shell.resolves(
      "load_composer_drafts",
      JSON.stringify({ schemaVersion: "1.1.0", drafts: {}, queued: { [key]: ["first", "second"] }, savedAt: "2026-03-01T10:00:00.000Z" }),
    );
    await loadComposerDrafts();
    putDraft(key, "");
    expect(queue()).toEqual({ items: ["first", "second"], state: "held", reason: keptReason });
    expect(sends).toEqual([]);
    render(<WaitingQueueView draftKey={key} canSendNow={false} />);
    expect(screen.getByRole("region", { name: "Messages waiting for the compaction" }).textContent).toContain(keptReason);
    expect(screen.getByRole("button", { name: "Send now" })).toHaveProperty("disabled", true);
    // Send with a held queue: the composer's text joins it first.
    putDraft(key, "third");
    sendHeldQueue(key, "third");
    sendHeldQueue(key, "");
    expect(sends).toEqual(["first\n\nsecond\n\nthird"]);
    expect(draft()).toBe("");
  });

  it.each([
    ["twenty messages wait", Array.from({ length: 20 }, (_, n) => `m${String(n)}`), "one more", "Up to 20 messages can wait for the compaction."],
    // 25,599 + 2 + 25,599 = 51,200 fits; a further "x" with its separator does not.
    ["the joined text would pass 51,200 characters", ["a".repeat(25_599), "b".repeat(25_599)], "x", "The waiting messages would be too long to send as one message."],
  ])("refuses a text when %s, keeping it in the composer", async (_case, items, text, refusal) => {
    shell.defers("compact_pi_session");
    void compactNow(request);
    for (const item of items) type(item);
    await settle();
    expect(queue()?.items).toEqual(items);
    type(text);
    expect(notSent).toEqual([refusal]);
    expect(queue()?.items).toEqual(items);
    expect(draft()).toBe(text);
  });

  it("gives the messages back to the composer before what it holds, and removes one by one", () => {
    holdQueueOf(["a"]);
    putDraft(key, "b");
    backToComposer(key);
    expect(draft()).toBe("a\n\nb");
    expect(queue()).toBeUndefined();

    holdQueueOf(["a", "b"]);
    putDraft(key, "");
    backToComposer(key);
    expect(draft()).toBe("a\n\nb");

    holdQueueOf(["a", "b"]);
    removeQueueItem(key, 0);
    expect(queue()?.items).toEqual(["b"]);
    removeQueueItem(key, 0);
    expect(queue()).toBeUndefined();
  });

  it.each([
    ["ends without taking it", () => Promise.resolve(), "Not sent: the conversation was not ready to take them."],
    ["rejects", () => Promise.reject(new Error("Pi is not installed.")), "Not sent: Pi is not installed."],
  ])("is kept, held, when the turn's send %s", async (_case, answer, reason) => {
    ports.send = (_key, text) => {
      sends.push(text);
      return answer();
    };
    holdQueueOf(["a"]);
    sendHeldQueue(key, "");
    await settle();
    expect(sends).toEqual(["a"]);
    expect(queue()).toEqual({ items: ["a"], state: "held", reason });
  });

  it("shows the composer a queue being sent as no queue", () => {
    expect(composerQueueState(undefined)).toBe("none");
    expect(composerQueueState({ items: ["a"], state: "sending" })).toBe("none");
    expect(composerQueueState({ items: ["a"], state: "held", reason: "r" })).toBe("held");
  });
});

function holdQueueOf(items: string[]): void {
  // A queue held by the turn, as after a refused send.
  rootStore.set((state) => ({ ...state, drafts: { ...state.drafts, queues: { ...state.drafts.queues, [key]: { items, state: "sending" } } } }));
  holdQueue(key, "Not sent: the conversation was not ready to take them.");
}

describe("availability", () => {
  it.each([
    [{ safeTestMode: true, canSend: true }, false, sentences.safeTestMode],
    [{ safeTestMode: false, canSend: false }, true, sentences.notIdle],
    [{ safeTestMode: false, canSend: true }, true, sentences.alreadyCompacted],
    [{ safeTestMode: false, canSend: true }, false, null],
  ])("%o with the session ending in a compaction %s: %s", (given, leaf, reason) => {
    updateTranscript((state) => ({ ...state, leafIsCompaction: { journeyId, threadId, leafIsCompaction: leaf } }));
    expect(compactionAvailability(rootStore.get(), { journeyId, threadId, ...given })).toEqual({ available: reason === null, reason });
  });
});

describe("the session's end after a compaction", () => {
  it("stands until the transcript reads the session again, which then decides", async () => {
    updateTranscript((state) => ({ ...state, leafIsCompaction: { journeyId, threadId, leafIsCompaction: false } }));
    shell.resolves("compact_pi_session", { summary, firstKeptEntryId: "e5" });
    await compactNow(request);
    const offered = () => compactionAvailability(rootStore.get(), { journeyId, threadId, canSend: true, safeTestMode: false });
    expect(offered().reason).toBe(sentences.alreadyCompacted);
    expect(compactionMarks(rootStore.get(), journeyId, threadId)).toMatchObject({ compactionCount: 1, omittedChapterCount: 1 });
    updateTranscript((state) => ({ ...state, leafIsCompaction: { journeyId, threadId, leafIsCompaction: false } }));
    expect(offered().available).toBe(true);
    expect(compactionMarks(rootStore.get(), journeyId, threadId)).toBeUndefined();
  });
});

describe("the compaction result", () => {
  it.each([
    [null, resultSentences.invalid],
    [[], resultSentences.invalid],
    [{ firstKeptEntryId: "e1" }, resultSentences.noSummary],
    [{ summary: " \n", firstKeptEntryId: "e1" }, resultSentences.noSummary],
    [{ summary: "s", firstKeptEntryId: "" }, resultSentences.noTail],
    [{ summary: "s", firstKeptEntryId: "e1", tokensBefore: -1 }, resultSentences.before],
    [{ summary: "s", firstKeptEntryId: "e1", tokensBefore: "12" }, resultSentences.before],
    [{ summary: "s", firstKeptEntryId: "e1", estimatedTokensAfter: Number.POSITIVE_INFINITY }, resultSentences.after],
  ])("refuses %o", (value, sentence) => {
    expect(() => readCompactionResult(value)).toThrow(sentence);
  });

  it("takes absent and null counts as unknown", () => {
    expect(readCompactionResult({ summary: "s", firstKeptEntryId: "e1", tokensBefore: null })).toEqual({
      summary: "s",
      firstKeptEntryId: "e1",
      tokensBefore: null,
      estimatedTokensAfter: null,
    });
  });
});
