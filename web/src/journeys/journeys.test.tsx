import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { longTestMs } from "../testing/limits";

import { draftKey } from "../drafts";
import { Frame } from "../frame";
import type { RuntimeChannelDiagnostic } from "../first-run";
import { resetRootStore, rootStore, type JourneyRegistry, type RegistryJourney } from "../store";
import { FakeShell } from "../testing/fakeShell";
import { administrationPorts } from "../administration";
import { setRunInputs, setSetupOffer } from "./activity";
import type { ConversationHooks } from "./conversationHooks";
import { catalog, conversationEntry, generation, threadRecord, threadText, defined } from "./fixtures";
import { startJourneys } from "./sidebar";

const node = (id: string, name: string, children: RegistryJourney[] = []): RegistryJourney => ({ id, name, children });

function registryOf(roots: RegistryJourney[]): JourneyRegistry {
  return { schemaVersion: "0.1.0", source: "ostrel", syncedAt: "2026-01-01T00:00:00.000Z", roots };
}

const tree = registryOf([node("garden", "Garden", [node("beds", "Beds"), node("paths", "Paths")]), node("trip", "Trip")]);

let shell: FakeShell;
let stop: (() => void) | undefined;
// What the other areas do for the sidebar, as the program's wiring would.
let hooks: ConversationHooks;

function start(registry: JourneyRegistry = tree, active = "garden"): void {
  rootStore.set((state) => ({
    ...state,
    frame: {
      ...state.frame,
      registry,
      activeJourneyId: active,
      marks: { draftsLoaded: true, preferencesLoaded: true, frameReady: true },
    },
    preferences: { ...state.preferences, activeJourneyId: active },
    firstRun: { ...state.firstRun, diagnostic: { status: "validated" } as RuntimeChannelDiagnostic },
  }));
  stop = startJourneys(hooks, administrationPorts);
  render(<Frame />);
}

const rowIds = () => screen.queryAllByTestId("journey-row").map((row) => row.dataset.journeyId);
const row = (id: string) => defined(screen.getAllByTestId("journey-row").find((element) => element.dataset.journeyId === id));

beforeEach(() => {
  resetRootStore();
  hooks = {
    openEmptyConversation: () => Promise.resolve(),
    resetDestination: () => undefined,
    offerSetupMessage: () => undefined,
    startAdmissionRefusal: () => null,
  };
  window.localStorage.clear();
  shell = new FakeShell().install();
  shell.resolves("list_turn_journal", { schemaVersion: "0.1.0", records: [], savedAt: "2026-01-01T00:00:00.000Z" });
  shell.resolves("load_journey_thread", null);
  // The folder each Journey works in, as the back end answers for one with none of its own.
  shell.handles("preview_journey_workspace", ({ journeyId }) => ({ path: `/home/ana/Ostrel Journeys/${String(journeyId)}`, note: null }));
});
afterEach(() => {
  stop?.();
  stop = undefined;
  vi.restoreAllMocks();
});

function showJourneys(): void {
  fireEvent.click(screen.getByRole("button", { name: "Show Journeys" }));
}

describe("the Journeys view", () => {
  it("keeps the tree when a reload answers an empty registry, and takes a sound one", { timeout: longTestMs }, async () => {
    start();
    showJourneys();
    expect(rowIds()).toEqual(["garden", "beds", "paths", "trip"]);
    shell.resolves("refresh_journey_registry", JSON.stringify({ ...registryOf([]), roots: [] }));
    fireEvent.contextMenu(screen.getByRole("button", { name: "Show Journeys" }));
    fireEvent.click(screen.getByRole("menuitem", { name: /Reload Journey tree/ }));
    await waitFor(() => {
      expect(screen.getByTestId("sidebar-status").textContent).toBe("Ostrel returned an empty Journey registry.");
    });
    expect(rowIds()).toEqual(["garden", "beds", "paths", "trip"]);

    shell.resolves("refresh_journey_registry", JSON.stringify(registryOf([node("trip", "Trip")])));
    fireEvent.contextMenu(screen.getByRole("button", { name: "Show Journeys" }));
    fireEvent.click(screen.getByRole("menuitem", { name: /Reload Journey tree/ }));
    await waitFor(() => {
      expect(screen.getByTestId("sidebar-status").textContent).toBe("Journey tree reloaded.");
    });
    expect(rowIds()).toEqual(["trip"]);
    // The active Journey is gone: the first one takes its place.
    expect(rootStore.get().frame.activeJourneyId).toBe("trip");
  });

  it("searches with every keystroke and says how many match", () => {
    start();
    showJourneys();
    fireEvent.change(screen.getByTestId("sidebar-search"), { target: { value: "garden " } });
    expect(rowIds()).toEqual(["garden", "beds", "paths"]);
    expect(screen.getByTestId("search-count").textContent).toContain("3 Journeys for “garden”");
    fireEvent.change(screen.getByTestId("sidebar-search"), { target: { value: "nowhere" } });
    expect(screen.getByTestId("sidebar-empty").textContent).toContain("No Journeys found for “nowhere”");
    fireEvent.click(screen.getByRole("button", { name: "Show Journey activity" }));
    expect(screen.getByTestId("sidebar-empty").textContent).toContain("No Journey matches");
    fireEvent.keyDown(screen.getByTestId("sidebar-search"), { key: "Escape" });
    expect(screen.getAllByTestId("activity-row")).toHaveLength(4);
  });

  it("lists the Journeys as activity rows in the chosen order, with their status group in the label", () => {
    rootStore.set((state) => ({
      ...state,
      preferences: { ...state.preferences, lastWorkedAtByJourneyId: { paths: "2026-01-02T00:00:00.000Z", trip: "2026-01-01T00:00:00.000Z" } },
    }));
    start();
    showJourneys();
    fireEvent.click(screen.getByRole("button", { name: "List" }));
    const listed = () => screen.getAllByTestId("activity-row").map((element) => element.dataset.journeyId);
    expect(listed()).toEqual(["paths", "trip", "beds", "garden"]);
    fireEvent.click(screen.getByRole("button", { name: "A–Z" }));
    expect(listed()).toEqual(["beds", "garden", "paths", "trip"]);
    expect(screen.getAllByTestId("activity-row")[0]?.getAttribute("aria-label")).toBe("Beds, Idle, Garden");
  });

  it("pins from the row's menu and keeps the pinned order", () => {
    start();
    fireEvent.contextMenu(defined(screen.getAllByTestId("activity-row").find((element) => element.dataset.journeyId === "trip")));
    fireEvent.click(screen.getByRole("menuitemcheckbox", { name: "Pin Journey" }));
    fireEvent.contextMenu(defined(screen.getAllByTestId("activity-row").find((element) => element.dataset.journeyId === "beds")));
    fireEvent.click(screen.getByRole("menuitemcheckbox", { name: "Pin Journey" }));
    expect(rootStore.get().preferences.pinnedJourneyIds).toEqual(["beds", "trip"]);
    fireEvent.contextMenu(defined(screen.getAllByTestId("activity-row").find((element) => element.dataset.journeyId === "trip")));
    fireEvent.click(screen.getByRole("menuitem", { name: "Move to Top of Pinned" }));
    expect(rootStore.get().preferences.pinnedJourneyIds).toEqual(["trip", "beds"]);
    expect(screen.getAllByTestId("activity-row").map((element) => element.dataset.journeyId).slice(0, 2)).toEqual(["trip", "beds"]);
  });
});

