import { describe, expect, it } from "vitest";

import { defaultPreferences } from "../preferences";
import { applyFreeze, deletionGate, nextFinished, workedPreferences, type AttentionEvent } from "./activity";
import { journeyWork, workMarks } from "./runState";
import { initialRunInputs, type LiveRun, type OccupancyEntry, type RunInputs } from "./state";

const run = (change: Partial<LiveRun>): LiveRun => ({
  journeyId: "garden",
  threadId: "journey-thread-garden",
  runId: "run-1",
  streaming: true,
  finalizing: false,
  running: true,
  startedAt: 1000,
  operations: [],
  messages: null,
  ...change,
});

const lease = (change: Partial<OccupancyEntry>): OccupancyEntry => ({
  journeyId: "garden",
  threadId: "journey-thread-garden",
  runId: "run-9",
  leasePhase: "running",
  processCapacityState: "running",
  terminalState: "open",
  ...change,
});

const inputs = (change: Partial<RunInputs>): RunInputs => ({
  ...initialRunInputs,
  occupancy: { status: "known", entries: [] },
  ...change,
});

describe("a Journey's work", () => {
  const own = "journey-thread-garden";
  it.each<[string, Partial<RunInputs>, string | null, Partial<ReturnType<typeof journeyWork>>]>([
    ["nothing runs", {}, own, { phase: null, ownerThreadId: null, locus: null, doing: null }],
    ["the page's own run", { runs: [run({})] }, own, { phase: "running", locus: "here", startedAt: 1000 }],
    [
      "a finalizing run beats a streaming one",
      { runs: [run({ threadId: "desktop-thread-a" }), run({ streaming: false, running: false, finalizing: true })] },
      own,
      { phase: "finalizing", ownerThreadId: own, locus: "here" },
    ],
    [
      "the page's run wins over the snapshot",
      { runs: [run({ streaming: false, running: false, finalizing: true })], occupancy: { status: "known", entries: [lease({})] } },
      own,
      { phase: "finalizing" },
    ],
    [
      "the snapshot's entry of the own thread before the first",
      { occupancy: { status: "known", entries: [lease({ threadId: "desktop-thread-a" }), lease({ leasePhase: "finalizing", processCapacityState: "released", terminalState: "completed" })] } },
      own,
      { phase: "running", ownerThreadId: "desktop-thread-a", locus: "inside" },
    ],
    [
      "a finalizing open lease",
      { occupancy: { status: "known", entries: [lease({ leasePhase: "finalizing", processCapacityState: "released" })] } },
      own,
      { phase: "finalizing", locus: "here" },
    ],
    ["the own thread not read yet", { runs: [run({})] }, null, { locus: "unknown" }],
    ["another Journey's run", { runs: [run({ journeyId: "trip" })] }, own, { phase: null }],
    [
      "compaction says what it does",
      { compacting: ["garden"], runs: [run({ operations: [{ name: "bash", status: "running", args: { command: "ls" } }] })] },
      own,
      { compacting: true, doing: "Compacting the conversation" },
    ],
    [
      "the newest running or preparing operation",
      {
        runs: [
          run({
            operations: [
              { name: "read", status: "running", args: { path: "/a" } },
              { name: "bash", status: "preparing", args: { command: "  npm\n  test " } },
              { name: "grep", status: "done", args: { pattern: "x" } },
            ],
          }),
        ],
      },
      own,
      { doing: "bash npm test " },
    ],
  ])("%s", (_, change, rootThread, expected) => {
    expect(journeyWork("garden", inputs(change), rootThread)).toMatchObject(expected);
  });

  it("marks each thread working or finishing from its leases", () => {
    const marks = workMarks("garden", [
      lease({ threadId: "a" }),
      lease({ threadId: "b", leasePhase: "finalizing", processCapacityState: "released", terminalState: "completed" }),
      lease({ threadId: "c", leasePhase: "reserved", processCapacityState: "reserved" }),
      lease({ journeyId: "trip", threadId: "d" }),
    ]);
    expect(Object.fromEntries(marks)).toEqual({ a: "working", b: "finishing", c: "working" });
  });
});

