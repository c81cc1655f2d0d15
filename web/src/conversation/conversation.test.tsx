// The open conversation wired together on the page: the composer's Send runs the turn
// with the composer's prompt text, and the record's readiness turns Send on and off.
import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { longTestMs } from "../testing/limits";

import { promptText, type PromptPacket } from "../composer";
import { inspectOccupancy } from "../record";
import { resetRootStore, rootStore, setRegistry, updateAgent, updateFirstRun, updateJourneys, updateRecord, type RootState } from "../store";
import { piEvents, startTurnEvents } from "../turn";
// The other areas' test fixtures are not part of their interfaces.
/* eslint-disable no-restricted-imports */
import { conversationEntry, threadRecord } from "../journeys/fixtures";
import { assistant, summary, user } from "../transcript/fixtures";
import { answerLines, line, TurnBackEnd } from "../turn/fakeBackEnd";
/* eslint-enable no-restricted-imports */
import { ConversationSurface } from "./ConversationSurface";
import { openJourneyThread } from "./fixtures";
import { startConversation } from "./follow";

vi.mock("../settings", async (importOriginal) => ({ ...(await importOriginal<object>()), playTone: vi.fn() }));

const record = threadRecord("travel");
const active = record.generations[0];

let backEnd: TurnBackEnd;
let releases: (() => void)[] = [];

function openTravel(): void {
  openJourneyThread("travel", record, active);
}

async function showConversation(): Promise<HTMLButtonElement> {
  releases.push(startTurnEvents(), startConversation());
  render(<ConversationSurface />);
  await act(() => inspectOccupancy());
  return screen.findByRole<HTMLButtonElement>("button", { name: "Send message" });
}

function type(text: string): void {
  fireEvent.change(screen.getByLabelText("Your message"), { target: { value: text } });
}

beforeEach(() => {
  resetRootStore();
  backEnd = new TurnBackEnd().install();
  backEnd.resolves("inspect_dedicated_pi_transcript", summary([])).resolves("inspect_local_references", []);
  openTravel();
});

afterEach(() => {
  for (const release of releases.reverse()) release();
  releases = [];
});

