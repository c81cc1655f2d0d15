// The page started as the program starts it (the root view, and with it `startApp()`),
// with the program's own wiring, against the test back end: every port the wiring
// assembles is there, and one turn of a Desktop Conversation reaches the areas it
// connects. The quit counts the turn, the session controls wait for it, the sidebar marks
// it working, and once settled the catalog entry the back end reconciled is in the list.
import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { lifecycleSavesIdle, sendWaitingLifecycleSaves } from "../record";

import { longTestMs } from "../testing/limits";
import { answerFreshSessions } from "../testing/freshSession";
import { answerStartup } from "../testing/startupAnswers";

import { conversationHooks, quitPorts, turnPorts } from "../conversation";
import { openSettings, resetRootStore, rootStore, updateFirstRun } from "../store";
// The other areas' test fixtures are not part of their interfaces.
/* eslint-disable no-restricted-imports */
import { catalog, conversationEntry, threadText } from "../journeys/fixtures";
import { fixtureProvider } from "../providers/fixtures";
import { assistant, summary, user } from "../transcript/fixtures";
import { line, TurnBackEnd } from "../turn/fakeBackEnd";
/* eslint-enable no-restricted-imports */
import { App } from "./App";

// The first run is its own area with its own window tests: here it has already finished,
// with Pi installed where a test says so.
const home = vi.hoisted(() => ({ piInstalled: false }));
vi.mock("../first-run", async (importOriginal) => ({
  ...(await importOriginal<object>()),
  useFirstRunGate: () => false,
  inspectRuntimeChannel: () => {
    const diagnostic = home.piInstalled ? { status: "validated", piInstalled: true } : { status: "validated" };
    updateFirstRun((slice) => ({ ...slice, diagnostic: diagnostic as NonNullable<typeof slice.diagnostic> }));
    return Promise.resolve();
  },
  startFirstRun: () => () => undefined,
}));

const journeyId = "travel";
const tiles = conversationEntry(journeyId, 1, { title: "Tiles", messageCount: 0, updatedAt: "2026-02-01T12:00:00.000Z" });
const trams = conversationEntry(journeyId, 2, { title: "Trams", messageCount: 0, updatedAt: "2026-02-02T12:00:00.000Z" });
const answer = "The blue tiles are in the hall.";

let backEnd: TurnBackEnd;

function startupBackEnd(): TurnBackEnd {
  const shell = answerFreshSessions(new TurnBackEnd().install());
  const registry = { schemaVersion: "0.1.0", source: "ostrel", syncedAt: "2026-01-01T00:00:00.000Z", roots: [{ id: journeyId, name: "Travel" }] };
  const preferences = {
    schemaVersion: "0.1.0",
    preferences: {
      pinnedJourneyIds: [],
      recentJourneyIds: [journeyId],
      journeyListOrder: "recent",
      expandedConversationJourneyIds: [journeyId],
      lastConversationSelectionByJourneyId: { [journeyId]: { kind: "desktop_conversation", conversationId: tiles.conversationId } },
    },
    savedAt: "2026-01-01T00:00:00.000Z",
  };
  answerStartup(shell, { home: "/home/ada", registry, preferences })
    .resolves("cancel_desktop_quit", null)
    .resolves("plugin:window|show", null)
    .resolves("plugin:window|unminimize", null)
    .resolves("plugin:window|set_focus", null)
    .resolves("load_journey_thread", threadText(journeyId))
    .resolves("load_desktop_conversation_catalog", catalog(journeyId, [tiles, trams]))
    .resolves("preview_journey_workspace", { path: "/home/ada/Ostrel Journeys/travel" })
    .resolves("inspect_dedicated_pi_transcript", summary([]))
    .resolves("inspect_local_references", []);
  shell.on("reconcile_desktop_conversation_catalog_entry", (args) => ({ ...tiles, updatedAt: args.updatedAt, messageCount: args.messageCount }));
  // The Journey's own thread and the Desktop Conversation each keep their record, as the
  // store does.
  shell.keepRecordsPerThread();
  return shell;
}

