// The occupancy view: the page's copy of the back end's Pi process registry, read with
// "inspect_pi_invocations", and the admission rule the page derives from it. The back
// end's registry stays the authority on capacity; admission here only avoids calls that
// would be refused.
import { invoke, isObject } from "../bridge";
import { rootStore, updateRecord } from "../store";
import { turnAuthorityIds, workspaceKey } from "./authority";
import type {
  Admission,
  AdmissionReason,
  OccupancyView,
  PiCapacitySnapshot,
  PiLeaseRecord,
  RunWorkspace,
  StatusNotice,
  TurnJournalAuthority,
} from "./types";
import { joinFailure, listText, shownError, shownText, t, type SimpleKey } from "../texts";

// Shown with t(); the view's diagnostic is kept as it was made.
export const occupancyInvalid: SimpleKey = "Tesselin could not read what is running.";
export const occupancyFailedPrefix: SimpleKey = "Could not read what is running";
export const checkingTitle: SimpleKey = "Checking what is running";
export const checkingFallback: SimpleKey = "Sending waits until Tesselin knows what is running.";
const refusalLead: SimpleKey = "You can keep drafting, but Send remains unavailable.";

type Json = Record<string, unknown>;

function exactly(value: Json, required: readonly string[], optional: readonly string[] = []): boolean {
  const keys = Object.keys(value);
  return required.every((key) => keys.includes(key)) && keys.every((key) => required.includes(key) || optional.includes(key));
}

function whole(value: unknown, min: number, max: number): value is number {
  return typeof value === "number" && Number.isInteger(value) && value >= min && value <= max;
}

const idPattern = /^[A-Za-z0-9][A-Za-z0-9._:@/+-]{0,511}$/;
const authorityKeys = ["schemaVersion", "generation", ...turnAuthorityIds];
const entryKeys = ["authority", "leasePhase", "processCapacityState", "cancellationState", "terminalState"];
const snapshotKeys = ["schemaVersion", "limit", "journeyWorkspaceShare", "processCapacityInUse", "entries"];

function readEntry(entry: unknown): PiLeaseRecord | null {
  if (!isObject(entry) || !exactly(entry, entryKeys, ["childLiveness"])) return null;
  const { authority, leasePhase, processCapacityState: capacity, cancellationState, terminalState } = entry;
  if (!isObject(authority) || !exactly(authority, authorityKeys) || authority.schemaVersion !== "0.1.0") return null;
  if (!whole(authority.generation, 1, 1_000_000_000)) return null;
  if (!turnAuthorityIds.every((key) => typeof authority[key] === "string" && idPattern.test(authority[key]))) return null;
  if (entry.childLiveness !== undefined && !["running", "exited", "absent", "unknown"].includes(entry.childLiveness as string)) {
    return null;
  }
  if (!["none", "requested"].includes(cancellationState as string)) return null;
  if (!["open", "completed", "cancelled", "spawn_failed", "process_died", "provider_failed"].includes(terminalState as string)) {
    return null;
  }
  const combination =
    (leasePhase === "reserved" && capacity === "reserved" && terminalState === "open") ||
    (leasePhase === "running" && capacity === "running" && terminalState === "open") ||
    (leasePhase === "finalizing" && capacity === "released" && terminalState !== "open");
  if (!combination) return null;
  if (terminalState === "cancelled" && cancellationState !== "requested") return null;
  if (terminalState === "completed" && cancellationState !== "none") return null;
  return entry as unknown as PiLeaseRecord;
}

function leaseKey(authority: TurnJournalAuthority): string {
  return workspaceKey({ journeyId: authority.journeyId, threadId: authority.threadId });
}

