import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { resetRootStore, rootStore, updateFirstRun, updateProviders, useRoot } from "../store";
import { FakeShell } from "../testing/fakeShell";
import { nextFrame } from "../testing/nextFrame";
import { assistant, conversation, resetClock, summary, thinking, toolCall, toolResult, turn, user } from "./fixtures";
import { abandonTranscriptLoad, loadTranscript, setLoadedConversation, startTranscriptSaving, type TranscriptSources, type TranscriptThread } from "./loading";
import { forgetConfirmedReferences } from "./MessageText";
import { initialProjection } from "./projection";
import { ConversationHeader, TranscriptView } from "./TranscriptView";
import type { Conversation, LiveRun } from "./types";

const thread: TranscriptThread = {
  journeyId: "garden",
  threadId: "thread-1",
  generation: 1,
  piSessionId: "session-1",
  piSessionFile: "/data/pi-sessions/session-1.jsonl",
  ostrelConversationId: "ostrel-1",
  activatedAt: "2026-01-01T00:00:00.000Z",
};

let shell: FakeShell;

// No reading tool asks anything of the view.
const nothingAsked = { search: null, reveal: null };
const noReading = () => nothingAsked;

function sources(stored: Conversation | null = null): TranscriptSources {
  return {
    runtimeConversation: () => null,
    readStoredConversation: () => Promise.resolve(stored),
    reapplySteering: () => Promise.resolve(null),
    readProviderFailure: () => undefined,
  };
}

function inspections(): unknown[] {
  return shell.calls.filter((call) => call.command === "inspect_dedicated_pi_transcript").map((call) => call.args);
}

// What the conversation surface hands the view, left empty where a test does not look.
const unwired = {
  liveRun: null,
  agentWorkRunning: false,
  userName: null,
  personaNames: null,
  openJourneyDocument: null,
  followRequest: 0,
  openPersona: null,
  panels: null,
  reading: noReading,
};

function show(extra: Partial<Parameters<typeof TranscriptView>[0]> = {}) {
  return render(<TranscriptView {...unwired} thread={thread} sources={sources()} projectFolder="/work/garden" {...extra} />);
}

beforeEach(() => {
  forgetConfirmedReferences();
  resetRootStore();
  resetClock();
  shell = new FakeShell().install();
  shell.resolves("inspect_local_references", []);
});

afterEach(() => {
  vi.useRealTimers();
});

