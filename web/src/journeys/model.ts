// What the sidebar shows, computed from the registry and the preferences: the tree rows,
// the list, the recent strip, the activity groups, the search and the drag plans.
import type { JourneyEntry, RegistryJourney } from "../store";
import type { Preferences } from "../preferences";
import type { FinishedAttention, TurnOutcome } from "./state";
import { t, tn, type SimpleKey } from "../texts";

export type JourneyAgentStatus = "idle" | "working" | "finishing" | "finished" | "interrupted" | "failed";

// Shown with t().
export const statusWords: Record<JourneyAgentStatus, { sidebar: SimpleKey; title: SimpleKey; header: SimpleKey }> = {
  idle: { sidebar: "agent is idle", title: "Agent idle", header: "Idle" },
  working: { sidebar: "agent is working", title: "Agent working", header: "Working" },
  finishing: { sidebar: "agent is finishing", title: "Agent finishing", header: "Finishing" },
  finished: { sidebar: "agent finished", title: "Agent finished", header: "Ready" },
  interrupted: { sidebar: "agent was interrupted", title: "Agent interrupted", header: "Interrupted" },
  failed: { sidebar: "agent failed", title: "Agent failed", header: "Failed" },
};

export function isInactive(journey: RegistryJourney): boolean {
  const status = (journey.status ?? "").trim().toLowerCase();
  return status === "completed" || status === "paused" || status === "planned";
}

// The text a query is looked for in: id, name, description, status, stage and the
// breadcrumb, the non-empty parts joined, lower-cased. Computed once per registry.
export function searchText(entry: JourneyEntry): string {
  const { journey } = entry;
  return [journey.id, journey.name, journey.description, journey.status, journey.stage, entry.breadcrumb.join(" ")]
    .filter((part): part is string => part !== undefined && part !== "")
    .join(" ")
    .toLowerCase();
}

export function normalizeQuery(query: string): string {
  return query.trim().toLowerCase();
}

export interface SearchIndex {
  entries: JourneyEntry[];
  texts: string[];
  byId: Map<string, JourneyEntry>;
  position: Map<string, number>;
}

export function buildIndex(entries: JourneyEntry[]): SearchIndex {
  const byId = new Map<string, JourneyEntry>();
  const position = new Map<string, number>();
  entries.forEach((entry, index) => {
    byId.set(entry.journey.id, entry);
    position.set(entry.journey.id, index);
  });
  return { entries, texts: entries.map(searchText), byId, position };
}

// Matches in tree order; every Journey when the query is blank.
export function searchMatches(index: SearchIndex, query: string): JourneyEntry[] {
  const needle = normalizeQuery(query);
  if (needle === "") {
    return index.entries;
  }
  return index.entries.filter((_, at) => index.texts[at]?.includes(needle) === true);
}

export function breadcrumbKey(entry: JourneyEntry): string {
  return entry.breadcrumb.join(" / ").toLowerCase();
}

// Matches ordered by their place in the recent ids (others after), then by breadcrumb.
export function sortByRecent(matches: JourneyEntry[], recent: string[]): JourneyEntry[] {
  const place = new Map(recent.map((id, at) => [id, at]));
  return [...matches].sort((a, b) => {
    const pa = place.get(a.journey.id) ?? Number.MAX_SAFE_INTEGER;
    const pb = place.get(b.journey.id) ?? Number.MAX_SAFE_INTEGER;
    return pa !== pb ? pa - pb : breadcrumbKey(a).localeCompare(breadcrumbKey(b));
  });
}

export interface TreeRow {
  entry: JourneyEntry;
  dimmed: boolean;
  hasShownChildren: boolean;
  collapsed: boolean;
}

// The tree with hide inactive and collapsing applied, and how many rows hiding removed.
export function treeRows(
  registry: { roots: RegistryJourney[] },
  entries: JourneyEntry[],
  options: { hideInactive: boolean; activeJourneyId: string | null; collapsed: ReadonlySet<string> },
): { rows: TreeRow[]; hiddenCount: number } {
  const shown = new Set<string>();
  // A row is shown when it is active, is the active Journey, or has a shown descendant.
  const mark = (journey: RegistryJourney): boolean => {
    let descendantShown = false;
    for (const child of journey.children) {
      descendantShown = mark(child) || descendantShown;
    }
    const visible =
      !options.hideInactive || !isInactive(journey) || journey.id === options.activeJourneyId || descendantShown;
    if (visible) {
      shown.add(journey.id);
    }
    return visible;
  };
  for (const root of registry.roots) {
    mark(root);
  }
  const rows: TreeRow[] = [];
  const byId = new Map(entries.map((entry) => [entry.journey.id, entry]));
  const walk = (journeys: RegistryJourney[]) => {
    for (const journey of journeys) {
      if (!shown.has(journey.id)) {
        continue;
      }
      const entry = byId.get(journey.id);
      if (entry === undefined) {
        continue;
      }
      const hasShownChildren = journey.children.some((child) => shown.has(child.id));
      const collapsed = options.collapsed.has(journey.id);
      rows.push({ entry, dimmed: isInactive(journey), hasShownChildren, collapsed });
      if (!collapsed) {
        walk(journey.children);
      }
    }
  };
  walk(registry.roots);
  return { rows, hiddenCount: entries.length - shown.size };
}

