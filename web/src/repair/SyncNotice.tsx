// The notice above the composer when a Journey's synchronization needs the user: what
// failed, why, and the repair that completes the turn from what is already saved.
import { useEffect, useState } from "react";

import { useRoot } from "../store";
import { shownText, t, type SimpleKey } from "../texts";
import { causeOf, type Attention } from "./ledger";
import { journeyAttention } from "./attention";
import type { RepairPorts } from "./ports";
import { repairSynchronization } from "./repair";
import type { RefusalReason, RepairOutcome } from "./state";
import "./repair.css";

// The notice's words, shown through t() in the page's language.
export const noticeTexts = {
  title: "Conversation synchronization needs attention",
  inactive: "The agent is inactive, but Tesselin could not complete the preserved persistence path.",
  repair: "Repair synchronization",
  repairing: "Repairing conversation synchronization…",
  details: "Details",
  closing: "No recovery action will run the agent again.",
} as const satisfies Record<string, SimpleKey>;

export const refusalTexts: Record<RefusalReason, SimpleKey> = {
  recovery_in_flight: "Recovery did not run: another recovery of this Journey is still in progress. Try again when it ends.",
  occupancy_unknown: "Recovery did not run: the application could not yet read which agent runs are live. Try again in a moment.",
  native_execution_active:
    "Recovery did not run: an agent process is still running in this Journey, and recovering now could overwrite its work.",
  renderer_streaming:
    "Recovery did not run: this window still believes the agent is answering in this Journey, although the agent's session says the turn finished.",
};

// A repair that failed, with the back end's words.
export function failedLine(message: string): string {
  return t("Recovery ran and failed: {cause}", { cause: shownText(message) });
}

// The line a repair the user started leaves under the button (a success says nothing:
// the notice goes away).
export function outcomeLine(outcome: RepairOutcome | undefined): string | null {
  if (outcome === undefined || outcome.kind === "converged") return null;
  return outcome.kind === "refused" ? t(refusalTexts[outcome.reason]) : failedLine(outcome.message);
}

// The Journey's synchronization attention, evaluated again when time alone changes it.
export function useJourneyAttention(journeyId: string): Attention {
  const [now, setNow] = useState(() => Date.now());
  // Each selection is a plain value, so the view renders only when one of them changes.
  const attention = useRoot((state) => journeyAttention(state, journeyId, now).attention);
  const errorText = useRoot((state) => journeyAttention(state, journeyId, now).errorText);
  const recheckAt = useRoot((state) => journeyAttention(state, journeyId, now).recheckAt);
  useEffect(() => {
    if (recheckAt === null) return;
    const timer = setTimeout(
      () => {
        setNow(Date.now());
      },
      Math.max(0, recheckAt - Date.now()),
    );
    return () => {
      clearTimeout(timer);
    };
  }, [recheckAt]);
  return { attention, errorText, recheckAt };
}

export interface SyncNoticeProps {
  journeyId: string;
  ports: RepairPorts;
  // Another notice of the same conversation already tells (finishing, recovery routes).
  hidden?: boolean;
}

export function SyncNotice({ journeyId, ports, hidden = false }: SyncNoticeProps) {
  const { errorText } = useJourneyAttention(journeyId);
  const repairing = useRoot((state) => state.repair.repairing !== null);
  const occupancyKnown = useRoot((state) => state.record.occupancy.status === "known");
  const outcome = useRoot((state) => state.repair.outcomes[journeyId]);
  const [pressed, setPressed] = useState(false);
  if (hidden || errorText === null) return null;
  const cause = causeOf(errorText);
  const line = pressed ? outcomeLine(outcome) : null;
  return (
    <div role="alert" className="sync-notice" data-testid="sync-notice">
      <h3>{t(noticeTexts.title)}</h3>
      <p>{t(noticeTexts.inactive)}</p>
      {cause !== null && <p data-testid="sync-cause">{cause}</p>}
      <button
        type="button"
        disabled={repairing || !occupancyKnown}
        onClick={() => {
          setPressed(true);
          void repairSynchronization(journeyId, ports);
        }}
      >
        {t(repairing ? noticeTexts.repairing : noticeTexts.repair)}
      </button>
      {line !== null && <p data-testid="sync-outcome">{line}</p>}
      <details open>
        <summary>{t(noticeTexts.details)}</summary>
        <code data-testid="sync-error">{errorText}</code>
      </details>
      <p>{t(noticeTexts.closing)}</p>
    </div>
  );
}