describe("loading the conversation", () => {
  it("merges the stored record with the current chapter of Pi's session and shows tool calls as such", async () => {
    const stored = conversation({
      messages: [{ id: "user-t1", role: "user", content: "list files", createdAt: "2026-01-01T00:00:00.000Z" }],
      reconciliation: { turns: [turn("t1", { pi: { state: "committed", userEntryId: "u1", assistantEntryId: "a2" } })] },
    });
    shell.resolves(
      "inspect_dedicated_pi_transcript",
      summary([
        user("u1", "list files"),
        assistant("a1", "", { nativeContent: [thinking("I should look at the folder."), toolCall("call-1", "bash", { command: "ls -la" })] }),
        toolResult("r1", "call-1"),
        assistant("a2", "Two files: a.md and b.md."),
      ]),
    );
    expect(await loadTranscript(thread, sources(stored))).toBeNull();
    expect(inspections()).toEqual([
      {
        journeyId: "garden",
        threadId: "thread-1",
        generation: 1,
        sessionId: "session-1",
        sessionFile: thread.piSessionFile,
        allowInactiveGeneration: false,
        scope: "current_segment",
        detail: "view",
        paged: true,
      },
    ]);
    show();
    const answer = await screen.findByTestId("agent-row");
    expect(answer.dataset.messageId).toBe("answer-t1");
    expect(within(answer).getByText("Two files: a.md and b.md.")).toBeTruthy();
    fireEvent.click(within(answer).getByText("1 action"));
    fireEvent.click(within(answer).getByRole("button", { name: /I should look at the folder/ }));
    expect(within(answer).getByText("bash · ls -la")).toBeTruthy();
    expect(within(answer).getByTestId("operation").dataset.status).toBe("completed");
    expect(screen.getByTestId("user-row").dataset.messageId).toBe("user-t1");
  });

  it.each<[string, Partial<Conversation["liveIdentity"]>]>([
    ["another generation", { generation: 2 }],
    ["another Pi session file", { piSessionFile: "/elsewhere.jsonl" }],
    ["another activation", { activationReceiptActivatedAt: "2026-02-01T00:00:00.000Z" }],
  ])("does not use a stored conversation of %s", async (_name, identity) => {
    const base = conversation();
    const stored = conversation({
      messages: [{ id: "old", role: "user", content: "from elsewhere", createdAt: "2026-01-01T00:00:00.000Z" }],
      liveIdentity: { ...base.liveIdentity, ...identity },
    });
    shell.resolves("inspect_dedicated_pi_transcript", summary([]));
    await loadTranscript(thread, sources(stored));
    expect(rootStore.get().transcript.loaded?.conversation.messages).toEqual([]);
  });

  it("says once, quietly, how many damaged lines of the session file were passed over", async () => {
    shell.resolves("inspect_dedicated_pi_transcript", { ...summary([user("u1", "hello"), assistant("a1", "hi")]), damagedLineCount: 1 });
    await loadTranscript(thread, sources());
    show();
    const note = await screen.findByTestId("transcript-skipped");
    expect(note.textContent).toBe("1 damaged line in this conversation's session file was skipped.");
    expect(note.getAttribute("role")).toBe("note");
    expect(screen.getAllByTestId("transcript-skipped")).toHaveLength(1);

    shell.resolves("inspect_dedicated_pi_transcript", { ...summary([user("u1", "hello")]), damagedLineCount: 3 });
    await loadTranscript(thread, sources());
    expect((await screen.findByTestId("transcript-skipped")).textContent).toBe(
      "3 damaged lines in this conversation's session file were skipped.",
    );
    shell.resolves("inspect_dedicated_pi_transcript", summary([user("u1", "hello")]));
    await loadTranscript(thread, sources());
    await waitFor(() => {
      expect(screen.queryByTestId("transcript-skipped")).toBeNull();
    });
  });

  it("fails the load with the inspection's code when the transcript is refused", async () => {
    shell.resolves("inspect_dedicated_pi_transcript", { schemaVersion: "0.1.0", entries: [{ entryId: "u1", role: "user", visibleText: "x" }] });
    expect(await loadTranscript(thread, sources())).toBe("pi_surface_inspection_invalid");
    expect(rootStore.get().transcript.loaded).toBeNull();
  });

  it("drops a load that the selection left behind", async () => {
    const answers = shell.defers("inspect_dedicated_pi_transcript");
    const pending = loadTranscript(thread, sources());
    await waitFor(() => {
      expect(answers).toHaveLength(1);
    });
    abandonTranscriptLoad();
    answers[0]?.resolve(summary([user("u1", "late")]));
    expect(await pending).toBeNull();
    expect(rootStore.get().transcript.loaded).toBeNull();
  });

  it("hands the merged conversation to the steering area once and shows what it changed", async () => {
    const stored = conversation({ reconciliation: { turns: [turn("t1")] } });
    shell.resolves("inspect_dedicated_pi_transcript", summary([user("u1", "do it"), assistant("a1", "done")]));
    const handed: Conversation[] = [];
    await loadTranscript(thread, {
      ...sources(stored),
      reapplySteering: (merged) => {
        handed.push(merged);
        return Promise.resolve({ ...merged, title: "changed by steering" });
      },
    });
    expect(handed.map((merged) => merged.messages.map((message) => message.id))).toEqual([["pi-u1", "pi-a1"]]);
    expect(rootStore.get().transcript.loaded?.conversation.title).toBe("changed by steering");
  });
});

