// The Journeys sidebar: its head (search, view switch, tree tools, messages) and the
// activity view, the Journeys view as a tree or a list, and the compact strip.
import {
  Fragment,
  memo,
  useCallback,
  useEffect,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
  type KeyboardEvent,
  type MouseEvent,
} from "react";

import { rootStore, useRoot, type JourneyEntry } from "../store";
import "./journeys.css";
import { ConversationList } from "./ConversationList";
import {
  activityGroups,
  agentStatus,
  alreadyThere,
  contextText,
  elapsedText,
  folderText,
  listRows,
  movePlan,
  placePinned,
  recentList,
  rowLine,
  searchMatches,
  sinceText,
  sortByRecent,
  statusGroup,
  statusWords,
  treeDropSide,
  treeRows,
  waitingText,
  type ActivityGroupName,
  type ActivityRow,
  type DropSide,
  type JourneyAgentStatus,
  type TreeRow,
} from "./model";
import { registryIndex } from "./registryIndex";
import { ConversationsToggle, JourneyAppearanceMark, StatusBadge, statusLabelWords } from "./rows";
import {
  chooseSidebarView,
  collapseAll,
  dropJourney,
  expandAll,
  movePin,
  readTurnOutcomes,
  reloadTree,
  selectJourney,
  setDragHint,
  setHideInactive,
  setLayout,
  setListOrder,
  setPinned,
  setQuery,
  toggleCollapsed,
  togglePin,
} from "./sidebar";
import { openCreateDialog, openThread, toggleConversationList } from "./conversations";
import { administrationOpenerOf, applyFreeze, deletionGate, freezeRows, type FrozenGroup } from "./activity";
import { journeyWork, type JourneyWork } from "./runState";
import { useRowDrag, type DragState } from "./useRowDrag";

const cancelText = "Release here to cancel. Esc also cancels.";

function useIndex() {
  const registry = useRoot((state) => state.frame.registry);
  return useMemo(() => registryIndex(registry), [registry]);
}

// Waiting messages per Journey: its own queue and its conversations' queues.
function useWaitingCounts(): Map<string, number> {
  const queues = useRoot((state) => state.drafts.queues);
  return useMemo(() => {
    const counts = new Map<string, number>();
    for (const [key, queue] of Object.entries(queues)) {
      const marker = key.indexOf("__conversation_");
      const id = marker < 0 ? key : key.slice(0, marker);
      counts.set(id, (counts.get(id) ?? 0) + queue.items.length);
    }
    return counts;
  }, [queues]);
}

// Each Journey's work (its running phase, owner and activity) and its status.
function useWorkOf(): (id: string) => JourneyWork {
  const inputs = useRoot((state) => state.journeys.runInputs);
  const lists = useRoot((state) => state.journeys.lists);
  const thread = useRoot((state) => state.journeys.thread);
  return useCallback(
    (id: string) => {
      const own = lists[id]?.rootThreadId ?? (thread.kind === "ready" && thread.thread.journeyId === id && !thread.thread.threadId.startsWith("desktop-thread-") ? thread.thread.threadId : null);
      return journeyWork(id, inputs, own);
    },
    [inputs, lists, thread],
  );
}

function useStatusOf(): (id: string) => JourneyAgentStatus {
  const outcomes = useRoot((state) => state.journeys.turnOutcomes);
  const finished = useRoot((state) => state.journeys.finished);
  const workOf = useWorkOf();
  return useCallback(
    (id: string) => {
      const work = workOf(id);
      return agentStatus({ compacting: work.compacting, phase: work.phase, finished: finished[id], outcome: outcomes[id] ?? null });
    },
    [outcomes, finished, workOf],
  );
}

// A clock that ticks every second while some row is working, else stands still.
function useSecondClock(running: boolean): number {
  const minute = useRoot((state) => state.frame.now);
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (!running) return undefined;
    const tick = () => {
      setNow(Date.now());
    };
    const first = window.setTimeout(tick, 0);
    const timer = window.setInterval(tick, 1000);
    return () => {
      window.clearTimeout(first);
      window.clearInterval(timer);
    };
  }, [running]);
  return running ? now : minute;
}