describe("the administration items of the Journey menu", () => {
  const dialogTitle = () => within(screen.getByTestId("administration-dialog")).getByRole("heading").textContent;
  const closeDialog = () => {
    fireEvent.click(within(screen.getByTestId("administration-dialog")).getByRole("button", { name: "Cancel" }));
  };

  it("open the administration dialog for the Journey, and deleting waits for the gate", { timeout: longTestMs }, () => {
    shell.resolves("preview_journey_deletion", new Promise(() => undefined));
    start();
    showJourneys();
    fireEvent.contextMenu(row("garden"));
    const remove = screen.getByRole("menuitem", { name: "Delete Journey…" });
    expect(remove).toHaveProperty("disabled", true);
    expect(remove.getAttribute("title")).toBe("Move or delete its child Journeys first: Beds, Paths.");
    fireEvent.click(screen.getByRole("menuitem", { name: "Move Journey…" }));
    expect(dialogTitle()).toBe("Move Journey");
    expect(screen.getByTestId("administration-summary").textContent).toBe("Move Garden under Root at position 0.");
    closeDialog();

    // A Journey without children waits for the occupancy to be known before it can go.
    fireEvent.contextMenu(row("trip"));
    expect(screen.getByRole("menuitem", { name: "Delete Journey…" }).getAttribute("title")).toBe(
      "Tesselin cannot tell which Journeys have a working agent right now. Try again in a moment.",
    );
    fireEvent.keyDown(screen.getByRole("menu"), { key: "Escape" });
    act(() => {
      setRunInputs({ occupancy: { status: "known", entries: [] } });
    });
    fireEvent.contextMenu(row("trip"));
    fireEvent.click(screen.getByRole("menuitem", { name: "Delete Journey…" }));
    expect(dialogTitle()).toBe("Trip");
    expect(screen.getByTestId("deletion-asking").textContent).toBe("Asking Ostrel what this Journey holds…");
    expect(shell.calls.filter((call) => call.command === "preview_journey_deletion").map((call) => call.args)).toEqual([{ journeyId: "trip" }]);
    closeDialog();
    // The sidebar's "+" makes a root Journey, whichever Journey is open; a child comes from
    // its parent's own menu. The form says which in names.
    fireEvent.click(screen.getByRole("button", { name: "Create new Journey" }));
    expect(dialogTitle()).toBe("Create Journey");
    expect(screen.getByTestId("administration-summary").textContent).toContain("under Root.");
    expect(screen.getByTestId("parent-note").textContent).toBe("The new Journey has no parent: it sits at the top of the tree, beside the other root Journeys.");
    closeDialog();
    fireEvent.contextMenu(row("garden"));
    fireEvent.click(screen.getByRole("menuitem", { name: "Create Journey…" }));
    expect(screen.getByTestId("administration-summary").textContent).toContain("under Garden.");
    expect(screen.getByTestId("parent-note").textContent).toBe("The new Journey goes inside Garden, as its child.");
    closeDialog();
    expect(screen.queryByTestId("administration-dialog")).toBeNull();
  });
});