describe("earlier history", () => {
  async function loadWithEarlier() {
    shell.resolves("inspect_dedicated_pi_transcript", summary([user("u3", "now"), assistant("a3", "yes")], 2));
    await loadTranscript(thread, sources());
  }

  it("loads the earlier chapters on request and then counts them", async () => {
    await loadWithEarlier();
    show();
    // The header above the transcript, counting what the transcript holds.
    function Header() {
      const messages = useRoot((state) => state.transcript.loaded?.conversation.messages.length ?? 0);
      return <ConversationHeader title="Beds" updatedAt="2026-01-02T10:00:00.000Z" messages={messages} />;
    }
    render(<Header />);
    expect(screen.getByTestId("conversation-header").textContent).toContain("2 messages in current chapter · 2 earlier chapters");
    expect(screen.getByText("2 earlier chapters available.")).toBeTruthy();
    // The current chapter again, then each earlier one through the cursor of the one after.
    const current = summary([user("u3", "now"), assistant("a3", "yes")], 2);
    shell.answersWith("inspect_dedicated_pi_transcript", (args) => {
      if (args.before === undefined) return { ...current, window: { scope: "current_segment", omittedChapterCount: 2, earlierCursor: "900:u2" } };
      if (args.before === "900:u2") return { schemaVersion: "0.1.0", entries: [user("u2", "middle")], window: { scope: "chapter", earlierCursor: "100:u1" } };
      return { schemaVersion: "0.1.0", entries: [user("u1", "then"), assistant("a1", "ok")], window: { scope: "chapter", earlierCursor: null } };
    });
    fireEvent.click(screen.getByRole("button", { name: "Load 2 earlier chapters" }));
    await waitFor(() => {
      expect(screen.getByTestId("conversation-header").textContent).toContain("5 messages loaded · 3 chapters");
    });
    expect(inspections().slice(1)).toMatchObject([
      { scope: "current_segment", paged: true },
      { scope: "complete", before: "900:u2", paged: true },
      { scope: "complete", before: "100:u1", paged: true },
    ]);
    expect(rootStore.get().transcript.loaded?.conversation.messages.map((message) => message.content)).toEqual(["then", "ok", "middle", "now", "yes"]);
    expect(rootStore.get().transcript.scope).toBe("complete");
    expect(screen.queryByTestId("earlier-history")).toBeNull();
  });

  it("keeps the current chapter and offers the load again when it fails", async () => {
    await loadWithEarlier();
    show();
    shell.rejects("inspect_dedicated_pi_transcript", "Dedicated Pi session JSONL is invalid.");
    fireEvent.click(screen.getByRole("button", { name: "Load 2 earlier chapters" }));
    expect((await screen.findByRole("alert")).textContent).toBe("Earlier history could not be verified. The current chapter remains available.");
    expect(screen.getAllByTestId("user-row")).toHaveLength(1);
    expect(screen.getByRole("button", { name: "Load 2 earlier chapters" })).toHaveProperty("disabled", false);
  });

  it("still takes the earlier chapters when the conversation changed meanwhile without a new turn", async () => {
    await loadWithEarlier();
    show();
    const answers = shell.defers("inspect_dedicated_pi_transcript");
    fireEvent.click(screen.getByRole("button", { name: "Load 2 earlier chapters" }));
    // The context reading measured the session while the chapters were read.
    act(() => {
      const loaded = rootStore.get().transcript.loaded;
      if (loaded !== null) setLoadedConversation({ ...loaded.conversation, authoritativeContextStats: { measured: true } });
    });
    await act(async () => {
      answers[0]?.resolve(summary([user("u1", "then"), assistant("a1", "ok"), user("u3", "now"), assistant("a3", "yes")]));
      await Promise.resolve();
    });
    await waitFor(() => {
      expect(screen.getAllByTestId("user-row")).toHaveLength(2);
    });
    expect(rootStore.get().transcript.loaded?.conversation.authoritativeContextStats).toEqual({ measured: true });
    expect(rootStore.get().transcript.scope).toBe("complete");
  });

  it("waits while agent work runs", async () => {
    await loadWithEarlier();
    show({ agentWorkRunning: true });
    expect(screen.getByRole("button", { name: "Load 2 earlier chapters" })).toHaveProperty("disabled", true);
  });
});