// The compact strip's list (also the activity view's list of outcomes to read).
export function recentList(
  entries: JourneyEntry[],
  roots: RegistryJourney[],
  preferences: Pick<Preferences, "recentJourneyIds" | "pinnedJourneyIds">,
  activeJourneyId: string | null,
): JourneyEntry[] {
  const byId = new Map(entries.map((entry) => [entry.journey.id, entry]));
  const order: string[] = [];
  const seen = new Set<string>();
  const add = (id: string) => {
    if (!seen.has(id) && byId.has(id)) {
      seen.add(id);
      order.push(id);
    }
  };
  preferences.recentJourneyIds.forEach(add);
  preferences.pinnedJourneyIds.forEach(add);
  if (activeJourneyId !== null) {
    add(activeJourneyId);
  }
  if (order.length === 0) {
    return roots
      .slice(0, 5)
      .map((root) => byId.get(root.id))
      .filter((entry): entry is JourneyEntry => entry !== undefined);
  }
  return order.map((id) => byId.get(id)).filter((entry): entry is JourneyEntry => entry !== undefined);
}

function workedAt(times: Record<string, string>, id: string): number | null {
  const text = times[id];
  const value = text === undefined ? Number.NaN : Date.parse(text);
  return Number.isNaN(value) ? null : value;
}

function byNewest(a: number | null, b: number | null): number {
  if (a === b) return 0;
  if (a === null) return 1;
  if (b === null) return -1;
  return b - a;
}

function byName(a: JourneyEntry, b: JourneyEntry): number {
  return a.journey.name.toLowerCase().localeCompare(b.journey.name.toLowerCase());
}

export function listRows(
  entries: JourneyEntry[],
  options: { order: "recent" | "name"; hideInactive: boolean; lastWorked: Record<string, string> },
): JourneyEntry[] {
  const kept = options.hideInactive ? entries.filter((entry) => !isInactive(entry.journey)) : [...entries];
  return kept.sort((a, b) =>
    options.order === "name"
      ? byName(a, b)
      : byNewest(workedAt(options.lastWorked, a.journey.id), workedAt(options.lastWorked, b.journey.id)) ||
        byName(a, b),
  );
}

export function agentStatus(input: {
  compacting?: boolean | undefined;
  phase?: "running" | "finalizing" | null | undefined;
  finished?: FinishedAttention | undefined;
  outcome?: TurnOutcome | undefined;
}): JourneyAgentStatus {
  if (input.compacting === true || input.phase === "running") return "working";
  if (input.phase === "finalizing") return "finishing";
  if (input.finished !== undefined) return "finished";
  return input.outcome ?? "idle";
}

// The newest turn-journal record's outcome for the sidebar.
export function turnOutcome(record: { phase?: unknown; terminalOutcome?: unknown } | undefined): TurnOutcome {
  if (record === undefined) return null;
  const { phase, terminalOutcome } = record;
  // A turn the person stopped is their own choice: it asks nothing of them.
  if (terminalOutcome === "cancelled") return null;
  if (phase === "admitted" || phase === "running" || phase === "interrupted") {
    return "interrupted";
  }
  if (terminalOutcome === "spawn_failed" || terminalOutcome === "process_died" || terminalOutcome === "provider_failed") {
    return "failed";
  }
  return null;
}

export interface ActivityRow {
  entry: JourneyEntry;
  status: JourneyAgentStatus;
  answerSeen: boolean;
  waitingCount: number;
  pinned: boolean;
  lastWorkedAt: number | null;
  startedAt: number | null;
}

export type ActivityGroupName = "Pinned" | "Need you" | "Working" | "Idle";

const needRank: Partial<Record<JourneyAgentStatus, number>> = { failed: 0, interrupted: 1 };

// The status group a row belongs to when it is not pinned (also its label in the list).
export function statusGroup(row: Pick<ActivityRow, "status" | "waitingCount" | "answerSeen">): "Need you" | "Working" | "Idle" {
  if (row.status === "working" || row.status === "finishing") return "Working";
  if (row.waitingCount > 0) return "Need you";
  if (row.status === "idle" || (row.status === "finished" && row.answerSeen)) return "Idle";
  return "Need you";
}

