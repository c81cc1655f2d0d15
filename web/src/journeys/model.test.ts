import { describe, expect, it } from "vitest";

import { flattenRegistry, type JourneyRegistry, type RegistryJourney } from "../store";
import {
  activityGroups,
  buildIndex,
  doingText,
  elapsedText,
  movePlan,
  placePinned,
  recentList,
  rowLine,
  searchMatches,
  sinceText,
  treeRows,
  turnOutcome,
  type ActivityRow,
  type DropSide,
} from "./model";
import { defined } from "./fixtures";

const node = (id: string, name: string, children: RegistryJourney[] = [], extra: Partial<RegistryJourney> = {}): RegistryJourney => ({
  id,
  name,
  children,
  ...extra,
});

// garden ─ beds ─ tomatoes
//        └ paths
// trip (completed) ─ lisbon
// notes (paused)
const registry: JourneyRegistry = {
  schemaVersion: "0.1.0",
  source: "ostrel",
  syncedAt: "2026-01-01T00:00:00.000Z",
  roots: [
    node("garden", "Garden", [node("beds", "Beds", [node("tomatoes", "Tomatoes", [], { stage: "Sowing" })]), node("paths", "Paths")]),
    node("trip", "Trip", [node("lisbon", "Lisbon", [], { description: "Tiles and trams" })], { status: "Completed" }),
    node("notes", "Notes", [], { status: " paused " }),
  ],
};
const entries = flattenRegistry(registry);
const index = buildIndex(entries);

describe("moving a Journey by drag and drop", () => {
  const plan = (dragged: string, target: string | null, side: DropSide) => movePlan(index, registry.roots, dragged, target, side);

  it.each([
    ["into itself", "beds", "beds", "into", { kind: "refused", text: "A Journey cannot be moved into itself." }],
    [
      "into its own descendant",
      "garden",
      "tomatoes",
      "into",
      { kind: "refused", text: "Garden cannot be moved into Tomatoes, which is already inside it." },
    ],
    [
      "beside its own descendant",
      "garden",
      "tomatoes",
      "after",
      { kind: "refused", text: "Garden cannot be moved into Beds, which is already inside it." },
    ],
    [
      "a Journey that is gone",
      "gone",
      "garden",
      "into",
      { kind: "refused", text: "That Journey is no longer in the tree. Reload the Journey tree and try again." },
    ],
    // The lower quarter of its own preceding sibling is where it already is.
    ["below its preceding sibling", "paths", "beds", "after", { kind: "unchanged" }],
    ["above its following sibling", "beds", "paths", "before", { kind: "unchanged" }],
  ])("%s", (_, dragged, target, side, expected) => {
    expect(plan(dragged, target, side as DropSide)).toEqual(expected);
  });

  it.each([
    ["into an empty Journey", "notes", "paths", "into", "garden-paths", 0, "into Paths, as its first Journey"],
    ["into a Journey with children", "notes", "garden", "into", "garden", 2, "into Garden, after its 2 Journeys"],
    ["into a Journey with one other child", "beds", "trip", "into", "trip", 1, "into Trip, after its 1 Journey"],
    ["above a root", "tomatoes", "trip", "before", null, 1, "to the root, above Trip"],
    ["below a nested Journey", "notes", "beds", "after", "garden", 1, "into Garden, below Beds"],
    ["to the root zone", "lisbon", null, "root", null, 0, "to the root, as the first Journey"],
  ])("%s", (_, dragged, target, side, parentId, position, where) => {
    const name = index.byId.get(dragged)?.journey.name ?? "";
    expect(plan(dragged, target, side as DropSide)).toEqual({
      kind: "move",
      parentId: parentId === "garden-paths" ? "paths" : parentId,
      position,
      description: `Move ${name} ${where}.`,
      progress: `Moving ${name} ${where}…`,
      completion: `Moved ${name} ${where}.`,
    });
  });
});

