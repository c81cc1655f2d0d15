// The compaction and the context reading wired into the open conversation: the footer
// reads the session's statistics against the catalog's window and hands them to the
// record; "Compact now" compacts with the conversation's own configuration while the
// messages sent meanwhile wait, and they go to the turn once, as one message; a failed
// compaction holds them until the user sends them.
import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { longTestMs } from "../testing/limits";

import { configForSend, configLabel, effectiveProfile } from "../agent";
import { inspectOccupancy } from "../record";
import { resetRootStore, rootStore, updateAgent } from "../store";
import { startTurnEvents } from "../turn";
// The other areas' test fixtures are not part of their interfaces.
/* eslint-disable no-restricted-imports */
import { threadRecord } from "../journeys/fixtures";
import { summary } from "../transcript/fixtures";
import { answerLines, TurnBackEnd } from "../turn/fakeBackEnd";
/* eslint-enable no-restricted-imports */
import { startConversationCompaction } from "./compaction";
import { startConversationContext } from "./context";
import { ConversationSurface } from "./ConversationSurface";
import { openJourneyThread } from "./fixtures";
import { startConversation } from "./follow";
import { sendContextOf } from "./open";

vi.mock("../settings", async (importOriginal) => ({ ...(await importOriginal<object>()), playTone: vi.fn() }));

const record = threadRecord("travel");
const active = record.generations[0];

let backEnd: TurnBackEnd;
let releases: (() => void)[] = [];

function openTravel(): void {
  openJourneyThread("travel", record, active);
}

async function showConversation(): Promise<void> {
  releases.push(startTurnEvents(), startConversation(), startConversationCompaction(), startConversationContext());
  render(<ConversationSurface />);
  await act(() => inspectOccupancy());
  await screen.findByRole("button", { name: "Send message" });
}

// The label of the model the open conversation's turns run on.
function providerLabel(): string {
  const { agent } = rootStore.get();
  return configLabel(configForSend(agent.applied, effectiveProfile(agent.settings, "travel", null)));
}

function type(text: string): void {
  fireEvent.change(screen.getByLabelText("Your message"), { target: { value: text } });
}

async function sendWhileCompacting(text: string): Promise<void> {
  type(text);
  const later = await screen.findByRole<HTMLButtonElement>("button", { name: "Send when the compaction ends" });
  fireEvent.click(later);
  await waitFor(() => {
    expect(screen.getByLabelText<HTMLTextAreaElement>("Your message").value).toBe("");
  });
}

async function compactFromMenu(): Promise<void> {
  // The reading is drawn once the catalog gives the model's window, which may answer after
  // the composer is drawn.
  fireEvent.click(await screen.findByTestId("context-reading"));
  const item = await screen.findByRole<HTMLButtonElement>("menuitem", { name: "Compact now" });
  await waitFor(() => {
    expect(item.disabled).toBe(false);
  });
  fireEvent.click(item);
  await waitFor(() => {
    expect(screen.getByTestId("compaction-notice").dataset.status).toBe("running");
  });
}

const starts = () => backEnd.calls.filter((call) => call.command === "start_pi_invocation").map((call) => (call.args as { prompt: string }).prompt);

beforeEach(() => {
  resetRootStore();
  backEnd = new TurnBackEnd().install();
  backEnd
    .resolves("inspect_dedicated_pi_transcript", summary([]))
    .resolves("inspect_local_references", [])
    .resolves("read_pi_session_context_stats", { status: "waiting", reason: "post_compaction_usage_pending", snapshot: null });
  openTravel();
});

afterEach(() => {
  for (const release of releases.reverse()) release();
  releases = [];
});

