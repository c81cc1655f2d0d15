// The Journey workspace as the program starts it (the root view and `startApp()`), against
// a back end that answers the workspace's commands: the Agentic Field's tree and viewers,
// its remembered view, opening, revealing and copying, the briefing's check and editor, the
// memory panel, and the start panel's offer that the briefing's reading decides.
import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { lifecycleSavesIdle, sendWaitingLifecycleSaves } from "../record";

import { mergeAppSections } from "../briefing";
import { resetRootStore, rootStore, updateFirstRun } from "../store";
import { longTestMs } from "../testing/limits";
import { answerFreshSessions } from "../testing/freshSession";
import { answerStartup } from "../testing/startupAnswers";
// The other areas' test fixtures are not part of their interfaces.
/* eslint-disable no-restricted-imports */
import { App } from "../app/App";
import { catalog, threadText } from "../journeys/fixtures";
import { summary } from "../transcript/fixtures";
import { TurnBackEnd } from "../turn/fakeBackEnd";
/* eslint-enable no-restricted-imports */
import { DOCUMENT_INVALID, NODE_INVALID, readDocument, readNode } from "./decoders";
import { lineChanges } from "./lineChanges";
import { cutContent } from "./memory";
import { fullPathOf, historyWith, MAX_HISTORY } from "./paths";
import { openDocumentInField } from "./surfaces";
import type { Place } from "./state";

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

const journeyId = "travel";
const home = "/home/ada";
type Args = Record<string, unknown>;

const node = (relativePath: string, kind: "folder" | "file", previewKind = "unavailable", sizeBytes?: number) => ({
  relativePath,
  name: relativePath.split("/").at(-1),
  kind,
  previewKind,
  ...(sizeBytes === undefined ? {} : { sizeBytes }),
  modifiedAt: 1_767_225_600_000,
  children: [],
  childrenLoaded: kind === "file",
});

// The folders of the Journey's workspace, as list_journey_documentation answers them.
const folders: Record<string, unknown[]> = {
  "": [node("docs", "folder"), node("notes.md", "file", "markdown", 2048), node("logo.png", "file", "image", 90), node("blob.bin", "file", "unavailable", 10)],
  docs: [node("docs/guide.txt", "file", "text", 12)],
};

const documents: Record<string, unknown> = {
  "notes.md": {
    status: "ready",
    relativePath: "notes.md",
    previewKind: "markdown",
    content: "# Notes\n\nSee [the site](javascript:alert) and <script>window.ran = true</script>.\n\n- one\n- two",
    sizeBytes: 2048,
  },
  "logo.png": { status: "ready", relativePath: "logo.png", previewKind: "image", content: "data:image/png;base64,iVBORw0KGgo=", sizeBytes: 90 },
  "blob.bin": { status: "unavailable", relativePath: "blob.bin", previewKind: "unavailable", reason: "unsupported_type", sizeBytes: 10 },
  "docs/guide.txt": { status: "ready", relativePath: "docs/guide.txt", previewKind: "text", content: "line one\n  line two", sizeBytes: 12 },
};

let backEnd: TurnBackEnd;
let briefing: { id: string; name: string; content: string; updatedAt: string };

function startBackEnd(preferences: Args, thread: string | null): TurnBackEnd {
  const shell = answerFreshSessions(new TurnBackEnd().install());
  const registry = {
    schemaVersion: "0.1.0",
    source: "ostrel",
    syncedAt: "2026-01-01T00:00:00.000Z",
    roots: [{ id: journeyId, name: "Travel", description: "A trip by train.", projectPath: "~/trips/travel" }],
  };
  const document = {
    schemaVersion: "0.1.0",
    preferences: { pinnedJourneyIds: [], recentJourneyIds: [journeyId], journeyListOrder: "recent", activeJourneyId: journeyId, ...preferences },
    savedAt: "2026-01-01T00:00:00.000Z",
  };
  answerStartup(shell, { home, registry, preferences: document })
    .resolves("plugin:clipboard-manager|write_text", null)
    .resolves("load_journey_thread", thread)
    .resolves("load_desktop_conversation_catalog", catalog(journeyId, []))
    .resolves("preview_journey_workspace", { path: `${home}/trips/travel`, note: null })
    .resolves("inspect_dedicated_pi_transcript", summary([]))
    .resolves("inspect_local_references", [])
    .resolves("open_journey_document", null)
    .resolves("open_journey_folder", null);
  shell.on("list_journey_documentation", (args: Args) => {
    const path = typeof args.relativePath === "string" ? args.relativePath : "";
    const items = folders[path];
    if (items === undefined) throw new Error("Could not resolve the selected Journey folder.");
    return { status: items.length > 0 ? "ready" : "empty", rootLabel: "travel", items };
  });
  shell.on("read_journey_document", (args: Args) => documents[String(args.relativePath)]);
  shell.on("read_journey_briefing", () => briefing);
  return shell;
}

