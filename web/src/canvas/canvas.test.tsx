// The Agent Canvas and the projection reading as the program starts them (the root view
// and `startApp()`), against a back end that answers the workspace's commands.
import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { lifecycleSavesIdle, sendWaitingLifecycleSaves } from "../record";

import { resetRootStore, rootStore, updateFirstRun } from "../store";
import type { PiTranscriptEntry } from "../transcript";
import { longTestMs } from "../testing/limits";
import { answerFreshSessions } from "../testing/freshSession";
import { answerStartup } from "../testing/startupAnswers";
// The other areas' test fixtures are not part of their interfaces.
/* eslint-disable no-restricted-imports */
import { App } from "../app/App";
import { catalog, threadText } from "../journeys/fixtures";
import { assistant, summary, user } from "../transcript/fixtures";
import { TurnBackEnd } from "../turn/fakeBackEnd";
/* eslint-enable no-restricted-imports */
import { projectionsStore } from "./projections";
import { teachRequest } from "./requests";

// The first run is its own area with its own window tests: here it has already finished.
vi.mock("../first-run", async (importOriginal) => ({
  ...(await importOriginal<object>()),
  useFirstRunGate: () => false,
  inspectRuntimeChannel: () => {
    updateFirstRun((slice) => ({ ...slice, diagnostic: { status: "validated" } as NonNullable<typeof slice.diagnostic> }));
    return Promise.resolve();
  },
  startFirstRun: () => () => undefined,
}));

type Args = Record<string, unknown>;
const home = "/home/ada";
const paths = { relativePath: "canvas.md", instructionsRelativePath: "canvas-instructions.md" };

let backEnd: TurnBackEnd;
let canvas: (journeyId: string) => unknown;
let projections: (journeyId: string) => unknown;

function startBackEnd(language: Record<string, string> = {}, transcript: PiTranscriptEntry[] = []): TurnBackEnd {
  const shell = answerFreshSessions(new TurnBackEnd().install());
  const registry = {
    schemaVersion: "0.1.0",
    source: "ostrel",
    syncedAt: "2026-01-01T00:00:00.000Z",
    roots: [
      { id: "travel", name: "Travel", description: "A trip by train across the north.", projectPath: "~/trips/travel" },
      { id: "garden", name: "Garden", description: "Beds and paths." },
    ],
  };
  const document = {
    schemaVersion: "0.1.0",
    preferences: {
      pinnedJourneyIds: [],
      recentJourneyIds: ["travel"],
      journeyListOrder: "recent",
      activeJourneyId: "travel",
      extensions: { agentField: false, agentCanvas: true },
      journeyLanguageById: language,
    },
    savedAt: "2026-01-01T00:00:00.000Z",
  };
  answerStartup(shell, { home, registry, preferences: document })
    .resolves("load_desktop_conversation_catalog", catalog("travel", []))
    .resolves("preview_journey_workspace", { path: `${home}/trips/travel`, note: null })
    .resolves("inspect_dedicated_pi_transcript", summary(transcript))
    .resolves("inspect_local_references", [])
    .resolves("read_journey_briefing", { id: "travel", name: "Travel", content: "", updatedAt: "t1" });
  shell.on("load_journey_thread", (args: Args) => threadText(String(args.journeyId)));
  shell.on("read_journey_canvas", (args: Args) => canvas(String(args.journeyId)));
  shell.on("load_journey_projections", (args: Args) => projections(String(args.journeyId)));
  // Each Journey's own thread keeps its record, as the store does.
  shell.keepRecordsPerThread();
  return shell;
}

const callsOf = (command: string) => backEnd.calls.filter((call) => call.command === command).map((call) => call.args);
const surface = () => screen.getByTestId("agent-canvas");
const canvasTab = () => screen.findByRole("tab", { name: /Agent Canvas/ });

async function openCanvas(): Promise<void> {
  const tab = await canvasTab();
  await waitFor(() => {
    expect(tab).toHaveProperty("disabled", false);
  });
  fireEvent.click(tab);
}

beforeEach(() => {
  resetRootStore();
  window.localStorage.clear();
  canvas = () => ({ ...paths, status: "undrawn", instructionsPresent: false });
  projections = (journeyId) => ({ journeyId, operational: null, tactical: null, strategic: null, errors: [] });
});