describe("the context reading of the open conversation", () => {
  it("reads the session's statistics against the catalog's window of the selected model, and the record keeps them", { timeout: longTestMs }, async () => {
    const label = providerLabel();
    backEnd.resolves("read_pi_session_context_stats", { status: "available", snapshot: { tokens: 96_000, providerModel: label, estimated: false } });
    const [provider = "", model = ""] = label.split("/");
    updateAgent((slice) => ({
      ...slice,
      catalog: "ready",
      catalogRows: [{ provider, model, contextWindow: 128_000, maxOutput: 4096, thinking: false, images: false, available: true }],
    }));
    await showConversation();
    await waitFor(() => {
      expect(screen.getByTestId("context-reading").textContent).toBe("75% / 128K");
    });
    const control = screen.getByTestId("context-reading");
    expect(control.dataset.state).toBe("available");
    expect(control.dataset.tone).toBe("warning");
    const asked = backEnd.calls.filter((call) => call.command === "read_pi_session_context_stats").at(-1)?.args;
    expect(asked).toEqual({
      journeyId: "travel",
      sessionId: active?.piSessionId,
      sessionFile: active?.piSessionFile,
      generation: 1,
      threadId: record.threadId,
    });
    const loaded = rootStore.get().transcript.loaded?.conversation as { authoritativeContextStats?: { usage: { tokens: number }; providerModel: string } };
    expect(loaded.authoritativeContextStats?.usage.tokens).toBe(96_000);
    expect(loaded.authoritativeContextStats?.providerModel).toBe(label);
  });
});

describe("compaction of the open conversation", () => {
  it("compacts with the conversation's configuration while two messages wait, then sends them once, as one message", { timeout: longTestMs }, async () => {
    const compactions = backEnd.defers("compact_pi_session");
    backEnd.play = { events: answerLines("Booked.").map((content) => ["stdout", content]), outcome: "completed", assistantText: "Booked." };
    await showConversation();
    await compactFromMenu();

    const call = backEnd.calls.find((candidate) => candidate.command === "compact_pi_session");
    expect(call?.args).toEqual({ journeyId: "travel", threadId: record.threadId, config: sendContextOf(rootStore.get())?.config, customInstructions: null });
    expect(screen.getByTestId("context-reading").textContent).toBe("Compacting…");
    expect(rootStore.get().journeys.runInputs.compacting).toEqual(["travel"]);
    await sendWhileCompacting("book the tram");
    await sendWhileCompacting("and a table for two");
    const queue = screen.getByTestId("waiting-queue");
    expect(queue.dataset.state).toBe("waiting");
    expect(queue.textContent).toContain("2 messages waiting.");

    await act(async () => {
      compactions[0]?.resolve({ summary: "## Goal\nPlan the day in Lisbon.", firstKeptEntryId: "e-1", tokensBefore: 96_000, estimatedTokensAfter: 3000 });
      await Promise.resolve();
    });
    await screen.findByText("Booked.");
    await waitFor(() => {
      expect(screen.queryByTestId("waiting-queue")).toBeNull();
    });
    expect(starts()).toHaveLength(1);
    expect(starts()[0]).toMatch(/book the tram\n\nand a table for two$/);
    expect(rootStore.get().journeys.runInputs.compacting).toEqual([]);
    // The completed notice lasted until the turn that took the messages began.
    expect(screen.queryByTestId("compaction-notice")).toBeNull();
  });

  it("keeps the waiting messages, held with the failure, and sends them once when the user says so", { timeout: longTestMs }, async () => {
    const compactions = backEnd.defers("compact_pi_session");
    backEnd.play = { events: answerLines("Packed.").map((content) => ["stdout", content]), outcome: "completed", assistantText: "Packed." };
    await showConversation();
    await compactFromMenu();
    await sendWhileCompacting("pack the umbrella");
    await sendWhileCompacting("check the ferry");

    await act(async () => {
      compactions[0]?.reject("Pi refused to compact: the provider is over capacity");
      await Promise.resolve();
    });
    await waitFor(() => {
      expect(screen.getByTestId("compaction-notice").dataset.status).toBe("failed");
    });
    expect(screen.getByTestId("compaction-notice").getAttribute("role")).toBe("alert");
    const queue = screen.getByTestId("waiting-queue");
    expect(queue.dataset.state).toBe("held");
    expect(queue.textContent).toContain("The compaction failed, so these were not sent: Pi refused to compact: the provider is over capacity");
    // Held: the conversation may send again, yet nothing goes by itself.
    await act(() => new Promise((resolve) => setTimeout(resolve, 50)));
    expect(starts()).toHaveLength(0);

    fireEvent.click(screen.getByRole("button", { name: "Send now" }));
    await screen.findByText("Packed.");
    await waitFor(() => {
      expect(screen.queryByTestId("waiting-queue")).toBeNull();
    });
    expect(starts()).toHaveLength(1);
    expect(starts()[0]).toMatch(/pack the umbrella\n\ncheck the ferry$/);
    // Pi's refusal told of the session before that turn: it is gone with the turn's start.
    expect(screen.queryByTestId("compaction-notice")).toBeNull();
  });
});
