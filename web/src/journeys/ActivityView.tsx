// The activity view (Journeys grouped by what they need: pinned, need you, working,
// idle) and the list layout of the Journeys view, both made of activity rows with the
// lines of the conversations in motion or worked lately under each.
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";

import { useRoot, type JourneyEntry } from "../store";
import { applyFreeze, freezeRows, type FrozenGroup } from "./activity";
import { ConversationList } from "./ConversationList";
import { openThread, toggleConversationList } from "./conversations";
import {
  activityGroups,
  contextText,
  elapsedText,
  listRows,
  recentList,
  rowLine,
  searchMatches,
  sinceText,
  sortByRecent,
  statusGroup,
  waitingText,
  type ActivityGroupName,
  type ActivityRow,
  type JourneyAgentStatus,
} from "./model";
import { ConversationsToggle, JourneyAppearanceMark, SidebarEmpty, StatusBadge } from "./rows";
import type { JourneyWork } from "./runState";
import { openJourney, readTurnOutcomes } from "./sidebar";
import { usePinnedDrop } from "./SidebarDragDrop";
import { rowKeyDown, useIndex, useSecondClock, useStatusOf, useWaitingCounts, useWorkOf } from "./sidebarHooks";
import { menuOpener, type MenuPlace } from "./SidebarMenus";
import { t } from "../texts";
import { Icon } from "../icons";

// A conversation in motion or worked lately, under an activity or list row.
interface ConversationLine {
  threadId: string;
  title: string;
  status: JourneyAgentStatus;
  seen: boolean;
  doing: string | null;
  startedAt: number | null;
  workedAt: number | null;
}

const dayMs = 24 * 60 * 60 * 1000;

function useConversationLines(): (id: string, status: JourneyAgentStatus, work: JourneyWork, now: number) => ConversationLine[] {
  const inputs = useRoot((state) => state.journeys.runInputs);
  const lists = useRoot((state) => state.journeys.lists);
  const worked = useRoot((state) => state.preferences.workedConversations);
  const finished = useRoot((state) => state.journeys.finished);
  return useCallback(
    (id, status, work, now) => {
      const list = lists[id];
      const own = list?.rootThreadId ?? null;
      const titleOf = (threadId: string, stored?: string) =>
        list?.entries.find((entry) => entry.threadId === threadId)?.title ?? (stored !== undefined && stored.trim() !== "" ? stored : "A conversation");
      const storedOf = (threadId: string) => worked.find((item) => item.journeyId === id && item.threadId === threadId);
      const lines: ConversationLine[] = [];
      const inMotion = new Set<string>();
      const workedTime = (threadId: string) => {
        const at = storedOf(threadId)?.lastWorkedAt;
        const parsed = at === undefined ? Number.NaN : Date.parse(at);
        return Number.isNaN(parsed) ? null : parsed;
      };
      if (work.ownerThreadId !== null && work.ownerThreadId !== own && work.locus !== "here") {
        const owner = work.ownerThreadId;
        inMotion.add(owner);
        lines.push({
          threadId: owner,
          title: titleOf(owner, storedOf(owner)?.title),
          status,
          seen: finished[id]?.acknowledgedAt !== undefined,
          doing: work.doing,
          startedAt: work.locus === "inside" ? work.startedAt : null,
          workedAt: workedTime(owner),
        });
      }
      for (const entry of inputs.occupancy.entries) {
        if (entry.journeyId !== id || entry.threadId === own || inMotion.has(entry.threadId)) continue;
        const working = entry.terminalState === "open" && (entry.leasePhase === "reserved" || entry.leasePhase === "running");
        const finishing = entry.leasePhase === "finalizing";
        if (!working && !finishing) continue;
        inMotion.add(entry.threadId);
        lines.push({
          threadId: entry.threadId,
          title: titleOf(entry.threadId, storedOf(entry.threadId)?.title),
          status: working ? "working" : "finishing",
          seen: false,
          doing: null,
          startedAt: null,
          workedAt: workedTime(entry.threadId),
        });
      }
      for (const item of worked) {
        if (item.journeyId !== id || item.threadId === own || inMotion.has(item.threadId)) continue;
        const at = Date.parse(item.lastWorkedAt);
        if (Number.isNaN(at) || now - at >= dayMs) continue;
        lines.push({ threadId: item.threadId, title: titleOf(item.threadId, item.title), status: "idle", seen: true, doing: null, startedAt: null, workedAt: at });
      }
      return lines;
    },
    [inputs, lists, worked, finished],
  );
}

