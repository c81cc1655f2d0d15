import { describe, expect, it } from "vitest";

import { lease } from "./fixtures";
import { readiness } from "./readiness";
import { initialOccupancyView } from "./state";
import type { OccupancyView, ReadinessInputs } from "./types";

const known: OccupancyView = { ...initialOccupancyView, status: "known", limit: 2, journeyWorkspaceShare: 1, processCapacityInUse: 0 };
const workspace = { journeyId: "garden", threadId: "thread-a" };

const ready: ReadinessInputs = {
  threadReady: true,
  workspace,
  liveTurn: false,
  runtimeBound: true,
  occupancy: known,
  recoveryInspection: false,
  compactionActive: false,
  syncPending: false,
};

function occupied(entries: ReturnType<typeof lease>[]): OccupancyView {
  return { ...known, entries, processCapacityInUse: entries.length };
}

describe("the readiness of the open conversation", () => {
  // [case, inputs, condition, send, new conversation, reset, recovery action]
  it.each<[string, Partial<ReadinessInputs>, string, boolean, boolean, boolean, string]>([
    ["a thread that is not ready, whatever else holds", { threadReady: false, liveTurn: true, runtimeBound: false }, "conversation_authority_unavailable", false, false, false, "inspect_conversation_authority"],
    ["a live turn before an unbound home", { liveTurn: true, runtimeBound: false }, "live_turn", false, false, false, "wait_for_live_turn"],
    ["an unbound home before an unknown occupancy", { runtimeBound: false, occupancy: initialOccupancyView }, "runtime_unbound", false, true, false, "configure_runtime"],
    ["an unknown occupancy", { occupancy: initialOccupancyView, compactionActive: true }, "native_authority_unknown", false, false, false, "inspect_native_authority"],
    ["this workspace at work", { occupancy: occupied([lease("garden", "thread-a", "r")]) }, "journey_lease_occupied", false, false, false, "wait_for_journey_lease"],
    ["the Journey's share in use", { occupancy: occupied([lease("garden", "thread-b", "r")]) }, "journey_lease_occupied", false, false, false, "wait_for_journey_lease"],
    ["every slot in use", { occupancy: occupied([lease("travel", "t1", "r1"), lease("moon", "t2", "r2")]) }, "native_capacity_full", false, true, true, "wait_for_native_capacity"],
    ["a reset being inspected", { recoveryInspection: true, compactionActive: true }, "recovery_inspection", false, false, false, "wait_for_recovery_inspection"],
    ["a compaction", { compactionActive: true, syncPending: true }, "compaction_active", false, false, false, "wait_for_compaction"],
    ["a synchronization owed", { syncPending: true }, "sync_pending", true, true, true, "retry_ostrel_sync"],
    ["nothing in the way", {}, "ready", true, true, true, "none"],
  ])("with %s", (_, change, condition, send, newConversation, resetAgentContext, recoveryAction) => {
    expect(readiness({ ...ready, ...change })).toMatchObject({ condition, send, newConversation, resetAgentContext, recoveryAction });
  });

  it("carries the refusal's notice, and none while the occupancy is being checked", () => {
    const full = readiness({ ...ready, occupancy: occupied([lease("travel", "t1", "r1"), lease("moon", "t2", "r2")]) });
    expect(full.notice?.title).toBe("Tesselin is running all it can at once");
    expect(readiness({ ...ready, occupancy: { ...known, status: "reconciling" } }).notice).toBeNull();
    const share = readiness({ ...ready, occupancy: occupied([lease("garden", "thread-b", "r")]), conversationTitles: { "thread-b": "Plan" } });
    expect(share.notice?.text).toContain("at once — “Plan”. Send becomes available");
  });
});