describe("following the end", () => {
  function place(element: HTMLElement, top: number) {
    Object.defineProperty(element, "scrollHeight", { configurable: true, value: 1000 });
    Object.defineProperty(element, "clientHeight", { configurable: true, value: 400 });
    element.scrollTop = top;
    fireEvent.scroll(element);
  }

  async function loadTwo() {
    shell.resolves("inspect_dedicated_pi_transcript", summary([user("u1", "one"), assistant("a1", "1")]));
    await loadTranscript(thread, sources());
  }

  function addMessage() {
    act(() => {
      rootStore.set((state) => {
        const loaded = state.transcript.loaded;
        if (loaded === null) return state;
        const messages = [...loaded.conversation.messages, { id: "m3", role: "user" as const, content: "three", createdAt: "2026-01-01T01:00:00.000Z" }];
        return { ...state, transcript: { ...state.transcript, loaded: { ...loaded, conversation: { ...loaded.conversation, messages } } } };
      });
    });
  }

  it.each<[string, number, boolean]>([
    ["48 pixels above the end follows", 552, true],
    ["49 pixels above the end does not", 551, false],
  ])("%s", async (_name, top, follows) => {
    await loadTwo();
    show();
    const scroller = screen.getByTestId("transcript-scroll");
    place(scroller, top);
    addMessage();
    expect(scroller.scrollTop).toBe(follows ? 1000 : top);
    expect(screen.queryByRole("button", { name: "Return to the latest turn" }) === null).toBe(follows);
  });

  it("returns to the latest turn on request and follows again", async () => {
    await loadTwo();
    show();
    const scroller = screen.getByTestId("transcript-scroll");
    place(scroller, 100);
    fireEvent.click(screen.getByRole("button", { name: "Return to the latest turn" }));
    expect(screen.queryByRole("button", { name: "Return to the latest turn" })).toBeNull();
    addMessage();
    expect(scroller.scrollTop).toBe(1000);
  });

  it("opens a conversation at its end at once, and follows what comes after smoothly", async () => {
    const scrollTo = vi.fn();
    const before = Object.getOwnPropertyDescriptor(HTMLElement.prototype, "scrollTo");
    Object.defineProperty(HTMLElement.prototype, "scrollTo", { configurable: true, value: scrollTo });
    try {
      await loadTwo();
      show();
      expect(scrollTo).not.toHaveBeenCalled();
      const scroller = screen.getByTestId("transcript-scroll");
      place(scroller, 600);
      addMessage();
      expect(scrollTo).toHaveBeenLastCalledWith({ top: 1000, behavior: "smooth" });
    } finally {
      if (before === undefined) delete (HTMLElement.prototype as { scrollTo?: unknown }).scrollTo;
      else Object.defineProperty(HTMLElement.prototype, "scrollTo", before);
    }
  });

  it("keeps following while a smooth scroll to the end passes far from it, until the user scrolls up", async () => {
    await loadTwo();
    show();
    const scroller = screen.getByTestId("transcript-scroll");
    const scrollTo = vi.fn();
    scroller.scrollTo = scrollTo;
    place(scroller, 100);
    fireEvent.click(screen.getByRole("button", { name: "Return to the latest turn" }));
    expect(scrollTo).toHaveBeenLastCalledWith({ top: 1000, behavior: "smooth" });
    // The animation's own steps, on their way down.
    place(scroller, 300);
    place(scroller, 450);
    expect(screen.queryByRole("button", { name: "Return to the latest turn" })).toBeNull();
    addMessage();
    expect(scrollTo).toHaveBeenCalledTimes(2);
    // The user turns back up.
    place(scroller, 200);
    expect(screen.getByRole("button", { name: "Return to the latest turn" })).toBeTruthy();
  });

  it("keeps the first visible message in place when earlier messages arrive above it", async () => {
    await loadTwo();
    show();
    const scroller = screen.getByTestId("transcript-scroll");
    place(scroller, 0);
    act(() => {
      rootStore.set((state) => {
        const loaded = state.transcript.loaded;
        if (loaded === null) return state;
        const earlier = [
          { id: "e1", role: "user" as const, content: "earlier", createdAt: "2025-12-31T00:00:00.000Z" },
          { id: "e2", role: "assistant" as const, content: "before", createdAt: "2025-12-31T00:00:00.000Z" },
        ];
        const messages = [...earlier, ...loaded.conversation.messages];
        return { ...state, transcript: { ...state.transcript, loaded: { ...loaded, conversation: { ...loaded.conversation, messages } } } };
      });
    });
    // Two rows above it, at the estimated height of a row not measured yet.
    expect(scroller.scrollTop).toBe(320);
  });

  it("leaves a scroll whose event has not come yet where it went", async () => {
    await loadTwo();
    show();
    const scroller = screen.getByTestId("transcript-scroll");
    place(scroller, 0);
    scroller.scrollTop = 500;
    addMessage();
    expect(scroller.scrollTop).toBe(500);
  });

  it("follows the end again when a message is sent", async () => {
    await loadTwo();
    const view = show();
    const scroller = screen.getByTestId("transcript-scroll");
    place(scroller, 100);
    view.rerender(<TranscriptView {...unwired} thread={thread} sources={sources()} projectFolder="/work/garden" followRequest={1} />);
    addMessage();
    expect(scroller.scrollTop).toBe(1000);
  });

  it("draws only the rows near the screen of a long conversation", async () => {
    const entries = Array.from({ length: 2000 }, (_, index) =>
      index % 2 === 0 ? user(`u${String(index)}`, `question ${String(index)}`) : assistant(`a${String(index)}`, `answer ${String(index)}`),
    );
    shell.resolves("inspect_dedicated_pi_transcript", summary(entries));
    await loadTranscript(thread, sources());
    show();
    const drawn = screen.getAllByTestId("user-row").length + screen.getAllByTestId("agent-row").length;
    expect(drawn).toBeGreaterThan(0);
    expect(drawn).toBeLessThan(100);
  });
});

