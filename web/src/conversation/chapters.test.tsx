// The reading tools of the open conversation as the page wires them: the manifest kept
// for the thread generation, the chapter index, the search and the turn navigator, over
// the transcript loaded from the stand-in back end.
import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { forgetRefreshes_for_testing, NO_CHAPTERS_NOTE } from "../chapters";
import { inspectOccupancy, lifecycleSavesIdle, sendWaitingLifecycleSaves } from "../record";
import { resetRootStore, rootStore, updateContext, updateJourneys, updateTranscript } from "../store";
import { abandonTranscriptLoad, type PiTranscriptEntry } from "../transcript";
import { longTestMs } from "../testing/limits";
import { startTurnEvents } from "../turn";
// The other areas' test fixtures are not part of their interfaces.
/* eslint-disable no-restricted-imports */
import { threadRecord } from "../journeys/fixtures";
import { assistant, resetClock, user } from "../transcript/fixtures";
import { answerLines, TurnBackEnd } from "../turn/fakeBackEnd";
/* eslint-enable no-restricted-imports */
import { startConversationChapters } from "./chapters";
import { startConversationCompaction } from "./compaction";
import { startConversationContext } from "./context";
import { ConversationBar } from "./ConversationBar";
import { ConversationSurface } from "./ConversationSurface";
import { openJourneyThread } from "./fixtures";
import { startConversation } from "./follow";

const MANIFEST_UNUSABLE = "The conversation's chapters could not be read: ";

vi.mock("../settings", async (importOriginal) => ({ ...(await importOriginal<object>()), playTone: vi.fn() }));

const record = threadRecord("travel");
const active = record.generations[0];
const authority = { journeyId: "travel", threadId: record.threadId, generation: 1, piSessionId: active?.piSessionId ?? "" };

let backEnd: TurnBackEnd;
let releases: (() => void)[] = [];

// A session of `count` chapters, each opened by a user entry and its answer, the texts
// naming the chapter; each compaction kept the entry that opens the next chapter.
function session(count: number, texts: (chapter: number) => [string, string] = (n) => [`question ${String(n)}`, `answer ${String(n)}`]) {
  const entries: PiTranscriptEntry[] = [];
  const closures: { firstKeptEntryId: string; summaryHead: string; closedAt: string }[] = [];
  for (let n = 1; n <= count; n++) {
    const [asked, answered] = texts(n);
    entries.push(user(`u${String(n)}`, asked), assistant(`a${String(n)}`, answered));
    if (n > 1) closures.push({ firstKeptEntryId: `u${String(n)}`, summaryHead: `## Goal\n- Goal ${String(n - 1)}`, closedAt: `2026-01-0${String(n)}T00:00:00.000Z` });
  }
  return { entries, closures };
}

// The inspection's answer as the back end gives it: the whole session, or its current
// chapter with as many chapters before it as asked for (`chapters`), the cursor of the
// chapter before them and, when it reaches further back than the current chapter, where
// that one starts. Every compaction's closure is in either.
function inspection(count: number, scope: "complete" | "current_segment", texts?: (chapter: number) => [string, string], chapters = 1) {
  const { entries, closures } = session(count, texts);
  const from = scope === "complete" ? 1 : Math.max(1, count - chapters + 1);
  return {
    schemaVersion: "0.1.0",
    leafEntryId: entries.at(-1)?.entryId ?? null,
    compactionCount: count - 1,
    leafIsCompaction: false,
    chapterClosures: closures,
    entries: entries.slice((from - 1) * 2),
    window: {
      scope,
      omittedChapterCount: from - 1,
      earlierCursor: from === 1 ? null : `chapter-${String(from - 1)}`,
      chapterCount: count - from + 1,
      ...(scope === "current_segment" && from < count ? { currentCursor: `chapter-${String(count - 1)}`, currentEntryCount: 2 } : {}),
    },
  };
}

// The chapters above a cursor (as many as asked for), with the cursor of the one before;
// with `skip`, those after the first `skip` above it, and the cursor they are read above.
function earlierPage(count: number, cursor: string, texts?: (chapter: number) => [string, string], chapters = 1, skip = 0) {
  const last = Number(cursor.replace("chapter-", "")) - skip;
  const below = skip > 0 ? { belowCursor: last >= 1 ? `chapter-${String(last)}` : null } : {};
  if (last < 1) return { schemaVersion: "0.1.0", entries: [], window: { scope: "chapter", earlierCursor: null, chapterCount: 0, ...below } };
  const first = Math.max(1, last - chapters + 1);
  const { entries } = session(count, texts);
  return {
    schemaVersion: "0.1.0",
    entries: entries.slice((first - 1) * 2, last * 2),
    window: { scope: "chapter", earlierCursor: first > 1 ? `chapter-${String(first - 1)}` : null, chapterCount: last - first + 1, ...below },
  };
}

