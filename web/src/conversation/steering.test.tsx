// Corrections in the open conversation's running turn, on the window's own turn runner
// and surface: Steer in the composer, Pi's queue, the run's end and the turn's saves that
// carry the requests, and a correction or a Stop for a turn that ended meanwhile.
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { longTestMs } from "../testing/limits";

import { inspectOccupancy, lifecycleSavesIdle } from "../record";
import { resetRootStore, rootStore } from "../store";
import { startTurnEvents } from "../turn";
// The other areas' test fixtures are not part of their interfaces.
/* eslint-disable no-restricted-imports */
import { threadRecord } from "../journeys/fixtures";
import { summary } from "../transcript/fixtures";
import { line, TurnBackEnd, type Play } from "../turn/fakeBackEnd";
/* eslint-enable no-restricted-imports */
import { ConversationSurface } from "./ConversationSurface";
import { openJourneyThread } from "./fixtures";
import { startSteering } from "./steering";
import { startConversation } from "./follow";

vi.mock("../settings", async (importOriginal) => ({ ...(await importOriginal<object>()), playTone: vi.fn() }));

type Json = Record<string, unknown>;
const record = threadRecord("travel");
const active = record.generations[0];
const key = `travel|${record.threadId}`;
const correction = "Mention the harbour too.";
const answer = "The walk ends at the harbour.";

let backEnd: TurnBackEnd;
let releases: (() => void)[] = [];

beforeEach(() => {
  resetRootStore();
  backEnd = new TurnBackEnd().install();
  backEnd.resolves("inspect_dedicated_pi_transcript", summary([])).resolves("inspect_local_references", []);
  openJourneyThread("travel", record, active);
});

afterEach(() => {
  cleanup();
  for (const release of releases.reverse()) release();
  releases = [];
});

const textBox = () => screen.getByLabelText<HTMLTextAreaElement>("Your message");
const type = (text: string) => {
  fireEvent.change(textBox(), { target: { value: text } });
};
const startArgs = () => backEnd.calls.find((call) => call.command === "start_pi_invocation")?.args as { runAuthority: Json } | undefined;
const stdout = (value: unknown) => {
  backEnd.emit("tesselin-pi-process", { kind: "stdout", content: line(value), authority: startArgs()?.runAuthority.eventAuthority });
};
const savesOf = (mode: string) => backEnd.saves.filter((save) => save.mode === mode).map((save) => save.payload.conversation as Json);
const evidenceOf = (conversation: Json | undefined) => (conversation?.steeringEvidence ?? []) as Json[];
const storedConversation = () => (JSON.parse(backEnd.stored ?? "null") as { conversation: Json }).conversation;
const agentRunning = () => rootStore.get().turn.entries[key]?.agentRun.status === "running";

// The window's conversation with a turn Pi is working on, its answer begun.
async function runningTurn(): Promise<void> {
  const play: Play = {
    events: [
      ["stdout", line({ type: "agent_start" })],
      ["stdout", line({ type: "message_update", assistantMessageEvent: { type: "text_delta", delta: "The walk " } })],
    ],
    outcome: "completed",
    assistantText: answer,
    hang: true,
  };
  backEnd.play = play;
  releases.push(startTurnEvents(), startConversation(), startSteering());
  render(<ConversationSurface />);
  await act(() => inspectOccupancy());
  const send = await screen.findByRole<HTMLButtonElement>("button", { name: "Send message" });
  type("Describe the walk.");
  await waitFor(() => {
    expect(send.disabled).toBe(false);
  });
  fireEvent.click(send);
  await screen.findByRole("button", { name: "Steer active turn" });
}

// Types the correction and presses Enter, as the composer steers while it is offered.
function steerWithEnter(text: string): void {
  type(text);
  fireEvent.keyDown(textBox(), { key: "Enter" });
}

function answerSteers(status: string): Json[] {
  const sent: Json[] = [];
  backEnd.on("steer_pi_invocation", (args) => {
    const request = args.request as Json;
    sent.push(request);
    return { requestId: request.requestId, sequence: request.sequence, status };
  });
  return sent;
}

const userEntry = (text: string, id = "e0000007") => ({ userEntryId: id, userText: text, recordedAt: new Date(Date.now() + 60_000).toISOString() });

