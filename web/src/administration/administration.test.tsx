import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";

import { Frame } from "../frame";
import type { RuntimeChannelDiagnostic } from "../first-run";
import { setRunInputs, startJourneys, type ConversationHooks } from "../journeys";
import { resetRootStore, rootStore, type JourneyRegistry } from "../store";
import { FakeShell } from "../testing/fakeShell";
import { longTestMs } from "../testing/limits";
import { setLanguage } from "../texts";
import { administrationPorts } from ".";
import { TREE_CHANGED } from "./mutations";
import {
  comparablePath,
  confirmDeletionLabel,
  countPhrases,
  extensionLines,
  isValidSlug,
  readDeletionPreview,
  recordLabels,
  slugFromName,
  tesselinSentence,
  type DeletionPreview,
} from "./rules";
import { administrationStore } from "./state";

const PNG = "data:image/png;base64,iVBORw0KGgo=";

interface Node {
  id: string;
  name: string;
  description?: string;
  status?: string;
  projectPath?: string;
  updatedAt?: string;
  children: Node[];
}

const node = (id: string, name: string, children: Node[] = [], extra: Partial<Node> = {}): Node => ({
  id,
  name,
  description: `${name}, a Journey of the page tests.`,
  updatedAt: "2026-03-01T10:00:00.000Z",
  children,
  ...extra,
});

function registryOf(roots: Node[]): JourneyRegistry {
  return { schemaVersion: "0.1.0", source: "ostrel", syncedAt: "2026-03-01T10:00:00.000Z", roots: roots };
}

// The companion as the page meets it through the back end: a tree that the mutations
// change, answered as the registry document of each change.
class Companion {
  roots: Node[];
  requests: { requestId: string; operation: string; payload: Record<string, unknown> }[] = [];
  refuseNext: string | null = null;
  constructor(roots: Node[]) {
    this.roots = roots;
  }
  find(id: string, nodes: Node[] = this.roots): Node | undefined {
    for (const entry of nodes) {
      if (entry.id === id) return entry;
      const below = this.find(id, entry.children);
      if (below !== undefined) return below;
    }
    return undefined;
  }
  remove(id: string, nodes: Node[] = this.roots): Node | undefined {
    const at = nodes.findIndex((entry) => entry.id === id);
    if (at >= 0) return nodes.splice(at, 1)[0];
    for (const entry of nodes) {
      const removed = this.remove(id, entry.children);
      if (removed !== undefined) return removed;
    }
    return undefined;
  }
  siblings(parentId: unknown): Node[] {
    return typeof parentId === "string" ? (this.find(parentId)?.children ?? []) : this.roots;
  }
  mutate(args: Record<string, unknown>): string {
    const request = JSON.parse(String(args.requestJson)) as { requestId: string; operation: string; payload: Record<string, unknown> };
    this.requests.push(request);
    if (this.refuseNext !== null) {
      const refusal = this.refuseNext;
      this.refuseNext = null;
      throw new Error(refusal);
    }
    const { payload } = request;
    if (request.operation === "create_journey") {
      const made = node(String(payload.slug), String(payload.name), [], {
        description: String(payload.description),
        projectPath: String(payload.projectPath),
      });
      this.siblings(payload.parentId).splice(Number(payload.position), 0, made);
    } else if (request.operation === "move_journey") {
      const moved = this.remove(String(payload.journeyId));
      if (moved !== undefined) this.siblings(payload.parentId).splice(Number(payload.position), 0, moved);
    } else if (request.operation === "delete_journey") {
      this.remove(String(payload.journeyId));
      return JSON.stringify({ registry: registryOf(this.roots), deletion: { problems: [] } });
    } else {
      const target = this.find(String(payload.journeyId));
      if (target !== undefined) Object.assign(target, payload, { updatedAt: "2026-03-02T10:00:00.000Z" });
    }
    return JSON.stringify({ registry: registryOf(this.roots) });
  }
}

let shell: FakeShell;
let companion: Companion;
let stop: (() => void) | undefined;
const briefings = new Map<string, { content: string; updatedAt: string }>();

const hooks: ConversationHooks = {
  openEmptyConversation: () => Promise.resolve(),
  resetDestination: () => undefined,
  offerSetupMessage: () => undefined,
  startAdmissionRefusal: () => null,
};