// What the back end answers the call: the whole session when asked for it in one answer,
// the current chapter (and the chapters asked for before it), or earlier chapters by a cursor.
function respond(count: number, args: Record<string, unknown>, texts?: (chapter: number) => [string, string], loaded: "complete" | "current_segment" = "current_segment") {
  const chapters = typeof args.chapters === "number" ? args.chapters : 1;
  if (typeof args.before === "string") return earlierPage(count, args.before, texts, chapters, typeof args.skip === "number" ? args.skip : 0);
  return inspection(count, args.scope === "complete" ? "complete" : loaded, texts, chapters);
}

// The manifest as the back end answers it for the thread's generation.
function manifest(count: number, change: (segment: Record<string, unknown>, n: number) => Record<string, unknown> = (segment) => segment) {
  return {
    schemaVersion: "1.0.0",
    ...authority,
    sourceEntryCount: count * 2,
    segments: Array.from({ length: count }, (_, at) => {
      const n = at + 1;
      const closed = n < count;
      return change(
        {
          segment: n,
          segmentId: `segment-${String(n)}`,
          status: closed ? "closed" : "current",
          openedAt: `2026-01-0${String(n)}T00:00:00.000Z`,
          turnCount: 1,
          ...(closed ? { compactionEntryId: `c${String(n)}`, retainedTailFromEntryId: `u${String(n + 1)}`, summaryHead: `## Goal\n- Goal ${String(n)}`, closedAt: `2026-01-0${String(n + 1)}T00:00:00.000Z` } : {}),
        },
        n,
      );
    }),
  };
}

function answers(count: number, { loaded = "complete", segments = manifest(count) }: { loaded?: "complete" | "current_segment"; segments?: unknown } = {}): void {
  backEnd.on("inspect_dedicated_pi_transcript", (args) => respond(count, args, undefined, loaded));
  backEnd.on("load_conversation_segments", () => segments);
}

async function show(): Promise<void> {
  releases.push(startTurnEvents(), startConversation(), startConversationChapters());
  render(
    <>
      <ConversationBar projectionsLoading={false} />
      <ConversationSurface />
    </>,
  );
  await act(() => inspectOccupancy());
  await screen.findAllByTestId("user-row");
}

const calls = (command: string) => backEnd.calls.filter((call) => call.command === command);
const menu = () => screen.getByRole("button", { name: "Journey conversation menu" });

function openMenu() {
  if (screen.queryByRole("menu") === null) fireEvent.click(menu());
  return screen.getByRole("menu");
}

beforeEach(() => {
  resetRootStore();
  // No earlier chapter read by another test is kept for this one.
  abandonTranscriptLoad();
  resetClock();
  forgetRefreshes_for_testing();
  backEnd = new TurnBackEnd().install();
  backEnd.resolves("inspect_local_references", []);
  openJourneyThread("travel", record, active);
});

afterEach(async () => {
  // The saves the test's changes asked for land while its back end still answers.
  sendWaitingLifecycleSaves();
  await lifecycleSavesIdle();
  for (const release of releases.reverse()) release();
  releases = [];
  vi.restoreAllMocks();
});