describe("the live run", () => {
  it("shows the answer being written with its running tool", async () => {
    const stored = conversation({
      messages: [
        { id: "user-t1", role: "user", content: "go", createdAt: "2026-01-01T00:00:00.000Z" },
        { id: "answer-t1", role: "assistant", content: "", createdAt: "2026-01-01T00:00:00.000Z" },
      ],
    });
    await loadTranscript({ ...thread, piSessionFile: null }, { ...sources(), runtimeConversation: () => stored });
    const live: LiveRun = {
      messageId: "answer-t1",
      isStreaming: true,
      streamedContent: "Checking",
      projection: {
        ...initialProjection(),
        status: "working",
        operations: [{ id: "op1", name: "bash", status: "running", arguments: ["make test"] }],
        activityOrder: [{ type: "operation", id: "op1" }],
      },
    };
    show({ liveRun: live });
    const row = screen.getByTestId("agent-row");
    expect(row.dataset.active).toBe("true");
    expect(within(row).getByText(/^Working · 1 action/)).toBeTruthy();
    expect(within(row).getByTestId("operation").dataset.status).toBe("running");
    expect(within(row).getByText("Checking")).toBeTruthy();
  });
});

describe("a streaming answer", () => {
  it("is drawn once a frame with the newest of its chunks, and any other change at once", async () => {
    const stored = conversation({
      messages: [
        { id: "user-t1", role: "user", content: "go", createdAt: "2026-01-01T00:00:00.000Z" },
        { id: "answer-t1", role: "assistant", content: "", createdAt: "2026-01-01T00:00:00.000Z" },
      ],
    });
    await loadTranscript({ ...thread, piSessionFile: null }, { ...sources(), runtimeConversation: () => stored });
    const live = (streamedContent: string, isStreaming = true): LiveRun => ({
      messageId: "answer-t1",
      isStreaming,
      streamedContent,
      projection: { ...initialProjection(), status: "working" },
    });
    const view = show({ liveRun: live("One") });
    const shown = () => screen.getByTestId("agent-row").textContent;
    expect(shown()).toContain("One");

    // Pi's chunks come faster than frames: those of one frame are drawn together.
    for (const text of ["One two", "One two three", "One two three four"]) {
      view.rerender(<TranscriptView {...unwired} thread={thread} sources={sources()} projectFolder="/work/garden" liveRun={live(text)} />);
    }
    expect(shown()).not.toContain("two");
    await nextFrame();
    expect(shown()).toContain("One two three four");

    // The end of the stream, and the settled answer after it, are not held back.
    view.rerender(<TranscriptView {...unwired} thread={thread} sources={sources()} projectFolder="/work/garden" liveRun={live("One two three four five.", false)} />);
    expect(shown()).toContain("five.");
    act(() => {
      setLoadedConversation({ ...stored, messages: stored.messages.map((m) => (m.role === "assistant" ? { ...m, content: "The settled answer." } : m)) });
    });
    view.rerender(<TranscriptView {...unwired} thread={thread} sources={sources()} projectFolder="/work/garden" liveRun={null} />);
    expect(shown()).toContain("The settled answer.");
  });
});

