// The sidebar's menus: a Journey's options menu (from a right click, the context-menu
// key or Shift+F10 on its row) and the Journey tree options of the view switch.
import { useCallback, useEffect, useRef, useState, type KeyboardEvent, type MouseEvent } from "react";

import { usePopover } from "../modal";
import { useRoot } from "../store";
import { deletionGate, openAdministration } from "./activity";
import { openCreateDialog } from "./conversationLifecycle";
import { collapseAll, expandAll, movePin, openJourney, reloadTree, toggleCollapsed, togglePin } from "./sidebar";
import { useIndex } from "./sidebarHooks";
import { Icon } from "../icons";
import { t } from "../texts";

export interface MenuPlace {
  id: string;
  x: number;
  y: number;
}

export function menuOpener(id: string, open: (place: MenuPlace) => void) {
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

export function JourneyMenu({ place, onClose, treeOrder }: { place: MenuPlace; onClose: () => void; treeOrder: boolean }) {
  const pinned = useRoot((state) => state.preferences.pinnedJourneyIds);
  const collapsed = useRoot((state) => state.preferences.collapsedJourneyIds);
  const inputs = useRoot((state) => state.journeys.runInputs);
  const index = useIndex();
  const ref = useRef<HTMLDivElement>(null);
  const entry = index.byId.get(place.id);
  // Escape, wherever the focus is, and a press outside close it.
  usePopover(true, { element: ref, close: onClose });
  useEffect(() => {
    ref.current?.querySelector<HTMLElement>("[role^='menuitem']:not([aria-disabled='true'])")?.focus();
  }, []);
  if (entry === undefined) return null;
  const id = place.id;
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
      ? t("Move or delete its child Journeys first: {names}.", { names: children.map((child) => child.name).join(", ") })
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
      aria-label={t("{name} options", { name: entry.journey.name })}
      style={{ left: place.x, top: place.y }}
    >
      {item(t("Open Journey"), () => {
        openJourney(id, "pointer");
      })}
      {item(t("New Conversation…"), () => {
        void openCreateDialog(id);
      })}
      <button type="button" role="menuitemcheckbox" aria-checked={at >= 0} onClick={run(() => {
        togglePin(id);
      })}>
        {at >= 0 ? t("Unpin Journey") : t("Pin Journey")}
      </button>
      {at >= 0 && (
        <>
          {item(t("Move Up in Pinned"), () => {
            movePin(id, "up");
          }, at === 0)}
          {item(t("Move Down in Pinned"), () => {
            movePin(id, "down");
          }, at === pinned.length - 1)}
          {item(t("Move to Top of Pinned"), () => {
            movePin(id, "top");
          }, at === 0)}
        </>
      )}
      {treeOrder &&
        entry.journey.children.length > 0 &&
        item(collapsed.includes(id) ? t("Expand") : t("Collapse"), () => {
          toggleCollapsed(id);
        })}
      {item(t("Edit Journey…"), () => {
        openAdministration("edit", id);
      })}
      {item(t("Create Journey…"), () => {
        openAdministration("create", id);
      })}
      {item(t("Move Journey…"), () => {
        openAdministration("move", id);
      })}
      <button
        type="button"
        role="menuitem"
        aria-disabled={deleteRefusal !== null}
        disabled={deleteRefusal !== null}
        title={deleteRefusal ?? t("Delete this Journey and everything that belongs to it, after a list of what will go.")}
        onClick={run(() => {
          openAdministration("delete", id);
        })}
      >
        {t("Delete Journey…")}
      </button>
    </div>
  );
}

export function useMenu() {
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

// The Journey tree options, opened from the "Journeys" view button's context menu.
export function TreeOptionsMenu({ place, onClose }: { place: { x: number; y: number }; onClose: () => void }) {
  const reloading = useRoot((state) => state.journeys.reloading);
  const layout = useRoot((state) => state.journeys.layout);
  const ref = useRef<HTMLDivElement>(null);
  // Escape and a press outside close it; its first item takes the focus.
  usePopover(true, { element: ref, close: onClose });
  useEffect(() => {
    ref.current?.querySelector<HTMLElement>("[role='menuitem']:not(:disabled)")?.focus();
  }, []);
  return (
    <div
      ref={ref}
      className="journey-menu"
      role="menu"
      aria-label={t("Journey tree options")}
      style={{ left: place.x, top: place.y }}
    >
      <button
        type="button"
        role="menuitem"
        onClick={() => {
          onClose();
          openAdministration("create", null);
        }}
      >
        <span className="icon-label">
          <Icon name="plus" size={14} />
          {t("Create Journey…")}
        </span>
      </button>
      <button
        type="button"
        role="menuitem"
        disabled={reloading}
        onClick={() => {
          onClose();
          void reloadTree();
        }}
      >
        <span className="icon-label">
          <Icon name="refresh" size={14} />
          {reloading ? t("Reloading…") : t("Reload Journey tree")}
        </span>
      </button>
      <button type="button" role="menuitem" disabled={layout === "list"} onClick={() => { collapseAll(); onClose(); }}>
        <span className="icon-label">
          <Icon name="collapseAll" size={14} />
          {t("Collapse all")}
        </span>
      </button>
      <button type="button" role="menuitem" disabled={layout === "list"} onClick={() => { expandAll(); onClose(); }}>
        <span className="icon-label">
          <Icon name="expandAll" size={14} />
          {t("Expand all")}
        </span>
      </button>
    </div>
  );
}