describe("the finished marker", () => {
  const apply = (events: AttentionEvent[]) => events.reduce(nextFinished, {});
  it("of a Journey that finished while active is seen at once and goes 5 seconds later", () => {
    const finished = apply([{ kind: "run_finished", journeyId: "garden", wasActive: true, time: 10_000 }]);
    expect(finished.garden?.acknowledgedAt).toBe(10_000);
    expect(nextFinished(finished, { kind: "time_elapsed", time: 14_999 })).toBe(finished);
    expect(nextFinished(finished, { kind: "time_elapsed", time: 15_000 })).toEqual({});
  });

  it("of a Journey that finished elsewhere stays until it is selected, then 5 seconds more", () => {
    const finished = apply([
      { kind: "run_finished", journeyId: "garden", wasActive: false, time: 10_000 },
      { kind: "time_elapsed", time: 90_000 },
    ]);
    expect(finished.garden).toEqual({ finishedAt: 10_000 });
    const seen = apply([
      { kind: "run_finished", journeyId: "garden", wasActive: false, time: 10_000 },
      { kind: "journey_selected", journeyId: "garden", time: 90_000 },
      { kind: "journey_selected", journeyId: "garden", time: 93_000 },
    ]);
    expect(seen.garden?.acknowledgedAt).toBe(90_000);
    expect(nextFinished(seen, { kind: "time_elapsed", time: 95_000 })).toEqual({});
  });

  it("goes when a new run starts", () => {
    expect(
      apply([
        { kind: "run_finished", journeyId: "garden", wasActive: false, time: 1 },
        { kind: "run_finished", journeyId: "trip", wasActive: false, time: 1 },
        { kind: "run_started", journeyId: "garden" },
      ]),
    ).toEqual({ trip: { finishedAt: 1 } });
  });
});

describe("the freeze after a selection", () => {
  const order = ["Pinned", "Need you", "Working", "Idle"] as const;
  const rows = (...ids: string[]) => ids.map((id) => ({ id }));
  it("keeps rows in the group and place they had, adds newcomers at the end and drops the gone", () => {
    const computed = [
      { name: "Need you" as const, rows: rows("c") },
      { name: "Working" as const, rows: rows("new", "a") },
      { name: "Idle" as const, rows: rows("b") },
    ];
    const frozen = [
      { name: "Need you" as const, ids: ["a", "gone"] },
      { name: "Idle" as const, ids: ["c", "b"] },
    ];
    expect(applyFreeze(computed, frozen, order)).toEqual([
      { name: "Need you", rows: rows("a") },
      { name: "Working", rows: rows("new") },
      { name: "Idle", rows: rows("c", "b") },
    ]);
    expect(applyFreeze(computed, null, order)).toBe(computed);
  });
});

describe("recording work", () => {
  it("moves the Journey to the front of at most 8 recent ones and the conversation to the front of the worked ones", () => {
    const base = {
      ...defaultPreferences(),
      recentJourneyIds: ["a", "b", "c", "d", "e", "f", "g", "garden"],
      workedConversations: [
        { journeyId: "trip", threadId: "t1", title: "Other", lastWorkedAt: "2026-01-01T00:00:00.000Z" },
        { journeyId: "garden", threadId: "t1", title: "Kept title", lastWorkedAt: "2026-01-01T00:00:00.000Z" },
      ],
    };
    const after = workedPreferences(base, "garden", new Date("2026-02-01T10:00:00.000Z"), { threadId: "t1", title: "  " });
    expect(after.recentJourneyIds).toEqual(["garden", "a", "b", "c", "d", "e", "f", "g"]);
    expect(after.lastWorkedAtByJourneyId.garden).toBe("2026-02-01T10:00:00.000Z");
    expect(after.workedConversations).toEqual([
      { journeyId: "garden", threadId: "t1", title: "Kept title", lastWorkedAt: "2026-02-01T10:00:00.000Z" },
      { journeyId: "trip", threadId: "t1", title: "Other", lastWorkedAt: "2026-01-01T00:00:00.000Z" },
    ]);
    expect(workedPreferences(base, "z", new Date(0)).recentJourneyIds).toEqual(["z", "a", "b", "c", "d", "e", "f", "g"]);
  });
});

describe("the deletion gate", () => {
  const descendants = [{ id: "beds", name: "Beds" }];
  it.each<[string, Partial<RunInputs>, string | null]>([
    ["an unknown snapshot", { occupancy: { status: "unknown", entries: [] } }, "Tesselin cannot tell which Journeys have a working agent right now. Try again in a moment."],
    ["a run of the Journey", { runs: [run({})] }, "An agent is working in this Journey. Stop the turn before deleting it."],
    ["a lease under it", { occupancy: { status: "known", entries: [lease({ journeyId: "beds" })] } }, "An agent is working in Beds, under this Journey. Stop the turn before deleting it."],
    ["a finalizing lease only", { occupancy: { status: "known", entries: [lease({ journeyId: "beds", leasePhase: "finalizing", processCapacityState: "released", terminalState: "completed" })] } }, null],
  ])("%s", (_, change, expected) => {
    expect(deletionGate("garden", descendants, inputs(change))).toBe(expected);
  });
});
