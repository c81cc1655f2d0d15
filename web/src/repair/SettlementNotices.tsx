// The notices above the composer while a turn settles: its finishing from preserved Pi
// evidence, and a previous turn whose record is not settled yet.
import { useHeldNotice, type OccupancyView, type PiLeaseRecord } from "../record";
import { useRoot, type RootState } from "../store";
import { shownText, t, type SimpleKey } from "../texts";
import { isBusy } from "../turn";
import { causeOf } from "./ledger";
import type { RepairPorts } from "./ports";
import { repairSynchronization } from "./repair";
import { noticeTexts, useJourneyAttention } from "./SyncNotice";
import "./repair.css";

// The notices' words, shown through t() in the page's language.
export const settlementTexts = {
  finalizingTitle: "Finalizing turn…",
  finalizingText:
    "The native Pi execution is inactive. Tesselin is completing this exact run from preserved Pi evidence; new messages remain available.",
  stillFinishing: "The agent is still finishing the previous message",
  notYet: "Recovery is not available yet",
  unsettledText: "The preserved attempt remains unchanged until exact native inactivity is established.",
  preparationTitle: "We couldn’t prepare this conversation",
} as const satisfies Record<string, SimpleKey>;

function leaseOfConversation(view: OccupancyView, journeyId: string, threadId: string): PiLeaseRecord | null {
  return view.entries.find((entry) => entry.authority.journeyId === journeyId && entry.authority.threadId === threadId) ?? null;
}

// The conversation's own lease is finalizing, none of its runs is busy, and the lease is
// not the already released one of the turn whose delivery is owed (the repair tells that).
export function finalizingShown(state: RootState, journeyId: string, threadId: string, owedRunId: string | null): boolean {
  const lease = leaseOfConversation(state.record.occupancy, journeyId, threadId);
  if (lease?.leasePhase !== "finalizing") return false;
  if (Object.values(state.turn.entries).some((entry) => entry.workspaceKey === `${journeyId}|${threadId}` && isBusy(entry))) return false;
  return !(lease.processCapacityState === "released" && lease.authority.runId === owedRunId);
}

export interface FinalizingNoticeProps {
  journeyId: string;
  threadId: string;
  // The run of the conversation's owed delivery turn, if any.
  owedRunId: string | null;
  ports: RepairPorts;
}

export function FinalizingNotice({ journeyId, threadId, owedRunId, ports }: FinalizingNoticeProps) {
  const condition = useRoot((state) => finalizingShown(state, journeyId, threadId, owedRunId));
  const { errorText } = useJourneyAttention(journeyId);
  const repairing = useRoot((state) => state.repair.repairing !== null);
  const occupancyKnown = useRoot((state) => state.record.occupancy.status === "known");
  const held = useHeldNotice(condition);
  // With an error text the notice shows at once.
  if (!(held || (condition && errorText !== null))) return null;
  if (errorText === null) {
    return (
      <div role="status" className="repair-notice" data-testid="finalizing-notice">
        <h3>{t(settlementTexts.finalizingTitle)}</h3>
        <p>{t(settlementTexts.finalizingText)}</p>
      </div>
    );
  }
  const cause = causeOf(errorText);
  return (
    <div role="alert" className="repair-notice" data-testid="finalizing-notice">
      <h3>{t(noticeTexts.title)}</h3>
      <p>{t(settlementTexts.finalizingText)}</p>
      {cause !== null && <p>{cause}</p>}
      <button
        type="button"
        disabled={repairing || !occupancyKnown}
        onClick={() => {
          void repairSynchronization(journeyId, ports);
        }}
      >
        {t(repairing ? noticeTexts.repairing : noticeTexts.repair)}
      </button>
      <details open>
        <summary>{t(noticeTexts.details)}</summary>
        <code>{errorText}</code>
      </details>
      <p>{t(noticeTexts.closing)}</p>
    </div>
  );
}

export interface UnsettledTurnNoticeProps {
  // The conversation holds a turn whose record is not settled, nothing streams, and the
  // conversation is not finishing under its own active lease.
  unsettled: boolean;
  activeLease: boolean;
  preparationError: string | null;
}

export function UnsettledTurnNotice({ unsettled, activeLease, preparationError }: UnsettledTurnNoticeProps) {
  if (unsettled) {
    return (
      <div role="status" className="repair-notice" data-testid="unsettled-turn">
        <h3>{t(activeLease ? settlementTexts.stillFinishing : settlementTexts.notYet)}</h3>
        <p>{t(settlementTexts.unsettledText)}</p>
      </div>
    );
  }
  if (preparationError === null) return null;
  return (
    <div role="alert" className="repair-notice" data-testid="preparation-error">
      <h3>{t(settlementTexts.preparationTitle)}</h3>
      <p>{shownText(preparationError)}</p>
    </div>
  );
}