describe("keeping the segment manifest", { timeout: longTestMs }, () => {
  it("rebuilds a missing one at most once per generation and compaction count, and never while a turn works", async () => {
    // The rebuilt manifest lacks a summary, so each later reading would rebuild again.
    const rebuilt = manifest(2, (segment, n) => (n === 1 ? { ...segment, summaryHead: undefined } : segment));
    answers(2, { loaded: "current_segment", segments: null });
    backEnd.on("refresh_conversation_segments", () => JSON.parse(JSON.stringify(rebuilt)) as unknown);
    await show();
    await waitFor(() => {
      expect(calls("refresh_conversation_segments")).toHaveLength(1);
    });
    expect(calls("refresh_conversation_segments")[0]?.args).toEqual({
      journeyId: "travel",
      threadId: record.threadId,
      generation: 1,
      sessionId: active?.piSessionId,
      sessionFile: active?.piSessionFile,
    });
    act(() => {
      updateContext((slice) => ({ ...slice, refresh: slice.refresh + 1 }));
    });
    await waitFor(() => {
      expect(calls("load_conversation_segments")).toHaveLength(2);
    });
    expect(calls("refresh_conversation_segments")).toHaveLength(1);

    // A turn works; Pi's session is compacted meanwhile: no rebuild until it ends.
    backEnd.play = { events: answerLines("Noted.").map((content) => ["stdout", content]), outcome: "completed", assistantText: "Noted.", hang: true };
    fireEvent.change(screen.getByLabelText("Your message"), { target: { value: "Note it." } });
    const send = screen.getByRole<HTMLButtonElement>("button", { name: "Send message" });
    await waitFor(() => {
      expect(send.disabled).toBe(false);
    });
    fireEvent.click(send);
    await waitFor(() => {
      expect(rootStore.get().turn.entries[`travel|${record.threadId}`]?.isStreaming).toBe(true);
    });
    const reads = calls("load_conversation_segments").length;
    // As when the transcript reads the session again and finds one more compaction.
    act(() => {
      updateTranscript((slice) => ({ ...slice, compactionCount: 2, leafIsCompaction: { journeyId: "travel", threadId: record.threadId, leafIsCompaction: false } }));
    });
    await waitFor(() => {
      expect(calls("load_conversation_segments").length).toBeGreaterThan(reads);
    });
    expect(calls("refresh_conversation_segments")).toHaveLength(1);
    act(() => {
      backEnd.finishRun();
    });
    await waitFor(() => {
      expect(calls("refresh_conversation_segments")).toHaveLength(2);
    });
  });

  it("takes a manifest that fails its check as missing; when the rebuild fails too, Chapters… stays off with its note", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    // The last segment is closed: out of sequence.
    answers(2, { segments: manifest(2, (segment, n) => (n === 2 ? { ...segment, status: "closed", compactionEntryId: "c2", retainedTailFromEntryId: "u3" } : segment)) });
    backEnd.on("refresh_conversation_segments", () => {
      throw new Error("Pi Segment checkpoint count exceeds its bound.");
    });
    await show();
    await waitFor(() => {
      expect(calls("refresh_conversation_segments")).toHaveLength(1);
    });
    expect(warn).toHaveBeenCalledWith(`${MANIFEST_UNUSABLE}segment_sequence (segment 2)`);
    await waitFor(() => {
      expect(warn).toHaveBeenCalledWith(`${MANIFEST_UNUSABLE}Pi Segment checkpoint count exceeds its bound.`);
    });
    const item = within(openMenu()).getByRole("menuitem", { name: "Navigate conversation chapters" });
    expect(item).toHaveProperty("disabled", true);
    expect(within(openMenu()).getByText(NO_CHAPTERS_NOTE)).toBeTruthy();
    // The conversation stays as it was: its rows and its composer.
    expect(screen.getAllByTestId("user-row")).toHaveLength(2);
    expect(screen.getByLabelText("Your message")).toHaveProperty("disabled", false);
  });

  it("drops the chapters when the thread is no longer ready", async () => {
    answers(2);
    await show();
    await waitFor(() => {
      expect(rootStore.get().chapters.manifest?.segments).toHaveLength(2);
    });
    act(() => {
      updateJourneys((slice) => ({ ...slice, thread: { kind: "loading" } }));
    });
    expect(rootStore.get().chapters.manifest).toBeNull();
  });
});

