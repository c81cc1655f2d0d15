// A Journey's Desktop Conversations under its sidebar row: the first six visible, the
// hidden section, the "New" button, the status line and each entry's menu.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";

import { useRoot } from "../store";
import {
  hideConversation,
  hideOtherConversations,
  openCreateDialog,
  openDeleteDialog,
  openRenameDialog,
  revealConversation,
} from "./conversationLifecycle";
import { conversationKey, emptyList, selectConversation, setListFold } from "./conversations";
import type { ConversationEntry } from "./state";
import { isBusy, withWorking, workMarks } from "./runState";
import { registryIndex } from "./registryIndex";
import { useSelection } from "./useSelection";
import { Icon } from "../icons";
import { t, tn } from "../texts";

const shownAtOnce = 6;

interface MenuAt {
  entry: ConversationEntry;
  x: number;
  y: number;
  hidden: boolean;
}

function EntryMenu({ journeyId, menu, busy, others, onClose }: { journeyId: string; menu: MenuAt; busy: boolean; others: number; onClose: (refocus: boolean) => void }) {
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    ref.current?.querySelector<HTMLElement>("[role='menuitem']:not(:disabled)")?.focus();
    const onDown = (event: PointerEvent) => {
      if (!(event.target instanceof Node) || ref.current?.contains(event.target) !== true) onClose(false);
    };
    window.addEventListener("pointerdown", onDown);
    return () => {
      window.removeEventListener("pointerdown", onDown);
    };
  }, [onClose]);
  const run = (action: () => void) => () => {
    onClose(false);
    action();
  };
  const left = Math.min(menu.x, window.innerWidth - 290);
  const top = Math.min(menu.y, window.innerHeight - 150);
  return (
    <div
      ref={ref}
      className="journey-menu"
      role="menu"
      aria-label={t("{title} options", { title: menu.entry.title })}
      style={{ left, top }}
      onKeyDown={(event) => {
        if (event.key === "Escape") {
          event.preventDefault();
          onClose(true);
        }
      }}
    >
      <button type="button" role="menuitem" disabled={busy} onClick={run(() => { openRenameDialog(journeyId, menu.entry.conversationId); })}>
        {t("Rename Conversation…")}
      </button>
      {menu.hidden ? (
        <button type="button" role="menuitem" title={t("Puts it back in this Journey's conversation list.")} onClick={run(() => { revealConversation(journeyId, conversationKey(menu.entry)); })}>
          {t("Reveal in List")}
        </button>
      ) : (
        <button type="button" role="menuitem" title={t("Only hides it from this list. Nothing is deleted, and you can reveal it again.")} onClick={run(() => { hideConversation(journeyId, menu.entry); })}>
          {t("Hide from List (can be revealed)")}
        </button>
      )}
      {others > 0 && (
        <button type="button" role="menuitem" title={t("Only hides them from this list. Nothing is deleted, and each one can be revealed.")} onClick={run(() => { hideOtherConversations(journeyId, menu.entry); })}>
          {t("Hide Other {others} (can be revealed)", { others: others })}
        </button>
      )}
      <hr role="separator" />
      <button type="button" role="menuitem" disabled={busy} onClick={run(() => { openDeleteDialog(journeyId, menu.entry.conversationId); })}>
        {t("Delete Conversation…")}
      </button>
    </div>
  );
}

