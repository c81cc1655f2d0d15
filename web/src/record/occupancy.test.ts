import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { resetRootStore } from "../store";
import { FakeShell } from "../testing/fakeShell";
import { lease, snapshot } from "./fixtures";
import { HeldVisibility } from "./heldNotice";
import {
  admission,
  admissionNotice,
  inspectOccupancy,
  occupancyView,
  readCapacitySnapshot,
  reserveWorkspace,
} from "./occupancy";
import { initialOccupancyView } from "./state";
import type { OccupancyView, PiLeaseRecord } from "./types";

const a = lease("garden", "thread-a", "run-a");
const b = lease("garden", "thread-b", "run-b");

function known(entries: PiLeaseRecord[], change: Partial<OccupancyView> = {}): OccupancyView {
  const answer = snapshot(entries);
  return {
    ...initialOccupancyView,
    status: "known",
    limit: answer.limit,
    journeyWorkspaceShare: answer.journeyWorkspaceShare,
    processCapacityInUse: answer.processCapacityInUse,
    entries,
    ...change,
  };
}

describe("a capacity snapshot", () => {
  it("is read with its entries sorted by Journey, then thread", () => {
    const read = readCapacitySnapshot(snapshot([b, lease("apple", "thread-z", "run-z"), a]));
    expect(read?.entries.map((entry) => entry.authority.threadId)).toEqual(["thread-z", "thread-a", "thread-b"]);
  });

  const finished = lease("garden", "thread-c", "run-c", {
    leasePhase: "finalizing",
    processCapacityState: "released",
    terminalState: "completed",
  });

  it.each([
    ["limit 3", snapshot([a], { limit: 3 as 4 })],
    ["a share of 17", snapshot([a], { journeyWorkspaceShare: 17 })],
    ["an extra key", { ...snapshot([a]), extra: true }],
    ["two entries of one workspace", snapshot([a, lease("garden", "thread-a", "run-x")])],
    ["two entries of one run", snapshot([a, lease("garden", "thread-x", "run-a")])],
    ["more entries than the limit", snapshot([a, b], { limit: 1 })],
    ["an in-use count that is not the entries'", snapshot([a, finished], { processCapacityInUse: 2 })],
    ["a running lease with released capacity", snapshot([lease("garden", "t", "r", { processCapacityState: "released" })], { processCapacityInUse: 0 })],
    ["a completed lease whose cancellation was asked", snapshot([{ ...finished, cancellationState: "requested" }])],
    ["a cancelled lease nobody asked to cancel", snapshot([{ ...finished, terminalState: "cancelled" }])],
    ["an id with a blank", snapshot([{ ...a, authority: { ...a.authority, runId: "run a" } }])],
    ["generation 0", snapshot([{ ...a, authority: { ...a.authority, generation: 0 } }])],
  ])("is refused with %s", (_, value) => {
    expect(readCapacitySnapshot(value)).toBeNull();
  });
});

describe("inspecting the occupancy", () => {
  let shell: FakeShell;
  beforeEach(() => {
    resetRootStore();
    shell = new FakeShell().install();
  });

  it("becomes known from a valid snapshot", async () => {
    shell.resolves("inspect_pi_invocations", snapshot([a]));
    await inspectOccupancy();
    expect(occupancyView()).toMatchObject({ status: "known", limit: 4, processCapacityInUse: 1, entries: [a], diagnostic: null });
  });

  it("keeps the last figures and says why when an answer is refused or the command fails", async () => {
    shell.resolves("inspect_pi_invocations", snapshot([a]));
    await inspectOccupancy();
    shell.resolves("inspect_pi_invocations", snapshot([a], { limit: 3 as 4 }));
    await inspectOccupancy();
    expect(occupancyView()).toMatchObject({
      status: "unknown",
      entries: [a],
      processCapacityInUse: 1,
      diagnostic: "Tesselin could not read what is running.",
    });
    shell.rejects("inspect_pi_invocations", "The registry is busy.");
    await inspectOccupancy();
    expect(occupancyView()).toMatchObject({
      status: "unknown",
      entries: [a],
      diagnostic: "Could not read what is running: The registry is busy.",
    });
  });

  it("applies only the newest inspection's answer", async () => {
    const answers = shell.defers("inspect_pi_invocations");
    const first = inspectOccupancy();
    const second = inspectOccupancy();
    answers[1]?.resolve(snapshot([b]));
    await second;
    answers[0]?.resolve(snapshot([a]));
    await first;
    expect(occupancyView().entries).toEqual([b]);
    expect(occupancyView().requestId).toBe(2);
  });

  it("holds a workspace at once when a run is registered, in place of its old entry", async () => {
    const old = lease("garden", "thread-a", "run-old", { leasePhase: "finalizing", processCapacityState: "released", terminalState: "completed" });
    shell.resolves("inspect_pi_invocations", snapshot([old, b]));
    await inspectOccupancy();
    reserveWorkspace({ ...a.authority, runId: "run-new" });
    const view = occupancyView();
    expect(view.entries.map((entry) => [entry.authority.runId, entry.leasePhase])).toEqual([
      ["run-new", "reserved"],
      ["run-b", "running"],
    ]);
    expect(view.processCapacityInUse).toBe(2);
    expect(admission(view, { journeyId: "garden", threadId: "thread-a" })).toEqual({ allowed: false, reason: "same_workspace_occupied" });
  });
});