function start(active = "garden"): void {
  rootStore.set((state) => ({
    ...state,
    frame: {
      ...state.frame,
      registry: registryOf(JSON.parse(JSON.stringify(companion.roots)) as Node[]),
      activeJourneyId: active,
      marks: { draftsLoaded: true, preferencesLoaded: true, frameReady: true },
    },
    preferences: { ...state.preferences, activeJourneyId: active },
    firstRun: { ...state.firstRun, diagnostic: { status: "validated" } as RuntimeChannelDiagnostic },
  }));
  stop = startJourneys(hooks, administrationPorts);
  render(<Frame />);
  act(() => {
    setRunInputs({ occupancy: { status: "known", entries: [] } });
  });
}

const dialog = () => within(screen.getByTestId("administration-dialog"));
const field = (label: string) => dialog().getByLabelText(label);
const type = (label: string, value: string) => {
  fireEvent.change(field(label), { target: { value } });
};
const calls = (command: string) => shell.calls.filter((call) => call.command === command).map((call) => call.args as Record<string, unknown>);
const message = () => screen.queryByTestId("administration-message")?.textContent ?? "";

function openFromMenu(journeyId: string, item: string): void {
  const row = screen.getAllByTestId("journey-row").find((element) => element.dataset.journeyId === journeyId);
  if (row === undefined) throw new Error(`no row for ${journeyId}`);
  fireEvent.contextMenu(row);
  fireEvent.click(screen.getByRole("menuitem", { name: item }));
}

beforeEach(() => {
  resetRootStore();
  administrationStore.set(() => ({ dialog: null, pending: null }));
  window.localStorage.clear();
  briefings.clear();
  companion = new Companion([node("garden", "Garden", [node("beds", "Beds")]), node("trip", "Trip")]);
  shell = new FakeShell().install();
  shell.resolves("list_turn_journal", { schemaVersion: "0.1.0", records: [], savedAt: "2026-01-01T00:00:00.000Z" });
  shell.resolves("load_journey_thread", null);
  shell.resolves("preview_journey_workspace", { path: "/home/user/Ostrel Journeys/garden" });
  shell.handles("mutate_journey_registry", (args) => companion.mutate(args));
  shell.handles("refresh_journey_registry", () => JSON.stringify(registryOf(companion.roots)));
  shell.handles("preview_journey_ground", (args) => {
    const request = args.request as { slug: string };
    return { folder: `/home/user/Ostrel Journeys/${request.slug}`, source: "default_root", existing: "nothing", wouldAdd: [], alreadyThere: [] };
  });
  shell.handles("prepare_journey_ground", (args) => ({ folder: `/home/user/Ostrel Journeys/${(args.request as { slug: string }).slug}`, foldersCreated: [] }));
  shell.handles("settle_journey_ground", (args) => ({ ...(args.request as object), created: [], leftAlone: [], kept: [], foldersCreated: [] }));
  shell.handles("read_journey_briefing", (args) => {
    const id = String(args.journeyId);
    const held = briefings.get(id) ?? { content: "", updatedAt: "2026-03-01T10:00:00.000Z" };
    return { id, name: id, ...held };
  });
  shell.handles("write_journey_briefing", (args) => {
    const id = String(args.journeyId);
    const written = { content: String(args.content), updatedAt: "2026-03-03T10:00:00.000Z" };
    briefings.set(id, written);
    return { id, name: id, ...written, written: true };
  });
});

afterEach(() => {
  stop?.();
  stop = undefined;
  setLanguage("en");
});