describe("opening a local path from the transcript", () => {
  async function showPath(extra: Partial<Parameters<typeof TranscriptView>[0]> = {}) {
    shell.resolves("inspect_local_references", ["docs/plan.md"]);
    shell.resolves("inspect_dedicated_pi_transcript", summary([user("u1", "where?"), assistant("a1", "See docs/plan.md.")]));
    await loadTranscript(thread, sources());
    show(extra);
    fireEvent.click(await screen.findByRole("button", { name: "docs/plan.md" }));
  }

  it("opens an outside file with the system opener against the project folder", async () => {
    shell.resolves("classify_chat_local_reference", { kind: "external_file" }).resolves("open_local_reference", null);
    await showPath();
    await waitFor(() => {
      expect(shell.calls).toContainEqual({ command: "open_local_reference", args: { path: "docs/plan.md", basePath: "/work/garden" } });
    });
    expect(shell.calls).toContainEqual({ command: "classify_chat_local_reference", args: { journeyId: "garden", path: "docs/plan.md" } });
  });

  it("opens a Journey document in the Journey's workspace when it can", async () => {
    shell.resolves("classify_chat_local_reference", { kind: "journey_document", relativePath: "docs/plan.md" });
    const openJourneyDocument = vi.fn();
    await showPath({ openJourneyDocument });
    await waitFor(() => {
      expect(openJourneyDocument).toHaveBeenCalledWith("docs/plan.md");
    });
    expect(shell.calls.some((call) => call.command === "open_local_reference")).toBe(false);
  });

  it.each<[string, unknown]>([
    ["an answer with a parent step", { kind: "journey_document", relativePath: "docs/../../secret" }],
    ["an absolute path", { kind: "journey_document", relativePath: "/etc/passwd" }],
    ["an outside file with more keys", { kind: "external_file", path: "/x" }],
  ])("refuses %s and tells for eight seconds", async (_name, answer) => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    shell.resolves("classify_chat_local_reference", answer).resolves("open_local_reference", null);
    await showPath();
    expect((await screen.findByTestId("transcript-notice")).textContent).toBe("File could not be opened: Tesselin could not tell where this file is.");
    expect(shell.calls.some((call) => call.command === "open_local_reference")).toBe(false);
    act(() => {
      vi.advanceTimersByTime(8000);
    });
    expect(screen.queryByTestId("transcript-notice")).toBeNull();
  });
});

describe("surfaces and imported context", () => {
  it("lists a fenced surface under System Surfaces and leaves no empty code block", async () => {
    shell.resolves(
      "inspect_dedicated_pi_transcript",
      summary([user("u1", "status?"), assistant("a1", "```\n<<< VELMOR:STATUS >>>\nall good\n<<< END:STATUS >>>\n```")]),
    );
    await loadTranscript(thread, sources());
    show();
    const row = screen.getByTestId("agent-row");
    expect(row.querySelector("pre > code")).toBeNull();
    fireEvent.click(within(row).getByText("1 surface"));
    expect(within(within(row).getByRole("region", { name: "System Surfaces" })).getByText("Velmor surface: STATUS")).toBeTruthy();
  });

  it("shows imported events once at the top, their texts as text", async () => {
    const stored = conversation({
      importedActivity: {
        events: [
          {
            id: "e1",
            kind: "metadata",
            timestamp: "2026-01-01T00:00:00.000Z",
            title: "Imported note",
            source: { system: "ostrel", table: "notes", id: "n1" },
            content: "<img src=x onerror=alert(1)>",
          },
        ],
      },
    });
    shell.resolves("inspect_dedicated_pi_transcript", summary([user("u1", "hi")]));
    await loadTranscript(thread, sources(stored));
    const { container } = show();
    fireEvent.click(screen.getByRole("button", { name: "Imported context · 1 record" }));
    fireEvent.click(screen.getByRole("button", { name: /Imported note/ }));
    expect(screen.getByText("<img src=x onerror=alert(1)>")).toBeTruthy();
    expect(container.querySelector("img")).toBeNull();
    expect(screen.getByText("notes · n1 · 2026-01-01T00:00:00.000Z")).toBeTruthy();
  });
});