describe("Send in the open conversation", () => {
  it("starts Pi with the composer's prompt text of the typed message and streams the answer into the transcript", { timeout: longTestMs }, async () => {
    backEnd.play = { events: answerLines("The ferry leaves at nine.").map((content) => ["stdout", content]), outcome: "completed", assistantText: "The ferry leaves at nine." };
    const send = await showConversation();
    type("When does the ferry leave?");
    await waitFor(() => {
      expect(send.disabled).toBe(false);
    });
    fireEvent.click(send);

    await screen.findByText("The ferry leaves at nine.");
    const start = backEnd.calls.find((call) => call.command === "start_pi_invocation")?.args as { prompt: string; runAuthority: { threadId: string; generation: number } };
    // The prompt is the composer's text of the turn: the Journey's authority header and
    // the typed message.
    const packet: PromptPacket = { schemaVersion: "0.1.0", operation: "extract_mission", safetyMode: "manual_handoff", journeyId: "travel", conversation: [{ id: "u", role: "user", content: "When does the ferry leave?" }] };
    expect(start.prompt).toBe(promptText(packet, "ostrel"));
    expect(start.prompt).toMatch(/^\[Tesselin Journey authority\][\s\S]*User request:\nWhen does the ferry leave\?$/);
    expect(start.runAuthority).toMatchObject({ threadId: record.threadId, generation: 1 });
    // The composer was handed back empty, and the settled turn is in the stored record.
    await waitFor(() => {
      expect(backEnd.saves.map((save) => save.mode)).toContain("generation_scoped_post_frontier");
    });
    expect(screen.getByLabelText<HTMLTextAreaElement>("Your message").value).toBe("");
    expect(screen.getByTestId("user-row").textContent).toContain("When does the ferry leave?");
  });

  it("hands the sidebar a new list of runs when a run changes, not at each piece of its answer", { timeout: longTestMs }, async () => {
    const answer = "The ferry leaves at nine from the north pier, and the last one comes back at six.";
    backEnd.play = { events: answerLines(answer).map((content) => ["stdout", content]), outcome: "completed", assistantText: answer, apart: true };
    const send = await showConversation();
    type("When does the ferry leave?");
    await waitFor(() => {
      expect(send.disabled).toBe(false);
    });
    const runLists = new Set<unknown>();
    const texts = new Set<string>();
    releases.push(
      rootStore.subscribe(() => {
        const inputs = rootStore.get().journeys.runInputs;
        runLists.add(inputs.runs);
        texts.add(inputs.loaded?.messages.at(-1)?.text ?? "");
      }),
    );
    fireEvent.click(send);
    await screen.findByText(answer);
    // The answer came in 14 pieces, each seen by the sidebar's inputs; the runs list
    // changed only with the run.
    expect(texts.size).toBeGreaterThan(14);
    expect(runLists.size).toBeLessThan(texts.size - 8);
  });

  it.each([
    ["any other words as the provider's", "The provider refused the request: quota exceeded.", "The provider reported: “The provider refused the request: quota exceeded.”", false],
    ["a signed-out Claude as such, with its sign-in", "Not logged in · Please run /login", "Claude is signed out, so this turn could not run.", true],
  ])("keeps the message of a turn whose Pi died and tells %s", async (_, failure, told, signIn) => {
    backEnd.play = {
      events: [
        ["stdout", `${JSON.stringify({ type: "agent_start" })}\n`],
        ["error", "Pi command exited with status exit code: 3"],
      ],
      outcome: "process_died",
      providerFailure: failure,
    };
    const send = await showConversation();
    type("Book the ferry.");
    await waitFor(() => {
      expect(send.disabled).toBe(false);
    });
    fireEvent.click(send);
    const alert = await screen.findByTestId("interrupted-turn");
    expect(alert.textContent).toContain("Previous turn was interrupted");
    const words = screen.getByTestId("provider-failure");
    expect(words.textContent).toContain(told);
    expect(screen.getByTestId("user-row").textContent).toContain("Book the ferry.");
    const button = within(words).queryByRole("button", { name: "Sign in to Claude" });
    expect(button !== null).toBe(signIn);
    if (button !== null) {
      fireEvent.click(button);
      expect(rootStore.get().frame.settings).toMatchObject({ open: true, section: "models" });
    }
  });

  it("after a failed turn whose Pi session ended on the provider's error, says the attempt was interrupted with its words", async () => {
    backEnd.play = {
      events: [
        ["stdout", `${JSON.stringify({ type: "agent_start" })}\n`],
        ["error", "Pi command exited with status exit code: 1"],
      ],
      outcome: "process_died",
    };
    const send = await showConversation();
    type("Book the ferry.");
    await waitFor(() => {
      expect(send.disabled).toBe(false);
    });
    // From now on Pi's session holds the message it never answered, ended on the error.
    backEnd.resolves("inspect_dedicated_pi_transcript", {
      ...summary([user("u1", "Book the ferry."), assistant("a1", "", { stopReason: "error", errorMessage: "  429 rate limited  " })]),
      incompleteUserEntryId: "u1",
    });
    fireEvent.click(send);
    const notice = await screen.findByTestId("interrupted-attempt");
    expect(notice.textContent).toContain("Previous attempt was interrupted");
    expect(notice.textContent).toContain("It ended before producing a response. No retry was started.");
    expect(within(notice).getByTestId("provider-failure").textContent).toBe("The provider reported: “429 rate limited”");
  });

  it("lets another conversation of the Journey send while the first one's turn runs", async () => {
    backEnd.play = { events: [["stdout", `${JSON.stringify({ type: "agent_start" })}\n`]], outcome: "completed", hang: true };
    const starts = () => backEnd.commands().filter((command) => command === "start_pi_invocation");
    const send = await showConversation();
    type("Plan the first day.");
    await waitFor(() => {
      expect(send.disabled).toBe(false);
    });
    fireEvent.click(send);
    await waitFor(() => {
      expect(rootStore.get().turn.entries[`travel|${record.threadId}`]?.runtimeProjection.status).toBe("working");
    });
    expect(starts()).toHaveLength(1);

    // A Desktop Conversation of the same Journey, with no record stored yet.
    backEnd.stored = null;
    const entry = conversationEntry("travel", 1) as RootState["journeys"]["lists"][string]["entries"][number];
    act(() => {
      updateJourneys((slice) => ({
        ...slice,
        lists: { ...slice.lists, travel: { entries: [entry], status: "ready", error: null, rootThreadId: record.threadId, requestId: 1, showAll: false, hiddenOpen: false } },
        selection: { kind: "desktop_conversation", journeyId: "travel", conversationId: entry.conversationId },
        thread: {
          kind: "ready",
          thread: { schemaVersion: "1.0.0", threadId: entry.threadId, journeyId: "travel", createdAt: record.createdAt, activeGeneration: 1, generations: entry.authority.generations },
          active: entry.authority.generations[0],
        } as RootState["journeys"]["thread"],
      }));
    });
    const second = await screen.findByRole<HTMLButtonElement>("button", { name: "Send message" });
    type("Book a table for two.");
    await waitFor(() => {
      expect(second.disabled).toBe(false);
    });
    fireEvent.click(second);
    await waitFor(() => {
      expect(starts()).toHaveLength(2);
    });
  });

  it("takes up the route of a run that outlived a reload of the page, and hears its end", async () => {
    backEnd.play = { events: [["stdout", `${JSON.stringify({ type: "agent_start" })}\n`]], outcome: "completed", hang: true };
    const send = await showConversation();
    type("Plan the first day.");
    await waitFor(() => {
      expect(send.disabled).toBe(false);
    });
    fireEvent.click(send);
    await waitFor(() => {
      expect(backEnd.saves.map((save) => save.mode)).toContain("admitted_pre_frontier");
    });

    // The page reloads while Pi works: its services and state start again from nothing.
    cleanup();
    for (const release of releases.reverse()) release();
    releases = [];
    resetRootStore();
    openTravel();
    await showConversation();
    await waitFor(() => {
      expect(piEvents.route("travel", record.threadId)).toBeDefined();
    });
    const inspections = () => backEnd.commands().filter((command) => command === "inspect_pi_invocations").length;
    const before = inspections();
    await backEnd.invoke("cancel_pi_invocation", {});
    await waitFor(() => {
      expect(inspections()).toBe(before + 1);
    });
    expect(piEvents.route("travel", record.threadId)).toBeUndefined();
  });

  it.each<[string, (state: RootState) => RootState, string]>([
    [
      "the home binding is not validated",
      (state) => ({ ...state, firstRun: { ...state.firstRun, diagnostic: null } }),
      "runtime_unbound",
    ],
    [
      "another run holds the conversation's workspace",
      (state) => ({
        ...state,
        record: {
          ...state.record,
          occupancy: {
            ...state.record.occupancy,
            processCapacityInUse: 1,
            entries: [
              {
                authority: {
                  schemaVersion: "0.1.0",
                  journeyId: "travel",
                  runId: "run-other",
                  turnId: "turn-run-other",
                  threadId: record.threadId,
                  generation: 1,
                  piSessionId: active?.piSessionId ?? "",
                  ostrelConversationId: active?.ostrelConversationId ?? "",
                  harnessUserMessageId: "user-run-other",
                  harnessAssistantMessageId: "assistant-run-other",
                },
                leasePhase: "running",
                processCapacityState: "running",
                cancellationState: "none",
                terminalState: "open",
              },
            ],
          },
        },
      }),
      "journey_lease_occupied",
    ],
    [
      "the stored record of the generation was set aside",
      (state) => ({ ...state, record: { ...state.record, damaged: { [`travel|${record.threadId}|1`]: { reason: "unreadable" } } as unknown as RootState["record"]["damaged"] } }),
      "conversation_authority_unavailable",
    ],
    [
      "an agent context reset of the conversation is in progress",
      (state) => ({ ...state, journeys: { ...state.journeys, resetRunning: true } }),
      "recovery_inspection",
    ],
  ])("turns Send off while %s, and on again once it has passed", async (_name, change, condition) => {
    const send = await showConversation();
    type("Is the ferry running?");
    await waitFor(() => {
      expect(send.disabled).toBe(false);
    });
    const before = rootStore.get();
    act(() => {
      rootStore.set(change);
    });
    expect(send.disabled).toBe(true);
    // Two conditions have no notice of their own: the binding's is the composer's, and a
    // reset tells its progress itself.
    if (condition !== "runtime_unbound" && condition !== "recovery_inspection") {
      expect(screen.getByTestId("readiness-notice").dataset.kind).toBe(condition);
    }
    // Enter sends nothing either while Send is off.
    fireEvent.keyDown(screen.getByLabelText("Your message"), { key: "Enter" });
    expect(backEnd.commands()).not.toContain("start_pi_invocation");
    act(() => {
      updateFirstRun(() => before.firstRun);
      updateRecord(() => before.record);
      updateJourneys(() => before.journeys);
    });
    expect(send.disabled).toBe(false);
  });
});