function lineStatusText(line: ConversationLine): string | null {
  switch (line.status) {
    case "working":
      return line.doing ?? t("Working");
    case "finishing":
      return t("Finishing the turn");
    case "failed":
      return t("The last turn failed");
    case "interrupted":
      return t("The last turn was interrupted");
    case "finished":
      return line.seen ? null : t("Finished. Open it to read the answer");
    case "idle":
      return null;
  }
}

function ConversationLines({ journeyId, journeyName, lines, now }: { journeyId: string; journeyName: string; lines: ConversationLine[]; now: number }) {
  if (lines.length === 0) return null;
  return (
    <ul className="conversation-lines">
      {lines.map((line) => {
        const working = line.status === "working";
        const time =
          working && line.startedAt !== null ? elapsedText(now - line.startedAt) : line.workedAt === null ? null : sinceText(now - line.workedAt);
        const text = lineStatusText(line);
        const label = [`${line.title}, in ${journeyName}`, text, time].filter((part): part is string => part !== null).join(", ");
        return (
          <li key={line.threadId}>
            <button
              type="button"
              className="conversation-line"
              data-testid="conversation-line"
              data-thread-id={line.threadId}
              aria-label={label}
              onClick={() => {
                void openThread(journeyId, line.threadId);
              }}
            >
              <StatusBadge name={line.title} status={line.status} />
              <span className="conversation-title">{line.title}</span>
              {time !== null && <span className="journey-time">{time}</span>}
              {text !== null && <span className="journey-line">{text}</span>}
              {working && <progress aria-label={t("{title} is working", { title: line.title })} />}
            </button>
          </li>
        );
      })}
    </ul>
  );
}

interface ShownActivityRow extends ActivityRow {
  id: string;
  work: JourneyWork;
}

function ActivityRowView({
  row,
  group,
  active,
  expanded,
  now,
  lines,
  onOpenMenu,
  onPointerDown,
  clickSuppressed,
  dropHint,
}: {
  row: ShownActivityRow;
  group: ActivityGroupName | "Journeys";
  active: boolean;
  expanded: boolean;
  now: number;
  lines: ConversationLine[];
  onOpenMenu: (place: MenuPlace) => void;
  onPointerDown: (id: string, event: React.PointerEvent) => void;
  clickSuppressed: () => boolean;
  dropHint: "before" | "after" | null;
}) {
  const { journey } = row.entry;
  const appearance = useRoot((state) => state.preferences.journeyAppearanceById[journey.id]);
  const image = useRoot((state) => state.journeys.images[journey.id]);
  const inside = row.work.locus === "inside";
  // Work inside a conversation is told by its conversation line: the row keeps to the
  // waiting text or the context, and an outcome is drawn as idle.
  const line = inside ? (waitingText(row.waitingCount) ?? contextText(row.entry)) : rowLine(row, row.work.doing);
  const shownStatus: JourneyAgentStatus =
    inside && (row.status === "finished" || row.status === "failed" || row.status === "interrupted") ? "idle" : row.status;
  const working = row.status === "working" && !inside;
  const time =
    working && row.startedAt !== null
      ? elapsedText(now - row.startedAt)
      : row.status === "working" || row.lastWorkedAt === null
        ? null
        : sinceText(now - row.lastWorkedAt);
  const opener = menuOpener(journey.id, onOpenMenu);
  const label = [journey.name, group === "Pinned" ? t("Pinned") : null, t(statusGroup(row)), line, time].filter(
    (part): part is string => part !== null,
  );
  return (
    <li>
      <div
        className={["activity-row", active ? "active" : "", dropHint === null ? "" : `drop-${dropHint}`].join(" ")}
        role="button"
        tabIndex={0}
        aria-current={active ? "page" : undefined}
        aria-label={label.join(", ")}
        title={[journey.name, line].filter((part): part is string => part !== null).join(" — ")}
        data-testid="activity-row"
        data-journey-id={journey.id}
        data-status={row.status}
        data-drag-zone="pinned"
        onClick={() => {
          if (clickSuppressed()) return;
          freezeRows();
          openJourney(journey.id, "pointer");
        }}
        onKeyDown={(event) => {
          if (opener.onKeyDownMenu(event)) return;
          if (event.target === event.currentTarget && (event.key === "Enter" || event.key === " ")) freezeRows();
          rowKeyDown(journey.id)(event);
        }}
        onContextMenu={opener.onContextMenu}
        onPointerDown={(event) => {
          onPointerDown(journey.id, event);
        }}
      >
        <JourneyAppearanceMark id={journey.id} appearance={appearance} image={image} tree={false} />
        <span className="journey-name">
          {journey.name}
          {row.pinned && (
            <span className="pin-mark">
              {" "}
              <Icon name="diamond" size="0.75em" />
            </span>
          )}
          {row.waitingCount > 0 && <span className="waiting-count"> {row.waitingCount}</span>}
        </span>
        {time !== null && <span className="journey-time" data-testid="journey-time">{time}</span>}
        <StatusBadge name={journey.name} status={shownStatus} inside={inside && (row.status === "working" || row.status === "finishing")} />
        <ConversationsToggle
          entry={row.entry}
          open={expanded}
          onToggle={() => {
            toggleConversationList(journey.id);
          }}
        />
        {line !== null && <span className="journey-line" data-testid="journey-line">{line}</span>}
        {working && <progress className="journey-progress" aria-label={t("{name} is working", { name: journey.name })} />}
      </div>
      {expanded ? (
        <ConversationList journeyId={journey.id} depth={0} />
      ) : (
        <ConversationLines journeyId={journey.id} journeyName={journey.name} lines={lines} now={now} />
      )}
    </li>
  );
}