// A snapshot as the back end answers it, or null when it breaks any rule.
export function readCapacitySnapshot(value: unknown): PiCapacitySnapshot | null {
  if (!isObject(value) || !exactly(value, snapshotKeys)) return null;
  const { schemaVersion, limit, journeyWorkspaceShare: share, processCapacityInUse: inUse, entries } = value;
  if (schemaVersion !== "0.1.0" || (limit !== 1 && limit !== 2 && limit !== 4)) return null;
  if (!whole(share, 1, 16) || !whole(inUse, 0, limit)) return null;
  if (!Array.isArray(entries) || entries.length > limit) return null;
  const read = entries.map(readEntry);
  if (read.some((entry) => entry === null)) return null;
  const leases = read as PiLeaseRecord[];
  const workspaces = new Set(leases.map((entry) => leaseKey(entry.authority)));
  const runs = new Set(leases.map((entry) => entry.authority.runId));
  if (workspaces.size !== leases.length || runs.size !== leases.length) return null;
  if (leases.filter((entry) => entry.processCapacityState !== "released").length !== inUse) return null;
  return { schemaVersion: "0.1.0", limit, journeyWorkspaceShare: share, processCapacityInUse: inUse, entries: sortLeases(leases) };
}

function sortLeases(entries: PiLeaseRecord[]): PiLeaseRecord[] {
  const order = (a: string, b: string) => (a < b ? -1 : a > b ? 1 : 0);
  return [...entries].sort(
    (a, b) => order(a.authority.journeyId, b.authority.journeyId) || order(a.authority.threadId, b.authority.threadId),
  );
}

export function isActiveLease(entry: PiLeaseRecord): boolean {
  return (
    entry.terminalState === "open" &&
    (entry.leasePhase === "reserved" || entry.leasePhase === "running") &&
    (entry.processCapacityState === "reserved" || entry.processCapacityState === "running")
  );
}

export function occupancyView(): OccupancyView {
  return rootStore.get().record.occupancy;
}

function setOccupancy(update: (view: OccupancyView) => OccupancyView): void {
  updateRecord((slice) => {
    const next = update(slice.occupancy);
    return next === slice.occupancy ? slice : { ...slice, occupancy: next };
  });
}

// Each inspection is numbered; only the newest one's answer is applied, and only while
// the view still waits for it. A refused or failed answer keeps the last known figures.
export async function inspectOccupancy(): Promise<void> {
  const requestId = occupancyView().requestId + 1;
  setOccupancy((view) => ({ ...view, status: "reconciling", requestId }));
  let apply: (view: OccupancyView) => OccupancyView;
  try {
    const snapshot = readCapacitySnapshot(await invoke("inspect_pi_invocations", {}));
    apply =
      snapshot === null
        ? (view) => ({ ...view, status: "unknown", diagnostic: t(occupancyInvalid) })
        : (view) => ({
            ...view,
            status: "known",
            limit: snapshot.limit,
            journeyWorkspaceShare: snapshot.journeyWorkspaceShare,
            processCapacityInUse: snapshot.processCapacityInUse,
            entries: snapshot.entries,
            diagnostic: null,
          });
  } catch (rejection) {
    apply = (view) => ({ ...view, status: "unknown", diagnostic: joinFailure(t(occupancyFailedPrefix), shownError(rejection)) });
  }
  setOccupancy((view) => (view.status === "reconciling" && view.requestId === requestId ? apply(view) : view));
}

// A snapshot of the process registry that another step already read (a settlement's
// clean-up, a refused start) becomes the view, in place of any inspection under way.
export function acceptOccupancySnapshot(value: unknown): boolean {
  const snapshot = readCapacitySnapshot(value);
  if (snapshot === null) return false;
  setOccupancy((view) => ({
    ...view,
    status: "known",
    requestId: view.requestId + 1,
    limit: snapshot.limit,
    journeyWorkspaceShare: snapshot.journeyWorkspaceShare,
    processCapacityInUse: snapshot.processCapacityInUse,
    entries: snapshot.entries,
    diagnostic: null,
  }));
  return true;
}

// The view cannot be trusted until the next inspection; the last figures stay.
export function markOccupancyUnknown(diagnostic: string): void {
  setOccupancy((view) => ({ ...view, status: "unknown", requestId: view.requestId + 1, diagnostic }));
}

