// The composer footer's context reading: how full the context window is, how sure the
// reading is (its title), and the menu of context window actions.
import { useEffect, useRef, useState } from "react";

import { usePopover } from "../modal";
import { useRoot } from "../store";
import { t, type SimpleKey } from "../texts";
import { compactionAvailability, ownStats, reading } from "./reading";

export const compactNote: SimpleKey = "Closes a chapter: Pi summarizes the conversation so far and continues on the summary.";

export interface CompactProps {
  // Starts the compaction of the loaded conversation (the compaction area's).
  onCompact: () => void;
}

export function ContextControl({ onCompact }: CompactProps) {
  const state = useRoot((root) => root.context.state);
  const inputs = useRoot((root) => root.context.inputs);
  const [open, setOpen] = useState(false);
  const menu = useRef<HTMLDivElement>(null);
  const button = useRef<HTMLButtonElement>(null);
  const compacting = inputs?.compacting ?? false;
  const shown = reading({
    state,
    stats: ownStats(inputs?.conversation ?? null),
    selectedLabel: inputs?.selectedLabel ?? null,
    catalogWindow: inputs?.catalogWindow ?? null,
    knownWindow: inputs?.knownWindow ?? null,
    compacting,
  });
  const availability = compactionAvailability({
    safeTestMode: inputs?.safeTestMode ?? false,
    canSend: inputs?.canSend ?? false,
    leafIsCompaction: inputs?.leafIsCompaction ?? false,
  });
  const disabled = compacting || !availability.available;

  // Escape closes it, before anything beneath it.
  usePopover(open, {
    element: menu,
    anchor: button,
    close: () => {
      setOpen(false);
    },
    closeOnOutsidePress: false,
  });
  useEffect(() => {
    if (!open) return undefined;
    // A press elsewhere closes it, and so does focus moving elsewhere (the composer taken
    // with the keyboard, or given focus by the page), which no press announces.
    const away = (event: Event) => {
      if (menu.current !== null && event.target instanceof Node && !menu.current.contains(event.target)) setOpen(false);
    };
    document.addEventListener("pointerdown", away);
    document.addEventListener("focusin", away);
    return () => {
      document.removeEventListener("pointerdown", away);
      document.removeEventListener("focusin", away);
    };
  }, [open]);

  // A token count without its window would read as a bare number for the moment the
  // catalog takes after a start: the reading waits for the window instead.
  if (inputs?.windowPending === true && !compacting) return <div className="context-control" aria-busy="true" ref={menu} />;
  return (
    <div className="context-control" ref={menu}>
      <button
        ref={button}
        type="button"
        className={`context-reading context-${shown.tone}`}
        data-testid="context-reading"
        data-state={state}
        data-tone={shown.tone}
        aria-label={t("Context window actions")}
        aria-haspopup="menu"
        aria-expanded={open}
        title={`${shown.explanation} ${t("Context window actions.")}`}
        onClick={() => {
          setOpen((was) => !was);
        }}
      >
        {shown.text}
      </button>
      {open ? (
        <div className="context-menu" role="menu" aria-label={t("Context window actions")} data-testid="context-menu">
          <button
            type="button"
            role="menuitem"
            disabled={disabled}
            title={compacting ? undefined : (availability.reason ?? undefined)}
            onClick={() => {
              setOpen(false);
              onCompact();
            }}
          >
            {compacting ? t("Compacting…") : t("Compact now")}
          </button>
          <p className="context-menu-note">{t(compactNote)}</p>
          {!compacting && availability.reason !== null ? (
            <p className="context-menu-reason" data-testid="compact-unavailable">
              {availability.reason}
            </p>
          ) : null}
        </div>
      ) : null}
    </div>
  );
}