describe("what the open conversation shows of its turn", () => {
  it("stops a send on a model Pi cannot run, before Pi starts, with the catalog's words", async () => {
    act(() => {
      updateAgent((agent) => ({
        ...agent,
        catalogRows: [{ provider: "openai-codex", model: "gpt-5.4-mini", contextWindow: 400_000, maxOutput: 128_000, thinking: true, images: true, available: false }],
      }));
    });
    const send = await showConversation();
    type("Book the ferry.");
    await waitFor(() => {
      expect(send.disabled).toBe(false);
    });
    fireEvent.click(send);
    const notice = await screen.findByTestId("not-sent-notice");
    expect(notice.textContent).toBe(
      "Message was not sent The model openai-codex / gpt-5.4-mini is provided by a Pi extension that Tesselin could not load, so this send cannot run it. Choose an available model.",
    );
    expect(backEnd.commands()).not.toContain("start_pi_invocation");
    expect(screen.getByLabelText<HTMLTextAreaElement>("Your message").value).toBe("Book the ferry.");
  });

  it("shows the Journey's stage on an empty conversation, and while a turn runs its mode and the model it continues on", async () => {
    act(() => {
      setRegistry({ schemaVersion: "0.1.0", source: "ostrel", syncedAt: "2026-01-01T00:00:00.000Z", roots: [{ id: "travel", name: "Travel", stage: "Planning the crossing", children: [] }] });
    });
    backEnd.play = {
      events: [
        ["stdout", line({ type: "agent_start" })],
        ["stdout", line({ type: "message_update", assistantMessageEvent: { type: "text_delta", delta: "◌ OSTREL MODE ACTIVE\n\nThe ferry " } })],
      ],
      outcome: "completed",
      assistantText: "The ferry leaves at nine.",
      hang: true,
    };
    const send = await showConversation();
    // The empty conversation's starting point is drawn once its transcript has been read,
    // which may be after the composer is there.
    expect((await screen.findByText("Current stage")).textContent).toBe("Current stage Planning the crossing");
    const footer = () => screen.getByLabelText("Agent session status");
    expect(within(footer()).queryByTestId("active-mode")).toBeNull();
    type("When does the ferry leave?");
    await waitFor(() => {
      expect(send.disabled).toBe(false);
    });
    fireEvent.click(send);
    await waitFor(() => {
      expect(within(footer()).getByTestId("active-mode").textContent.trim()).toBe("Ostrel Mode");
    });
    expect(footer().textContent).not.toContain("Current turn:");
    // The model chosen now applies to the next turn only.
    act(() => {
      updateAgent((agent) => ({
        ...agent,
        settings: { ...agent.settings, globalProfile: { ...agent.settings.globalProfile, model: { provider: "openai-codex", model: "gpt-5.4" } } },
      }));
    });
    const current = await within(footer()).findByText("Current turn: gpt-5.4-mini");
    expect(current.getAttribute("title")).toBe("The running turn continues on openai-codex / gpt-5.4-mini.");
    expect(footer().textContent).toContain("Next turn:");
  });
});
