// What other areas tell the sidebar about work: the run inputs, the attention events of
// a turn's life, the work a turn records, and the short freeze after a selection.
import { rootStore, updateJourneys, updatePreferences } from "../store";
import type { Preferences } from "../preferences";
import type { RunInputs } from "./runState";
import type { FinishedAttention, SetupOffer } from "./state";
import { t } from "../texts";

// The turn area (its runtime entries), the occupancy view, compaction and the record
// area feed this; the sidebar reads nothing of theirs directly.
export function setRunInputs(change: Partial<RunInputs>): void {
  updateJourneys((slice) => ({ ...slice, runInputs: { ...slice.runInputs, ...change } }));
}

export function setSetupOffer(journeyId: string, offer: SetupOffer): void {
  updateJourneys((slice) =>
    slice.setupOffers[journeyId] === offer ? slice : { ...slice, setupOffers: { ...slice.setupOffers, [journeyId]: offer } },
  );
}

export type AttentionEvent =
  | { kind: "run_started"; journeyId: string }
  | {
      kind: "run_finished";
      journeyId: string;
      wasActive: boolean;
      time: number;
      owner?: FinishedAttention["owner"];
    }
  | { kind: "journey_selected"; journeyId: string; time: number }
  | { kind: "time_elapsed"; time: number };

export const seenAnswerLingerMs = 5000;

// The finished markers after one event.
export function nextFinished(
  finished: Readonly<Record<string, FinishedAttention>>,
  event: AttentionEvent,
): Readonly<Record<string, FinishedAttention>> {
  switch (event.kind) {
    case "run_started": {
      if (!(event.journeyId in finished)) return finished;
      return Object.fromEntries(Object.entries(finished).filter(([id]) => id !== event.journeyId));
    }
    case "run_finished": {
      const marker: FinishedAttention = {
        finishedAt: event.time,
        ...(event.wasActive ? { acknowledgedAt: event.time } : {}),
        ...(event.owner === undefined ? {} : { owner: event.owner }),
      };
      return { ...finished, [event.journeyId]: marker };
    }
    case "journey_selected": {
      const marker = finished[event.journeyId];
      if (marker === undefined || marker.acknowledgedAt !== undefined) return finished;
      return { ...finished, [event.journeyId]: { ...marker, acknowledgedAt: event.time } };
    }
    case "time_elapsed": {
      const kept = Object.entries(finished).filter(
        ([, marker]) => marker.acknowledgedAt === undefined || event.time - marker.acknowledgedAt < seenAnswerLingerMs,
      );
      return kept.length === Object.keys(finished).length ? finished : Object.fromEntries(kept);
    }
  }
}

let lingerTimer: number | undefined;

// The timer fires "time_elapsed" at the earliest acknowledgement plus five seconds.
function armLinger(finished: Readonly<Record<string, FinishedAttention>>): void {
  window.clearTimeout(lingerTimer);
  lingerTimer = undefined;
  const times = Object.values(finished)
    .map((marker) => marker.acknowledgedAt)
    .filter((time): time is number => time !== undefined);
  if (times.length === 0) return;
  const due = Math.min(...times) + seenAnswerLingerMs;
  lingerTimer = window.setTimeout(() => {
    reportAttention({ kind: "time_elapsed", time: Date.now() });
  }, Math.max(0, due - Date.now()));
}

export function reportAttention(event: AttentionEvent): void {
  updateJourneys((slice) => {
    const finished = nextFinished(slice.finished, event);
    return finished === slice.finished ? slice : { ...slice, finished };
  });
  armLinger(rootStore.get().journeys.finished);
}

export function stopAttention(): void {
  window.clearTimeout(lingerTimer);
  lingerTimer = undefined;
  window.clearTimeout(freezeTimer);
  freezeTimer = undefined;
}

const recentLimit = 8;
const workedLimit = 64;

// A turn starts (or a manual compaction): the Journey's last-worked time, its place at the
// front of the recent list and, for a Desktop Conversation, the worked conversations.
export function workedPreferences(
  preferences: Preferences,
  journeyId: string,
  time: Date,
  conversation?: { threadId: string; title: string },
): Preferences {
  const at = time.toISOString();
  let worked = preferences.workedConversations;
  if (conversation !== undefined) {
    const held = worked.find((item) => item.journeyId === journeyId && item.threadId === conversation.threadId);
    const given = conversation.title.trim().slice(0, 512);
    const title = given !== "" ? given : (held?.title ?? "");
    worked = [
      { journeyId, threadId: conversation.threadId, title, lastWorkedAt: at },
      ...worked.filter((item) => !(item.journeyId === journeyId && item.threadId === conversation.threadId)),
    ].slice(0, workedLimit);
  }
  return {
    ...preferences,
    lastWorkedAtByJourneyId: { ...preferences.lastWorkedAtByJourneyId, [journeyId]: at },
    recentJourneyIds: [journeyId, ...preferences.recentJourneyIds.filter((id) => id !== journeyId)].slice(0, recentLimit),
    workedConversations: worked,
  };
}