// A run being registered holds its workspace at once, in place of any entry of the same
// workspace, until the next inspection replaces the view.
export function reserveWorkspace(authority: TurnJournalAuthority): void {
  setOccupancy((view) => {
    const key = leaseKey(authority);
    const entries = sortLeases([
      ...view.entries.filter((entry) => leaseKey(entry.authority) !== key),
      {
        authority: { ...authority },
        leasePhase: "reserved",
        processCapacityState: "reserved",
        cancellationState: "none",
        terminalState: "open",
      },
    ]);
    return {
      ...view,
      entries,
      processCapacityInUse: entries.filter((entry) => entry.processCapacityState !== "released").length,
    };
  });
}

export function activeLeaseOf(view: OccupancyView, workspace: RunWorkspace): PiLeaseRecord | null {
  const key = workspaceKey(workspace);
  return view.entries.find((entry) => isActiveLease(entry) && leaseKey(entry.authority) === key) ?? null;
}

export function admission(view: OccupancyView, workspace: RunWorkspace): Admission {
  const refuse = (reason: AdmissionReason): Admission => ({ allowed: false, reason });
  if (
    view.status !== "known" ||
    view.limit === null ||
    view.journeyWorkspaceShare === null ||
    view.processCapacityInUse === null
  ) {
    return refuse("inspection_unknown");
  }
  const active = view.entries.filter(isActiveLease);
  if (activeLeaseOf(view, workspace) !== null) return refuse("same_workspace_occupied");
  if (active.filter((entry) => entry.authority.journeyId === workspace.journeyId).length >= view.journeyWorkspaceShare) {
    return refuse("journey_share_exceeded");
  }
  if (view.processCapacityInUse >= view.limit) return refuse("global_capacity_reached");
  return { allowed: true };
}

export interface OccupantNaming {
  rootThreadId?: string | null;
  conversationTitles?: Readonly<Record<string, string>>;
}

// The threads of the Journey's active leases, named for the user.
export function occupantNames(view: OccupancyView, journeyId: string, naming: OccupantNaming): string[] {
  return view.entries
    .filter((entry) => isActiveLease(entry) && entry.authority.journeyId === journeyId)
    .map((entry) => {
      const thread = entry.authority.threadId;
      if (naming.rootThreadId !== undefined && naming.rootThreadId !== null && thread === naming.rootThreadId) {
        return t("this Journey's own conversation");
      }
      const title = naming.conversationTitles?.[thread];
      return title !== undefined ? `“${title}”` : t("another conversation");
    });
}

// The status notice of a refused admission; the unknown view has its own checking notice.
export function admissionNotice(
  reason: AdmissionReason,
  view: OccupancyView,
  journeyId: string,
  naming: OccupantNaming = {},
): StatusNotice | null {
  switch (reason) {
    case "inspection_unknown":
      return null;
    case "same_workspace_occupied":
      return withLead(t("This conversation is already working"), t("This conversation already has a turn under way."));
    case "journey_share_exceeded": {
      const occupants = occupantNames(view, journeyId, naming);
      return withLead(
        t("This Journey is running all it can at once"),
        occupants.length > 0
          ? t("This Journey is already running as much work as it can at once — {names}. Send becomes available when one of them finishes.", {
              names: listText(occupants),
            })
          : t("This Journey is already running as much work as it can at once. Send becomes available when one of them finishes."),
      );
    }
    case "global_capacity_reached":
      return withLead(t("Tesselin is running all it can at once"), t("Every Pi slot is in use. Starting becomes available once one is free."));
  }
}

function withLead(title: string, detail: string): StatusNotice {
  return { title, text: `${t(refusalLead)} ${detail}`, detail };
}

// The notice shown while the view is not known: its diagnostic, else the fallback.
export function checkingNotice(view: OccupancyView): StatusNotice {
  return { title: t(checkingTitle), text: view.diagnostic === null ? t(checkingFallback) : shownText(view.diagnostic) };
}

// The occupancy view's part of a turn's settlement, as the turn run's ports take it.
export const occupancyTurnPorts = { acceptOccupancy: acceptOccupancySnapshot, markOccupancyUnknown };
