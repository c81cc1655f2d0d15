// The sidebar's frame: the brand block, the settings button, the compact toggle, the
// Journey views and the resize handle.
import { useRef, type KeyboardEvent, type PointerEvent } from "react";

import { channelMarks, minSidebarWidth, setSidebarWidth, sidebarUpperBound, sidebarWidthForKey } from "../appearance";
import { Icon } from "../icons";
import { JourneysSidebar } from "../journeys";
import { openSettings, updatePreferences, useRoot } from "../store";
import { VersionChip } from "../updates";
import iconUrl from "./icon.svg";
import { isMacPlatform, shortcutLabel } from "./shortcut";
import { t } from "../texts";

export function toggleSidebarCompact(): void {
  updatePreferences((preferences) => ({ ...preferences, sidebarCompact: !preferences.sidebarCompact }));
}

export function Sidebar() {
  const channel = useRoot((state) => state.frame.runtimeChannel);
  const compact = useRoot((state) => state.preferences.sidebarCompact);
  const marks = channelMarks(channel);
  const toggleLabel = compact ? t("Expand Journey sidebar") : t("Collapse Journey sidebar");
  return (
    <aside className="sidebar" data-testid="sidebar">
      <div className="sidebar-brand">
        <span className="brand-mark" aria-hidden="true">
          <img className="brand-icon" src={iconUrl} alt="" />
          {marks.badge !== null && <span className={`channel-badge channel-badge-${channel}`}>{marks.badge}</span>}
        </span>
        {!compact && (
          <div className="brand-text">
            <h1 className="brand-title" data-testid="product-name">
              {marks.title}
              {marks.spoken !== null && <span className="visually-hidden"> {marks.spoken}</span>}
            </h1>
            <VersionChip />
          </div>
        )}
        <button
          type="button"
          className="sidebar-button icon-button"
          aria-label={t("Open settings")}
          title={t("Settings")}
          onClick={() => {
            openSettings();
          }}
        >
          <Icon name="gear" />
        </button>
        <button
          type="button"
          className="sidebar-button icon-button"
          aria-label={toggleLabel}
          title={t("{label} ({shortcut})", { label: toggleLabel, shortcut: shortcutLabel(isMacPlatform()) })}
          onClick={toggleSidebarCompact}
        >
          <Icon name={compact ? "chevronRight" : "chevronLeft"} />
        </button>
      </div>
      <JourneysSidebar />
      {!compact && <ResizeHandle />}
    </aside>
  );
}

function ResizeHandle() {
  const width = useRoot((state) => state.frame.sidebarWidth);
  const drag = useRef<{ startX: number; startWidth: number } | null>(null);
  const onKeyDown = (event: KeyboardEvent) => {
    const next = sidebarWidthForKey(event.key, width);
    if (next !== undefined) {
      event.preventDefault();
      setSidebarWidth(next);
    }
  };
  const onPointerDown = (event: PointerEvent<HTMLDivElement>) => {
    drag.current = { startX: event.clientX, startWidth: width };
    event.currentTarget.setPointerCapture(event.pointerId);
  };
  const onPointerMove = (event: PointerEvent) => {
    if (drag.current !== null) {
      setSidebarWidth(drag.current.startWidth + event.clientX - drag.current.startX);
    }
  };
  const onPointerEnd = () => {
    drag.current = null;
  };
  return (
    <div
      className="sidebar-resize"
      role="separator"
      aria-orientation="vertical"
      aria-label={t("Resize Journey sidebar")}
      aria-valuenow={width}
      aria-valuemin={minSidebarWidth}
      aria-valuemax={sidebarUpperBound(window.innerWidth)}
      tabIndex={0}
      onKeyDown={onKeyDown}
      onPointerDown={onPointerDown}
      onPointerMove={onPointerMove}
      onPointerUp={onPointerEnd}
      onPointerCancel={onPointerEnd}
    />
  );
}