export function recordWork(journeyId: string, time: Date, conversation?: { threadId: string; title: string }): void {
  updatePreferences((preferences) => workedPreferences(preferences, journeyId, time, conversation));
  // The views scroll inside their column; the list goes back to its top when it is in
  // recent order (the activity view has no other order).
  const { frame, journeys } = rootStore.get();
  const recentOrder = frame.sidebarView === "activity" || (journeys.layout === "list" && journeys.listOrder === "recent");
  const list = document.querySelector<HTMLElement>(".sidebar-views");
  if (list !== null && typeof list.scrollTo === "function" && recentOrder) {
    const reduced = typeof window.matchMedia === "function" && window.matchMedia("(prefers-reduced-motion: reduce)").matches;
    list.scrollTo({ top: 0, behavior: reduced ? "auto" : "smooth" });
  }
}

export const freezeMs = 4000;
let freezeTimer: number | undefined;

// A click or keyboard selection in the activity or list view holds the rows in place for
// four seconds, counted again from each selection.
export function freezeRows(): void {
  const until = Date.now() + freezeMs;
  updateJourneys((slice) => ({ ...slice, frozenUntil: until }));
  window.clearTimeout(freezeTimer);
  freezeTimer = window.setTimeout(() => {
    updateJourneys((slice) => (slice.frozenUntil === until ? { ...slice, frozenUntil: null } : slice));
  }, freezeMs);
}

export interface FrozenGroup<Name extends string> {
  name: Name;
  ids: string[];
}

// The computed groups with the rows of the frozen layout kept in the group and place they
// had; rows the layout did not hold go to the end of their computed group. Rows no longer
// listed drop out; groups keep the computed order and empty ones are left out.
export function applyFreeze<Name extends string, Row extends { id: string }>(
  computed: { name: Name; rows: Row[] }[],
  frozen: FrozenGroup<Name>[] | null,
  order: readonly Name[],
): { name: Name; rows: Row[] }[] {
  if (frozen === null) return computed;
  const byId = new Map<string, Row>();
  for (const group of computed) for (const row of group.rows) byId.set(row.id, row);
  const held = new Set(frozen.flatMap((group) => group.ids));
  const result = new Map<Name, Row[]>();
  for (const group of frozen) {
    const rows = group.ids.map((id) => byId.get(id)).filter((row): row is Row => row !== undefined);
    result.set(group.name, rows);
  }
  for (const group of computed) {
    const newcomers = group.rows.filter((row) => !held.has(row.id));
    if (newcomers.length > 0) result.set(group.name, [...(result.get(group.name) ?? []), ...newcomers]);
  }
  return order
    .map((name) => ({ name, rows: result.get(name) ?? [] }))
    .filter((group) => group.rows.length > 0);
}

// The Journey administration belongs to another area: its dialog opens from the sidebar's
// menus and tools, and a drag in the tree moves a Journey through its mutation runner. The
// sidebar's start is handed both and keeps them for as long as it runs.
export type AdministrationMode = "create" | "edit" | "move" | "delete";
// How a move ended: done; refused by the gate, the host or the check, with its words; or
// given up because the tree changed in the companion, after the tree was reloaded.
export type MoveOutcome = { kind: "moved" } | { kind: "refused"; message: string } | { kind: "tree_changed" };
export interface AdministrationPorts {
  // Opens the dialog in its mode for a Journey (for "create", the new Journey's parent;
  // null is the root).
  open: (mode: AdministrationMode, journeyId: string | null) => void;
  move: (journeyId: string, parentId: string | null, position: number) => Promise<MoveOutcome>;
}
let administration: AdministrationPorts | null = null;

export function installAdministration(ports: AdministrationPorts): () => void {
  administration = ports;
  return () => {
    if (administration === ports) administration = null;
  };
}

export function administrationPorts(): AdministrationPorts {
  if (administration === null) throw new Error(t("The Journey administration is not installed."));
  return administration;
}

export function openAdministration(mode: AdministrationMode, journeyId: string | null): void {
  administrationPorts().open(mode, journeyId);
}

// The Journeys a turn is working in now: a run the page streams, finalizes or runs, and the
// open occupancy entries whose lease and capacity are reserved or running.
export function workingJourneys(inputs: RunInputs): Set<string> {
  const scope = new Set<string>();
  for (const run of inputs.runs) if (run.streaming || run.finalizing || run.running) scope.add(run.journeyId);
  for (const entry of inputs.occupancy.entries) {
    if (
      entry.terminalState === "open" &&
      (entry.leasePhase === "reserved" || entry.leasePhase === "running") &&
      (entry.processCapacityState === "reserved" || entry.processCapacityState === "running")
    ) {
      scope.add(entry.journeyId);
    }
  }
  return scope;
}

// The administration gate for deleting a Journey: null when allowed, else its refusal.
export function deletionGate(
  journeyId: string,
  descendants: { id: string; name: string }[],
  inputs: RunInputs,
): string | null {
  if (inputs.occupancy.status !== "known") {
    return t("Tesselin cannot tell which Journeys have a working agent right now. Try again in a moment.");
  }
  const scope = workingJourneys(inputs);
  if (scope.has(journeyId)) return t("An agent is working in this Journey. Stop the turn before deleting it.");
  const busy = descendants.find((descendant) => scope.has(descendant.id));
  return busy === undefined ? null : t("An agent is working in {name}, under this Journey. Stop the turn before deleting it.", { name: busy.name });
}