describe("the tree, the search and the lists", () => {
  const shown = (hideInactive: boolean, activeJourneyId: string | null, collapsed: string[] = []) =>
    treeRows(registry, entries, { hideInactive, activeJourneyId, collapsed: new Set(collapsed) });

  it("hides inactive Journeys but never the active one or an inactive parent of a shown one", () => {
    const { rows, hiddenCount } = shown(true, "garden");
    expect(rows.map((row) => [row.entry.journey.id, row.dimmed])).toEqual([
      ["garden", false],
      ["beds", false],
      ["tomatoes", false],
      ["paths", false],
      ["trip", true],
      ["lisbon", false],
    ]);
    expect(hiddenCount).toBe(1);
    expect(shown(true, "notes").rows.map((row) => row.entry.journey.id)).toContain("notes");
    expect(shown(false, null).rows).toHaveLength(entries.length);
  });

  it("leaves out the rows below a collapsed Journey", () => {
    const { rows } = shown(false, null, ["garden"]);
    expect(rows.map((row) => row.entry.journey.id)).toEqual(["garden", "trip", "lisbon", "notes"]);
    expect(rows[0]).toMatchObject({ collapsed: true, hasShownChildren: true });
  });

  it.each([
    ["  TILES ", ["lisbon"]],
    ["sowing", ["tomatoes"]],
    // The breadcrumb carries the ancestors' names.
    ["garden beds", ["beds", "tomatoes"]],
    ["trip", ["trip", "lisbon"]],
    ["nothing like it", []],
  ])("a search for %j matches %j in tree order", (query, ids) => {
    expect(searchMatches(index, query).map((entry) => entry.journey.id)).toEqual(ids);
  });

  it("the strip lists recent, then pinned, then the active Journey; else the first five roots", () => {
    const many = flattenRegistry({ ...registry, roots: ["a", "b", "c", "d", "e", "f"].map((id) => node(id, id)) });
    expect(recentList(many, many.map((entry) => entry.journey), { recentJourneyIds: [], pinnedJourneyIds: [] }, null).map((entry) => entry.journey.id)).toEqual(["a", "b", "c", "d", "e"]);
    expect(
      recentList(entries, registry.roots, { recentJourneyIds: ["notes", "gone"], pinnedJourneyIds: ["beds", "notes"] }, "paths").map(
        (entry) => entry.journey.id,
      ),
    ).toEqual(["notes", "beds", "paths"]);
  });

  it("reorders the pinned list before or after a target, and knows when nothing changes", () => {
    expect(placePinned(["a", "b", "c"], "c", "a", "before")).toEqual(["c", "a", "b"]);
    expect(placePinned(["a", "b", "c"], "a", "c", "after")).toEqual(["b", "c", "a"]);
    expect(placePinned(["a", "b", "c"], "a", "b", "before")).toBeNull();
  });
});

describe("activity", () => {
  const row = (id: string, change: Partial<ActivityRow> = {}): ActivityRow => ({
    entry: index.byId.get(id) ?? defined(entries[0]),
    status: "idle",
    answerSeen: false,
    waitingCount: 0,
    pinned: false,
    lastWorkedAt: null,
    startedAt: null,
    ...change,
  });

  it("keeps pinned Journeys pinned whatever they do and orders what needs the user", () => {
    const groups = activityGroups(
      [
        row("garden", { pinned: true, status: "working" }),
        row("notes", { pinned: true }),
        row("beds", { status: "finished", answerSeen: false, lastWorkedAt: 5 }),
        row("paths", { waitingCount: 2 }),
        row("trip", { status: "interrupted" }),
        row("lisbon", { status: "failed" }),
        row("tomatoes", { status: "finished", answerSeen: true, lastWorkedAt: 9 }),
      ],
      ["notes", "garden"],
    );
    expect(groups.map((group) => [group.name, group.rows.map((r) => r.entry.journey.id)])).toEqual([
      ["Pinned", ["notes", "garden"]],
      ["Need you", ["lisbon", "trip", "paths", "beds"]],
      ["Idle", ["tomatoes"]],
    ]);
  });

  it.each([
    [{ status: "failed", waitingCount: 1 }, "The last turn failed · 1 message waiting to be sent"],
    [{ status: "interrupted" }, "The last turn was interrupted"],
    [{ status: "finished" }, "Finished. Open it to read the answer"],
    [{ status: "finished", answerSeen: true, waitingCount: 3 }, "3 messages waiting to be sent"],
    [{ status: "finishing", waitingCount: 3 }, "Finishing the turn"],
    [{ status: "idle" }, null],
  ] as const)("a row %j reads %j", (change, line) => {
    expect(rowLine(row("garden", change), null)).toBe(line);
  });

  it("names the context of a nested idle row", () => {
    expect(rowLine(row("tomatoes"), null)).toBe("Garden / Beds");
  });

  it("reads the newest journal record's outcome", () => {
    expect(turnOutcome({ phase: "running" })).toBe("interrupted");
    // A stop is the person's choice: the Journey is not waiting for them.
    expect(turnOutcome({ phase: "settled", terminalOutcome: "cancelled" })).toBeNull();
    expect(turnOutcome({ phase: "terminal_durable", terminalOutcome: "process_died" })).toBe("failed");
    expect(turnOutcome({ phase: "interrupted", terminalOutcome: "provider_failed" })).toBe("interrupted");
    expect(turnOutcome({ phase: "terminal_durable", terminalOutcome: "provider_failed" })).toBe("failed");
    expect(turnOutcome({ phase: "settled", terminalOutcome: "completed" })).toBeNull();
    expect(turnOutcome(undefined)).toBeNull();
  });

  it("cuts what the agent does to 120 characters", () => {
    const text = doingText({ name: "bash", args: { path: " ", command: `ls\n  ${"x".repeat(200)}` } });
    expect(text).toHaveLength(120);
    expect(text.startsWith("bash ls x")).toBe(true);
    expect(text.endsWith("…")).toBe(true);
    expect(doingText({ name: "read", args: {} })).toBe("read");
  });

  it.each([
    [59_000, "now", "0:59"],
    [247_000, "4 min", "4:07"],
    [3_729_000, "1 h", "1:02:09"],
    [2 * 86_400_000, "2 d", "48:00:00"],
    [95 * 86_400_000, "3 mo", "2280:00:00"],
  ])("%i ms reads %j since and %j elapsed", (ms, since, elapsed) => {
    expect(sinceText(ms)).toBe(since);
    expect(elapsedText(ms)).toBe(elapsed);
  });
});