describe("the chapter index", { timeout: longTestMs }, () => {
  async function openIndex() {
    await waitFor(() => {
      expect(within(openMenu()).getByRole("menuitem", { name: "Navigate conversation chapters" })).toHaveProperty("disabled", false);
    });
    fireEvent.click(within(openMenu()).getByRole("menuitem", { name: "Navigate conversation chapters" }));
    // Choosing the item closed the menu.
    expect(screen.queryByRole("menu")).toBeNull();
    return screen.getByRole("region", { name: "Conversation chapters" });
  }

  it("is off with its note while the conversation is one chapter", async () => {
    answers(1);
    await show();
    await waitFor(() => {
      expect(calls("load_conversation_segments").length).toBeGreaterThan(0);
    });
    expect(within(openMenu()).getByRole("menuitem", { name: "Navigate conversation chapters" })).toHaveProperty("disabled", true);
    expect(screen.getByText(NO_CHAPTERS_NOTE)).toBeTruthy();
  });

  it.each([
    [6, null, ["1", "2", "3", "4", "5", "6"]],
    [7, ["7", "6", "5"], ["1", "2", "3", "4", "5", "6", "7"]],
  ])("with %i chapters shows the most recent %j first", async (count, recent, all) => {
    answers(count);
    await show();
    const index = await openIndex();
    const numbers = (list: HTMLElement) => [...list.querySelectorAll(".chapter-number")].map((number) => number.textContent);
    if (recent === null) {
      expect(within(index).queryByRole("heading")).toBeNull();
      expect(within(index).queryByTestId("recent-chapters")).toBeNull();
    } else {
      expect(within(index).getAllByRole("heading").map((heading) => heading.textContent)).toEqual(["Most recent", "All chapters"]);
      expect(numbers(within(index).getByTestId("recent-chapters"))).toEqual(recent);
    }
    expect(numbers(within(index).getByTestId("all-chapters"))).toEqual(all);
    const listed = within(within(index).getByTestId("all-chapters"));
    const current = listed.getByRole("button", { name: `Go to chapter ${String(count)}: Current chapter` });
    expect(current.closest("li")?.getAttribute("aria-current")).toBe("true");
    fireEvent.click(listed.getByRole("button", { name: "Go to chapter 2: Goal 2" }));
    expect(rootStore.get().chapters.reveal?.messageId).toBe("pi-u2");
  });

  it("loads earlier history to reach a chapter that is not loaded, and goes to it", async () => {
    answers(3, { loaded: "current_segment" });
    const earlier = backEnd.defers("inspect_dedicated_pi_transcript");
    backEnd.scripted.delete("inspect_dedicated_pi_transcript");
    // The reads of earlier chapters wait for the test.
    const asked: Record<string, unknown>[] = [];
    backEnd.on("inspect_dedicated_pi_transcript", (args) => {
      if (args.scope !== "complete") return inspection(3, "current_segment");
      asked.push(args);
      return new Promise((resolve, reject) => {
        earlier.push({ resolve, reject: (text) => { reject(new Error(text)); } });
      });
    });
    await show();
    const index = await openIndex();
    // The current chapter is on screen; the two before it are not loaded.
    expect(within(index).getByRole("button", { name: "Go to chapter 3: Current chapter" })).toBeTruthy();
    const first = within(index).getByRole("button", { name: "Load earlier history to reach chapter 1: Goal 1" });
    expect(first.title).toBe("Not loaded yet. Select to load earlier history.");
    fireEvent.click(first);
    const loading = await within(index).findAllByRole("button", { name: "Loading earlier history" });
    expect(loading).toHaveLength(2);
    expect(loading[0]).toHaveProperty("disabled", true);
    expect(loading[0]?.title).toBe("Loading earlier history…");

    // The load fails: the chapters offer it again.
    await act(async () => {
      earlier[0]?.reject("Dedicated Pi session JSONL is invalid.");
      await Promise.resolve();
    });
    expect(await screen.findByText("Earlier history could not be verified. The current chapter remains available.")).toBeTruthy();
    fireEvent.click(within(index).getByRole("button", { name: "Load earlier history to reach chapter 1: Goal 1" }));
    await waitFor(() => {
      expect(earlier).toHaveLength(2);
    });
    // The second load is answered as the back end would, each read in its turn.
    backEnd.scripted.delete("inspect_dedicated_pi_transcript");
    backEnd.on("inspect_dedicated_pi_transcript", (args) => respond(3, args));
    await act(async () => {
      earlier[1]?.resolve(respond(3, asked[1] ?? {}));
      await Promise.resolve();
    });
    await within(index).findByRole("button", { name: "Go to chapter 1: Goal 1" });
    expect(rootStore.get().chapters.reveal?.messageId).toBe("pi-u1");
    // The chapter between comes in after the one opened.
    await waitFor(() => {
      expect(screen.getAllByTestId("chapter-divider").map((divider) => divider.getAttribute("aria-label"))).toEqual(["Chapter closed: Goal 1", "Chapter closed: Goal 2"]);
    });
  });
  it("shows a chapter far up from the first answer, alone with the current one, and the chapters between after it", async () => {
    answers(5, { loaded: "current_segment" });
    // The chapters between wait for the test.
    const between: (() => void)[] = [];
    backEnd.scripted.delete("inspect_dedicated_pi_transcript");
    backEnd.on("inspect_dedicated_pi_transcript", (args) => {
      const answer = respond(5, args);
      if (typeof args.before !== "string" || typeof args.skip === "number") return answer;
      return new Promise((resolve) => between.push(() => { resolve(answer); }));
    });
    await show();
    const index = await openIndex();
    const drawnWith: { messages: string[]; reveal: string | null }[] = [];
    let seen = false;
    const stop = rootStore.subscribe(() => {
      const messages = rootStore.get().transcript.loaded?.conversation.messages.map((message) => message.id) ?? [];
      if (messages.includes("pi-u1") && !seen) {
        seen = true;
        queueMicrotask(() => {
          drawnWith.push({ messages, reveal: rootStore.get().chapters.reveal?.messageId ?? null });
        });
      }
    });
    const earlierCalls = calls("inspect_dedicated_pi_transcript").length;
    fireEvent.click(within(index).getByRole("button", { name: "Load earlier history to reach chapter 1: Goal 1" }));
    await within(index).findByRole("button", { name: "Go to chapter 1: Goal 1" });
    stop();
    // The chapter came in with the request to show it, before any chapter between.
    expect(drawnWith).toEqual([{ messages: ["pi-u1", "pi-a1", "pi-u5", "pi-a5"], reveal: "pi-u1" }]);
    expect(screen.getByText("question 1")).toBeTruthy();
    expect(screen.queryByText("question 3")).toBeNull();
    expect(within(index).getByRole("button", { name: "Go to chapter 5: Current chapter" })).toBeTruthy();
    // The chapters between are loading, below what is shown; nothing else can be loaded.
    expect(within(index).getAllByRole("button", { name: "Loading earlier history" }).map((button) => button.getAttribute("disabled"))).toEqual(["", "", ""]);
    const asked = () =>
      calls("inspect_dedicated_pi_transcript").map((call) => {
        const { scope, before, chapters, skip } = call.args as { scope?: string; before?: string; chapters?: number; skip?: number };
        return { scope, before, chapters, skip };
      });
    await waitFor(() => {
      expect(asked().slice(earlierCalls)).toEqual([
        { scope: "current_segment", before: undefined, chapters: undefined, skip: undefined },
        { scope: "complete", before: "chapter-4", chapters: undefined, skip: 3 },
        { scope: "complete", before: "chapter-4", chapters: 3, skip: undefined },
      ]);
    });

    await act(async () => {
      between[0]?.();
      await Promise.resolve();
    });
    await within(index).findByRole("button", { name: "Go to chapter 3: Goal 3" });
    // The first chapter is not read again, and what was shown stays asked for.
    expect(asked()).toHaveLength(earlierCalls + 3);
    expect(rootStore.get().chapters.reveal?.messageId).toBe("pi-u1");
    expect(rootStore.get().transcript.loaded?.conversation.messages.map((message) => message.id)).toEqual(
      ["1", "2", "3", "4", "5"].flatMap((n) => [`pi-u${n}`, `pi-a${n}`]),
    );
    // The rows above the view are drawn with the margin, a frame after the first drawing.
    await waitFor(() => {
      expect(screen.getAllByTestId("chapter-divider")).toHaveLength(4);
    });
    expect(screen.queryByText(/earlier chapters? available/)).toBeNull();
    expect(screen.queryByRole("button", { name: /^Load earlier history to reach/ })).toBeNull();
  });

  it("opens a chapter that is not loaded by reading back only to it, and the rest when asked", async () => {
    answers(5, { loaded: "current_segment" });
    await show();
    const index = await openIndex();
    // What the view would draw in the task where the chapter comes in.
    const firstDrawn: (string | null)[] = [];
    const stop = rootStore.subscribe(() => {
      const holds = rootStore.get().transcript.loaded?.conversation.messages.some((message) => message.id === "pi-u4") ?? false;
      if (holds && firstDrawn.length === 0) {
        firstDrawn.push(null);
        queueMicrotask(() => {
          firstDrawn[0] = rootStore.get().chapters.reveal?.messageId ?? null;
        });
      }
    });
    fireEvent.click(within(index).getByRole("button", { name: "Load earlier history to reach chapter 4: Goal 4" }));
    await within(index).findByRole("button", { name: "Go to chapter 4: Goal 4" });
    stop();
    expect(rootStore.get().chapters.reveal?.messageId).toBe("pi-u4");
    // The chapter comes in with the request to show it: it is never drawn at the end first.
    expect(firstDrawn).toEqual(["pi-u4"]);
    // One call read the current chapter and the one opened; the three before it are still offered.
    const asked = () =>
      calls("inspect_dedicated_pi_transcript").map((call) => {
        const { scope, before, chapters } = call.args as { scope?: string; before?: string; chapters?: number };
        return { scope, before, chapters };
      });
    expect(asked().slice(1)).toEqual([{ scope: "current_segment", before: undefined, chapters: 2 }]);
    expect(within(index).getByRole("button", { name: "Load earlier history to reach chapter 1: Goal 1" })).toBeTruthy();
    expect(screen.getByText("3 earlier chapters available.")).toBeTruthy();

    // The first chapter then: the current chapter again, and every chapter before the one
    // read in one page.
    fireEvent.click(within(index).getByRole("button", { name: "Load earlier history to reach chapter 1: Goal 1" }));
    await within(index).findByRole("button", { name: "Go to chapter 1: Goal 1" });
    const [again, rest, ...more] = asked().slice(2);
    expect(again).toEqual({ scope: "current_segment", before: undefined, chapters: undefined });
    expect(rest?.before).toBe("chapter-3");
    expect(rest?.chapters).toBeGreaterThanOrEqual(3);
    expect(more).toEqual([]);
    expect(screen.queryByText(/earlier chapters? available/)).toBeNull();
    // The rows above the view are drawn with the margin, a frame after the first drawing.
    await waitFor(() => {
      expect(screen.getAllByTestId("chapter-divider")).toHaveLength(4);
    });
  });
});
describe("after a compaction", { timeout: longTestMs }, () => {
  it("keeps the chapter it closed reachable: the earlier history is offered and the index lists both chapters", async () => {
    // One chapter of two turns; the compaction keeps the second, so the first leaves the
    // current chapter.
    let compacted = false;
    backEnd.on("inspect_dedicated_pi_transcript", (args) => {
      if (!compacted) return { ...inspection(2, "complete"), compactionCount: 0, chapterClosures: [] };
      return respond(2, args);
    });
    backEnd.on("load_conversation_segments", () => (compacted ? manifest(2) : manifest(1)));
    backEnd.on("refresh_conversation_segments", () => manifest(2));
    backEnd.on("compact_pi_session", () => {
      compacted = true;
      return { summary: "## Goal\n- Goal 1", firstKeptEntryId: "u2", tokensBefore: 9000, estimatedTokensAfter: 300 };
    });
    backEnd.resolves("read_pi_session_context_stats", { status: "waiting", reason: "first_usage_pending", snapshot: null });
    releases.push(startConversationCompaction(), startConversationContext());
    await show();
    // Drawn once the catalog gives the model's window.
    fireEvent.click(await screen.findByTestId("context-reading"));
    const compact = await screen.findByRole<HTMLButtonElement>("menuitem", { name: "Compact now" });
    await waitFor(() => {
      expect(compact.disabled).toBe(false);
    });
    fireEvent.click(compact);
    await waitFor(() => {
      expect(screen.getByTestId("compaction-notice").dataset.status).toBe("completed");
    });
    expect(screen.getAllByTestId("user-row")).toHaveLength(1);
    expect(screen.getByTestId("earlier-history").textContent).toContain("1 earlier chapter available.");
    await waitFor(() => {
      expect(within(openMenu()).getByRole("menuitem", { name: "Navigate conversation chapters" })).toHaveProperty("disabled", false);
    });
    fireEvent.click(within(openMenu()).getByRole("menuitem", { name: "Navigate conversation chapters" }));
    const index = screen.getByRole("region", { name: "Conversation chapters" });
    expect(within(index).getByRole("button", { name: "Go to chapter 2: Current chapter" })).toBeTruthy();
    fireEvent.click(within(index).getByRole("button", { name: "Load earlier history to reach chapter 1: Goal 1" }));
    await within(index).findByRole("button", { name: "Go to chapter 1: Goal 1" });
    expect(screen.getAllByTestId("user-row")).toHaveLength(2);
  });
});