function rowKeyDown(id: string) {
  return (event: KeyboardEvent) => {
    if (event.target !== event.currentTarget) return;
    if (event.key === "Enter" || event.key === " ") {
      event.preventDefault();
      selectJourney(id, event.key === "Enter" ? "keyboard-enter" : "keyboard-space");
    }
  };
}

interface MenuPlace {
  id: string;
  x: number;
  y: number;
}

function menuOpener(id: string, open: (place: MenuPlace) => void) {
  return {
    onContextMenu: (event: MouseEvent) => {
      event.preventDefault();
      open({ id, x: event.clientX, y: event.clientY });
    },
    onKeyDownMenu: (event: KeyboardEvent<HTMLElement>) => {
      if (event.key === "ContextMenu" || (event.key === "F10" && event.shiftKey)) {
        event.preventDefault();
        const rect = event.currentTarget.getBoundingClientRect();
        open({ id, x: rect.left + 24, y: rect.top + 24 });
        return true;
      }
      return false;
    },
  };
}

function JourneyMenu({ place, onClose, treeOrder }: { place: MenuPlace; onClose: () => void; treeOrder: boolean }) {
  const pinned = useRoot((state) => state.preferences.pinnedJourneyIds);
  const collapsed = useRoot((state) => state.preferences.collapsedJourneyIds);
  const inputs = useRoot((state) => state.journeys.runInputs);
  const index = useIndex();
  const ref = useRef<HTMLDivElement>(null);
  const entry = index.byId.get(place.id);
  useEffect(() => {
    ref.current?.querySelector<HTMLElement>("[role^='menuitem']:not([aria-disabled='true'])")?.focus();
    const onDown = (event: PointerEvent) => {
      if (!(event.target instanceof Node) || ref.current?.contains(event.target) !== true) onClose();
    };
    window.addEventListener("pointerdown", onDown);
    return () => {
      window.removeEventListener("pointerdown", onDown);
    };
  }, [onClose]);
  if (entry === undefined) return null;
  const id = place.id;
  const opener = administrationOpenerOf();
  const children = entry.journey.children;
  const descendants: { id: string; name: string }[] = [];
  const collect = (journeys: typeof children) => {
    for (const journey of journeys) {
      descendants.push({ id: journey.id, name: journey.name });
      collect(journey.children);
    }
  };
  collect(children);
  const deleteRefusal =
    children.length > 0
      ? `Move or delete its child Journeys first: ${children.map((child) => child.name).join(", ")}.`
      : deletionGate(id, descendants, inputs);
  const at = pinned.indexOf(id);
  const run = (action: () => void) => () => {
    action();
    onClose();
  };
  const item = (label: string, action: () => void, disabled = false) => (
    <button type="button" role="menuitem" aria-disabled={disabled} disabled={disabled} onClick={run(action)}>
      {label}
    </button>
  );
  return (
    <div
      ref={ref}
      className="journey-menu"
      role="menu"
      aria-label={`${entry.journey.name} options`}
      style={{ left: place.x, top: place.y }}
      onKeyDown={(event) => {
        if (event.key === "Escape") {
          event.preventDefault();
          onClose();
        }
      }}
    >
      {item("Open Journey", () => {
        selectJourney(id, "pointer");
      })}
      {item("New Conversation…", () => {
        void openCreateDialog(id);
      })}
      <button type="button" role="menuitemcheckbox" aria-checked={at >= 0} onClick={run(() => {
        togglePin(id);
      })}>
        {at >= 0 ? "Unpin Journey" : "Pin Journey"}
      </button>
      {at >= 0 && (
        <>
          {item("Move Up in Pinned", () => {
            movePin(id, "up");
          }, at === 0)}
          {item("Move Down in Pinned", () => {
            movePin(id, "down");
          }, at === pinned.length - 1)}
          {item("Move to Top of Pinned", () => {
            movePin(id, "top");
          }, at === 0)}
        </>
      )}
      {treeOrder &&
        entry.journey.children.length > 0 &&
        item(collapsed.includes(id) ? "Expand" : "Collapse", () => {
          toggleCollapsed(id);
        })}
      {item("Edit Journey…", () => opener?.("edit", id), opener === null)}
      {item("Create Journey…", () => opener?.("create", id), opener === null)}
      {item("Move Journey…", () => opener?.("move", id), opener === null)}
      <button
        type="button"
        role="menuitem"
        aria-disabled={deleteRefusal !== null || opener === null}
        disabled={deleteRefusal !== null || opener === null}
        title={deleteRefusal ?? "Delete this Journey and everything that belongs to it, after a list of what will go."}
        onClick={run(() => opener?.("delete", id))}
      >
        Delete Journey…
      </button>
    </div>
  );
}