describe("the administration's rules", () => {
  it("takes a Journey id of 3 to 80 lowercase letters, digits and inner hyphens, and makes one from a name", () => {
    const cases: [string, boolean][] = [
      ["ab", false],
      ["-ab", false],
      ["ab-", false],
      ["a-1", true],
      ["a".repeat(80), true],
      ["a".repeat(81), false],
      ["Abc", false],
    ];
    for (const [slug, valid] of cases) expect([slug, isValidSlug(slug)]).toEqual([slug, valid]);
    expect(slugFromName("Ação Rápida")).toBe("acao-rapida");
    expect(slugFromName("  --Ünïcode & more!! ")).toBe("unicode-more");
    expect(slugFromName("x".repeat(90))).toHaveLength(80);
  });

  it("tells what a deletion takes, keeps and moves aside", () => {
    const preview: DeletionPreview = readDeletionPreview(
      JSON.stringify({
        ostrel: {
          journeyId: "trip",
          digest: "d1",
          children: [],
          records: { conversations: 2, odd_kind: 1, tasks: 0 },
          contents: { messages: 1234 },
          detached: { memories: 1 },
          extensions: [
            { extension: "maps", table: "ext_maps_pins", rows: 2 },
            { extension: null, table: "legacy", rows: 1 },
            { extension: "maps", table: "ext_maps_areas", rows: 1 },
          ],
        },
        tesselin: { pi_session: 2, thread: 1, appearance: 1, other_thing: 0 },
        busy: null,
        folder: null,
      }),
    );
    expect(countPhrases(recordLabels, preview.ostrel.records)).toEqual(["2 conversations", "1 odd kind"]);
    expect(extensionLines(preview.ostrel.extensions)).toEqual(["Maps: 3 records (areas, pins)", "An extension that is not installed: 1 record (legacy)"]);
    expect(confirmDeletionLabel(preview)).toBe("Delete Journey and 1,241 records");
    expect(confirmDeletionLabel(null)).toBe("Delete Journey");
    expect(tesselinSentence(preview.tesselin)).toBe(
      "Tesselin's 4 files for this Journey (its thread, its custom image and 2 agent sessions) will be moved to deleted-journeys in the app's data folder, not erased.",
    );
    expect(tesselinSentence({ thread: 0 })).toBeNull();
    expect(() => readDeletionPreview(JSON.stringify({ ...preview, ostrel: { ...preview.ostrel, digest: "" } }))).toThrow(
      "Ostrel's list of what this Journey holds could not be read.",
    );
    expect([comparablePath("C:\\Users\\Me\\Trip\\"), comparablePath(" /home/me/trip/ ")]).toEqual(["c:/users/me/trip", "/home/me/trip"]);

    // The same list in Brazilian Portuguese: its plurals, its numbers and its "e".
    setLanguage("pt-BR");
    const shown: [string | null, string | null][] = [
      [countPhrases(recordLabels, preview.ostrel.records).join(" | "), "2 conversas | 1 odd kind"],
      [extensionLines(preview.ostrel.extensions).join(" | "), "Maps: 3 registros (areas, pins) | Uma extensão que não está instalada: 1 registro (legacy)"],
      [confirmDeletionLabel(preview), "Excluir a Journey e 1.241 registros"],
      [confirmDeletionLabel(null), "Excluir a Journey"],
      [
        tesselinSentence(preview.tesselin),
        "Os 4 arquivos do Tesselin desta Journey (a linha da conversa, a imagem personalizada e 2 sessões do agente) vão para deleted-journeys, na pasta de dados do app; não são apagados.",
      ],
    ];
    for (const [text, expected] of shown) expect(text).toBe(expected);
  });
});