beforeEach(() => {
  resetRootStore();
  home.piInstalled = false;
  backEnd = startupBackEnd();
});

afterEach(async () => {
  // The saves the test's changes asked for land while its back end still answers.
  sendWaitingLifecycleSaves();
  await lifecycleSavesIdle();
  cleanup();
  vi.restoreAllMocks();
});

const entryOf = (title: string) => screen.getAllByTestId("conversation-entry").find((entry) => entry.textContent.includes(title));

describe("the page as the program starts it", () => {
  it("supplies every port it assembles", () => {
    for (const [what, ports] of Object.entries({ turn: turnPorts(), quit: quitPorts, hooks: conversationHooks })) {
      for (const [name, port] of Object.entries(ports)) expect(typeof port, `${what}: ${name}`).toBe("function");
    }
  });

  it("carries a Desktop Conversation's turn to the quit, the session controls, the sidebar and the settled catalog entry", { timeout: longTestMs }, async () => {
    backEnd.play = {
      events: [
        ["stdout", line({ type: "agent_start" })],
        ["stdout", line({ type: "message_update", assistantMessageEvent: { type: "text_delta", delta: "The blue " } })],
      ],
      outcome: "completed",
      assistantText: answer,
      hang: true,
    };
    render(<App />);
    // The remembered conversation opens once the preferences are read.
    const send = await screen.findByRole<HTMLButtonElement>("button", { name: "Send message" });
    await waitFor(() => {
      expect(screen.getByTestId("conversation-surface").dataset.threadId).toBe(tiles.threadId);
    });
    expect(entryOf("Tiles")?.textContent).toContain("Not started");
    fireEvent.change(screen.getByLabelText("Your message"), { target: { value: "Where are the tiles?" } });
    await waitFor(() => {
      expect(send.disabled).toBe(false);
    });
    fireEvent.click(send);
    await screen.findByText("The blue", { exact: false });

    // The quit asks, counting the turn.
    act(() => {
      backEnd.emit("ostrel-desktop-quit-requested", null);
    });
    const summaryLine = await screen.findByTestId("quit-summary");
    expect(summaryLine.textContent).toContain("1 active agent operation.");
    fireEvent.click(screen.getByTestId("quit-cancel"));
    // The sidebar marks the conversation working.
    await waitFor(() => {
      expect(within(entryOf("Tiles") ?? document.body).getByTestId("work-mark").textContent).toBe("Working");
    });
    // The session controls wait for the turn.
    act(() => {
      openSettings("diagnostics");
    });
    const controls = await screen.findByRole("region", { name: "Current session invocation controls" });
    expect(within(controls).getByRole<HTMLButtonElement>("button", { name: "Apply for this session" }).disabled).toBe(true);

    act(() => {
      backEnd.finishRun("completed");
    });
    // Settled: the entry the back end reconciled is in the list, first, and nothing is in
    // flight for the quit any more.
    await waitFor(() => {
      expect(screen.getAllByTestId("conversation-entry").map((entry) => entry.querySelector(".conversation-meta")?.textContent)).toEqual([
        "2 messages",
        "Not started",
      ]);
    });
    expect(entryOf("Tiles")?.querySelector("[data-testid='work-mark']")).toBeNull();
    await waitFor(() => {
      expect(rootStore.get().turn.settling).toEqual([]);
    });
    expect(quitPorts.workInFlight(rootStore.get())).toBe(0);
    expect(within(controls).getByRole<HTMLButtonElement>("button", { name: "Apply for this session" }).disabled).toBe(false);
  });
});