function useMenu() {
  const [place, setPlace] = useState<MenuPlace | null>(null);
  const returnFocus = useRef<HTMLElement | null>(null);
  const open = useCallback((next: MenuPlace) => {
    returnFocus.current = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    setPlace(next);
  }, []);
  const close = useCallback(() => {
    setPlace(null);
    returnFocus.current?.focus();
  }, []);
  return { place, open, close };
}

function rowTitle(entry: JourneyEntry, words: string[], home: string | null): string {
  return `${[entry.journey.name, ...words].join(" — ")}\n${folderText(entry.journey.projectPath, home)}`;
}

interface TreeRowProps {
  row: TreeRow;
  work: JourneyWork;
  freezeOnSelect: boolean;
  active: boolean;
  pinned: boolean;
  status: JourneyAgentStatus;
  waiting: number;
  expanded: boolean;
  home: string | null;
  search: boolean;
  dropHint: "before" | "after" | "into" | null;
  onPointerDown: (id: string, event: React.PointerEvent) => void;
  onOpenMenu: (place: MenuPlace) => void;
  clickSuppressed: () => boolean;
}

const JourneyTreeRow = memo(function JourneyTreeRow(props: TreeRowProps) {
  const { row, active, pinned, status, waiting, expanded, home } = props;
  const { entry } = row;
  const { journey } = entry;
  const appearance = useRoot((state) => state.preferences.journeyAppearanceById[journey.id]);
  const image = useRoot((state) => state.journeys.images[journey.id]);
  const statusWordsShown = statusLabelWords(status);
  const waitingWords = waitingText(waiting);
  const words = [statusWordsShown, waitingWords, pinned ? "Pinned" : null].filter((word): word is string => word !== null);
  const opener = menuOpener(journey.id, props.onOpenMenu);
  return (
    <li className="journey-tree-item">
      <div
        className={[
          "journey-row",
          active ? "active" : "",
          row.dimmed ? "dimmed" : "",
          props.dropHint === null ? "" : `drop-${props.dropHint}`,
        ].join(" ")}
        style={{ paddingLeft: `${String(8 + entry.depth * 14)}px` }}
        role="button"
        tabIndex={0}
        aria-current={active ? "page" : undefined}
        aria-label={[journey.name, ...words].join(", ")}
        title={rowTitle(entry, words, home)}
        data-testid="journey-row"
        data-journey-id={journey.id}
        data-drag-zone="tree"
        onClick={() => {
          if (props.clickSuppressed()) return;
          if (props.freezeOnSelect) freezeRows();
          selectJourney(journey.id, "pointer");
        }}
        onKeyDown={(event) => {
          if (opener.onKeyDownMenu(event)) return;
          if (props.freezeOnSelect && event.target === event.currentTarget && (event.key === "Enter" || event.key === " ")) freezeRows();
          rowKeyDown(journey.id)(event);
        }}
        onContextMenu={opener.onContextMenu}
        onPointerDown={(event) => {
          props.onPointerDown(journey.id, event);
        }}
      >
        {row.hasShownChildren && !props.search ? (
          <button
            type="button"
            className="tree-toggle"
            aria-label={`${row.collapsed ? "Expand" : "Collapse"} ${journey.name}`}
            onClick={(event) => {
              event.stopPropagation();
              toggleCollapsed(journey.id);
            }}
          >
            {row.collapsed ? "›" : "▾"}
          </button>
        ) : (
          <span className="tree-toggle-space" />
        )}
        <JourneyAppearanceMark id={journey.id} appearance={appearance} image={image} tree />
        <span className="journey-name">
          {journey.name}
          {pinned && <span className="pin-mark"> ◆</span>}
          {waiting > 0 && <span className="waiting-count"> {waiting}</span>}
        </span>
        <span className="journey-context">{contextText(entry) ?? "~"}</span>
        <StatusBadge
          name={journey.name}
          status={status}
          inside={props.work.locus === "inside"}
          onGo={
            props.work.ownerThreadId === null
              ? undefined
              : () => {
                  const owner = props.work.ownerThreadId;
                  if (owner !== null) void openThread(journey.id, owner);
                }
          }
        />
        <ConversationsToggle
          entry={entry}
          open={expanded}
          onToggle={() => {
            toggleConversationList(journey.id);
          }}
        />
      </div>
      {expanded && <ConversationList journeyId={journey.id} depth={entry.depth} />}
    </li>
  );
});