describe("creating a Journey", () => {
  it("lays its ground, registers it with a picture and language, and writes the briefing's sections", { timeout: longTestMs }, async () => {
    shell.resolves("import_journey_custom_image", PNG);
    start();
    fireEvent.click(screen.getByRole("button", { name: "Show Journeys" }));
    openFromMenu("garden", "Create Journey…");
    type("Name", "Ação Rápida");
    expect(field("Slug")).toHaveProperty("value", "acao-rapida");
    type("Description", "A quick Journey made by the page test.");
    fireEvent.change(field("Language"), { target: { value: "pt-BR" } });
    await waitFor(() => {
      expect(screen.getByTestId("ground-notes").textContent).toContain("/home/user/Ostrel Journeys/acao-rapida");
    });
    expect(calls("preview_journey_ground").at(-1)).toEqual({ request: { slug: "acao-rapida", parentId: "garden" } });
    fireEvent.click(dialog().getByRole("button", { name: "Choose custom image…" }));
    await waitFor(() => {
      expect(screen.getByTestId("appearance-message").textContent).toBe("Picture saved on this computer.");
    });
    expect(calls("import_journey_custom_image")).toEqual([{ journeyId: "acao-rapida", title: "Choose Journey image" }]);
    // With its picture kept under the id, the id no longer follows the name.
    expect(field("Slug")).toHaveProperty("readOnly", true);
    fireEvent.click(dialog().getByRole("button", { name: "Confirm" }));
    await waitFor(() => {
      expect(screen.getByTestId("sidebar-status").textContent).toBe("The working agreement is in the briefing of Ação Rápida.");
    });
    expect(screen.queryByTestId("administration-dialog")).toBeNull();
    expect(companion.requests.map((request) => [request.operation, request.payload])).toEqual([
      [
        "create_journey",
        {
          name: "Ação Rápida",
          slug: "acao-rapida",
          description: "A quick Journey made by the page test.",
          parentId: "garden",
          position: 1,
          projectPath: "/home/user/Ostrel Journeys/acao-rapida",
        },
      ],
    ]);
    expect(calls("settle_journey_ground")).toEqual([
      {
        request: {
          folder: "/home/user/Ostrel Journeys/acao-rapida",
          name: "Ação Rápida",
          description: "A quick Journey made by the page test.",
          outcome: "registered",
          language: "pt-BR",
        },
      },
    ]);
    expect(briefings.get("acao-rapida")?.content).toContain("O idioma desta Journey é português do Brasil (`pt-BR`).");
    const { preferences, frame } = rootStore.get();
    expect(preferences.journeyLanguageById["acao-rapida"]).toBe("pt-BR");
    expect(preferences.journeyAppearanceById["acao-rapida"]).toEqual({ kind: "custom" });
    expect(frame.activeJourneyId).toBe("acao-rapida");
    // Its briefing is read again once its sections are in: the start panel offers the setup.
    await waitFor(() => {
      expect(rootStore.get().journeys.setupOffers["acao-rapida"]).toBe("offered");
    });
    const order = shell.calls.map((call) => call.command).filter((command) => command.endsWith("_journey_briefing"));
    expect(order.slice(-2)).toEqual(["write_journey_briefing", "read_journey_briefing"]);
  });

  it("recovers from a changed tree and confirms again with the same request", { timeout: longTestMs }, async () => {
    start();
    fireEvent.click(screen.getByRole("button", { name: "Show Journeys" }));
    openFromMenu("garden", "Create Journey…");
    type("Name", "Later");
    type("Description", "Made after the tree changed elsewhere.");
    // Meanwhile another Journey was added under the parent in the companion.
    companion.find("garden")?.children.push(node("paths", "Paths"));
    companion.refuseNext = TREE_CHANGED;
    fireEvent.click(dialog().getByRole("button", { name: "Confirm" }));
    await waitFor(() => {
      expect(message()).toBe(
        'Journeys changed in Ostrel while you were editing. "later" can still be created under Garden; confirm again to create it.',
      );
    });
    // The folder laid for the refused request was given back.
    expect(calls("settle_journey_ground").map((call) => (call.request as { outcome: string }).outcome)).toEqual(["refused"]);
    companion.refuseNext = "Ostrel is busy.";
    fireEvent.click(dialog().getByRole("button", { name: "Confirm" }));
    await waitFor(() => {
      expect(message()).toBe("Ostrel is busy. Nothing was created.");
    });
    fireEvent.click(dialog().getByRole("button", { name: "Confirm" }));
    await waitFor(() => {
      expect(screen.queryByTestId("administration-dialog")).toBeNull();
    });
    const [first, second, third] = companion.requests;
    expect(first?.payload.position).toBe(1);
    // Both confirmations after the reload repeat one request, at the parent's new end.
    expect(second?.requestId).toBe(third?.requestId);
    expect(second?.requestId).not.toBe(first?.requestId);
    expect(third?.payload.position).toBe(2);
    expect(companion.find("garden")?.children.map((child) => child.id)).toEqual(["beds", "paths", "later"]);
  });

  it("says what an existing folder needs before it is previewed", async () => {
    start();
    fireEvent.click(screen.getByRole("button", { name: "Show Journeys" }));
    fireEvent.click(screen.getByRole("button", { name: "Create new Journey" }));
    expect(screen.getByTestId("ground-notes").textContent).toBe("Type an id to see the folder.");
    fireEvent.click(dialog().getByLabelText("Use an existing folder"));
    expect(screen.getByTestId("ground-notes").textContent).toBe("Choose a folder, or type its full path.");
    type("Name", "Chosen");
    type("Description", "A Journey in a folder the user chose.");
    fireEvent.submit(dialog().getByRole("button", { name: "Confirm" }));
    await waitFor(() => {
      expect(message()).toBe("Choose the folder to use, or let Tesselin create one.");
    });
    expect(calls("prepare_journey_ground")).toEqual([]);
  });
});