describe("drawing answers", () => {
  function evidence(status: "completed" | "failed", comments: string[]) {
    return {
      schemaVersion: "0.1.0",
      journeyId: "garden",
      generation: 1,
      runId: "run-t1",
      turnId: "t1",
      assistantMessageId: "answer-t1",
      projection: { status, operations: [], reasoningSummaries: [], activityOrder: [], agentComments: comments },
    };
  }

  async function showAnswer(status: "completed" | "failed") {
    const stored = conversation({
      reconciliation: { turns: [turn("t1", { pi: { state: "committed", userEntryId: "u1", assistantEntryId: "a1" } })] },
      terminalAgentActionEvidence: { "answer-t1": evidence(status, ["Looking at the beds.", "All planted."]) },
    });
    shell.resolves("inspect_dedicated_pi_transcript", summary([user("u1", "plant"), assistant("a1", "All planted.")]));
    await loadTranscript(thread, sources(stored));
    show();
    return screen.getByTestId("agent-row");
  }

  it.each<["completed" | "failed", string[], string | null]>([
    ["completed", ["Looking at the beds."], "All planted."],
    ["failed", ["Looking at the beds.", "All planted."], null],
  ])("a %s answer with two comments", async (status, notes, closing) => {
    const row = await showAnswer(status);
    const list = within(row).getByRole("list", { name: "Agent progress notes" });
    expect(within(list).getAllByRole("listitem").map((item) => item.textContent)).toEqual(notes);
    const bubble = row.querySelector(".agent-bubble");
    const closingText = bubble?.querySelector(":scope > .message-text")?.textContent ?? null;
    expect(closingText).toBe(closing);
  });

  it("copies the whole answer", async () => {
    shell.resolves("plugin:clipboard-manager|write_text", null);
    const row = await showAnswer("completed");
    fireEvent.click(within(row).getAllByRole("button", { name: "Copy message text" }).at(-1) as HTMLElement);
    await waitFor(() => {
      expect(shell.calls).toContainEqual({ command: "plugin:clipboard-manager|write_text", args: { text: "Looking at the beds.\n\nAll planted." } });
    });
  });

  it("marks a change of model and of speaker", async () => {
    shell.resolves(
      "inspect_dedicated_pi_transcript",
      summary([
        user("u1", "a"),
        assistant("a1", "one", { provider: "openai", model: "gpt-5" }),
        user("u2", "b", { ostrelPersona: "blue-harbor" }),
        assistant("a2", "two", { provider: "anthropic", model: "claude" }),
      ]),
    );
    await loadTranscript(thread, sources());
    // Pi's rows are read after the start, naming neither model: their ids stand in.
    updateFirstRun((slice) => ({ ...slice, diagnostic: { status: "validated", piInstalled: true } as NonNullable<typeof slice.diagnostic> }));
    updateProviders((slice) => ({ ...slice, read: "ready", readOnce: true }));
    show();
    const [first, second] = screen.getAllByTestId("agent-row");
    expect(first?.querySelector(".model-badge")?.className).toBe("model-badge");
    const badge = second?.querySelector(".model-badge");
    expect(badge?.className).toBe("model-badge changed");
    expect(badge?.textContent).toBe("claude");
    expect(badge?.getAttribute("title")).toBe("Answered by anthropic / claude");
    expect(within(second as HTMLElement).getByText("Blue Harbor")).toBeTruthy();
    expect(within(second as HTMLElement).getByText("before: Agent")).toBeTruthy();
  });

  it("opens the persona that answered, where the personas view can show it", async () => {
    shell.resolves("inspect_dedicated_pi_transcript", summary([user("u1", "hi", { ostrelPersona: "blue-harbor" }), assistant("a1", "hello")]));
    await loadTranscript(thread, sources());
    const openPersona = vi.fn();
    show({ openPersona, personaNames: { "blue-harbor": "Harbor Keeper" } });
    fireEvent.click(screen.getByRole("button", { name: "Open the persona Harbor Keeper" }));
    expect(openPersona).toHaveBeenCalledWith("blue-harbor");
  });

  it("lists attached files that open through the back end against the project folder, and older provenance", async () => {
    shell.rejects("open_local_reference", "Local reference is outside the Journey folder and your home folder.");
    const attachments = [
      { schemaVersion: "0.2.0", attachmentId: "file-1", absolutePath: "/home/me/plan.pdf", displayName: "plan.pdf", kind: "file", thumbnail: { dataUrl: "data:text/html;base64,PHNjcmlwdD4=" } },
      { schemaVersion: "0.2.0", attachmentId: "file-2", absolutePath: "/home/me/bay.png", displayName: "bay.png", kind: "image" },
      { schemaVersion: "0.1.0", attachmentId: "old-1", displayName: "notes.md", relativePath: "docs/notes.md", sizeBytes: 12, sha256: "0123456789abcdef" },
    ];
    const stored = conversation({
      messages: [{ id: "user-t1", role: "user", content: "see files", createdAt: "2026-01-01T00:00:00.000Z", attachments }],
      reconciliation: { turns: [turn("t1", { pi: { state: "committed", userEntryId: "u1" } })] },
    });
    shell.resolves("inspect_dedicated_pi_transcript", summary([user("u1", "see files")]));
    await loadTranscript(thread, sources(stored));
    const { container } = show();
    // A thumbnail that is not a PNG is not shown; what stands in says a file from a picture.
    expect(container.querySelector("img")).toBeNull();
    const marks = (name: RegExp) => screen.getByRole("button", { name }).querySelector("[data-icon]")?.getAttribute("data-icon");
    expect([marks(/plan\.pdf/), marks(/bay\.png/)]).toEqual(["file", "picture"]);
    fireEvent.click(screen.getByRole("button", { name: /plan\.pdf/ }));
    await waitFor(() => {
      expect(shell.calls).toContainEqual({ command: "open_local_reference", args: { path: "/home/me/plan.pdf", basePath: "/work/garden" } });
    });
    // A refusal is told, as for any file the transcript opens.
    expect((await screen.findByTestId("transcript-notice")).textContent).toBe(
      "File could not be opened: Local reference is outside the Journey folder and your home folder.",
    );
    expect(screen.getByText(/docs\/notes\.md · 12 bytes · 0123456789ab…/)).toBeTruthy();
    expect(screen.getByText("The file as it was for this turn, not as it is now.")).toBeTruthy();
  });
});