describe("moving a Journey by drag and drop", () => {
  // jsdom lays nothing out: every row is 40 px high at the top, and the pointer is over
  // whichever row the test names.
  function dragOnto(dragged: string, target: string, offsetY: number): void {
    const targetRow = row(target);
    document.elementFromPoint = () => targetRow;
    vi.spyOn(targetRow, "getBoundingClientRect").mockReturnValue({ top: 0, height: 40, left: 0, width: 200, bottom: 40, right: 200, x: 0, y: 0, toJSON: () => ({}) });
    fireEvent.pointerDown(row(dragged), { button: 0, clientX: 10, clientY: 10 });
    fireEvent.pointerMove(window, { clientX: 10, clientY: offsetY + 1 });
    fireEvent.pointerMove(window, { clientX: 10, clientY: offsetY });
  }

  it("shows the back end's refusal in its own words and leaves the tree as it was", async () => {
    start();
    showJourneys();
    const refusal = "A Journey cannot be moved under itself or one of its own Journeys.";
    shell.rejects("mutate_journey_registry", refusal);
    dragOnto("trip", "paths", 20);
    expect(screen.getByTestId("drag-label").textContent).toBe("Move Trip into Paths, as its first Journey.");
    fireEvent.pointerUp(window, { clientX: 10, clientY: 20 });
    await waitFor(() => {
      expect(screen.getByTestId("drag-hint").textContent).toBe(refusal);
    });
    expect(screen.getByTestId("drag-hint").getAttribute("role")).toBe("alert");
    expect(rowIds()).toEqual(["garden", "beds", "paths", "trip"]);
    const call = shell.calls.find((entry) => entry.command === "mutate_journey_registry");
    expect(JSON.parse((call?.args as { requestJson: string }).requestJson)).toEqual({
      schemaVersion: "ostrel.journey-mutation@1.0",
      requestId: expect.stringMatching(/^[0-9a-f-]{36}$/) as unknown,
      operation: "move_journey",
      payload: { journeyId: "trip", parentId: "paths", position: 0 },
    });
  });

  it("moves through the mutation and shows the new tree", async () => {
    start();
    showJourneys();
    const moved = registryOf([node("garden", "Garden", [node("beds", "Beds"), node("trip", "Trip"), node("paths", "Paths")])]);
    shell.resolves("mutate_journey_registry", JSON.stringify({ registry: moved }));
    dragOnto("trip", "beds", 35);
    expect(screen.getByTestId("drag-label").textContent).toBe("Move Trip into Garden, below Beds.");
    fireEvent.pointerUp(window, { clientX: 10, clientY: 35 });
    await waitFor(() => {
      expect(rowIds()).toEqual(["garden", "beds", "trip", "paths"]);
    });
    expect(screen.getByTestId("drag-hint").textContent).toBe("Moved Trip into Garden, below Beds.");
  });

  it("sends nothing for a drop where the Journey already is, and Escape abandons a drag", () => {
    start();
    showJourneys();
    dragOnto("paths", "beds", 35);
    expect(screen.getByTestId("drag-label").textContent).toBe("It is already there.");
    fireEvent.pointerUp(window, { clientX: 10, clientY: 35 });
    dragOnto("trip", "beds", 20);
    fireEvent.keyDown(window, { key: "Escape" });
    expect(screen.queryByTestId("drag-label")).toBeNull();
    fireEvent.pointerUp(window, { clientX: 10, clientY: 20 });
    expect(shell.calls.some((entry) => entry.command === "mutate_journey_registry")).toBe(false);
  });
});

describe("starting a Journey", () => {
  it("shows each provisioning phase of this Journey, then the ready conversation", async () => {
    const provision = shell.defers("provision_journey_thread");
    start();
    const startButton = await screen.findByRole("button", { name: "Start this Journey" });
    fireEvent.click(startButton);
    await waitFor(() => {
      expect(provision).toHaveLength(1);
    });
    expect(shell.listenerCount("tesselin-journey-provisioning")).toBe(1);
    expect(screen.getByTestId("start-phase").textContent).toBe("Preparing the conversation…");
    act(() => {
      shell.emit("tesselin-journey-provisioning", { journeyId: "garden", phase: "creating_ostrel_conversation" });
      shell.emit("tesselin-journey-provisioning", { journeyId: "trip", phase: "verifying_authority" });
    });
    expect(screen.getByTestId("start-phase").textContent).toBe("Creating the Ostrel conversation…");
    await act(async () => {
      provision[0]?.resolve(threadRecord("garden"));
      await Promise.resolve();
    });
    await screen.findByTestId("conversation-surface");
    expect(shell.listenerCount("tesselin-journey-provisioning")).toBe(0);
    expect(shell.calls.find((entry) => entry.command === "provision_journey_thread")?.args).toEqual({
      journeyId: "garden",
      journeyName: "Garden",
    });
  });

  it("offers the setup once the briefing is read, and hands the setup message over after the start", async () => {
    const offerSetupMessage = vi.fn();
    hooks.offerSetupMessage = offerSetupMessage;
    {
      shell.resolves("provision_journey_thread", threadRecord("garden"));
      // The back end answers the Journey's own folder, which it found sound.
      shell.resolves("preview_journey_workspace", { path: "/home/ada/Garden", note: null });
      start(registryOf([{ ...node("garden", "Garden"), projectPath: "/home/ada/Garden" }]));
      act(() => {
        setSetupOffer("garden", "waiting");
      });
      expect((await screen.findByTestId("thread-panel")).textContent).toContain("Reading the Journey's briefing from Ostrel…");
      expect(screen.queryByRole("button", { name: "Start and set up" })).toBeNull();
      act(() => {
        setSetupOffer("garden", "offered");
      });
      expect(screen.getByTestId("thread-panel").textContent).toContain("create and edit files in this Journey's folder: /home/ada/Garden.");
      fireEvent.click(screen.getByRole("button", { name: "Start and set up" }));
      await screen.findByTestId("conversation-surface");
      expect(offerSetupMessage).toHaveBeenCalledWith("garden");
    }
  });

  it("keeps a failed start's words and offers to retry", async () => {
    shell.rejects("provision_journey_thread", "Could not create the Pi session: no Pi.");
    start();
    fireEvent.click(await screen.findByRole("button", { name: "Start this Journey" }));
    expect((await screen.findByRole("alert")).textContent).toBe("Start did not complete. Could not create the Pi session: no Pi.");
    expect(screen.getByRole("button", { name: "Retry starting this Journey" })).toBeTruthy();
    expect(shell.listenerCount("tesselin-journey-provisioning")).toBe(0);
  });
});