describe("editing, moving and deleting a Journey", () => {
  it("sends only the changed path of a Journey a turn works in, with the next-turn note", { timeout: longTestMs }, async () => {
    const held = shell.defers("mutate_journey_registry");
    start();
    fireEvent.click(screen.getByRole("button", { name: "Show Journeys" }));
    act(() => {
      setRunInputs({
        occupancy: { status: "known", entries: [] },
        runs: [{ journeyId: "trip", threadId: "t", runId: null, streaming: true, finalizing: false, running: true, startedAt: null, operations: [], messages: null }],
      });
    });
    openFromMenu("trip", "Edit Journey…");
    type("Project path", "/home/user/elsewhere");
    fireEvent.click(dialog().getByRole("button", { name: "Save changes" }));
    await waitFor(() => {
      expect(message()).toBe("The turn now running keeps the folder it started in. The new folder applies to the next turn.");
    });
    expect(dialog().getByRole("button", { name: "Verifying…" })).toHaveProperty("disabled", true);
    const request = JSON.parse(String(calls("mutate_journey_registry")[0]?.requestJson)) as { operation: string; payload: unknown };
    expect([request.operation, request.payload]).toEqual(["set_project_path", { journeyId: "trip", projectPath: "/home/user/elsewhere" }]);
    held[0]?.resolve(JSON.stringify({ registry: registryOf(companion.roots) }));
    await waitFor(() => {
      expect(screen.queryByTestId("administration-dialog")).toBeNull();
    });
  });

  it("cannot save a description shorter than 20 characters, and keeps a briefing without the app's sections as it is", async () => {
    rootStore.set((state) => ({ ...state, preferences: { ...state.preferences, journeyLanguageById: { trip: "en" } } }));
    briefings.set("trip", { content: "# Trip\n\nThe user's own words.\n", updatedAt: "2026-03-01T10:00:00.000Z" });
    start();
    fireEvent.click(screen.getByRole("button", { name: "Show Journeys" }));
    openFromMenu("trip", "Edit Journey…");
    type("Description", "Too short.");
    expect(dialog().getByRole("button", { name: "Save changes" })).toHaveProperty("disabled", true);
    type("Description", "Long enough to be a description.");
    fireEvent.change(field("Language"), { target: { value: "fr" } });
    fireEvent.click(dialog().getByRole("button", { name: "Save changes" }));
    await waitFor(() => {
      expect(message()).toBe(
        "The briefing of Trip has neither the Language nor the Working Agreement section from the app, so nothing was rewritten. Its language stays English.",
      );
    });
    expect(calls("write_journey_briefing")).toEqual([]);
    expect(rootStore.get().preferences.journeyLanguageById.trip).toBe("en");
    expect(companion.find("trip")?.description).toBe("Long enough to be a description.");
  });

  it("moves a Journey under another at the chosen place", async () => {
    start();
    fireEvent.click(screen.getByRole("button", { name: "Show Journeys" }));
    openFromMenu("trip", "Move Journey…");
    // Neither the Journey nor its descendants can be its parent.
    expect(within(field("Parent")).queryByText("Trip")).toBeNull();
    fireEvent.change(field("Parent"), { target: { value: "garden" } });
    expect(field("Sibling position")).toHaveProperty("value", "1");
    type("Sibling position", "0");
    fireEvent.click(dialog().getByRole("button", { name: "Confirm" }));
    await waitFor(() => {
      expect(screen.getByTestId("sidebar-status").textContent).toBe("Journey structure updated from Ostrel.");
    });
    expect(companion.find("garden")?.children.map((child) => child.id)).toEqual(["trip", "beds"]);
  });

  it("deletes after its preview, and asks again when the preview went stale", { timeout: longTestMs }, async () => {
    let digest = "digest-1";
    const preview = () =>
      JSON.stringify({
        ostrel: { journeyId: "trip", digest, children: [], records: { conversations: 2 }, contents: { messages: 1 }, detached: {}, extensions: [] },
        tesselin: { thread: 1 },
        busy: null,
        folder: { path: "/home/user/Ostrel Journeys/trip", refusal: null },
      });
    shell.handles("preview_journey_deletion", preview);
    start("trip");
    fireEvent.click(screen.getByRole("button", { name: "Show Journeys" }));
    openFromMenu("trip", "Delete Journey…");
    const confirm = await dialog().findByRole("button", { name: "Delete Journey and 3 records" });
    expect(screen.getByTestId("administration-summary").textContent).toBe(
      "Permanently delete Trip and everything that belongs to it. Ostrel takes a backup first. The active Journey will change to Garden.",
    );
    fireEvent.click(dialog().getByLabelText(/Also delete everything inside/));
    digest = "digest-2";
    companion.refuseNext = "What this Journey holds changed since the list was shown. Review the new list and confirm again.";
    fireEvent.click(confirm);
    await waitFor(() => {
      expect(message()).toBe("What this Journey holds changed since the list was shown. Review the new list and confirm again.");
    });
    expect(calls("preview_journey_deletion")).toHaveLength(2);
    expect(dialog().getByLabelText(/Also delete everything inside/)).toHaveProperty("checked", false);
    fireEvent.click(dialog().getByRole("button", { name: "Delete Journey and 3 records" }));
    await waitFor(() => {
      expect(screen.queryByTestId("administration-dialog")).toBeNull();
    });
    const sent = calls("mutate_journey_registry");
    expect(sent.at(-1)?.replacementJourneyId).toBe("garden");
    expect((JSON.parse(String(sent.at(-1)?.requestJson)) as { payload: unknown }).payload).toEqual({
      journeyId: "trip",
      expectedDigest: "digest-2",
      deleteProjectFolder: false,
    });
    expect(rootStore.get().frame.activeJourneyId).toBe("garden");

  });

  it("never sends the deletion of the only Journey", async () => {
    companion.roots = [node("trip", "Trip")];
    shell.resolves(
      "preview_journey_deletion",
      JSON.stringify({
        ostrel: { journeyId: "trip", digest: "d", children: [], records: {}, contents: {}, detached: {}, extensions: [] },
        tesselin: {},
        busy: null,
        folder: null,
      }),
    );
    start("trip");
    fireEvent.click(screen.getByRole("button", { name: "Show Journeys" }));
    openFromMenu("trip", "Delete Journey…");
    expect((await screen.findByTestId("deletion-preview")).textContent).toContain("This Journey has no project folder. No file on disk will be touched.");
    fireEvent.click(dialog().getByRole("button", { name: "Delete Journey" }));
    await waitFor(() => {
      expect(message()).toBe("The only remaining Journey cannot be deleted.");
    });
    expect(calls("mutate_journey_registry")).toEqual([]);
  });

  it("says what a deletion that did not finish kept, with the tree as the companion left it", async () => {
    shell.resolves(
      "preview_journey_deletion",
      JSON.stringify({
        ostrel: { journeyId: "trip", digest: "d", children: [], records: {}, contents: {}, detached: {}, extensions: [] },
        tesselin: {},
        busy: null,
        folder: { path: "/home/user/Ostrel Journeys/trip", refusal: null },
      }),
    );
    const problem = "Could not delete /home/user/Ostrel Journeys/trip/notes.md: Permission denied. The rest of the folder was emptied.";
    shell.handles("mutate_journey_registry", (args) => {
      const answer = JSON.parse(companion.mutate(args)) as object;
      return JSON.stringify({ ...answer, deletion: { problems: [problem] } });
    });
    start();
    fireEvent.click(screen.getByRole("button", { name: "Show Journeys" }));
    openFromMenu("trip", "Delete Journey…");
    fireEvent.click(await dialog().findByLabelText(/Also delete everything inside/));
    fireEvent.click(dialog().getByRole("button", { name: "Delete Journey" }));
    await waitFor(() => {
      expect(screen.getByTestId("sidebar-status").textContent).toBe(`Trip was deleted from Ostrel, but not everything finished: ${problem}`);
    });
    expect(screen.getByTestId("sidebar-status").getAttribute("role")).toBe("alert");
    expect(screen.queryAllByTestId("journey-row").map((row) => row.dataset.journeyId)).toEqual(["garden", "beds"]);
    expect((JSON.parse(String(calls("mutate_journey_registry")[0]?.requestJson)) as { payload: unknown }).payload).toEqual({
      journeyId: "trip",
      expectedDigest: "d",
      deleteProjectFolder: true,
    });
  });

  it("refuses a preview of another Journey", async () => {
    shell.resolves(
      "preview_journey_deletion",
      JSON.stringify({
        ostrel: { journeyId: "garden", digest: "d", children: [], records: {}, contents: {}, detached: {}, extensions: [] },
        tesselin: {},
        busy: null,
        folder: null,
      }),
    );
    start();
    fireEvent.click(screen.getByRole("button", { name: "Show Journeys" }));
    openFromMenu("trip", "Delete Journey…");
    expect((await screen.findByTestId("deletion-error")).textContent).toBe("Ostrel listed another Journey than the one being deleted.");
    expect(dialog().getByRole("button", { name: "Delete Journey" })).toHaveProperty("disabled", true);
  });
});