describe("saving the loaded conversation", () => {
  async function loaded() {
    shell.resolves("inspect_dedicated_pi_transcript", summary([user("u1", "hi")]));
    await loadTranscript(thread, sources());
    return rootStore.get().transcript.loaded?.conversation ?? conversation();
  }

  it("saves later changes, one at a time and only the newest waiting, and not while agent work runs", async () => {
    const base = await loaded();
    const saves: { conversation: Conversation; finish: () => void }[] = [];
    let busy = false;
    const stop = startTranscriptSaving(
      (value) => new Promise<void>((finish) => saves.push({ conversation: value, finish })),
      () => busy,
    );
    const second = { ...base, messages: [] };
    const third = { ...base, messages: [...base.messages] };
    const fourth = { ...base, messages: [...base.messages, ...base.messages] };
    setLoadedConversation(second);
    setLoadedConversation(third);
    setLoadedConversation(fourth);
    expect(saves.map((save) => save.conversation)).toEqual([second]);
    saves[0]?.finish();
    await waitFor(() => {
      expect(saves.map((save) => save.conversation)).toEqual([second, fourth]);
    });
    busy = true;
    setLoadedConversation({ ...base });
    saves[1]?.finish();
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(saves).toHaveLength(2);
    stop();
  });

  it("tells the console when a save fails", async () => {
    const base = await loaded();
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    const stop = startTranscriptSaving(() => Promise.reject(new Error("disk full")), () => false);
    setLoadedConversation({ ...base });
    await waitFor(() => {
      expect(warn).toHaveBeenCalledWith("Could not persist dedicated Journey projection.");
    });
    warn.mockRestore();
    stop();
  });
});
