// The Journeys view as a tree (or, while searching, the matching Journeys): one row per
// Journey with its toggle, appearance, context, status and conversations, the rows
// indented by depth and movable by dragging.
import { memo, useEffect, useMemo } from "react";

import { useRoot, type JourneyEntry } from "../store";
import { freezeRows, openAdministration } from "./activity";
import { ConversationList } from "./ConversationList";
import { openThread, toggleConversationList } from "./conversations";
import { contextText, folderText, searchMatches, treeRows, waitingText, type JourneyAgentStatus, type TreeRow } from "./model";
import { ConversationsToggle, JourneyAppearanceMark, SidebarEmpty, StatusBadge, statusLabelWords } from "./rows";
import { openJourney, readTurnOutcomes, toggleCollapsed } from "./sidebar";
import { useTreeDrop } from "./SidebarDragDrop";
import { useIndex, useStatusOf, useWaitingCounts, useWorkOf, rowKeyDown } from "./sidebarHooks";
import { menuOpener, type MenuPlace } from "./SidebarMenus";
import type { JourneyWork } from "./runState";
import { Icon } from "../icons";
import { t, useLanguage } from "../texts";

function rowTitle(entry: JourneyEntry, words: string[], home: string | null): string {
  return `${[entry.journey.name, ...words].join(" — ")}\n${folderText(entry.journey.projectPath, home, entry.journey.id)}`;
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
  // Drawn again in the language the person chooses.
  useLanguage();
  const { row, active, pinned, status, waiting, expanded, home } = props;
  const { entry } = row;
  const { journey } = entry;
  const appearance = useRoot((state) => state.preferences.journeyAppearanceById[journey.id]);
  const image = useRoot((state) => state.journeys.images[journey.id]);
  const statusWordsShown = statusLabelWords(status);
  const waitingWords = waitingText(waiting);
  const words = [statusWordsShown, waitingWords, pinned ? t("Pinned") : null].filter((word): word is string => word !== null);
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
          openJourney(journey.id, "pointer");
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
            aria-label={row.collapsed ? t("Expand {name}", { name: journey.name }) : t("Collapse {name}", { name: journey.name })}
            onClick={(event) => {
              event.stopPropagation();
              toggleCollapsed(journey.id);
            }}
          >
            <Icon name={row.collapsed ? "chevronRight" : "chevronDown"} size={14} />
          </button>
        ) : (
          <span className="tree-toggle-space" />
        )}
        <JourneyAppearanceMark id={journey.id} appearance={appearance} image={image} tree />
        <span className="journey-name">
          {journey.name}
          {pinned && (
            <span className="pin-mark">
              {" "}
              <Icon name="diamond" size="0.75em" />
            </span>
          )}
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

export function JourneysView({ openMenu }: { openMenu: (place: MenuPlace) => void }) {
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

  const drop = useTreeDrop(layout === "tree" && !moveRunning);

  if (rows.length === 0) {
    if (searching) {
      return <SidebarEmpty title={t("No Journeys found for “{query}”", { query: query.trim() })} text={t("Try another search.")} />;
    }
    if (registry.roots.length === 0) {
      return (
        <SidebarEmpty
          title={t("No Journeys yet")}
          text={t("Create a Journey to begin.")}
          action={
            <button
              type="button"
              onClick={() => {
                openAdministration("create", null);
              }}
            >
              {t("Create a Journey")}
            </button>
          }
        />
      );
    }
    return <SidebarEmpty title={t("No active Journeys")} text={t("Show the inactive ones from the tree tools.")} />;
  }
  return (
    <>
      <ul className="journey-tree" data-testid="journey-tree" data-layout={layout} aria-label={t("Journeys")}>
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
              dropHint={drop.hintOf(id)}
              onPointerDown={drop.onPointerDown}
              onOpenMenu={openMenu}
              clickSuppressed={drop.clickSuppressed}
            />
          );
        })}
      </ul>
      {drop.overlay}
    </>
  );
}