describe("the conversation search", { timeout: longTestMs }, () => {
  const texts = (n: number): [string, string] => (n === 1 ? ["which museums open on monday?", "The tile museum and the Gulbenkian."] : [`and then ${String(n)}?`, n === 3 ? "Another museum, and a museum café." : "Lunch."]);

  function openSearch() {
    fireEvent.click(screen.getByRole("button", { name: "Search active conversation" }));
    return screen.getByRole("region", { name: "Search loaded Conversation content" });
  }

  const status = () => screen.getByTestId("search-status").textContent;

  it("counts the matches in the loaded content, moves between them and highlights them", async () => {
    backEnd.on("inspect_dedicated_pi_transcript", () => inspection(3, "complete", texts));
    backEnd.on("load_conversation_segments", () => manifest(3));
    await show();
    const panel = openSearch();
    const field = within(panel).getByRole("searchbox", { name: "Search loaded Conversation content" });
    expect(document.activeElement).toBe(field);
    expect(status()).toBe("Search is scoped to loaded content in this Conversation.");
    expect(within(panel).getByRole("button", { name: "Next" })).toHaveProperty("disabled", true);

    fireEvent.change(field, { target: { value: " MUSEUM " } });
    // "museums", "museum", then two in chapter 3's answer.
    expect(status()).toBe("Match 1 of 4 in loaded Conversation content.");
    // The first drawing holds the rows in view at the end; the first chapter's rows above
    // them come with the margin a frame later.
    await waitFor(() => {
      expect([...document.querySelectorAll("mark")].map((mark) => mark.textContent)).toEqual(["museum", "museum", "museum", "museum"]);
    });
    const current = () => document.querySelector('[data-search-current="true"] [data-message-id]')?.getAttribute("data-message-id");
    expect(current()).toBe("pi-u1");
    fireEvent.click(within(panel).getByRole("button", { name: "Previous" }));
    expect(status()).toBe("Match 4 of 4 in loaded Conversation content.");
    expect(current()).toBe("pi-a3");
    expect(rootStore.get().chapters.reveal).toMatchObject({ messageId: "pi-a3", mark: 1 });
    fireEvent.click(within(panel).getByRole("button", { name: "Next" }));
    expect(status()).toBe("Match 1 of 4 in loaded Conversation content.");

    fireEvent.change(field, { target: { value: "[museum]" } });
    expect(status()).toBe("No matches in loaded Conversation content.");
    expect(document.querySelectorAll("mark")).toHaveLength(0);
    // Closing the panel stops the highlighting.
    fireEvent.change(field, { target: { value: "museum" } });
    fireEvent.click(within(panel).getByRole("button", { name: "Close conversation search" }));
    expect(document.querySelectorAll("mark")).toHaveLength(0);
    expect(screen.queryByRole("region", { name: "Search loaded Conversation content" })).toBeNull();
  });

  it("says which earlier chapters are outside it, and searches them once they are loaded, from the first match", async () => {
    backEnd.on("inspect_dedicated_pi_transcript", (args) => respond(3, args, texts));
    backEnd.on("load_conversation_segments", () => manifest(3));
    await show();
    const panel = openSearch();
    fireEvent.change(within(panel).getByRole("searchbox"), { target: { value: "gulbenkian" } });
    expect(status()).toBe("No matches in loaded Conversation content.");
    expect(panel.textContent).toContain("2 earlier chapters are not loaded, so they are outside this search.");
    // The earlier chapters are read on the user's word only.
    const scopes = () => calls("inspect_dedicated_pi_transcript").map((call) => (call.args as { scope: string }).scope);
    expect(scopes()).toEqual(["current_segment"]);
    fireEvent.click(within(panel).getByRole("button", { name: "Load earlier history" }));
    await waitFor(() => {
      expect(status()).toBe("Match 1 of 1 in loaded Conversation content.");
    });
    expect(panel.textContent).not.toContain("outside this search");
    expect(rootStore.get().chapters.reveal?.messageId).toBe("pi-a1");
    // One call read them all, with the current chapter.
    const later = calls("inspect_dedicated_pi_transcript").slice(1);
    expect(later).toHaveLength(1);
    const { scope, chapters } = later[0]?.args as { scope?: string; chapters?: number };
    expect(scope).toBe("current_segment");
    expect(chapters).toBeGreaterThan(1);
  });

  it("keeps searching while a turn streams, and leaves the earlier chapters for after it", async () => {
    backEnd.on("inspect_dedicated_pi_transcript", () => inspection(2, "current_segment", texts));
    backEnd.on("load_conversation_segments", () => manifest(2));
    await show();
    backEnd.play = { events: answerLines("A museum at noon.").map((content) => ["stdout", content]), outcome: "completed", assistantText: "A museum at noon.", hang: true };
    fireEvent.change(screen.getByLabelText("Your message"), { target: { value: "Any museum open?" } });
    const send = screen.getByRole<HTMLButtonElement>("button", { name: "Send message" });
    await waitFor(() => {
      expect(send.disabled).toBe(false);
    });
    fireEvent.click(send);
    await screen.findByText("A museum at noon.", {}, { timeout: 4000 });
    const panel = openSearch();
    fireEvent.change(within(panel).getByRole("searchbox"), { target: { value: "museum" } });
    await waitFor(() => {
      expect(status()).toMatch(/^Match 1 of [1-9] in loaded Conversation content\.$/);
    });
    expect(within(panel).getByRole("button", { name: "Load earlier history" })).toHaveProperty("disabled", true);
    act(() => {
      backEnd.finishRun();
    });
    await waitFor(() => {
      expect(within(panel).getByRole("button", { name: "Load earlier history" })).toHaveProperty("disabled", false);
    });
  });
});