describe("a Journey's conversations", () => {
  function withCatalog(entries: unknown[]): void {
    shell.resolves("load_journey_thread", threadText("garden"));
    shell.resolves("load_desktop_conversation_catalog", catalog("garden", entries));
  }

  async function openList(): Promise<HTMLElement> {
    fireEvent.click(defined(screen.getAllByRole("button", { name: "Expand conversations for Garden" })[0]));
    return screen.findByTestId("conversation-list");
  }

  it("asks to start the Journey first when it has no thread, and says so no more once it is started", async () => {
    start();
    const list = await openList();
    await waitFor(() => {
      expect(within(list).getByTestId("conversation-status").textContent).toBe(
        "Start this Journey before creating additional conversations.",
      );
    });
    const provision = shell.defers("provision_journey_thread");
    fireEvent.click(await screen.findByRole("button", { name: "Start this Journey" }));
    await waitFor(() => {
      expect(provision).toHaveLength(1);
    });
    withCatalog([conversationEntry("garden", 1)]);
    await act(async () => {
      provision[0]?.resolve(threadRecord("garden"));
      await Promise.resolve();
    });
    await screen.findByTestId("conversation-surface");
    await waitFor(() => {
      expect(within(screen.getByTestId("conversation-list")).getAllByTestId("conversation-entry")).toHaveLength(1);
    });
    await waitFor(() => {
      expect(screen.getByTestId("conversation-list").textContent).not.toContain("Start this Journey");
    });
  });

  it("shows a failed load's words and none of the entries it read before", async () => {
    withCatalog([conversationEntry("garden", 1)]);
    start();
    let list = await openList();
    await within(list).findAllByTestId("conversation-entry");
    shell.rejects("load_desktop_conversation_catalog", "Desktop Conversation catalog is invalid.");
    fireEvent.click(defined(screen.getAllByRole("button", { name: "Collapse conversations for Garden" })[0]));
    list = await openList();
    await waitFor(() => {
      expect(within(list).getByTestId("conversation-status").textContent).toBe("Desktop Conversation catalog is invalid.");
    });
    expect(within(list).queryAllByTestId("conversation-entry")).toHaveLength(0);
  });

  it("shows six of seven conversations, newest first, and folds the rest", async () => {
    withCatalog(Array.from({ length: 7 }, (_, at) => conversationEntry("garden", at + 1)));
    start();
    const list = await openList();
    await waitFor(() => {
      expect(within(list).getAllByTestId("conversation-entry")).toHaveLength(6);
    });
    expect(within(list).getAllByTestId("conversation-entry")[0]?.textContent).toContain("Conversation 7");
    fireEvent.click(within(list).getByRole("button", { name: "Show 1 more" }));
    expect(within(list).getAllByTestId("conversation-entry")).toHaveLength(7);
    fireEvent.click(within(list).getByRole("button", { name: "Show less" }));
    expect(within(list).getAllByTestId("conversation-entry")).toHaveLength(6);
  });

  it("proposes the next free title and refuses a taken one before any command", async () => {
    withCatalog([
      conversationEntry("garden", 1, { title: "New Conversation #1" }),
      conversationEntry("garden", 2, { title: "new  conversation #2" }),
    ]);
    start();
    const list = await openList();
    await within(list).findAllByTestId("conversation-entry");
    fireEvent.click(within(list).getByRole("button", { name: "Create new conversation in Garden" }));
    const field = await screen.findByTestId<HTMLInputElement>("conversation-title-field");
    expect(field.value).toBe("New Conversation #3");
    fireEvent.change(field, { target: { value: " NEW conversation   #1 " } });
    fireEvent.click(screen.getByRole("button", { name: "Create Conversation" }));
    expect(screen.getByTestId("dialog-error").textContent).toBe("Another Conversation already uses this title.");
    fireEvent.change(field, { target: { value: "x".repeat(161) } });
    expect(shell.calls.some((entry) => entry.command === "create_desktop_conversation")).toBe(false);

    const made = conversationEntry("garden", 9, { title: "Seeds" });
    shell.resolves("create_desktop_conversation", made);
    fireEvent.change(field, { target: { value: "  Seeds " } });
    fireEvent.click(screen.getByRole("button", { name: "Create Conversation" }));
    await waitFor(() => {
      expect(screen.queryByTestId("conversation-dialog")).toBeNull();
    });
    expect(shell.calls.find((entry) => entry.command === "create_desktop_conversation")?.args).toEqual({
      journeyId: "garden",
      journeyName: "Garden",
      title: "Seeds",
      sourceConversationId: null,
      sourceMessageLimit: null,
    });
    expect(within(list).getAllByTestId("conversation-entry")[0]?.getAttribute("aria-current")).toBe("page");
  });

  it("renames through the menu and shows a refusal in the dialog and the list", async () => {
    withCatalog([conversationEntry("garden", 1)]);
    start();
    const list = await openList();
    const [entry] = await within(list).findAllByTestId("conversation-entry");
    fireEvent.contextMenu(defined(entry));
    fireEvent.click(screen.getByRole("menuitem", { name: "Rename Conversation…" }));
    const field = await screen.findByTestId<HTMLInputElement>("conversation-title-field");
    expect(screen.getByRole("button", { name: "Rename Conversation" })).toHaveProperty("disabled", true);
    shell.rejects("rename_desktop_conversation", "Conversation title is invalid.");
    fireEvent.change(field, { target: { value: "Beds and paths" } });
    fireEvent.click(screen.getByRole("button", { name: "Rename Conversation" }));
    await waitFor(() => {
      expect(screen.getByTestId("dialog-error").textContent).toBe("Conversation title is invalid.");
    });
    expect(within(list).getByTestId("conversation-action").textContent).toBe("Conversation title is invalid.");

    shell.resolves("rename_desktop_conversation", conversationEntry("garden", 1, { title: "Beds and paths" }));
    fireEvent.click(screen.getByRole("button", { name: "Rename Conversation" }));
    await waitFor(() => {
      expect(screen.queryByTestId("conversation-dialog")).toBeNull();
    });
    expect(within(list).getByTestId("conversation-entry").textContent).toContain("Beds and paths");
    expect(within(list).getByTestId("conversation-action").textContent).toBe("Conversation renamed.");
  });

  it("deleting the selected conversation selects the root and forgets its draft and hidden key", async () => {
    const entry = conversationEntry("garden", 1);
    withCatalog([entry, conversationEntry("garden", 2)]);
    const key = `desktop_conversation:${entry.conversationId}`;
    rootStore.set((state) => ({
      ...state,
      preferences: { ...state.preferences, hiddenConversationIdsByJourneyId: { garden: [key] } },
    }));
    start();
    const list = await openList();
    await within(list).findAllByTestId("conversation-entry");
    fireEvent.click(within(list).getByRole("button", { name: "1 hidden" }));
    // Selecting the hidden one keeps it in the main list, marked hidden.
    act(() => {
      rootStore.set((state) => ({
        ...state,
        journeys: { ...state.journeys, selection: { kind: "desktop_conversation", journeyId: "garden", conversationId: entry.conversationId } },
      }));
    });
    const selected = defined(within(list).getAllByTestId("conversation-entry").find((element) => element.dataset.conversationId === entry.conversationId));
    expect(selected.textContent).toContain("· Hidden");

    shell.resolves("delete_desktop_conversation", {
      conversationId: entry.conversationId,
      journeyId: "garden",
      backups: [{ path: "/home/backups/memory-1.db", sha256: "ab", sizeBytes: 10 }],
      alreadyGone: 0,
    });
    fireEvent.contextMenu(selected);
    fireEvent.click(screen.getByRole("menuitem", { name: "Delete Conversation…" }));
    fireEvent.click(screen.getByRole("button", { name: "Delete Conversation" }));
    await waitFor(() => {
      expect(within(list).getByTestId("conversation-action").textContent).toBe(
        "Conversation deleted. Ostrel kept a copy of your home before deleting it: /home/backups/memory-1.db",
      );
    });
    const state = rootStore.get();
    expect(state.journeys.selection).toEqual({ kind: "journey_workspace", journeyId: "garden" });
    expect(state.preferences.hiddenConversationIdsByJourneyId).toEqual({});
    expect(within(list).getAllByTestId("conversation-entry")).toHaveLength(1);
  });

  it("goes back to the Journey's own thread from a Desktop Conversation by its row and by Open Journey", async () => {
    const entry = conversationEntry("garden", 1);
    withCatalog([entry]);
    start();
    await openList();
    const root = { kind: "journey_workspace", journeyId: "garden" };
    const activityRow = () => defined(screen.getAllByTestId("activity-row").find((element) => element.dataset.journeyId === "garden"));
    const back: [string, () => void][] = [
      ["its activity row", () => { fireEvent.click(activityRow()); }],
      ["its row in the tree", () => {
        fireEvent.click(screen.getByRole("button", { name: "Show Journeys" }));
        fireEvent.click(row("garden"));
      }],
      ["Open Journey", () => {
        fireEvent.contextMenu(row("garden"));
        fireEvent.click(screen.getByRole("menuitem", { name: "Open Journey" }));
      }],
      ["the row's Enter", () => { fireEvent.keyDown(row("garden"), { key: "Enter" }); }],
    ];
    for (const [way, go] of back) {
      // The list as drawn now: the tree view draws it anew.
      fireEvent.click(await within(await screen.findByTestId("conversation-list")).findByTestId("conversation-entry"));
      expect(rootStore.get().journeys.selection, way).toEqual({ kind: "desktop_conversation", journeyId: "garden", conversationId: entry.conversationId });
      go();
      expect(rootStore.get().journeys.selection, way).toEqual(root);
      expect(rootStore.get().preferences.lastConversationSelectionByJourneyId.garden, way).toBeUndefined();
    }
  });

  it("refuses a deletion answer that names another conversation", async () => {
    const entry = conversationEntry("garden", 1);
    withCatalog([entry]);
    start();
    const list = await openList();
    fireEvent.contextMenu(defined((await within(list).findAllByTestId("conversation-entry"))[0]));
    fireEvent.click(screen.getByRole("menuitem", { name: "Delete Conversation…" }));
    shell.resolves("delete_desktop_conversation", { conversationId: "other", journeyId: "garden", backups: [], alreadyGone: 0 });
    fireEvent.click(screen.getByRole("button", { name: "Delete Conversation" }));
    await waitFor(() => {
      expect(screen.getByTestId("dialog-error").textContent).toBe(
        "Tesselin could not read what Ostrel kept after deleting this conversation.",
      );
    });
    expect(within(list).getAllByTestId("conversation-entry")).toHaveLength(1);
  });
});