afterEach(async () => {
  // The saves the test's changes asked for land while its back end still answers.
  sendWaitingLifecycleSaves();
  await lifecycleSavesIdle();
  cleanup();
  vi.restoreAllMocks();
});

describe("the Agent Canvas", () => {
  it("teaches the agent from an undrawn canvas: the request goes into the composer, nothing is sent", { timeout: longTestMs }, async () => {
    backEnd = startBackEnd({ travel: "es" });
    render(<App />);
    await openCanvas();
    await waitFor(() => {
      expect(surface().textContent).toContain("This Journey's agent has not drawn a canvas");
    });
    expect(surface().textContent).toContain("kept in a file named canvas.md at the Journey root");
    expect(callsOf("read_journey_canvas")).toEqual([{ journeyId: "travel" }]);
    fireEvent.click(within(surface()).getByRole("button", { name: "Teach the agent to draw on the canvas" }));
    const box = await screen.findByRole("textbox", { name: "Your message" });
    const expected = teachRequest({ name: "Travel", description: "A trip by train across the north.", language: "es", languageName: "Spanish" });
    expect((box as HTMLTextAreaElement).value).toBe(expected);
    expect(expected.endsWith("Do not translate anything into English.")).toBe(true);
    expect(screen.queryByTestId("agent-canvas")).toBeNull();
    expect(callsOf("start_pi_invocation")).toEqual([]);
  });

  it("draws a canvas as elements and text, and offers both requests while it has no instructions", { timeout: longTestMs }, async () => {
    canvas = () => ({
      ...paths,
      status: "drawn",
      instructionsPresent: false,
      content: "# State\n\n| River | Done |\n| --- | --- |\n| Tagus | 🟢 yes |\n\nA [link](javascript:alert(1)) and <script>window.ran = true</script>.",
      sizeBytes: 90,
      modifiedAt: 1_767_225_600_000,
    });
    backEnd = startBackEnd();
    render(<App />);
    await openCanvas();
    const drawing = await screen.findByTestId("canvas-drawing");
    expect(within(drawing).getByRole("heading", { name: "State" })).toBeTruthy();
    expect(within(drawing).getByRole("table").textContent).toContain("Tagus🟢 yes");
    expect(drawing.querySelector("a, script, img")).toBeNull();
    expect(drawing.textContent).toContain("<script>window.ran = true</script>");
    expect(screen.getByTestId("canvas-drawn-at").textContent).toBe(`Drawn ${new Date(1_767_225_600_000).toLocaleString()}`);
    expect(surface().textContent).toContain("This canvas has no standing instructions");
    expect(within(surface()).getByRole("button", { name: "Ask the agent to redraw the canvas" })).toBeTruthy();
    expect(within(surface()).getByRole("button", { name: "Teach the agent to draw on the canvas" })).toBeTruthy();

    // A reload keeps the drawing while it is read again; with instructions there, only the
    // redraw is offered.
    let answer: (value: unknown) => void = () => undefined;
    canvas = () => new Promise((resolve) => (answer = resolve));
    fireEvent.click(screen.getByRole("button", { name: "Reload the canvas" }));
    expect(await within(surface()).findByText("Re-reading the canvas…")).toBeTruthy();
    expect(screen.getByTestId("canvas-drawing")).toBeTruthy();
    act(() => {
      answer({ ...paths, status: "drawn", instructionsPresent: true, content: "# Redrawn" });
    });
    expect(await within(surface()).findByRole("heading", { name: "Redrawn" })).toBeTruthy();
    expect(screen.getByTestId("canvas-drawn-at").textContent).toBe("Drawn at an unknown time");
    expect(within(surface()).queryByRole("button", { name: "Teach the agent to draw on the canvas" })).toBeNull();
  });

  it("names why a canvas cannot be shown, and a read that fails or answers the wrong shape shows the error", { timeout: longTestMs }, async () => {
    canvas = () => ({ ...paths, status: "unavailable", instructionsPresent: false, reason: "oversized" });
    backEnd = startBackEnd();
    render(<App />);
    await openCanvas();
    await waitFor(() => {
      expect(surface().textContent).toContain("The canvas file is larger than this app will render");
    });
    expect(surface().textContent).toContain("The file is canvas.md.");
    expect(screen.queryByTestId("canvas-drawing")).toBeNull();

    // Another Journey is read from the start; an answer with a path outside the root is refused.
    canvas = () => ({ ...paths, relativePath: "../canvas.md", status: "undrawn", instructionsPresent: false });
    act(() => {
      rootStore.set((state) => ({ ...state, frame: { ...state.frame, activeJourneyId: "garden" } }));
    });
    // Each Journey shows the surface it was left on: this one, the Conversation.
    await openCanvas();
    await waitFor(() => {
      expect(surface().textContent).toContain("The canvas could not be read");
    });
    expect(surface().textContent).toContain("The Journey's folder could not be read on this computer.");
    expect(callsOf("read_journey_canvas").at(-1)).toEqual({ journeyId: "garden" });
  });
});

