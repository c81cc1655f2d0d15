// The status notices of the open conversation's readiness: the occupancy check while the
// view is not known (held so it does not flicker), else the refusal that keeps Send
// unavailable. The composer shows it above the text box.
import { useRoot } from "../store";
import { useHeldNotice } from "./heldNotice";
import { checkingNotice } from "./occupancy";
import { recordKey } from "./saving";
import type { DamagedRecord } from "./state";
import type { OccupancyView, Readiness, StatusNotice } from "./types";

export function useOccupancyView(): OccupancyView {
  return useRoot((state) => state.record.occupancy);
}

// The stored record of a thread generation that is set aside, if it is.
export function useDamagedRecord(journeyId: string, threadId: string, generation: number): DamagedRecord | null {
  return useRoot((state) => state.record.damaged[recordKey(journeyId, threadId, generation)] ?? null);
}

export interface ReadinessNoticeProps {
  readiness: Readiness;
  // The conversation's turn is being finished (settled): no checking notice then.
  finishing: boolean;
  // A run of this conversation is busy: its own status says what happens.
  runBusy: boolean;
}

function Notice({ notice, kind }: { notice: StatusNotice; kind: string }) {
  return (
    <div className="readiness-notice" role="status" data-testid="readiness-notice" data-kind={kind}>
      <strong>{notice.title}</strong>
      <p>{notice.text}</p>
    </div>
  );
}

export function ReadinessNotice({ readiness, finishing, runBusy }: ReadinessNoticeProps) {
  const occupancy = useOccupancyView();
  const checking = occupancy.status !== "known" && !finishing;
  const showChecking = useHeldNotice(checking);
  if (showChecking) return <Notice notice={checkingNotice(occupancy)} kind="checking" />;
  if (readiness.notice !== null && !runBusy) return <Notice notice={readiness.notice} kind={readiness.condition} />;
  return null;
}