describe("the work the sidebar shows", () => {
  const busyLease = (journeyId: string, threadId: string) => ({
    journeyId,
    threadId,
    runId: `run-${threadId}`,
    leasePhase: "running",
    processCapacityState: "running",
    terminalState: "open",
  });

  it("puts a working Journey under Working with its time and what it does, and a conversation's work on its line", async () => {
    vi.spyOn(Date, "now").mockReturnValue(Date.parse("2026-03-01T10:04:07.000Z"));
    start();
    act(() => {
      setRunInputs({
        runs: [
          {
            journeyId: "trip",
            threadId: "journey-thread-trip",
            runId: "run-1",
            streaming: true,
            finalizing: false,
            running: true,
            startedAt: Date.parse("2026-03-01T10:00:00.000Z"),
            operations: [{ name: "bash", status: "running", args: { command: `echo ${"x".repeat(200)}` } }],
            messages: 2,
          },
        ],
        occupancy: { status: "known", entries: [busyLease("garden", "desktop-thread-garden-0001")] },
      });
      rootStore.set((state) => ({
        ...state,
        journeys: {
          ...state.journeys,
          lists: {
            ...state.journeys.lists,
            trip: { entries: [], status: "ready", error: null, rootThreadId: "journey-thread-trip", requestId: 1, showAll: false, hiddenOpen: false },
            garden: {
              entries: [conversationEntry("garden", 1, { title: "Seeds" }) as never],
              status: "ready",
              error: null,
              rootThreadId: "journey-thread-garden",
              requestId: 1,
              showAll: false,
              hiddenOpen: false,
            },
          },
        },
      }));
    });
    const activity = (id: string) =>
      defined(screen.getAllByTestId("activity-row").find((element) => element.dataset.journeyId === id));
    await waitFor(() => {
      expect(within(activity("trip")).getByTestId("journey-time").textContent).toBe("4:07");
    });
    const line = defined(within(activity("trip")).getByTestId("journey-line").textContent);
    expect(line).toHaveLength(120);
    expect(line.endsWith("…")).toBe(true);
    expect(activity("trip").closest("section")?.dataset.group).toBe("Working");
    // Garden's work is inside a conversation: the row keeps to idle words, the line below
    // names the conversation.
    expect(activity("garden").dataset.status).toBe("working");
    expect(within(activity("garden")).getByTestId("status-badge").getAttribute("aria-label")).toBe(
      "Garden agent is working in a conversation",
    );
    const lines = screen.getAllByTestId("conversation-line");
    expect(lines.map((element) => element.getAttribute("aria-label"))).toEqual(["Seeds, in Garden, Working"]);
  });

  // The Journey's own thread is known from the thread read for the selection, or from its
  // start, though its conversation list was never opened.
  it.each([
    ["read for the selection", true],
    ["started from its start panel", false],
  ])("takes the selected Journey's own turn for its own when its thread was %s", async (_how, stored) => {
    shell.resolves("load_journey_thread", stored ? threadText("garden") : null);
    shell.resolves("provision_journey_thread", threadRecord("garden"));
    start(tree, "garden");
    if (!stored) fireEvent.click(await screen.findByRole("button", { name: "Start this Journey" }));
    await waitFor(() => {
      expect(rootStore.get().journeys.thread.kind).toBe("ready");
    });
    act(() => {
      setRunInputs({
        runs: [{ journeyId: "garden", threadId: "journey-thread-garden", runId: "run-1", streaming: true, finalizing: false, running: true, startedAt: null, operations: [], messages: null }],
        occupancy: { status: "known", entries: [busyLease("garden", "journey-thread-garden")] },
      });
    });
    const garden = defined(screen.getAllByTestId("activity-row").find((element) => element.dataset.journeyId === "garden"));
    await waitFor(() => {
      expect(garden.dataset.status).toBe("working");
    });
    expect(within(garden).getByTestId("status-badge").getAttribute("aria-label")).toBe("Garden agent is working");
    expect(screen.queryAllByTestId("conversation-line")).toEqual([]);
  });

  it("reads a Journey's last turn again when its run ends", async () => {
    start(tree, "trip");
    const activity = (id: string) =>
      defined(screen.getAllByTestId("activity-row").find((element) => element.dataset.journeyId === id));
    await waitFor(() => {
      expect(shell.calls.filter((call) => call.command === "list_turn_journal").map((call) => call.args)).toEqual([{ journeyId: "trip" }]);
    });
    const live = { journeyId: "trip", threadId: "journey-thread-trip", runId: "run-1", streaming: true, finalizing: false, running: true, startedAt: null, operations: [], messages: null };
    act(() => {
      setRunInputs({ runs: [live] });
    });
    shell.resolves("list_turn_journal", { schemaVersion: "0.1.0", records: [{ phase: "interrupted" }], savedAt: "2026-01-01T00:00:00.000Z" });
    act(() => {
      setRunInputs({ runs: [] });
    });
    await waitFor(() => {
      expect(activity("trip").dataset.status).toBe("interrupted");
    });
    expect(activity("trip").closest("section")?.dataset.group).toBe("Need you");
    expect(within(activity("trip")).getByTestId("journey-line").textContent).toBe("The last turn was interrupted");
  });

  it("holds the activity rows where they were for four seconds after a selection", () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    try {
      start();
      const groupOf = (id: string) =>
        defined(screen.getAllByTestId("activity-row").find((element) => element.dataset.journeyId === id)).closest("section")?.dataset.group;
      expect(groupOf("trip")).toBe("Idle");
      fireEvent.click(defined(screen.getAllByTestId("activity-row").find((element) => element.dataset.journeyId === "trip")));
      act(() => {
        setRunInputs({ occupancy: { status: "known", entries: [busyLease("beds", "journey-thread-beds")] } });
      });
      expect(groupOf("beds")).toBe("Idle");
      act(() => {
        vi.advanceTimersByTime(3000);
      });
      // A second selection counts the four seconds again.
      fireEvent.click(defined(screen.getAllByTestId("activity-row").find((element) => element.dataset.journeyId === "garden")));
      act(() => {
        vi.advanceTimersByTime(3000);
      });
      expect(groupOf("beds")).toBe("Idle");
      act(() => {
        vi.advanceTimersByTime(1100);
      });
      expect(groupOf("beds")).toBe("Working");
    } finally {
      vi.useRealTimers();
    }
  });

  it("marks the conversations at work and counts them in the folded part", async () => {
    shell.resolves("load_journey_thread", threadText("garden"));
    shell.resolves("load_desktop_conversation_catalog", catalog("garden", Array.from({ length: 8 }, (_, at) => conversationEntry("garden", at + 1))));
    start();
    fireEvent.click(defined(screen.getAllByRole("button", { name: "Expand conversations for Garden" })[0]));
    const list = await screen.findByTestId("conversation-list");
    await waitFor(() => {
      expect(within(list).getAllByTestId("conversation-entry")).toHaveLength(6);
    });
    act(() => {
      setRunInputs({
        occupancy: {
          status: "known",
          entries: [
            busyLease("garden", "desktop-thread-garden-0008"),
            { ...busyLease("garden", "desktop-thread-garden-0001"), leasePhase: "finalizing", processCapacityState: "released", terminalState: "completed" },
            busyLease("garden", "desktop-thread-garden-0002"),
          ],
        },
      });
    });
    // Garden is working now: its row (and its list) moved to the Working group.
    const moved = screen.getByTestId("conversation-list");
    expect(within(moved).getAllByTestId("work-mark").map((mark) => mark.textContent)).toEqual(["Working"]);
    expect(within(moved).getByRole("button", { name: "Show 2 more · 2 working" })).toBeTruthy();
  });

  it("counts a conversation's messages while its first turn runs, before the catalog has them", async () => {
    const fresh = { ...conversationEntry("garden", 1), messageCount: 0 };
    shell.resolves("load_journey_thread", threadText("garden"));
    shell.resolves("load_desktop_conversation_catalog", catalog("garden", [fresh]));
    start();
    fireEvent.click(defined(screen.getAllByRole("button", { name: "Expand conversations for Garden" })[0]));
    // The list as drawn: a Journey at work moves to the Working group, drawn anew there.
    const meta = async () => (await within(await screen.findByTestId("conversation-list")).findByTestId("conversation-entry")).querySelector(".conversation-meta")?.textContent;
    expect(await meta()).toBe("Not started");
    const run = { journeyId: "garden", threadId: fresh.threadId, runId: "run-1", streaming: true, finalizing: false, running: true, startedAt: null, operations: [], messages: 2 };
    act(() => {
      setRunInputs({ runs: [run] });
    });
    expect(await meta()).toBe("2 messages");
    // A quit ended the run before it settled: the transcript holds the question alone.
    act(() => {
      setRunInputs({ runs: [], loaded: { journeyId: "garden", threadId: fresh.threadId, messages: [{ role: "user", text: "plan" }], count: 1 } });
    });
    expect(await meta()).toBe("1 message");
  });
});