function dragLabel(drag: DragState, text: string | null): string {
  return drag.target === null ? cancelText : (text ?? alreadyThere);
}

function JourneysView({ openMenu }: { openMenu: (place: MenuPlace) => void }) {
  const index = useIndex();
  const registry = useRoot((state) => state.frame.registry);
  const query = useRoot((state) => state.journeys.query);
  const layout = useRoot((state) => state.journeys.layout);
  const active = useRoot((state) => state.frame.activeJourneyId);
  const pinned = useRoot((state) => state.preferences.pinnedJourneyIds);
  const collapsed = useRoot((state) => state.preferences.collapsedJourneyIds);
  const hideInactive = useRoot((state) => state.preferences.hideInactiveJourneys);
  const expandedLists = useRoot((state) => state.preferences.expandedConversationJourneyIds);
  const moveRunning = useRoot((state) => state.journeys.moveRunning);
  const home = useRoot((state) => state.frame.homeFolder);
  const statusOf = useStatusOf();
  const workOf = useWorkOf();
  const waiting = useWaitingCounts();
  const searching = query.trim() !== "";

  const collapsedSet = useMemo(() => new Set(collapsed), [collapsed]);
  const pinnedSet = useMemo(() => new Set(pinned), [pinned]);
  const expandedSet = useMemo(() => new Set(expandedLists), [expandedLists]);
  const tree = useMemo(
    () => treeRows(registry, index.entries, { hideInactive, activeJourneyId: active, collapsed: collapsedSet }),
    [registry, index, hideInactive, active, collapsedSet],
  );
  const matches = useMemo(() => (searching ? searchMatches(index, query) : null), [searching, index, query]);
  // The list layout without a search is ListView's.
  const rows: TreeRow[] = useMemo(() => {
    if (matches !== null) {
      return matches.map((entry) => ({ entry, dimmed: false, hasShownChildren: false, collapsed: false }));
    }
    return tree.rows;
  }, [matches, tree]);

  const shownIds = useMemo(() => rows.map((row) => row.entry.journey.id), [rows]);
  useEffect(() => {
    readTurnOutcomes(shownIds);
  }, [shownIds]);

  const treeLayout = layout === "tree";
  const onDrop = useCallback((drag: DragState) => {
    if (drag.target === null) {
      setDragHint(null);
      return;
    }
    const side = drag.target.id === null ? "root" : treeDropSide(drag.target.offsetY, drag.target.height);
    void dropJourney(drag.id, drag.target.id, side);
  }, []);
  const { drag, onPointerDown, clickSuppressed } = useRowDrag("tree", treeLayout && !moveRunning, onDrop);
  const plan = useMemo(() => {
    if (drag?.target == null) return null;
    const side: DropSide = drag.target.id === null ? "root" : treeDropSide(drag.target.offsetY, drag.target.height);
    return { side, plan: movePlan(index, registry.roots, drag.id, drag.target.id, side) };
  }, [drag, index, registry]);

  if (rows.length === 0) {
    if (searching) {
      return <Empty title={`No Journeys found for “${query.trim()}”`} text="Try another search." />;
    }
    if (registry.roots.length === 0) {
      return (
        <Empty
          title="No Journeys yet"
          text="Create a Journey to begin."
          action={
            <button
              type="button"
              disabled={administrationOpenerOf() === null}
              onClick={() => {
                administrationOpenerOf()?.("create", null);
              }}
            >
              Create a Journey
            </button>
          }
        />
      );
    }
    return <Empty title="No active Journeys" text="Show the inactive ones from the tree tools." />;
  }
  const planText =
    plan === null ? null : plan.plan.kind === "move" ? plan.plan.description : plan.plan.kind === "refused" ? plan.plan.text : null;
  return (
    <>
      <ul className="journey-tree" data-testid="journey-tree" data-layout={layout} aria-label="Journeys">
        {rows.map((row) => {
          const id = row.entry.journey.id;
          return (
            <JourneyTreeRow
              key={id}
              row={row}
              work={workOf(id)}
              freezeOnSelect={false}
              active={id === active}
              pinned={pinnedSet.has(id)}
              status={statusOf(id)}
              waiting={waiting.get(id) ?? 0}
              expanded={expandedSet.has(id)}
              home={home}
              search={searching}
              dropHint={drag?.target?.id === id && plan !== null && plan.side !== "root" ? plan.side : null}
              onPointerDown={onPointerDown}
              onOpenMenu={openMenu}
              clickSuppressed={clickSuppressed}
            />
          );
        })}
      </ul>
      {drag !== null && (
        <>
          <div className="root-zone" data-root-zone="" data-testid="root-zone">
            Drop here to make it a root Journey
          </div>
          <div className="drag-label" data-testid="drag-label" style={{ left: drag.x + 12, top: drag.y + 12 }}>
            {dragLabel(drag, planText)}
          </div>
        </>
      )}
    </>
  );
}