describe("the turn navigator", { timeout: longTestMs }, () => {
  it("lists the user's turns newest first and goes to the one chosen", async () => {
    const texts = (n: number): [string, string] => [n === 2 ? "```sh\nls -la\n```" : `## Step ${String(n)}\nplan **the** beds`, "ok"];
    backEnd.on("inspect_dedicated_pi_transcript", () => inspection(3, "complete", texts));
    backEnd.on("load_conversation_segments", () => manifest(3));
    await show();
    fireEvent.click(screen.getByRole("button", { name: "Navigate active conversation turns" }));
    const panel = screen.getByRole("region", { name: "Conversation turns" });
    expect(panel.textContent).toContain("User turns, from newest to oldest.");
    expect(within(panel).getAllByRole("button").filter((each) => each.getAttribute("aria-label")?.startsWith("Go to")).map((each) => each.getAttribute("aria-label"))).toEqual([
      "Go to user turn 3: Step 3 plan the beds",
      "Go to user turn 2: Empty message",
      "Go to user turn 1: Step 1 plan the beds",
    ]);
    fireEvent.click(within(panel).getByRole("button", { name: "Go to user turn 1: Step 1 plan the beds" }));
    expect(rootStore.get().chapters.reveal?.messageId).toBe("pi-u1");
    fireEvent.click(within(panel).getByRole("button", { name: "Close turn navigator" }));
    expect(screen.queryByRole("region", { name: "Conversation turns" })).toBeNull();
  });
});