// The item sits in the conversation's menu, opened first when it is closed.
function resetMenuItem(): HTMLElement {
  if (screen.queryByRole("menu") === null) fireEvent.click(screen.getByRole("button", { name: "Journey conversation menu" }));
  return screen.getByRole("menuitem", { name: "Reset agent context…" });
}

describe("resetting the agent context", () => {
  const entry = conversationEntry("garden", 1);
  function withConversation(): void {
    shell.resolves("load_journey_thread", threadText("garden"));
    shell.resolves("load_desktop_conversation_catalog", catalog("garden", [entry]));
  }

  async function openReset(): Promise<void> {
    fireEvent.click(defined(screen.getAllByRole("button", { name: "Expand conversations for Garden" })[0]));
    const list = await screen.findByTestId("conversation-list");
    fireEvent.click(await within(list).findByTestId("conversation-entry"));
    await screen.findByTestId("conversation-surface");
    act(() => {
      setRunInputs({ occupancy: { status: "known", entries: [] } });
    });
    fireEvent.click(resetMenuItem());
  }

  it("begins the next generation, empties its draft and says so", async () => {
    withConversation();
    const opened = vi.fn(() => Promise.resolve());
    hooks.openEmptyConversation = opened;
    {
      start();
      const key = draftKey("garden", entry.conversationId);
      rootStore.set((state) => ({
        ...state,
        drafts: { ...state.drafts, drafts: { [key]: "half a thought" }, queues: { [key]: { items: ["queued"], state: "waiting" } } },
      }));
      await openReset();
      expect(screen.getByRole("alertdialog", { name: "Confirm agent context reset" }).textContent).toContain("Context 1 · Tesselin conversation · the agent's context now");
      const next = { ...entry, authority: { ...entry.authority, activeGeneration: 2, generations: [generation("garden", entry.threadId, 1, "inactive"), generation("garden", entry.threadId, 2, "ready")] } };
      shell.resolves("restart_desktop_conversation", next);
      fireEvent.click(screen.getByRole("button", { name: "Reset agent context" }));
      await waitFor(() => {
        expect(screen.getByTestId("reset-status").textContent).toBe("The agent starts afresh. What was said before stays readable.");
      });
      expect(screen.queryByRole("alertdialog")).toBeNull();
      expect(screen.getByTestId("conversation-generation").textContent).toBe("Agent context 2");
      expect(opened).toHaveBeenCalledTimes(1);
      expect(rootStore.get().drafts.drafts[key] ?? "").toBe("");
      expect(rootStore.get().drafts.queues[key]?.items).toEqual(["queued"]);
      expect(shell.calls.find((call) => call.command === "restart_desktop_conversation")?.args).toEqual({
        journeyId: "garden",
        conversationId: entry.conversationId,
      });
    }
  });

  it("gives the dialog up when the view moves to another conversation, resetting nothing", async () => {
    withConversation();
    start();
    await openReset();
    expect(screen.getByRole("alertdialog", { name: "Confirm agent context reset" })).toBeTruthy();
    act(() => {
      rootStore.set((state) => ({ ...state, journeys: { ...state.journeys, selection: { kind: "journey_workspace", journeyId: "garden" } } }));
    });
    await waitFor(() => {
      expect(screen.queryByRole("alertdialog")).toBeNull();
    });
    expect(rootStore.get().journeys.dialog).toBeNull();
    expect(shell.calls.some((call) => call.command.startsWith("restart_"))).toBe(false);
  });

  it("resets the Journey's own thread, showing this Journey's restart phases only while it runs", async () => {
    shell.resolves("load_journey_thread", threadText("garden"));
    const restart = shell.defers("restart_journey_thread");
    start();
    await screen.findByTestId("conversation-surface");
    act(() => {
      setRunInputs({ occupancy: { status: "known", entries: [] } });
    });
    fireEvent.click(resetMenuItem());
    fireEvent.click(screen.getByRole("button", { name: "Reset agent context" }));
    await waitFor(() => {
      expect(restart).toHaveLength(1);
    });
    act(() => {
      shell.emit("tesselin-journey-restart", { journeyId: "garden", phase: "verifying_replacement" });
      shell.emit("tesselin-journey-restart", { journeyId: "trip", phase: "switching_generation" });
    });
    expect(screen.getByTestId("reset-status").textContent).toBe("Checking the new context…");
    expect(screen.getByRole("button", { name: "Resetting context…" })).toHaveProperty("disabled", true);
    await act(async () => {
      restart[0]?.resolve(threadRecord("garden", 2));
      await Promise.resolve();
    });
    await waitFor(() => {
      expect(screen.getByTestId("reset-status").textContent).toBe("The agent starts afresh. What was said before stays readable.");
    });
    expect(shell.listenerCount("tesselin-journey-restart")).toBe(0);
    act(() => {
      shell.emit("tesselin-journey-restart", { journeyId: "garden", phase: "creating_pi_session" });
    });
    expect(screen.getByTestId("reset-status").textContent).toBe("The agent starts afresh. What was said before stays readable.");
    expect(shell.calls.find((call) => call.command === "restart_journey_thread")?.args).toEqual({ journeyId: "garden", journeyName: "Garden" });
    expect(rootStore.get().preferences.recentJourneyIds[0]).toBe("garden");
  });

  it("keeps the current generation when the answer does not publish the next one", async () => {
    withConversation();
    start();
    await openReset();
    shell.resolves("restart_desktop_conversation", entry);
    fireEvent.click(screen.getByRole("button", { name: "Reset agent context" }));
    await waitFor(() => {
      expect(screen.getByTestId("reset-status").textContent).toBe(
        "The reset did not finish, and the conversation stays as it was. The reset did not make the agent's next context.",
      );
    });
    expect(screen.getByRole("alertdialog")).toBeTruthy();
    // The first context is not named: only a reset gives a conversation another.
    expect(screen.queryByTestId("conversation-generation")).toBeNull();
  });

  it("is not offered while a turn runs or the occupancy is unknown", async () => {
    withConversation();
    start();
    await openReset();
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    act(() => {
      setRunInputs({ occupancy: { status: "reconciling", entries: [] } });
    });
    expect(resetMenuItem()).toHaveProperty("disabled", true);
    act(() => {
      setRunInputs({ occupancy: { status: "known", entries: [] }, unsettledThreads: [`garden|${entry.threadId}`] });
    });
    expect(resetMenuItem().getAttribute("title")).toBe("Wait until the previous message is ready.");
  });
});