describe("a Journey's start as the program wires it", () => {
  it("draws the model button once, in the start panel, until the composer holds it", async () => {
    backEnd.resolves("load_journey_thread", null);
    render(<App />);
    await screen.findByRole("button", { name: "Start this Journey" });
    await waitFor(() => {
      expect(document.querySelectorAll(".agent-model-button")).toHaveLength(1);
    });
    const panel = screen.getByTestId("thread-panel");
    expect(panel.querySelector(".agent-model-button")).not.toBeNull();
    expect(within(panel).getByLabelText("Agent session status")).toBeTruthy();
  });

  it("is refused by the page's own admission check before the back end is asked", async () => {
    backEnd.resolves("load_journey_thread", null);
    // Every Pi slot of the program is held by other Journeys' turns.
    backEnd.leases = ["north", "south", "east", "west"].map((other) => ({
      authority: {
        schemaVersion: "0.1.0",
        journeyId: other,
        runId: `agent-run-${other}`,
        turnId: `turn-agent-run-${other}`,
        threadId: `journey-thread-${other}`,
        generation: 1,
        piSessionId: `session-${other}`,
        ostrelConversationId: `companion-${other}`,
        harnessUserMessageId: `user-${other}`,
        harnessAssistantMessageId: `assistant-${other}`,
      },
      leasePhase: "running",
      processCapacityState: "running",
      cancellationState: "none",
      terminalState: "open",
    }));
    render(<App />);
    const start = await screen.findByRole<HTMLButtonElement>("button", { name: "Start this Journey" });
    await waitFor(() => {
      expect(start.disabled).toBe(true);
    });
    expect(screen.getByTestId("thread-panel").textContent).toContain(
      "Every Pi slot is in use. Starting becomes available once one is free.",
    );
    fireEvent.click(start);
    expect(backEnd.commands()).not.toContain("provision_journey_thread");
  });
});

describe("a start that reads Pi's rows after drawing the conversation", () => {
  it("names the model on its chip and its answer's tag, and reads the context against its window, never by ids or a bare count", async () => {
    home.piInstalled = true;
    const settings = {
      schemaVersion: "1.1.0",
      globalProfile: { model: { provider: "fixture", model: "canned" }, thinkingLevel: "pi-default", invocationMode: "ostrel" },
      journeyOverrides: {},
      conversationOverrides: {},
    };
    const row = { provider: "fixture", model: "canned", contextWindow: 128000, maxOutput: 4100, thinking: false, images: false, available: true };
    const providerReads = backEnd.defers("inspect_pi_providers");
    const catalogReads = backEnd.defers("list_pi_models");
    backEnd
      .resolves("load_agent_settings", JSON.stringify(settings))
      .resolves("openrouter_key_status", { configured: false, lastCheck: null, declined: false })
      .resolves("inspect_dedicated_pi_transcript", summary([user("u1", "Where are the tiles?"), assistant("a1", answer, { provider: "fixture", model: "canned" })]))
      .resolves("read_pi_session_context_stats", { status: "available", snapshot: { tokens: 12, providerModel: "fixture/canned", estimated: false } });
    // Every text the chip, the tag and the reading show, from the first drawing on.
    const drawn = new Set<string>();
    const observer = new MutationObserver(() => {
      for (const element of document.querySelectorAll(".agent-model-button, .model-badge, [data-testid='context-reading']")) drawn.add(element.textContent);
    });
    observer.observe(document.body, { subtree: true, childList: true, characterData: true });
    render(<App />);
    await screen.findByText(answer);
    await waitFor(() => {
      expect(providerReads).toHaveLength(1);
      expect(catalogReads).toHaveLength(1);
    });
    act(() => {
      providerReads[0]?.resolve({ providers: [fixtureProvider], problem: null });
    });
    await waitFor(() => {
      expect(document.querySelector(".agent-model-button")?.textContent).toBe("Canned fixture model");
    });
    expect(document.querySelector(".model-badge")?.textContent).toBe("Canned fixture model");
    act(() => {
      catalogReads[0]?.resolve([row]);
    });
    await waitFor(() => {
      expect(screen.getByTestId("context-reading").textContent).toBe("0.0% / 128K");
    });
    observer.disconnect();
    expect([...drawn].filter((text) => text === "canned" || /^~?[\d.]+K?$/.test(text))).toEqual([]);
  });
});