export function activityGroups<Row extends ActivityRow>(rows: Row[], pinnedOrder: string[]): { name: ActivityGroupName; rows: Row[] }[] {
  const pinned: Row[] = [];
  const need: Row[] = [];
  const working: Row[] = [];
  const idle: Row[] = [];
  for (const row of rows) {
    if (row.pinned) {
      pinned.push(row);
      continue;
    }
    const group = statusGroup(row);
    (group === "Working" ? working : group === "Idle" ? idle : need).push(row);
  }
  const pinPlace = new Map(pinnedOrder.map((id, at) => [id, at]));
  pinned.sort((a, b) => (pinPlace.get(a.entry.journey.id) ?? 0) - (pinPlace.get(b.entry.journey.id) ?? 0));
  const rank = (row: ActivityRow) => needRank[row.status] ?? (row.waitingCount > 0 ? 2 : 3);
  need.sort(
    (a, b) => rank(a) - rank(b) || byNewest(a.lastWorkedAt, b.lastWorkedAt) || byName(a.entry, b.entry),
  );
  working.sort((a, b) => {
    if (a.startedAt !== b.startedAt) {
      if (a.startedAt === null) return 1;
      if (b.startedAt === null) return -1;
      return a.startedAt - b.startedAt;
    }
    return byName(a.entry, b.entry);
  });
  idle.sort((a, b) => byNewest(a.lastWorkedAt, b.lastWorkedAt) || byName(a.entry, b.entry));
  const groups: { name: ActivityGroupName; rows: Row[] }[] = [
    { name: "Pinned", rows: pinned },
    { name: "Need you", rows: need },
    { name: "Working", rows: working },
    { name: "Idle", rows: idle },
  ];
  return groups.filter((group) => group.rows.length > 0);
}

export function waitingText(count: number): string | null {
  return count === 0 ? null : tn("{count} messages waiting to be sent", count);
}

export function contextText(entry: JourneyEntry): string | null {
  return entry.breadcrumb.length > 1 ? entry.breadcrumb.slice(0, -1).join(" / ") : null;
}

export function rowLine(row: ActivityRow, doing: string | null): string | null {
  const waiting = waitingText(row.waitingCount);
  const context = contextText(row.entry);
  let statusText: string | null = null;
  switch (row.status) {
    case "working":
      return doing ?? t("Working");
    case "finishing":
      return t("Finishing the turn");
    case "failed":
      statusText = t("The last turn failed");
      break;
    case "interrupted":
      statusText = t("The last turn was interrupted");
      break;
    case "finished":
      if (!row.answerSeen) statusText = t("Finished. Open it to read the answer");
      break;
    case "idle":
      break;
  }
  if (statusText !== null && waiting !== null && row.status !== "finished") {
    return `${statusText} · ${waiting}`;
  }
  return waiting ?? statusText ?? context;
}

// What a running tool operation does, cut to 120 characters.
export function doingText(operation: { name: string; args: Record<string, unknown> }): string {
  const keys = ["command", "path", "file_path", "filePath", "pattern", "query", "url"];
  const argument = keys
    .map((key) => operation.args[key])
    .find((value): value is string => typeof value === "string" && value.trim() !== "");
  const text = (argument === undefined ? operation.name : `${operation.name} ${argument}`).replace(/\s+/g, " ");
  return text.length > 120 ? `${text.slice(0, 119)}…` : text;
}

export function elapsedText(ms: number): string {
  const total = Math.max(0, Math.floor(ms / 1000));
  const hours = Math.floor(total / 3600);
  const minutes = Math.floor((total % 3600) / 60);
  const seconds = String(total % 60).padStart(2, "0");
  return hours > 0 ? `${String(hours)}:${String(minutes).padStart(2, "0")}:${seconds}` : `${String(minutes)}:${seconds}`;
}

export function sinceText(ms: number): string {
  const minutes = Math.floor(ms / 60_000);
  if (minutes < 1) return t("now");
  if (minutes < 60) return `${String(minutes)} min`;
  const hours = Math.floor(minutes / 60);
  if (hours < 24) return `${String(hours)} h`;
  const days = Math.floor(hours / 24);
  if (days < 60) return `${String(days)} d`;
  return t("{months} mo", { months: String(Math.floor(days / 30)) });
}

// The folder a Journey works in as the row's title shows it, shortened below the home folder:
// its own, else the one a Journey without a folder of its own works in ("~/Ostrel Journeys/<id>",
// as the header says once the Journey is open).
export function folderText(projectPath: string | undefined, home: string | null, journeyId: string): string {
  // eslint-disable-next-line texts/from-tables -- a folder's name
  if (projectPath === undefined || projectPath.trim() === "") return `~/Ostrel Journeys/${journeyId}`;
  if (home !== null && home !== "") {
    const base = home.replace(/[\\/]+$/, "");
    if (projectPath === base) return "~";
    if (projectPath.startsWith(`${base}/`) || projectPath.startsWith(`${base}\\`)) {
      return `~/${projectPath.slice(base.length + 1).replace(/\\/g, "/")}`;
    }
  }
  return projectPath;
}