describe("Steer in the window's running turn", () => {
  it("sends a correction once, follows Pi's queue and stores it applied with the settled turn", { timeout: longTestMs }, async () => {
    const sent = answerSteers("accepted");
    backEnd.on("load_dedicated_pi_user_entries", () => ({ userEntries: [userEntry(correction)], earlierCursor: null }));
    await runningTurn();
    expect(textBox().placeholder).toBe("Send a correction to the active turn");

    steerWithEnter(correction);
    await waitFor(() => {
      expect(sent).toHaveLength(1);
    });
    expect(sent[0]).toMatchObject({ schemaVersion: "0.1.0", sequence: 1, text: correction, runAuthority: startArgs()?.runAuthority });
    expect(textBox().value).toBe("");
    // Staged in the record before it was sent, and shown under the running answer.
    expect(evidenceOf(savesOf("lifecycle").find((saved) => evidenceOf(saved).length > 0))).toMatchObject([{ text: correction, status: "pending" }]);
    await screen.findByText(/queued/);

    stdout({ type: "queue_update", steering: [correction], followUp: [] });
    stdout({ type: "queue_update", steering: [], followUp: [] });
    await screen.findByText(/reached the agent/);

    act(() => {
      backEnd.finishRun();
    });
    await waitFor(() => {
      expect(savesOf("generation_scoped_post_frontier")).toHaveLength(1);
    });
    // The turn's own saves carry the request as the session shows it received.
    for (const saved of [savesOf("active_pre_frontier").at(-1), storedConversation()]) {
      expect(evidenceOf(saved)).toMatchObject([{ text: correction, status: "applied", piUserEntryId: "e0000007" }]);
    }
    await screen.findByText(/applied/);
    expect(sent).toHaveLength(1);
  });

  it.each([
    ["a cancelled turn", "cancelled", [], "cancelled"],
    ["a turn whose Pi died", "process_died", [], "provider_failed"],
    ["a completed turn that never took it", "completed", [userEntry("Something else.")], "settled_without_application"],
  ] as const)("closes a correction %s received with the turn's reason, in the turn's own save", { timeout: longTestMs }, async (_name, outcome, entries, reason) => {
    answerSteers("accepted");
    backEnd.on("load_dedicated_pi_user_entries", () => ({ userEntries: entries, earlierCursor: null }));
    await runningTurn();
    steerWithEnter(correction);
    await screen.findByText(/queued/);

    act(() => {
      backEnd.finishRun(outcome);
    });
    await waitFor(() => {
      expect(savesOf("active_pre_frontier").length).toBeGreaterThan(0);
      expect(rootStore.get().turn.entries[key]?.isFinalizingTurn).toBe(false);
    });
    expect(evidenceOf(savesOf("active_pre_frontier").at(-1))).toMatchObject([{ status: "terminally_unconsumed", terminalReason: reason }]);
    expect(evidenceOf(storedConversation())).toMatchObject([{ status: "terminally_unconsumed", terminalReason: reason }]);
  });
});

it("applies, when the conversation opens again, a correction its turn closed unreceived that the session now shows, reading the session once", async () => {
  answerSteers("accepted");
  let entries = [userEntry("Something else.")];
  backEnd.on("load_dedicated_pi_user_entries", () => ({ userEntries: entries, earlierCursor: null }));
  await runningTurn();
  steerWithEnter(correction);
  await screen.findByText(/queued/);
  act(() => {
    backEnd.finishRun("completed");
  });
  await waitFor(() => {
    expect(evidenceOf(storedConversation())).toMatchObject([{ status: "terminally_unconsumed" }]);
    expect(rootStore.get().turn.entries[key]?.isFinalizingTurn).toBe(false);
  });
  await lifecycleSavesIdle();

  // The session holds the correction after all; the conversation is opened again.
  entries = [userEntry("Something else."), userEntry(correction, "e0000009")];
  const reads = () => backEnd.commands().filter((command) => command === "load_dedicated_pi_user_entries").length;
  const before = reads();
  const opened = releases.splice(1, 1);
  for (const release of opened) release();
  releases.push(startConversation());
  await waitFor(() => {
    expect(evidenceOf(storedConversation())).toMatchObject([{ text: correction, status: "applied", piUserEntryId: "e0000009" }]);
  });
  await lifecycleSavesIdle();
  expect(reads() - before).toBe(1);
});