// The activity and list rows of some Journeys, with their work and status.
function useActivityRows(): (entries: JourneyEntry[]) => ShownActivityRow[] {
  const pinned = useRoot((state) => state.preferences.pinnedJourneyIds);
  const lastWorked = useRoot((state) => state.preferences.lastWorkedAtByJourneyId);
  const finished = useRoot((state) => state.journeys.finished);
  const statusOf = useStatusOf();
  const workOf = useWorkOf();
  const waiting = useWaitingCounts();
  return useCallback(
    (entries: JourneyEntry[]) => {
      const pinnedSet = new Set(pinned);
      return entries.map((entry) => {
        const id = entry.journey.id;
        const worked = lastWorked[id];
        const parsed = worked === undefined ? Number.NaN : Date.parse(worked);
        const work = workOf(id);
        return {
          id,
          entry,
          work,
          status: statusOf(id),
          answerSeen: finished[id]?.acknowledgedAt !== undefined,
          waitingCount: waiting.get(id) ?? 0,
          pinned: pinnedSet.has(id),
          lastWorkedAt: Number.isNaN(parsed) ? null : parsed,
          startedAt: work.startedAt,
        };
      });
    },
    [pinned, lastWorked, finished, statusOf, workOf, waiting],
  );
}

const activityOrder: ActivityGroupName[] = ["Pinned", "Need you", "Working", "Idle"];
const listOrderGroups: readonly "Journeys"[] = ["Journeys"];

// The groups as shown: while a selection holds them, the layout shown when it began (a
// selection during the freeze only extends it). The layout is taken before the page is
// painted again, so the rows never visibly move.
function useFrozen<Name extends string, Row extends { id: string }>(
  groups: { name: Name; rows: Row[] }[],
  order: readonly Name[],
): { name: Name; rows: Row[] }[] {
  const frozenUntil = useRoot((state) => state.journeys.frozenUntil);
  const shown = useRef<FrozenGroup<Name>[]>([]);
  const [snapshot, setSnapshot] = useState<FrozenGroup<Name>[] | null>(null);
  const frozen = frozenUntil !== null;
  const result = applyFreeze(groups, frozen ? snapshot : null, order);
  useLayoutEffect(() => {
    setSnapshot(frozen ? shown.current : null);
  }, [frozen]);
  useLayoutEffect(() => {
    if (!frozen || snapshot !== null) shown.current = result.map((group) => ({ name: group.name, ids: group.rows.map((row) => row.id) }));
  });
  return result;
}