describe("the title suggestion", () => {
  it("sends the last eight messages as excerpts and puts the answer in the field", async () => {
    const entry = conversationEntry("garden", 1);
    shell.resolves("load_journey_thread", threadText("garden"));
    shell.resolves("load_desktop_conversation_catalog", catalog("garden", [entry, conversationEntry("garden", 2, { title: "Taken" })]));
    start();
    fireEvent.click(defined(screen.getAllByRole("button", { name: "Expand conversations for Garden" })[0]));
    const list = await screen.findByTestId("conversation-list");
    await within(list).findAllByTestId("conversation-entry");
    const first = within(list).getAllByTestId("conversation-entry").find((element) => element.dataset.conversationId === entry.conversationId);
    const messages = Array.from({ length: 10 }, (_, at) => ({ role: at % 2 === 0 ? "user" : "assistant", text: `m${String(at)} ${"é".repeat(3000)}` }));
    act(() => {
      setRunInputs({ loaded: { journeyId: "garden", threadId: entry.threadId, messages, count: messages.length } });
    });
    fireEvent.contextMenu(defined(first));
    fireEvent.click(screen.getByRole("menuitem", { name: "Rename Conversation…" }));
    shell.resolves("suggest_desktop_conversation_title", "Taken");
    fireEvent.click(screen.getByRole("button", { name: "Suggest from recent turns" }));
    await waitFor(() => {
      expect(screen.getByTestId<HTMLInputElement>("conversation-title-field").value).toBe("Taken");
    });
    expect(screen.getByTestId("dialog-error").textContent).toBe("Another Conversation already uses this title.");
    const args = shell.calls.find((call) => call.command === "suggest_desktop_conversation_title")?.args as { excerpts: string[] };
    expect(args.excerpts).toHaveLength(8);
    expect(args.excerpts[0]?.startsWith("User: m2 ")).toBe(true);
    expect(args.excerpts[1]?.startsWith("Assistant: m3 ")).toBe(true);
    const bytes = args.excerpts.map((text) => new TextEncoder().encode(text).length);
    expect(Math.max(...bytes)).toBeLessThanOrEqual(4000);
    expect(bytes.reduce((sum, size) => sum + size, 0)).toBeLessThanOrEqual(16_000);
  });
});
