// The page's copy of the Pi process registry, as far as the session controls need it:
// whether it is known, and how many invocations it holds that are still active.
import { isObject } from "./settings";

export interface OccupancyView {
  status: "unknown" | "reconciling" | "known";
  activeInvocations: number;
  diagnostic: string | null;
}

export const initialOccupancy: OccupancyView = { status: "unknown", activeInvocations: 0, diagnostic: null };

const idPattern = /^[A-Za-z0-9][A-Za-z0-9._:@/+-]{0,511}$/;
const authorityIds = [
  "journeyId",
  "runId",
  "turnId",
  "threadId",
  "piSessionId",
  "ostrelConversationId",
  "harnessUserMessageId",
  "harnessAssistantMessageId",
];
const authorityKeys = ["schemaVersion", "generation", ...authorityIds];
const entryKeys = ["authority", "leasePhase", "processCapacityState", "cancellationState", "terminalState"];
const liveness = ["running", "exited", "absent", "unknown"];

function exactly(value: Record<string, unknown>, required: string[], optional: string[] = []): boolean {
  const keys = Object.keys(value);
  return (
    required.every((key) => keys.includes(key)) && keys.every((key) => required.includes(key) || optional.includes(key))
  );
}

function validEntry(entry: unknown): entry is Record<string, unknown> & { authority: Record<string, unknown> } {
  if (!isObject(entry) || !exactly(entry, entryKeys, ["childLiveness"])) return false;
  const { authority, leasePhase, processCapacityState: capacity, cancellationState, terminalState } = entry;
  if (!isObject(authority) || !exactly(authority, authorityKeys) || authority.schemaVersion !== "0.1.0") return false;
  const generation = authority.generation;
  if (typeof generation !== "number" || !Number.isInteger(generation) || generation < 1 || generation > 1_000_000_000) {
    return false;
  }
  if (!authorityIds.every((key) => typeof authority[key] === "string" && idPattern.test(authority[key]))) return false;
  if (entry.childLiveness !== undefined && !liveness.includes(entry.childLiveness as string)) return false;
  if (!["none", "requested"].includes(cancellationState as string)) return false;
  if (!["open", "completed", "cancelled", "spawn_failed", "process_died"].includes(terminalState as string)) return false;
  const combination =
    (leasePhase === "reserved" && capacity === "reserved" && terminalState === "open") ||
    (leasePhase === "running" && capacity === "running" && terminalState === "open") ||
    (leasePhase === "finalizing" && capacity === "released" && terminalState !== "open");
  if (!combination) return false;
  if (terminalState === "cancelled" && cancellationState !== "requested") return false;
  return !(terminalState === "completed" && cancellationState !== "none");
}

function isActive(entry: Record<string, unknown>): boolean {
  return (
    entry.terminalState === "open" &&
    (entry.leasePhase === "reserved" || entry.leasePhase === "running") &&
    (entry.processCapacityState === "reserved" || entry.processCapacityState === "running")
  );
}

// The number of active invocations in a snapshot, or null when it breaks a rule.
export function activeInvocationsOf(snapshot: unknown): number | null {
  if (!isObject(snapshot) || !exactly(snapshot, ["schemaVersion", "limit", "journeyWorkspaceShare", "processCapacityInUse", "entries"])) {
    return null;
  }
  const { schemaVersion, limit, journeyWorkspaceShare: share, processCapacityInUse: inUse, entries } = snapshot;
  if (schemaVersion !== "0.1.0" || (limit !== 1 && limit !== 2 && limit !== 4)) return null;
  if (typeof share !== "number" || !Number.isInteger(share) || share < 1 || share > 16) return null;
  if (typeof inUse !== "number" || !Number.isInteger(inUse) || inUse < 0 || inUse > limit) return null;
  if (!Array.isArray(entries) || entries.length > limit || !entries.every(validEntry)) return null;
  const workspaces = new Set(entries.map((entry) => `${String(entry.authority.journeyId)}|${String(entry.authority.threadId)}`));
  const runs = new Set(entries.map((entry) => String(entry.authority.runId)));
  if (workspaces.size !== entries.length || runs.size !== entries.length) return null;
  if (entries.filter((entry) => entry.processCapacityState !== "released").length !== inUse) return null;
  return entries.filter(isActive).length;
}