export function ActivityView({ openMenu }: { openMenu: (place: MenuPlace) => void }) {
  const index = useIndex();
  const registry = useRoot((state) => state.frame.registry);
  const query = useRoot((state) => state.journeys.query);
  const active = useRoot((state) => state.frame.activeJourneyId);
  const pinned = useRoot((state) => state.preferences.pinnedJourneyIds);
  const recent = useRoot((state) => state.preferences.recentJourneyIds);
  const expandedLists = useRoot((state) => state.preferences.expandedConversationJourneyIds);
  const linesOf = useConversationLines();
  const searching = query.trim() !== "";

  const outcomeIds = useMemo(
    () => recentList(index.entries, registry.roots, { recentJourneyIds: recent, pinnedJourneyIds: pinned }, active).map((entry) => entry.journey.id),
    [index, registry, recent, pinned, active],
  );
  useEffect(() => {
    readTurnOutcomes(outcomeIds);
  }, [outcomeIds]);

  const rowsOf = useActivityRows();
  const computed = useMemo(() => {
    const entries = searching ? sortByRecent(searchMatches(index, query), recent) : index.entries;
    return activityGroups(rowsOf(entries), pinned);
  }, [searching, index, query, recent, pinned, rowsOf]);
  const groups = useFrozen(computed, activityOrder);
  const anyWorking = groups.some((group) => group.rows.some((row) => row.status === "working"));
  const now = useSecondClock(anyWorking);

  const drop = usePinnedDrop(!searching);
  const expandedSet = useMemo(() => new Set(expandedLists), [expandedLists]);

  if (groups.length === 0) {
    return searching ? (
      <SidebarEmpty title={t("No Journey matches")} text={t("Clear the search to see every Journey.")} />
    ) : (
      <SidebarEmpty title={t("No Journeys yet")} text={t("Create a Journey from the Journeys view.")} />
    );
  }
  return (
    <div className="activity-view" data-testid="activity-view">
      {groups.map((group) => (
        <section key={group.name} className="activity-group" data-group={group.name}>
          {group.name !== "Pinned" && (
            <h3>
              {t(group.name)} <span className="group-count">{group.rows.length}</span>
            </h3>
          )}
          <ul>
            {group.rows.map((row) => {
              const id = row.entry.journey.id;
              return (
                <ActivityRowView
                  key={id}
                  row={row}
                  group={group.name}
                  active={id === active}
                  expanded={expandedSet.has(id)}
                  now={now}
                  lines={linesOf(id, row.status, row.work, now)}
                  onOpenMenu={openMenu}
                  onPointerDown={group.name === "Pinned" ? drop.onPointerDown : noDrag}
                  clickSuppressed={drop.clickSuppressed}
                  dropHint={drop.hintOf(id)}
                />
              );
            })}
          </ul>
        </section>
      ))}
      {drop.overlay}
    </div>
  );
}

function noDrag(): void {
  // Only pinned rows are dragged in the activity view.
}

// The list layout: activity-style rows in one group without a heading, pinned ones
// marked, held in place for a moment after a selection.
export function ListView({ openMenu }: { openMenu: (place: MenuPlace) => void }) {
  const index = useIndex();
  const order = useRoot((state) => state.journeys.listOrder);
  const hideInactive = useRoot((state) => state.preferences.hideInactiveJourneys);
  const lastWorked = useRoot((state) => state.preferences.lastWorkedAtByJourneyId);
  const active = useRoot((state) => state.frame.activeJourneyId);
  const expandedLists = useRoot((state) => state.preferences.expandedConversationJourneyIds);
  const rowsOf = useActivityRows();
  const linesOf = useConversationLines();
  const computed = useMemo(
    () => [{ name: "Journeys" as const, rows: rowsOf(listRows(index.entries, { order, hideInactive, lastWorked })) }],
    [rowsOf, index, order, hideInactive, lastWorked],
  );
  const groups = useFrozen(computed, listOrderGroups);
  const rows = useMemo(() => groups[0]?.rows ?? [], [groups]);
  const shownIds = useMemo(() => rows.map((row) => row.id), [rows]);
  useEffect(() => {
    readTurnOutcomes(shownIds);
  }, [shownIds]);
  const now = useSecondClock(rows.some((row) => row.status === "working"));
  const expandedSet = useMemo(() => new Set(expandedLists), [expandedLists]);
  if (rows.length === 0) {
    return <SidebarEmpty title={t("No Journeys yet")} text={t("Create one with New Journey.")} />;
  }
  return (
    <ul className="journey-list" data-testid="journey-list" data-layout="list" aria-label={t("Journeys")}>
      {rows.map((row) => (
        <ActivityRowView
          key={row.id}
          row={row}
          group="Journeys"
          active={row.id === active}
          expanded={expandedSet.has(row.id)}
          now={now}
          lines={linesOf(row.id, row.status, row.work, now)}
          onOpenMenu={openMenu}
          onPointerDown={noDrag}
          clickSuppressed={never}
          dropHint={null}
        />
      ))}
    </ul>
  );
}

function never(): boolean {
  return false;
}