describe("the Journey's projections", () => {
  it("hold the surface switcher while they are read, keep only the last Journey's answer and release it after a failure", { timeout: longTestMs }, async () => {
    const answers: { journeyId: string; resolve: (value: unknown) => void; reject: (error: Error) => void }[] = [];
    projections = (journeyId) =>
      new Promise((resolve, reject) => {
        answers.push({ journeyId, resolve, reject });
      });
    backEnd = startBackEnd();
    render(<App />);
    const tab = await canvasTab();
    await waitFor(() => {
      expect(answers.map((answer) => answer.journeyId)).toEqual(["travel"]);
    });
    expect(tab).toHaveProperty("disabled", true);
    act(() => {
      rootStore.set((state) => ({ ...state, frame: { ...state.frame, activeJourneyId: "garden" } }));
    });
    act(() => {
      rootStore.set((state) => ({ ...state, frame: { ...state.frame, activeJourneyId: "travel" } }));
    });
    await waitFor(() => {
      expect(answers.map((answer) => answer.journeyId)).toEqual(["travel", "garden", "travel"]);
    });
    // The answers for the Journeys left arrive late and are dropped.
    answers[0]?.resolve({ journeyId: "travel", operational: null, tactical: null, strategic: null, errors: ["old"] });
    answers[1]?.resolve({ journeyId: "garden", operational: null, tactical: null, strategic: null, errors: [] });
    await Promise.resolve();
    expect(projectionsStore.get().load).toBe("loading");
    // An answer naming another Journey leaves no bundle.
    answers[2]?.resolve({ journeyId: "garden", operational: null, tactical: null, strategic: null, errors: [] });
    await waitFor(() => {
      expect(projectionsStore.get()).toEqual({ journeyId: "travel", load: "error", bundle: null });
    });
    expect(await canvasTab()).toHaveProperty("disabled", false);

    act(() => {
      rootStore.set((state) => ({ ...state, frame: { ...state.frame, activeJourneyId: "garden" } }));
    });
    await waitFor(() => {
      expect(answers).toHaveLength(4);
    });
    const notices = ["The Canvas is not available in Tesselin yet.", "The current Operational Journey projection is unavailable."];
    answers[3]?.resolve({ journeyId: "garden", operational: null, tactical: null, strategic: null, errors: notices });
    await waitFor(() => {
      expect(projectionsStore.get().bundle?.errors).toEqual(notices);
    });
    expect(projectionsStore.get().load).toBe("error");
    // A failed read is not shown; the switcher is usable again.
    expect(await canvasTab()).toHaveProperty("disabled", false);
    expect(screen.queryByText(notices[0] ?? "")).toBeNull();
  });

  it("hold the conversation's search, turn and chapter controls too", { timeout: longTestMs }, async () => {
    let answer: ((value: unknown) => void) | undefined;
    projections = () =>
      new Promise((resolve) => {
        answer = resolve;
      });
    backEnd = startBackEnd({}, [user("u1", "Which train?"), assistant("a1", "The night one.")]);
    render(<App />);
    const search = await screen.findByRole("button", { name: "Search active conversation" });
    await screen.findAllByTestId("user-row");
    const turns = screen.getByRole("button", { name: "Navigate active conversation turns" });
    expect(search).toHaveProperty("disabled", true);
    expect(turns).toHaveProperty("disabled", true);
    fireEvent.click(screen.getByRole("button", { name: "Journey conversation menu" }));
    expect(screen.getByTestId("chapters-item")).toHaveProperty("disabled", true);

    answer?.({ journeyId: "travel", operational: null, tactical: null, strategic: null, errors: [] });
    await waitFor(() => {
      expect(search).toHaveProperty("disabled", false);
    });
    expect(turns).toHaveProperty("disabled", false);
  });
});
