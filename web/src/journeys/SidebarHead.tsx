// The sidebar's head: the search, the view switch, the Journeys view's tree tools, and
// the status and drag messages.
import { useMemo, useRef, useState } from "react";

import { usePersonaMatches } from "../personas";
import { useRoot } from "../store";
import { openAdministration } from "./activity";
import { searchMatches, treeRows } from "./model";
import { chooseSidebarView, setHideInactive, setLayout, setListOrder, setQuery } from "./sidebar";
import { useIndex } from "./sidebarHooks";
import { TreeOptionsMenu } from "./SidebarMenus";
import { Icon } from "../icons";
import { t, tn } from "../texts";

export function SearchBox() {
  const query = useRoot((state) => state.journeys.query);
  const view = useRoot((state) => state.frame.sidebarView);
  const index = useIndex();
  const count = useMemo(() => (query.trim() === "" ? 0 : searchMatches(index, query).length), [index, query]);
  const personaCount = usePersonaMatches(query);
  return (
    <div className="sidebar-search">
      <input
        type="search"
        placeholder={t("Search")}
        aria-label={t("Search the sidebar")}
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
      {query.trim() !== "" && (
        <p className="search-count" data-testid="search-count">
          {view === "personas"
            ? tn("{count} personas for “{query}”", personaCount, { query: query.trim() })
            : tn("{count} Journeys for “{query}”", count, { query: query.trim() })}
          <button
            type="button"
            aria-label={t("Clear search")}
            onClick={() => {
              setQuery("");
            }}
          >
            <span className="icon-label">
              <Icon name="close" size={12} />
              {t("Clear")}
            </span>
          </button>
        </p>
      )}
    </div>
  );
}

export function ViewSwitch() {
  const view = useRoot((state) => state.frame.sidebarView);
  const total = useIndex().entries.length;
  const personas = useRoot((state) => (state.personas.list.state === "ready" ? state.personas.list.personas.length : null));
  const [menu, setMenu] = useState<{ x: number; y: number } | null>(null);
  const buttonRef = useRef<HTMLButtonElement>(null);
  const closeMenu = () => {
    setMenu(null);
    buttonRef.current?.focus();
  };
  return (
    <div className="view-switch" role="group" aria-label={t("Sidebar view")}>
      <button
        type="button"
        aria-pressed={view === "activity"}
        aria-label={t("Show Journey activity")}
        title={t("Activity: what needs you, what is working, what is idle")}
        onClick={() => {
          chooseSidebarView("activity");
        }}
      >
        <span className="icon-label">
          <Icon name="activity" size={14} />
          {t("Activity")}
        </span>
      </button>
      <button
        ref={buttonRef}
        type="button"
        aria-pressed={view === "journeys"}
        aria-label={t("Show Journeys")}
        title={t("Journeys: every Journey, as a list or a tree")}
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
        <span className="icon-label">
          <Icon name="tree" size={14} />
          {t("Journeys")}{" "}<span className="view-count">{total}</span>
        </span>
      </button>
      <button
        type="button"
        aria-pressed={view === "personas"}
        aria-label={t("Show personas")}
        title={t("Personas: the voices Ostrel keeps")}
        data-testid="show-personas"
        onClick={() => {
          chooseSidebarView("personas");
        }}
      >
        <span className="icon-label">
          <Icon name="person" size={14} />
          {t("Personas")} {personas !== null && <span className="view-count">{personas}</span>}
        </span>
      </button>
      {menu !== null && <TreeOptionsMenu place={menu} onClose={closeMenu} />}
    </div>
  );
}

export function TreeTools() {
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
    <div className="tree-tools" role="group" aria-label={t("Journey tree tools")}>
      <button
        type="button"
        className="icon-button"
        aria-label={t("Create new Journey")}
        title={t("New Journey")}
        onClick={() => {
          // A root Journey: a child is made from its parent's own menu, so a new Journey
          // never becomes the open one's child without the person choosing it.
          openAdministration("create", null);
        }}
      >
        <Icon name="plus" />
      </button>
      <div role="group" aria-label={t("Show the Journeys as")}>
        <button type="button" aria-pressed={layout === "list"} onClick={() => { setLayout("list"); }}>
          {t("List")}
        </button>
        <button type="button" aria-pressed={layout === "tree"} onClick={() => { setLayout("tree"); }}>
          {t("Tree")}
        </button>
      </div>
      {layout === "list" && (
        <div role="group" aria-label={t("Order the list by")}>
          <button type="button" aria-pressed={order === "recent"} onClick={() => { setListOrder("recent"); }}>
            {t("Recent")}
          </button>
          <button type="button" aria-pressed={order === "name"} onClick={() => { setListOrder("name"); }}>
            {t("A–Z")}
          </button>
        </div>
      )}
      {(hiddenCount > 0 || !hideInactive) && (
        <button
          type="button"
          title={hideInactive ? t("Show completed, paused and planned Journeys") : t("Hide completed, paused and planned Journeys")}
          onClick={() => {
            setHideInactive(!hideInactive);
          }}
        >
          {hideInactive ? t("Show {hiddenCount} inactive", { hiddenCount }) : t("Hide inactive")}
        </button>
      )}
    </div>
  );
}

export function Messages() {
  const status = useRoot((state) => state.journeys.statusLine);
  const hint = useRoot((state) => state.journeys.dragHint);
  return (
    <>
      <p className="sidebar-status" role={status?.alert === true ? "alert" : "status"} data-testid="sidebar-status">
        {status?.text ?? ""}
      </p>
      <p className="drag-hint" role={hint?.alert === true ? "alert" : "status"} data-testid="drag-hint">
        {hint?.text ?? ""}
      </p>
    </>
  );
}