describe("admission", () => {
  const workspace = { journeyId: "garden", threadId: "thread-new" };

  it.each([
    ["an unknown view", { ...initialOccupancyView }, "inspection_unknown"],
    ["a view being reconciled", known([], { status: "reconciling" }), "inspection_unknown"],
    ["a known view without its counts", known([], { limit: null }), "inspection_unknown"],
    ["an active lease of the same workspace", known([lease("garden", "thread-new", "r")]), "same_workspace_occupied"],
    ["the Journey's share in use", known([a, b]), "journey_share_exceeded"],
    ["every slot in use", known([a, lease("travel", "t", "r")], { limit: 2 }), "global_capacity_reached"],
  ])("refuses %s", (_, view, reason) => {
    expect(admission(view, workspace)).toEqual({ allowed: false, reason });
  });

  it.each(["process_died", "provider_failed"] as const)("lets a lease finishing as %s and other Journeys' leases pass", (terminalState) => {
    const finishing = lease("garden", "thread-new", "r", {
      leasePhase: "finalizing",
      processCapacityState: "released",
      terminalState,
    });
    expect(admission(known([finishing, a, lease("travel", "t", "r2")]), workspace)).toEqual({ allowed: true });
  });

  it("names the occupants of a full Journey", () => {
    const root = lease("garden", "journey-root-garden", "r-root");
    const plan = lease("garden", "thread-plan", "r-plan");
    const naming = { rootThreadId: "journey-root-garden", conversationTitles: { "thread-plan": "Plan" } };
    const notice = admissionNotice("journey_share_exceeded", known([root, plan]), "garden", naming);
    expect(notice).toEqual({
      title: "This Journey is running all it can at once",
      text: "You can keep drafting, but Send remains unavailable. This Journey is already running as much work as it can at once — this Journey's own conversation and “Plan”. Send becomes available when one of them finishes.",
      detail:
        "This Journey is already running as much work as it can at once — this Journey's own conversation and “Plan”. Send becomes available when one of them finishes.",
    });
    const three = admissionNotice("journey_share_exceeded", known([root, plan, lease("garden", "thread-x", "r-x")]), "garden", naming);
    expect(three?.text).toContain("— this Journey's own conversation, “Plan”, and another conversation.");
    expect(admissionNotice("journey_share_exceeded", known([]), "garden")?.text).toContain("at once. Send becomes");
    expect(admissionNotice("inspection_unknown", known([]), "garden")).toBeNull();
  });
});

describe("the checking notice", () => {
  afterEach(() => {
    vi.useRealTimers();
  });

  it("shows after 300 ms of checking and stays at least 700 ms", () => {
    vi.useFakeTimers();
    const seen: boolean[] = [];
    const held = new HeldVisibility((visible) => seen.push(visible));
    held.set(true);
    vi.advanceTimersByTime(299);
    held.set(false);
    vi.advanceTimersByTime(1000);
    expect(seen).toEqual([]);

    held.set(true);
    vi.advanceTimersByTime(300);
    expect(seen).toEqual([true]);
    vi.advanceTimersByTime(100);
    held.set(false);
    vi.advanceTimersByTime(599);
    expect(seen).toEqual([true]);
    vi.advanceTimersByTime(1);
    expect(seen).toEqual([true, false]);
    held.dispose();
  });
});
