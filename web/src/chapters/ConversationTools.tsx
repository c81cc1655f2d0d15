// The reading tools in the conversation's header: the search and turn buttons, which
// toggle their panels, and the conversation menu with the chapter index and the items
// other areas put in it.
import { useEffect, useRef, useState, type ReactNode } from "react";

import { usePopover } from "../modal";
import { useRoot } from "../store";
import { t, type SimpleKey } from "../texts";
import { openChapterIndex, toggleNavigator, toggleSearch } from "./actions";
import { chaptersOf } from "./chapters";
import { SearchGlyph, TurnsGlyph } from "./icons";
import { Icon } from "../icons";

export const NO_CHAPTERS_NOTE: SimpleKey = "No chapters yet. This Conversation has not been compacted, so it is still one chapter.";

export interface ConversationToolsProps {
  threadReady: boolean;
  hasMessages: boolean;
  // An agent context reset runs.
  resetRunning: boolean;
  // The Journey's projections are loading.
  projectionsLoading: boolean;
  // This conversation compacts.
  compacting: boolean;
  // "View Journey Memory…", from the workspace that shows the memory panel.
  memoryItem: ReactNode;
  // The menu's last item, "Reset agent context…", from the area that resets.
  resetItem: ReactNode;
}

export function ConversationTools({ threadReady, hasMessages, resetRunning, projectionsLoading, compacting, memoryItem, resetItem }: ConversationToolsProps) {
  const searchOpen = useRoot((state) => state.chapters.searchOpen);
  const navigatorOpen = useRoot((state) => state.chapters.navigatorOpen);
  const hasChapters = useRoot((state) => chaptersOf(state).length > 0);
  const toolsOff = resetRunning || projectionsLoading || !hasMessages || !threadReady;
  const menuOff = compacting || !threadReady;
  const chaptersOff = compacting || resetRunning || projectionsLoading || !hasChapters || !threadReady;
  return (
    <div className="conversation-tools" role="toolbar" aria-label={t("Conversation tools")} data-testid="conversation-tools">
      <button
        type="button"
        className="tool-button"
        aria-label={t("Search active conversation")}
        title={t("Search conversation")}
        aria-pressed={searchOpen}
        disabled={toolsOff}
        onClick={toggleSearch}
      >
        <SearchGlyph />
      </button>
      <button
        type="button"
        className="tool-button"
        aria-label={t("Navigate active conversation turns")}
        title={t("Navigate turns")}
        aria-pressed={navigatorOpen}
        disabled={toolsOff}
        onClick={toggleNavigator}
      >
        <TurnsGlyph />
      </button>
      <ConversationMenu disabled={menuOff}>
        <button type="button" role="menuitem" data-testid="chapters-item" aria-label={t("Navigate conversation chapters")} aria-describedby={hasChapters ? undefined : "no-chapters-note"} disabled={chaptersOff} onClick={openChapterIndex}>
          {t("Chapters…")}
        </button>
        {!hasChapters && (
          <small className="menu-note" id="no-chapters-note">
            {t(NO_CHAPTERS_NOTE)}
          </small>
        )}
        {memoryItem}
        <hr role="separator" />
        {resetItem}
      </ConversationMenu>
    </div>
  );
}

// The "more" menu: choosing an item closes it, as do Escape and a press outside it.
function ConversationMenu({ disabled, children }: { disabled: boolean; children: ReactNode }) {
  const [open, setOpen] = useState(false);
  const anchor = useRef<HTMLDivElement | null>(null);
  const button = useRef<HTMLButtonElement | null>(null);
  const isOpen = open && !disabled;
  // Escape (wherever the focus is) and a press outside close it.
  usePopover(isOpen, {
    element: anchor,
    anchor: button,
    close: () => {
      setOpen(false);
    },
  });
  useEffect(() => {
    if (isOpen) anchor.current?.querySelector<HTMLElement>('[role="menuitem"]:not(:disabled)')?.focus();
  }, [isOpen]);
  return (
    <div className="conversation-menu" ref={anchor}>
      <button
        type="button"
        ref={button}
        className="tool-button"
        aria-label={t("Journey conversation menu")}
        title={t("Journey menu")}
        aria-haspopup="menu"
        aria-expanded={isOpen}
        disabled={disabled}
        onClick={() => {
          setOpen((value) => !value);
        }}
      >
        <Icon name="more" />
      </button>
      {isOpen && (
        <div
          role="menu"
          aria-label={t("Journey conversation menu")}
          className="conversation-menu-items"
          data-testid="conversation-menu"
          onClick={(event) => {
            const item = event.target instanceof Element ? event.target.closest('[role="menuitem"]') : null;
            if (item !== null && !(item instanceof HTMLButtonElement && item.disabled)) setOpen(false);
          }}
        >
          {children}
        </div>
      )}
    </div>
  );
}