// The list layout: activity-style rows in one group without a heading, pinned ones
// marked, held in place for a moment after a selection.
function ListView({ openMenu }: { openMenu: (place: MenuPlace) => void }) {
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
    return <Empty title="No Journeys yet" text="Create one with New Journey." />;
  }
  return (
    <ul className="journey-list" data-testid="journey-list" data-layout="list" aria-label="Journeys">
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

function Empty({ title, text, action }: { title: string; text: string; action?: React.ReactNode }) {
  return (
    <div className="sidebar-empty" data-testid="sidebar-empty">
      <strong>{title}</strong>
      <span>{text}</span>
      {action}
    </div>
  );
}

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
      return line.doing ?? "Working";
    case "finishing":
      return "Finishing the turn";
    case "failed":
      return "The last turn failed";
    case "interrupted":
      return "The last turn was interrupted";
    case "finished":
      return line.seen ? null : "Finished. Open it to read the answer";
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
              {working && <progress aria-label={`${line.title} is working`} />}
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
  group: string;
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
  const label = [journey.name, group === "Pinned" ? "Pinned" : null, statusGroup(row), line, time].filter(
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
          selectJourney(journey.id, "pointer");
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
          {row.pinned && <span className="pin-mark"> ◆</span>}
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
        {working && <progress className="journey-progress" aria-label={`${journey.name} is working`} />}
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
const listOrderGroups = ["Journeys"] as const;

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

function ActivityView({ openMenu }: { openMenu: (place: MenuPlace) => void }) {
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

  const onDrop = useCallback((drag: DragState) => {
    const target = drag.target;
    if (target?.id == null) return;
    const side = target.offsetY < target.height / 2 ? "before" : "after";
    const next = placePinned(rootStore.get().preferences.pinnedJourneyIds, drag.id, target.id, side);
    if (next !== null) setPinned(next);
  }, []);
  const { drag, onPointerDown, clickSuppressed } = useRowDrag("pinned", !searching, onDrop);
  const expandedSet = useMemo(() => new Set(expandedLists), [expandedLists]);

  if (groups.length === 0) {
    return searching ? (
      <Empty title="No Journey matches" text="Clear the search to see every Journey." />
    ) : (
      <Empty title="No Journeys yet" text="Create a Journey from the Journeys view." />
    );
  }
  let dragText: string | null = null;
  if (drag !== null) {
    const target = drag.target;
    const targetEntry = target?.id == null ? undefined : index.byId.get(target.id);
    if (target === null || targetEntry === undefined || !pinned.includes(targetEntry.journey.id)) {
      dragText = cancelText;
    } else {
      const side = target.offsetY < target.height / 2 ? "before" : "after";
      dragText =
        placePinned(pinned, drag.id, targetEntry.journey.id, side) === null
          ? alreadyThere
          : `Place it ${side} ${targetEntry.journey.name}`;
    }
  }
  return (
    <div className="activity-view" data-testid="activity-view">
      {groups.map((group) => (
        <section key={group.name} className="activity-group" data-group={group.name}>
          {group.name !== "Pinned" && (
            <h3>
              {group.name} <span className="group-count">{group.rows.length}</span>
            </h3>
          )}
          <ul>
            {group.rows.map((row) => {
              const id = row.entry.journey.id;
              const dropSide =
                drag?.target?.id === id ? (drag.target.offsetY < drag.target.height / 2 ? "before" : "after") : null;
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
                  onPointerDown={group.name === "Pinned" ? onPointerDown : noDrag}
                  clickSuppressed={clickSuppressed}
                  dropHint={dropSide}
                />
              );
            })}
          </ul>
        </section>
      ))}
      {drag !== null && (
        <div className="drag-label" data-testid="drag-label" style={{ left: drag.x + 12, top: drag.y + 12 }}>
          {dragText}
        </div>
      )}
    </div>
  );
}

function noDrag(): void {
  // Only pinned rows are dragged in the activity view.
}

function CompactStrip() {
  const index = useIndex();
  const registry = useRoot((state) => state.frame.registry);
  const query = useRoot((state) => state.journeys.query);
  const active = useRoot((state) => state.frame.activeJourneyId);
  const pinned = useRoot((state) => state.preferences.pinnedJourneyIds);
  const recent = useRoot((state) => state.preferences.recentJourneyIds);
  const statusOf = useStatusOf();
  const entries = useMemo(() => {
    const list = recentList(index.entries, registry.roots, { recentJourneyIds: recent, pinnedJourneyIds: pinned }, active);
    return query.trim() === "" ? list : sortByRecent(searchMatches(index, query), recent);
  }, [index, registry, recent, pinned, active, query]);
  const kindOf = (id: string) =>
    recent.includes(id) ? "recent" : pinned.includes(id) ? "Pinned but not used recently" : "Selected";
  return (
    <ul className="compact-strip" data-testid="compact-strip">
      {entries.map((entry, at) => {
        const id = entry.journey.id;
        const kind = kindOf(id);
        const before = at === 0 ? null : kindOf(entries[at - 1]?.journey.id ?? "");
        const separator = kind !== before && kind !== "recent" ? kind : null;
        const status = statusOf(id);
        return (
          <Fragment key={id}>
            {separator !== null && <li className="strip-separator">{separator}</li>}
            <li>
              <button
                type="button"
                className={["journey-card", id === active ? "active" : ""].join(" ")}
                aria-label={[entry.journey.name, statusLabelWords(status)].filter((word): word is string => word !== null).join(", ")}
                title={`${entry.journey.name} — ${statusWords[status].title}`}
                onClick={() => {
                  selectJourney(id, "pointer");
                }}
              >
                {entry.journey.name.slice(0, 2)}
              </button>
            </li>
          </Fragment>
        );
      })}
    </ul>
  );
}

function SearchBox() {
  const query = useRoot((state) => state.journeys.query);
  const view = useRoot((state) => state.frame.sidebarView);
  const index = useIndex();
  const count = useMemo(() => (query.trim() === "" ? 0 : searchMatches(index, query).length), [index, query]);
  return (
    <div className="sidebar-search">
      <input
        type="search"
        placeholder="Search"
        aria-label="Search the sidebar"
        data-testid="sidebar-search"
        value={query}
        onChange={(event) => {
          setQuery(event.target.value);
        }}
        onKeyDown={(event) => {
          if (event.key === "Escape" && query !== "") {
            event.preventDefault();
            setQuery("");
          }
        }}
      />
      {query.trim() !== "" && view !== "personas" && (
        <p className="search-count" data-testid="search-count">
          {count} {count === 1 ? "Journey" : "Journeys"} for “{query.trim()}”
          <button
            type="button"
            aria-label="Clear search"
            onClick={() => {
              setQuery("");
            }}
          >
            × Clear
          </button>
        </p>
      )}
    </div>
  );
}

function ViewSwitch() {
  const view = useRoot((state) => state.frame.sidebarView);
  const total = useIndex().entries.length;
  const reloading = useRoot((state) => state.journeys.reloading);
  const [menu, setMenu] = useState<{ x: number; y: number } | null>(null);
  const buttonRef = useRef<HTMLButtonElement>(null);
  const layout = useRoot((state) => state.journeys.layout);
  const closeMenu = () => {
    setMenu(null);
    buttonRef.current?.focus();
  };
  return (
    <div className="view-switch" role="group" aria-label="Sidebar view">
      <button
        type="button"
        aria-pressed={view === "activity"}
        aria-label="Show Journey activity"
        title="Activity: what needs you, what is working, what is idle"
        onClick={() => {
          chooseSidebarView("activity");
        }}
      >
        ◎ Activity
      </button>
      <button
        ref={buttonRef}
        type="button"
        aria-pressed={view === "journeys"}
        aria-label="Show Journeys"
        title="Journeys: every Journey, as a list or a tree"
        onClick={() => {
          chooseSidebarView("journeys");
        }}
        onContextMenu={(event) => {
          event.preventDefault();
          setMenu({ x: event.clientX, y: event.clientY });
        }}
        onKeyDown={(event) => {
          if (event.key === "ContextMenu" || (event.key === "F10" && event.shiftKey)) {
            event.preventDefault();
            const rect = event.currentTarget.getBoundingClientRect();
            setMenu({ x: rect.left + 24, y: rect.top + 24 });
          }
        }}
      >
        ⌘ Journeys <span className="view-count">{total}</span>
      </button>
      {menu !== null && (
        <div
          className="journey-menu"
          role="menu"
          aria-label="Journey tree options"
          style={{ left: menu.x, top: menu.y }}
          onKeyDown={(event) => {
            if (event.key === "Escape") closeMenu();
          }}
        >
          <button
            type="button"
            role="menuitem"
            disabled={administrationOpenerOf() === null}
            onClick={() => {
              closeMenu();
              administrationOpenerOf()?.("create", null);
            }}
          >
            ＋ Create Journey…
          </button>
          <button
            type="button"
            role="menuitem"
            disabled={reloading}
            onClick={() => {
              closeMenu();
              void reloadTree();
            }}
          >
            ↻ {reloading ? "Reloading…" : "Reload Journey tree"}
          </button>
          <button type="button" role="menuitem" disabled={layout === "list"} onClick={() => { collapseAll(); closeMenu(); }}>
            ⊟ Collapse all
          </button>
          <button type="button" role="menuitem" disabled={layout === "list"} onClick={() => { expandAll(); closeMenu(); }}>
            ⊞ Expand all
          </button>
        </div>
      )}
    </div>
  );
}

function TreeTools() {
  const layout = useRoot((state) => state.journeys.layout);
  const order = useRoot((state) => state.journeys.listOrder);
  const hideInactive = useRoot((state) => state.preferences.hideInactiveJourneys);
  const registry = useRoot((state) => state.frame.registry);
  const active = useRoot((state) => state.frame.activeJourneyId);
  const index = useIndex();
  const hiddenCount = useMemo(
    () => (hideInactive ? treeRows(registry, index.entries, { hideInactive, activeJourneyId: active, collapsed: new Set() }).hiddenCount : 0),
    [hideInactive, registry, index, active],
  );
  return (
    <div className="tree-tools" role="group" aria-label="Journey tree tools">
      <button
        type="button"
        aria-label="Create new Journey"
        title="New Journey"
        disabled={administrationOpenerOf() === null}
        onClick={() => {
          // The new Journey's parent is the active Journey.
          administrationOpenerOf()?.("create", active);
        }}
      >
        ＋
      </button>
      <div role="group" aria-label="Show the Journeys as">
        <button type="button" aria-pressed={layout === "list"} onClick={() => { setLayout("list"); }}>
          List
        </button>
        <button type="button" aria-pressed={layout === "tree"} onClick={() => { setLayout("tree"); }}>
          Tree
        </button>
      </div>
      {layout === "list" && (
        <div role="group" aria-label="Order the list by">
          <button type="button" aria-pressed={order === "recent"} onClick={() => { setListOrder("recent"); }}>
            Recent
          </button>
          <button type="button" aria-pressed={order === "name"} onClick={() => { setListOrder("name"); }}>
            A–Z
          </button>
        </div>
      )}
      {(hiddenCount > 0 || !hideInactive) && (
        <button
          type="button"
          title={hideInactive ? "Show completed, paused and planned Journeys" : "Hide completed, paused and planned Journeys"}
          onClick={() => {
            setHideInactive(!hideInactive);
          }}
        >
          {hideInactive ? `Show ${String(hiddenCount)} inactive` : "Hide inactive"}
        </button>
      )}
    </div>
  );
}

function Messages() {
  const status = useRoot((state) => state.journeys.statusLine);
  const hint = useRoot((state) => state.journeys.dragHint);
  return (
    <>
      <p className="sidebar-status" role="status" data-testid="sidebar-status">
        {status?.text ?? ""}
      </p>
      <p className="drag-hint" role={hint?.alert === true ? "alert" : "status"} data-testid="drag-hint">
        {hint?.text ?? ""}
      </p>
    </>
  );
}

export function JourneysSidebar() {
  const view = useRoot((state) => state.frame.sidebarView);
  const compact = useRoot((state) => state.preferences.sidebarCompact);
  const query = useRoot((state) => state.journeys.query);
  const { place, open, close } = useMenu();
  const layout = useRoot((state) => state.journeys.layout);
  if (compact) {
    return <CompactStrip />;
  }
  return (
    <div className="journeys-sidebar" data-testid="journeys-sidebar">
      <SearchBox />
      <ViewSwitch />
      {view === "journeys" && query.trim() === "" && <TreeTools />}
      <Messages />
      <div className="sidebar-views">
        {view === "activity" && <ActivityView openMenu={open} />}
        {view === "journeys" &&
          (layout === "list" && query.trim() === "" ? <ListView openMenu={open} /> : <JourneysView openMenu={open} />)}
      </div>
      {place !== null && <JourneyMenu place={place} onClose={close} treeOrder={view === "journeys" && layout === "tree" && query.trim() === ""} />}
    </div>
  );
}