describe("after a compaction", { timeout: longTestMs }, () => {
  it("rebuilds the chapters as soon as the compaction ends, with no turn after it", async () => {
    answers(1, { segments: manifest(1) });
    backEnd.on("refresh_conversation_segments", () => manifest(2));
    await show();
    await waitFor(() => {
      expect(calls("load_conversation_segments").length).toBeGreaterThan(0);
    });
    // The compaction runs, and the transcript finds the chapter it closes before it ends.
    act(() => {
      rootStore.set((state) => ({ ...state, compaction: { ...state.compaction, inFlight: [{ journeyId: "travel", threadId: record.threadId }] as never } }));
      updateTranscript((slice) => ({ ...slice, compactionCount: 1 }));
    });
    await waitFor(() => {
      expect(calls("load_conversation_segments").length).toBeGreaterThan(1);
    });
    expect(calls("refresh_conversation_segments")).toHaveLength(0);
    act(() => {
      rootStore.set((state) => ({ ...state, compaction: { ...state.compaction, inFlight: [] } }));
    });
    await waitFor(() => {
      expect(rootStore.get().chapters.manifest?.segments).toHaveLength(2);
    });
    expect(calls("refresh_conversation_segments")).toHaveLength(1);
    expect(within(openMenu()).getByRole("menuitem", { name: "Navigate conversation chapters" })).toHaveProperty("disabled", false);
  });
});