const field = () => screen.getByTestId("agentic-field");
const viewer = () => screen.getByTestId("node-viewer");
const callsOf = (command: string) => backEnd.calls.filter((call) => call.command === command).map((call) => call.args);
const treeItem = (name: string) => within(screen.getByRole("tree", { name: "Journey workspace" })).getByRole("button", { name });

beforeEach(() => {
  resetRootStore();
  window.localStorage.clear();
  briefing = { id: journeyId, name: "Travel", content: "# Travel\n\n## Description\n\nA trip by train.\n", updatedAt: "t1" };
});

afterEach(async () => {
  // The saves the test's changes asked for land while its back end still answers.
  sendWaitingLifecycleSaves();
  await lifecycleSavesIdle();
  cleanup();
  vi.restoreAllMocks();
});

describe("the Agentic Field", () => {
  it("browses the tree one folder at a time and previews Markdown, a picture and text without running anything", { timeout: longTestMs }, async () => {
    backEnd = startBackEnd({ extensions: { agentField: true, agentCanvas: false } }, threadText(journeyId));
    render(<App />);
    fireEvent.click(await screen.findByRole("tab", { name: /Agentic Field/ }));
    await waitFor(() => {
      expect(treeItem("notes.md")).toBeTruthy();
    });
    // The field opens on the briefing, with the location it names.
    expect(within(field()).getByRole("contentinfo", { name: "Location" }).textContent).toContain("Journey Briefing · kept by Ostrel");
    expect(callsOf("list_journey_documentation")).toEqual([{ journeyId }]);

    fireEvent.click(treeItem("notes.md"));
    await waitFor(() => {
      expect(within(viewer()).getByRole("heading", { name: "Notes" }).tagName).toBe("H2");
    });
    // A link is its text with its target as the title; markup in a file stays text.
    const link = within(viewer()).getByText("the site");
    expect(link.tagName).toBe("SPAN");
    expect(link.getAttribute("title")).toBe("javascript:alert");
    expect(viewer().querySelector("a, script")).toBeNull();
    expect(viewer().textContent).toContain("<script>window.ran = true</script>");
    expect(within(viewer()).getByRole("list").children).toHaveLength(2);
    expect(within(screen.getByLabelText("Details")).getByText("2 KB")).toBeTruthy();
    // The location names the full path, the home folder as "~".
    expect(within(field()).getByRole("contentinfo", { name: "Location" }).textContent).toBe("~/trips/travel/notes.md");

    fireEvent.click(treeItem("logo.png"));
    await waitFor(() => {
      expect(within(viewer()).getByRole("img", { name: "logo.png" }).getAttribute("src")).toBe("data:image/png;base64,iVBORw0KGgo=");
    });

    fireEvent.click(treeItem("blob.bin"));
    await waitFor(() => {
      expect(viewer().textContent).toContain("Unsupported document type: this file is neither text nor an image the viewer draws.");
    });

    // A folder opens once its children are listed; its file previews as text.
    fireEvent.click(screen.getByRole("button", { name: "Expand docs" }));
    await waitFor(() => {
      expect(treeItem("guide.txt")).toBeTruthy();
    });
    expect(callsOf("list_journey_documentation").at(-1)).toEqual({ journeyId, relativePath: "docs" });
    fireEvent.click(treeItem("guide.txt"));
    await waitFor(() => {
      expect(viewer().querySelector("pre")?.textContent).toBe("line one\n  line two");
    });

    // Back goes to the place before; the briefing button shows the briefing again.
    fireEvent.click(screen.getByRole("button", { name: "Back" }));
    await waitFor(() => {
      expect(viewer().textContent).toContain("Unsupported document type");
    });
    fireEvent.click(screen.getByRole("button", { name: "Journey Briefing" }));
    expect(await screen.findByTestId("briefing-view")).toBeTruthy();
  });

  it("opens, reveals and copies through the back end, each failure in its own slot", { timeout: longTestMs }, async () => {
    backEnd = startBackEnd({ extensions: { agentField: true, agentCanvas: false } }, threadText(journeyId));
    backEnd.rejects("reveal_journey_artifact", "Could not inspect the selected Journey artifact.");
    render(<App />);
    fireEvent.click(await screen.findByRole("tab", { name: /Agentic Field/ }));
    await waitFor(() => {
      expect(treeItem("notes.md")).toBeTruthy();
    });
    fireEvent.click(treeItem("notes.md"));
    fireEvent.doubleClick(treeItem("notes.md"));
    await waitFor(() => {
      expect(callsOf("open_journey_document")).toEqual([{ journeyId, relativePath: "notes.md" }]);
    });
    // Its containing folder is the root, "".
    await waitFor(() => {
      expect(screen.getByRole("button", { name: "Open containing folder" })).toBeTruthy();
    });
    fireEvent.click(screen.getByRole("button", { name: "Open containing folder" }));
    await waitFor(() => {
      expect(callsOf("open_journey_folder")).toEqual([{ journeyId, relativePath: "" }]);
    });

    fireEvent.contextMenu(treeItem("notes.md"));
    const menu = screen.getByRole("menu", { name: "notes.md options" });
    expect(within(menu).getAllByRole("menuitem").map((item) => item.textContent)).toEqual([
      "Open",
      "Take to the Composer",
      "Copy full path",
      "Reveal File...",
    ]);
    fireEvent.click(within(menu).getByRole("menuitem", { name: "Copy full path" }));
    await waitFor(() => {
      expect(callsOf("plugin:clipboard-manager|write_text")).toEqual([{ text: `${home}/trips/travel/notes.md` }]);
    });
    fireEvent.contextMenu(treeItem("notes.md"));
    fireEvent.click(within(screen.getByRole("menu", { name: "notes.md options" })).getByRole("menuitem", { name: "Reveal File..." }));
    expect((await screen.findByTestId("field-message-artifact")).textContent).toBe("Could not inspect the selected Journey artifact.");
    // Escape closes the menu and gives the focus back to its item.
    fireEvent.contextMenu(treeItem("notes.md"));
    fireEvent.keyDown(screen.getByRole("menu", { name: "notes.md options" }), { key: "Escape" });
    expect(screen.queryByRole("menu", { name: "notes.md options" })).toBeNull();
    expect(document.activeElement).toBe(treeItem("notes.md"));
  });

  it("shows a document a chat reference names: the field first, its folders listed, the preview expanded", { timeout: longTestMs }, async () => {
    backEnd = startBackEnd({ extensions: { agentField: true, agentCanvas: false } }, threadText(journeyId));
    render(<App />);
    await screen.findByRole("tab", { name: /Agentic Field/ });
    act(() => {
      openDocumentInField(journeyId, "docs/guide.txt");
    });
    await waitFor(() => {
      expect(viewer().querySelector("pre")?.textContent).toBe("line one\n  line two");
    });
    expect(screen.getByRole("tab", { name: /Agentic Field/ }).getAttribute("aria-selected")).toBe("true");
    expect(screen.queryByTestId("tree-panel")).toBeNull();
    act(() => {
      openDocumentInField(journeyId, "docs/missing.md");
    });
    expect((await screen.findByTestId("field-message-routing")).textContent).toBe(
      "The linked document is not among the Journey's files.",
    );
  });

  it("restores the remembered view and says when its place is gone", { timeout: longTestMs }, async () => {
    const remembered = {
      altitude: "operational",
      operationalSurface: "artifacts",
      field: { expandedPaths: ["docs"], place: { kind: "node", relativePath: "docs/gone.md" }, previewExpanded: false },
    };
    backEnd = startBackEnd({ extensions: { agentField: true, agentCanvas: false }, journeyViewById: { [journeyId]: remembered } }, threadText(journeyId));
    render(<App />);
    expect((await screen.findByTestId("field-message-routing")).textContent).toBe("That place is no longer in the Journey's folder.");
    // The remembered folder is open again, listed before the tree showed.
    expect(treeItem("guide.txt")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Collapse docs" })).toBeTruthy();
  });

  it("keeps the tree's share on the keyboard and the double click, and hides the tree", { timeout: longTestMs }, async () => {
    backEnd = startBackEnd({ extensions: { agentField: true, agentCanvas: false } }, threadText(journeyId));
    render(<App />);
    fireEvent.click(await screen.findByRole("tab", { name: /Agentic Field/ }));
    const divider = await screen.findByRole("separator", { name: "Resize workspace tree" });
    expect(divider.getAttribute("aria-valuenow")).toBe("38");
    fireEvent.keyDown(divider, { key: "ArrowRight" });
    expect(divider.getAttribute("aria-valuenow")).toBe("40");
    expect(window.localStorage.getItem(`ostrel-desktop:agentic-field-tree-share:v1:${rootStore.get().frame.runtimeChannel}`)).toBe("0.395");
    fireEvent.doubleClick(divider);
    expect(divider.getAttribute("aria-valuenow")).toBe("38");
    fireEvent.click(screen.getByRole("button", { name: "Hide the tree" }));
    expect(screen.queryByTestId("tree-panel")).toBeNull();
    expect(screen.getByRole("button", { name: "Show the tree" })).toBeTruthy();
  });
});

describe("the briefing", () => {
  it("shows what the check found and writes an edit on the read it was based on, keeping the text a refusal meets", { timeout: longTestMs }, async () => {
    briefing = { ...briefing, content: mergeAppSections(briefing.content, journeyId, "en") };
    backEnd = startBackEnd({ extensions: { agentField: true, agentCanvas: false }, journeyLanguageById: { [journeyId]: "en" } }, threadText(journeyId));
    render(<App />);
    fireEvent.click(await screen.findByRole("tab", { name: /Agentic Field/ }));
    const check = await screen.findByTestId("briefing-check");
    expect([...check.querySelectorAll("p")].map((line) => line.textContent)).toEqual([
      "Sections: Description, Language, Working Agreement.",
      "Not written yet: Agentic Field, Trails, Current focus.",
      "The Language and Working Agreement sections are as the app writes them.",
      "Language: English (en).",
      "Level: ready to talk.",
    ]);
    // The title line is not part of the body shown.
    expect(within(screen.getByTestId("briefing-view")).queryByRole("heading", { name: "Travel" })).toBeNull();

    // The back end writes only on the read a save names, as the companion's does.
    backEnd.scripted.delete("write_journey_briefing");
    backEnd.on("write_journey_briefing", (args: Args) => {
      if (args.expectedUpdatedAt !== briefing.updatedAt) {
        throw new Error("The briefing changed after Tesselin read it, so nothing was written.");
      }
      briefing = { ...briefing, content: String(args.content), updatedAt: `${briefing.updatedAt}+` };
      return { ...briefing, written: true };
    });
    fireEvent.click(screen.getByRole("button", { name: "Edit the briefing" }));
    const typed = `${briefing.content}\n## Current focus\n\nBook the tickets.\n`;
    fireEvent.change(screen.getByRole("textbox", { name: "Briefing text" }), { target: { value: typed } });
    // The agent rewrites a line of the briefing meanwhile.
    const before = briefing.content;
    briefing = { ...briefing, content: before.replace("## Description", "## Description\n\nBy the night train."), updatedAt: "t2" };
    fireEvent.click(screen.getByRole("button", { name: "Save the briefing" }));
    expect((await screen.findByTestId("briefing-editor-error")).textContent).toBe(
      "The briefing changed after Tesselin read it, so nothing was written. Your text is still here.",
    );
    expect(screen.getByRole<HTMLTextAreaElement>("textbox", { name: "Briefing text" }).value).toBe(typed);
    const changes = within(await screen.findByTestId("briefing-changes")).getAllByRole("listitem");
    expect(changes.map((line) => line.textContent)).toEqual(["+ Added: By the night train.", "+ Added: (an empty line)"]);
    expect(callsOf("write_journey_briefing")).toEqual([{ journeyId, content: typed, expectedUpdatedAt: "t1" }]);

    fireEvent.click(screen.getByRole("button", { name: "Save the briefing" }));
    await waitFor(() => {
      expect(screen.queryByRole("textbox", { name: "Briefing text" })).toBeNull();
    });
    expect(callsOf("write_journey_briefing").at(-1)).toEqual({ journeyId, content: typed, expectedUpdatedAt: "t2" });
    expect(screen.getByTestId("briefing-check").textContent).toContain("Not written yet: Agentic Field, Trails.");
  });
});

describe("the memory panel", () => {
  const memory = (id: string, memoryType: string, createdAt: string, extra: Args = {}) => ({
    id,
    memoryType,
    title: `Title ${id}`,
    content: `Content ${id}`,
    createdAt,
    ...extra,
  });

  it("groups what Ostrel kept by kind, newest first, and tries again after a failed read", { timeout: longTestMs }, async () => {
    backEnd = startBackEnd({}, threadText(journeyId));
    // An answer for another Journey is never shown as this one's.
    backEnd.resolves("list_journey_memories", { journeyId: "other", memories: [] });
    render(<App />);
    fireEvent.click(await screen.findByRole("button", { name: "Journey conversation menu" }));
    fireEvent.click(screen.getByRole("menuitem", { name: "View Journey Memory…" }));
    const panel = await screen.findByRole("region", { name: "Memory of Travel" });
    await waitFor(() => {
      expect(within(panel).getByTestId("memory-summary").textContent).toBe("Could not be read");
    });
    expect(within(panel).getByRole("alert").textContent).toContain("Ostrel answered without this Journey's memories.");

    const long = `${"a".repeat(199)}. ${"b".repeat(98)}`;
    backEnd.resolves("list_journey_memories", {
      journeyId,
      truncated: true,
      memories: [
        memory("m1", "learning", "2026-01-01T00:00:00Z"),
        memory("m2", "learning", "2026-03-01T00:00:00Z", { content: long }),
        memory("m3", "commitment", "2026-02-01T00:00:00Z", { persona: "Ana" }),
        memory("m4", "mood", "2026-02-01T00:00:00Z"),
        memory("", "learning", "2026-02-01T00:00:00Z"),
      ],
    });
    fireEvent.click(within(panel).getByRole("button", { name: "Try again" }));
    await waitFor(() => {
      expect(within(panel).getByTestId("memory-summary").textContent).toBe("1 commitment · 2 learnings · 1 other");
    });
    const learnings = within(panel).getByRole("region", { name: "Learnings, 2" });
    expect(within(learnings).getAllByRole("heading", { level: 5 }).slice(1).map((title) => title.textContent)).toEqual(["Title m2", "Title m1"]);
    expect(within(learnings).getAllByTestId("memory")[0]?.querySelector(".memory-content")?.textContent).toBe(`${"a".repeat(199)}.…`);
    fireEvent.click(within(learnings).getByRole("button", { name: "Whole text" }));
    expect(within(learnings).getByText(long)).toBeTruthy();
    expect(within(within(panel).getByRole("region", { name: "Other memories, 1" })).getByText("mood")).toBeTruthy();
    expect(within(panel).getByText(/The newest are shown; the counts above include the rest\./)).toBeTruthy();
    fireEvent.click(within(panel).getByRole("button", { name: "Close Journey memory" }));
    expect(screen.queryByRole("region", { name: "Memory of Travel" })).toBeNull();
  });
});

describe("the start panel's offer", () => {
  it("waits for the briefing and offers Start and set up while the Journey is not complete", { timeout: longTestMs }, async () => {
    backEnd = startBackEnd({}, null);
    backEnd.scripted.delete("read_journey_briefing");
    const pending = backEnd.defers("read_journey_briefing");
    render(<App />);
    expect(await screen.findByText("Reading the Journey's briefing from Ostrel…")).toBeTruthy();
    await act(async () => {
      for (const read of pending) read.resolve({ ...briefing, content: mergeAppSections(briefing.content, journeyId, "en") });
      await Promise.resolve();
    });
    expect(await screen.findByRole("button", { name: "Start and set up" })).toBeTruthy();
    expect(screen.getByTestId("thread-panel").textContent).toContain(`in this Journey's folder: ${home}/trips/travel.`);
    expect(screen.getByRole("button", { name: "Start without setting up" })).toBeTruthy();
  });

  it("puts the readiness card on the empty conversation, and its button writes the setup message", { timeout: longTestMs }, async () => {
    briefing = { ...briefing, content: mergeAppSections(briefing.content, journeyId, "en") };
    backEnd = startBackEnd({}, threadText(journeyId));
    render(<App />);
    const card = await screen.findByTestId("readiness-card");
    expect(within(card).getByRole("heading").textContent).toBe("Ready to talk");
    expect(card.textContent).toContain("Folder: ~/trips/travel. Your files live here, and the agent works here.");
    expect(card.textContent).toContain("Agentic Field, not written yet: the map of the folder");
    fireEvent.click(within(card).getByRole("button", { name: "Write the setup message" }));
    const box = await screen.findByRole<HTMLTextAreaElement>("textbox", { name: "Your message" });
    await waitFor(() => {
      expect(box.value).toContain('Let\'s set up the Journey "Travel".');
    });
    expect(box.value).toContain(`Its folder is \`${home}/trips/travel\``);
    expect(screen.getByText("Tesselin wrote this message for you. Change it as you like: nothing is sent until you send it.")).toBeTruthy();
  });

  it("offers the plain start when the briefing cannot be read", { timeout: longTestMs }, async () => {
    backEnd = startBackEnd({}, null);
    backEnd.scripted.delete("read_journey_briefing");
    backEnd.rejects("read_journey_briefing", "Ostrel is not running.");
    render(<App />);
    expect(await screen.findByRole("button", { name: "Start this Journey" })).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Start and set up" })).toBeNull();
  });
});

describe("the workspace's rules", () => {
  it.each([
    ["a file with children", { ...node("a.md", "file", "markdown"), children: [node("a.md/b", "file")] }],
    ["a folder not loaded with children", { ...node("d", "folder"), children: [node("d/b", "file")] }],
    ["a path with ..", node("a/../b", "file")],
    ["a drive path", node("C:/x", "file")],
    ["a blank name", { ...node("x", "file"), name: " " }],
    ["an unknown preview kind", node("x", "file", "pdf")],
  ])("refuses a documentation node: %s", (_name, value) => {
    expect(() => readNode(value)).toThrow(NODE_INVALID);
  });

  it.each([
    ["a BMP data URL", { status: "ready", relativePath: "a.bmp", previewKind: "image", content: "data:image/bmp;base64,Qk0=" }],
    ["an image that is not a data URL", { status: "ready", relativePath: "a.png", previewKind: "image", content: "https://x/a.png" }],
    ["an unavailable answer without a reason", { status: "unavailable", relativePath: "a", previewKind: "unavailable" }],
    ["a negative size", { status: "ready", relativePath: "a.md", previewKind: "markdown", content: "", sizeBytes: -1 }],
  ])("refuses a document: %s", (_name, value) => {
    expect(() => readDocument(value)).toThrow(DOCUMENT_INVALID);
  });

  it.each([
    ["~/trips", "a/b.md", "/home/ada", "/home/ada/trips/a/b.md"],
    ["~\\sub", "a/b.md", "C:\\Users\\ada\\", "C:\\Users\\ada\\sub\\a\\b.md"],
    ["/work/x///", "", "/home/ada", "/work/x"],
    ["/", "a", "/home/ada", "/a"],
  ])("the full path of %s and %s", (projectPath, relativePath, homeFolder, expected) => {
    expect(fullPathOf(projectPath, relativePath, homeFolder)).toBe(expected);
  });

  it.each([
    ["a line changed", "a\nb\nc", "a\nB\nc", [["removed", "b"], ["added", "B"]]],
    ["a line gone and one come, CR LF on one side", "a\r\nb\r\nc", "a\nc\nd", [["removed", "b"], ["added", "d"]]],
    ["the same text", "a\nb", "a\nb", []],
    ["everything new", "", "x\ny", [["removed", ""], ["added", "x"], ["added", "y"]]],
  ])("tells what changed between two briefings: %s", (_name, before, after, expected) => {
    expect(lineChanges(before, after).map((change) => [change.kind, change.text])).toEqual(expected);
  });

  it("keeps one history entry for the same place and only the last 100", () => {
    let history: { places: Place[]; index: number } = { places: [{ kind: "briefing" }], index: 0 };
    history = historyWith(history, { kind: "briefing" });
    expect(history.places).toHaveLength(1);
    for (let at = 0; at < MAX_HISTORY; at += 1) history = historyWith(history, { kind: "node", relativePath: `f${String(at)}` });
    expect(history.places).toHaveLength(MAX_HISTORY);
    expect(history.places[0]).toEqual({ kind: "node", relativePath: "f0" });
    expect(history.index).toBe(MAX_HISTORY - 1);
  });

  it("cuts a memory after a full stop past the 140th character, else at 280", () => {
    expect(cutContent(`${"a".repeat(199)}. ${"b".repeat(98)}`)).toEqual({ text: `${"a".repeat(199)}.…`, cut: true });
    expect(cutContent(`${"a".repeat(100)}. ${"b".repeat(198)}`).text).toBe(`${"a".repeat(100)}. ${"b".repeat(178)}…`);
    expect(cutContent(`  ${"a".repeat(280)}  `)).toEqual({ text: "a".repeat(280), cut: false });
  });
});