export function ConversationList({ journeyId, depth }: { journeyId: string; depth: number }) {
  const list = useRoot((state) => state.journeys.lists[journeyId]) ?? emptyList();
  const hiddenKeys = useRoot((state) => state.preferences.hiddenConversationIdsByJourneyId[journeyId]);
  const selection = useSelection();
  const lifecycleRunning = useRoot((state) => state.journeys.lifecycleRunning);
  const action = useRoot((state) => state.journeys.actionMessage);
  const activeJourney = useRoot((state) => state.frame.activeJourneyId);
  const leases = useRoot((state) => state.journeys.runInputs.occupancy.entries);
  const marks = useMemo(() => workMarks(journeyId, leases), [journeyId, leases]);
  const [menu, setMenu] = useState<MenuAt | null>(null);
  const name = registryIndex().byId.get(journeyId)?.journey.name ?? journeyId;
  const runs = useRoot((state) => state.journeys.runInputs.runs);
  const admissionWaiting = useRoot((state) => state.journeys.runInputs.admissionWaiting);
  const selectedThread = useRoot((state) =>
    state.journeys.thread.kind === "ready" && state.journeys.thread.thread.journeyId === journeyId ? state.journeys.thread.thread.threadId : null,
  );
  // Only the selected Journey's list is ever busy.
  const busy =
    activeJourney === journeyId &&
    (lifecycleRunning ||
      admissionWaiting ||
      runs.some((run) => run.journeyId === journeyId && run.threadId === selectedThread && isBusy(run)));
  const selectedId = selection?.kind === "desktop_conversation" && selection.journeyId === journeyId ? selection.conversationId : null;
  // The catalog counts a conversation's messages once its turn is settled: while one runs,
  // the run's own count (its question and the answer being written) is the true one, and
  // the transcript's for the conversation it holds (a question a quit left unanswered).
  const loaded = useRoot((state) => state.journeys.runInputs.loaded);
  const shownCount = (entry: ConversationEntry) =>
    Math.max(
      entry.messageCount,
      loaded !== null && loaded.journeyId === journeyId && loaded.threadId === entry.threadId ? loaded.count : 0,
      ...runs.filter((run) => run.journeyId === journeyId && run.threadId === entry.threadId).map((run) => run.messages ?? 0),
    );

  const { visible, hidden } = useMemo(() => {
    const keys = new Set(hiddenKeys ?? []);
    const shown: { entry: ConversationEntry; hidden: boolean }[] = [];
    const away: ConversationEntry[] = [];
    for (const entry of list.entries) {
      const isHidden = keys.has(conversationKey(entry));
      if (isHidden && entry.conversationId !== selectedId) away.push(entry);
      else shown.push({ entry, hidden: isHidden });
    }
    return { visible: shown, hidden: away };
  }, [list.entries, hiddenKeys, selectedId]);

  const shown = list.showAll ? visible : visible.slice(0, shownAtOnce);
  const notShownWorking = visible.slice(shownAtOnce).filter(({ entry }) => marks.has(entry.threadId)).length;
  const hiddenWorking = hidden.filter((entry) => marks.has(entry.threadId)).length;
  const refocus = useRef<HTMLElement | null>(null);
  const closeMenu = useCallback((back: boolean) => {
    setMenu(null);
    if (back) refocus.current?.focus();
  }, []);
  let line: string | null = null;
  if (list.status === "idle" || list.status === "loading") line = t("Loading conversations…");
  else if (list.status === "error") line = list.error ?? t("Conversations are unavailable.");
  else if (list.entries.length === 0) line = t("No additional conversations yet.");

  const openMenu = (entry: ConversationEntry, isHidden: boolean, x: number, y: number) => {
    refocus.current = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    selectConversation(journeyId, entry.conversationId);
    setMenu({ entry, hidden: isHidden, x, y });
  };

  return (
    <div className="conversation-list" data-testid="conversation-list" data-journey-id={journeyId} style={{ marginLeft: `${String(16 + depth * 14)}px` }}>
      <div className="conversation-list-head">
        <span>
          {t("Conversations")}{" "}<span className="conversation-count">{list.entries.length}</span>
        </span>
        <button
          type="button"
          aria-label={t("Create new conversation in {name}", { name: name })}
          title={t("New conversation")}
          disabled={busy}
          onClick={() => {
            void openCreateDialog(journeyId);
          }}
        >
          {busy ? (
            t("Working…")
          ) : (
            <span className="icon-label">
              <Icon name="plus" size={12} />
              {t("New")}
            </span>
          )}
        </button>
      </div>
      <p className="conversation-status" role="status" data-testid="conversation-status">
        {line}
        {list.status === "ready" && (list.note ?? null) !== null && (
          <span className="conversation-note" data-testid="conversation-note">
            {list.note}
          </span>
        )}
        {action !== null && action.journeyId === journeyId && activeJourney === journeyId && (
          <span className="action-message" data-testid="conversation-action">
            {action.text}
          </span>
        )}
      </p>
      <ul>
        {shown.map(({ entry, hidden: isHidden }) => (
          <li key={entry.conversationId}>
            <button
              type="button"
              className="conversation-entry"
              data-testid="conversation-entry"
              data-conversation-id={entry.conversationId}
              aria-current={entry.conversationId === selectedId ? "page" : undefined}
              onClick={() => {
                selectConversation(journeyId, entry.conversationId);
              }}
              onContextMenu={(event) => {
                event.preventDefault();
                openMenu(entry, isHidden, event.clientX, event.clientY);
              }}
              onKeyDown={(event) => {
                if (event.key === "ContextMenu" || (event.key === "F10" && event.shiftKey)) {
                  event.preventDefault();
                  const rect = event.currentTarget.getBoundingClientRect();
                  openMenu(entry, isHidden, rect.left + 20, rect.bottom + 4);
                }
              }}
            >
              <span className="conversation-glyph" aria-hidden="true">
                <Icon name="diamond" size="0.75em" />
              </span>
              <span className="conversation-title">{entry.title}</span>
              <span className="conversation-meta">
                {(() => {
                  const count = shownCount(entry) === 0 ? t("Not started") : tn("{count} messages", shownCount(entry));
                  return isHidden ? t("{count} · Hidden", { count }) : count;
                })()}
              </span>
              {marks.has(entry.threadId) && (
                <span className="work-mark" data-testid="work-mark">
                  {marks.get(entry.threadId) === "working" ? t("Working") : t("Finishing")}
                </span>
              )}
            </button>
          </li>
        ))}
      </ul>
      {visible.length > shownAtOnce && (
        <button
          type="button"
          className="show-more"
          onClick={() => {
            setListFold(journeyId, { showAll: !list.showAll });
          }}
        >
          {list.showAll
            ? t("Show less")
            : withWorking(t("Show {count} more", { count: visible.length - shownAtOnce }), notShownWorking)}
        </button>
      )}
      {hidden.length > 0 && (
        <div className="hidden-conversations">
          <button
            type="button"
            aria-expanded={list.hiddenOpen}
            title={
              hiddenWorking > 0
                ? t("Hidden only from this list. Nothing was deleted. Some hidden conversations are working.")
                : t("Hidden only from this list. Nothing was deleted.")
            }
            onClick={() => {
              setListFold(journeyId, { hiddenOpen: !list.hiddenOpen });
            }}
          >
            {withWorking(t("{count} hidden", { count: hidden.length }), hiddenWorking)}
          </button>
          {list.hiddenOpen && (
            <>
              <p>{t("Hidden only from this list. Nothing was deleted, and revealing puts it back.")}</p>
              <ul>
                {hidden.map((entry) => (
                  <li key={entry.conversationId}>
                    {entry.title}
                    <button
                      type="button"
                      title={t("Put this conversation back in the list")}
                      onClick={() => {
                        revealConversation(journeyId, conversationKey(entry));
                      }}
                    >
                      {t("Reveal")}
                    </button>
                  </li>
                ))}
              </ul>
              <button
                type="button"
                onClick={() => {
                  revealConversation(journeyId, null);
                }}
              >
                {t("Reveal all {count}", { count: hidden.length })}
              </button>
            </>
          )}
        </div>
      )}
      {menu !== null && (
        <EntryMenu
          journeyId={journeyId}
          menu={menu}
          busy={busy}
          others={Math.max(0, list.entries.length - 1)}
          onClose={closeMenu}
        />
      )}
    </div>
  );
}