it("settles the turn when the session's user entries never come, its correction left as it was", { timeout: longTestMs }, async () => {
  vi.useFakeTimers({ shouldAdvanceTime: true });
  try {
    answerSteers("accepted");
    backEnd.on("load_dedicated_pi_user_entries", () => new Promise(() => undefined));
    await runningTurn();
    steerWithEnter(correction);
    await screen.findByText(/queued/);
    act(() => {
      backEnd.finishRun();
    });
    await waitFor(() => {
      expect(backEnd.commands()).toContain("load_dedicated_pi_user_entries");
    });
    act(() => {
      vi.advanceTimersByTime(120_000);
    });
    await waitFor(() => {
      expect(savesOf("generation_scoped_post_frontier")).toHaveLength(1);
    });
    expect(evidenceOf(storedConversation())).toMatchObject([{ status: "accepted" }]);
  } finally {
    vi.useRealTimers();
  }
});

describe("a correction or a Stop for a turn that ended meanwhile", () => {
  it("says the correction was rejected with the back end's words, and keeps it so", { timeout: longTestMs }, async () => {
    backEnd.rejects("steer_pi_invocation", "The targeted Pi invocation is not running.");
    await runningTurn();
    steerWithEnter(correction);

    const notice = await screen.findByTestId("steering-notice");
    expect(notice.textContent).toContain("Steering was rejected: The targeted Pi invocation is not running.");
    await waitFor(() => {
      expect(evidenceOf(storedConversation())).toMatchObject([{ status: "rejected", rejectionReason: "The targeted Pi invocation is not running." }]);
    });
    fireEvent.click(screen.getByRole("button", { name: "Dismiss" }));
    expect(screen.queryByTestId("steering-notice")).toBeNull();
  });

  it("never lets a late correction's save undo the settled turn's record", { timeout: longTestMs }, async () => {
    let answerSteer: (value: unknown) => void = () => undefined;
    backEnd.on("steer_pi_invocation", () => new Promise((resolve) => (answerSteer = resolve)));
    let deliver: () => void = () => undefined;
    const delivered = new Promise<void>((resolve) => (deliver = resolve));
    const append = backEnd.scripted.get("append_ostrel_outbox_item");
    backEnd.on("append_ostrel_outbox_item", async (args) => {
      await delivered;
      return append?.(args);
    });
    backEnd.on("load_dedicated_pi_user_entries", () => ({ userEntries: [], earlierCursor: null }));
    await runningTurn();
    steerWithEnter(correction);
    await waitFor(() => {
      expect(backEnd.commands()).toContain("steer_pi_invocation");
    });

    // The turn ends and its settlement is under way when Pi's answer to the correction comes.
    act(() => {
      backEnd.finishRun();
    });
    await waitFor(() => {
      expect(backEnd.commands()).toContain("append_ostrel_outbox_item");
    });
    // A lifecycle save asked for before this point may still wait for its frame.
    await act(lifecycleSavesIdle);
    const lifecycleSaves = savesOf("lifecycle").length;
    act(() => {
      answerSteer({ requestId: `steer-${String(startArgs()?.runAuthority.runId)}-1`, sequence: 1, status: "accepted" });
    });
    deliver();
    await waitFor(() => {
      expect(savesOf("generation_scoped_post_frontier")).toHaveLength(1);
    });
    await act(() => new Promise((resolve) => setTimeout(resolve, 50)));
    expect(savesOf("lifecycle").length).toBe(lifecycleSaves);
    const stored = storedConversation();
    const turn = (stored.reconciliation as { turns: { pi: { state: string } }[] }).turns.at(-1);
    expect(turn?.pi.state).toBe("committed");
    expect((stored.messages as { content: string }[]).map((message) => message.content)).toEqual(["Describe the walk.", answer]);
  });

  it("shows the back end's words when Stop comes after the turn ended, and the turn still settles", { timeout: longTestMs }, async () => {
    await runningTurn();
    backEnd.on("cancel_pi_invocation", () => {
      throw new Error("The targeted Pi invocation is not running.");
    });
    expect(agentRunning()).toBe(true);
    fireEvent.click(screen.getByRole("button", { name: "Cancel run" }));
    expect((await screen.findByTestId("steering-notice")).textContent).toContain("The targeted Pi invocation is not running.");

    act(() => {
      backEnd.finishRun("completed");
    });
    await waitFor(() => {
      expect(savesOf("generation_scoped_post_frontier")).toHaveLength(1);
    });
    await screen.findByText(answer);
  });
});