describe("the reading tools and the conversation shown", { timeout: longTestMs }, () => {
  it("the navigator says which earlier chapters it does not list, and lists their turns once they are loaded", async () => {
    answers(3, { loaded: "current_segment" });
    await show();
    fireEvent.click(screen.getByRole("button", { name: "Navigate active conversation turns" }));
    const panel = screen.getByRole("region", { name: "Conversation turns" });
    expect(within(panel).getByTestId("navigator-scope").textContent).toBe(
      "2 earlier chapters are not loaded, so their turns are not listed here. Load earlier history",
    );
    expect(within(panel).getAllByRole("listitem")).toHaveLength(1);
    fireEvent.click(within(panel).getByRole("button", { name: "Load earlier history" }));
    await waitFor(() => {
      expect(within(panel).getAllByRole("listitem")).toHaveLength(3);
    });
    expect(within(panel).queryByTestId("navigator-scope")).toBeNull();
  });

  it("closes the panels and forgets the search when another conversation opens", async () => {
    answers(2);
    await show();
    fireEvent.click(screen.getByRole("button", { name: "Search active conversation" }));
    fireEvent.change(screen.getByRole("searchbox", { name: "Search loaded Conversation content" }), { target: { value: "answer" } });
    fireEvent.click(screen.getByRole("button", { name: "Navigate active conversation turns" }));
    expect(screen.getByRole("region", { name: "Conversation turns" })).toBeTruthy();
    // The fake back end answers the other thread with this one's session and chapters,
    // which the readers refuse, saying so: that is not what this test reads.
    vi.spyOn(console, "warn").mockImplementation(() => undefined);
    const other = threadRecord("garden");
    act(() => {
      openJourneyThread("garden", other, other.generations[0]);
    });
    const { chapters } = rootStore.get();
    expect([chapters.searchOpen, chapters.indexOpen, chapters.navigatorOpen, chapters.query]).toEqual([false, false, false, ""]);
    expect(screen.queryByRole("region", { name: "Conversation turns" })).toBeNull();
  });
});

describe("the header's tools", { timeout: longTestMs }, () => {
  it("are off without messages and while the agent context resets; the menu is off while the conversation compacts", async () => {
    answers(2);
    await show();
    const search = screen.getByRole("button", { name: "Search active conversation" });
    expect(search).toHaveProperty("disabled", false);
    act(() => {
      updateJourneys((slice) => ({ ...slice, resetRunning: true }));
    });
    expect(search).toHaveProperty("disabled", true);
    expect(screen.getByRole("button", { name: "Navigate active conversation turns" })).toHaveProperty("disabled", true);
    act(() => {
      updateJourneys((slice) => ({ ...slice, resetRunning: false }));
      rootStore.set((state) => ({ ...state, compaction: { ...state.compaction, inFlight: [{ journeyId: "travel", threadId: record.threadId }] } }));
    });
    expect(menu()).toHaveProperty("disabled", true);
    expect(search).toHaveProperty("disabled", false);
  });
});