// Moving the pinned list.
export function pinFirst(pinned: string[], id: string): string[] {
  return [id, ...pinned.filter((other) => other !== id)];
}

export function movePinned(pinned: string[], id: string, step: -1 | 1): string[] {
  const at = pinned.indexOf(id);
  const to = at + step;
  if (at < 0 || to < 0 || to >= pinned.length) return pinned;
  const next = [...pinned];
  next.splice(at, 1);
  next.splice(to, 0, id);
  return next;
}

// Puts `id` before or after `target` in the pinned list; null when nothing would change.
export function placePinned(pinned: string[], id: string, target: string, side: "before" | "after"): string[] | null {
  if (id === target) return null;
  const rest = pinned.filter((other) => other !== id);
  const at = rest.indexOf(target);
  if (at < 0) return null;
  rest.splice(side === "before" ? at : at + 1, 0, id);
  return rest.every((other, index) => other === pinned[index]) ? null : rest;
}

export type DropSide = "before" | "after" | "into" | "root";

export type MovePlan =
  | { kind: "refused"; text: string }
  | { kind: "unchanged" }
  | { kind: "move"; parentId: string | null; position: number; description: string; progress: string; completion: string };

export const missingDragged: SimpleKey = "That Journey is no longer in the tree. Reload the Journey tree and try again.";
export const alreadyThere: SimpleKey = "It is already there.";

function isWithin(ancestor: RegistryJourney, id: string): boolean {
  return ancestor.children.some((child) => child.id === id || isWithin(child, id));
}

export function movePlan(
  index: SearchIndex,
  roots: RegistryJourney[],
  draggedId: string,
  targetId: string | null,
  side: DropSide,
): MovePlan {
  const dragged = index.byId.get(draggedId);
  if (dragged === undefined) return { kind: "refused", text: t(missingDragged) };
  const name = dragged.journey.name;
  const siblingsOf = (parentId: string | null) =>
    (parentId === null ? roots : (index.byId.get(parentId)?.journey.children ?? [])).filter(
      (journey) => journey.id !== draggedId,
    );
  let parentId: string | null;
  let position: number;
  let where: string;
  if (side === "root" || targetId === null) {
    parentId = null;
    position = 0;
    where = t("to the root, as the first Journey");
  } else {
    const target = index.byId.get(targetId);
    if (target === undefined) return { kind: "refused", text: t(missingDragged) };
    if (side === "into") {
      if (targetId === draggedId) return { kind: "refused", text: t("A Journey cannot be moved into itself.") };
      if (isWithin(dragged.journey, targetId)) {
        return { kind: "refused", text: t("{name} cannot be moved into {target}, which is already inside it.", { name, target: target.journey.name }) };
      }
      parentId = targetId;
      position = siblingsOf(targetId).length;
      where =
        position === 0
          ? t("into {name}, as its first Journey", { name: target.journey.name })
          : tn("into {name}, after its {count} Journeys", position, { name: target.journey.name });
    } else {
      parentId = target.parentId;
      if (targetId === draggedId) {
        return { kind: "unchanged" };
      }
      if (parentId !== null && (parentId === draggedId || isWithin(dragged.journey, parentId))) {
        const parent = index.byId.get(parentId);
        return {
          kind: "refused",
          text: t("{name} cannot be moved into {target}, which is already inside it.", { name, target: parent?.journey.name ?? parentId }),
        };
      }
      const siblings = siblingsOf(parentId);
      position = siblings.findIndex((journey) => journey.id === targetId) + (side === "after" ? 1 : 0);
      const parentName = parentId === null ? null : (index.byId.get(parentId)?.journey.name ?? parentId);
      const targetName = target.journey.name;
      where =
        parentName === null
          ? side === "before"
            ? t("to the root, above {target}", { target: targetName })
            : t("to the root, below {target}", { target: targetName })
          : side === "before"
            ? t("into {parent}, above {target}", { parent: parentName, target: targetName })
            : t("into {parent}, below {target}", { parent: parentName, target: targetName });
    }
  }
  if (parentId === dragged.parentId) {
    const current = Math.min(dragged.index, siblingsOf(parentId).length);
    if (current === position) return { kind: "unchanged" };
  }
  return {
    kind: "move",
    parentId,
    position,
    description: t("Move {name} {where}.", { name, where }),
    progress: t("Moving {name} {where}…", { name, where }),
    completion: t("Moved {name} {where}.", { name, where }),
  };
}

// The side of a row the pointer is over: top quarter before, bottom quarter after.
export function treeDropSide(offsetY: number, height: number): "before" | "after" | "into" {
  if (offsetY < height / 4) return "before";
  if (offsetY >= (height * 3) / 4) return "after";
  return "into";
}
