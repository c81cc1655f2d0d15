// The notices of a turn that stays finishing: its exited process to release, a slow
// settlement to stop waiting for, and a turn whose end the window never heard.
import { useEffect, useState, type ReactNode } from "react";

import { Modal } from "../modal";
import { useRoot } from "../store";
import { t, type SimpleKey } from "../texts";
import { exitedLeaseOf, finishingTexts as texts, releaseExitedTurn, stopWaitingOffer, type Stranded } from "./finishing";
import type { RepairPorts } from "./ports";
import { repairSynchronization } from "./repair";
import { failedLine, refusalTexts } from "./SyncNotice";
import type { RepairOutcome } from "./state";
import "./repair.css";

function Confirmation(props: {
  question: SimpleKey;
  text: SimpleKey;
  assurances: readonly SimpleKey[];
  cancel: SimpleKey;
  confirm: SimpleKey;
  onCancel: () => void;
  onConfirm: () => void;
}) {
  return (
    <Modal
      label={t(props.question)}
      eyebrow={t(texts.eyebrow)}
      title={t(props.question)}
      onEscape={props.onCancel}
      onBackdrop={props.onCancel}
      footer={
        <>
          <button type="button" className="button-primary" onClick={props.onCancel}>
            {t(props.cancel)}
          </button>
          <button type="button" onClick={props.onConfirm}>
            {t(props.confirm)}
          </button>
        </>
      }
    >
      <p>{t(props.text)}</p>
      <ul>
        {props.assurances.map((line) => (
          <li key={line}>{t(line)}</li>
        ))}
      </ul>
    </Modal>
  );
}

export interface ExitedTurnNoticeProps {
  journeyId: string;
  threadId: string;
  // Lists the journal again once the release is done.
  afterRelease: () => Promise<unknown>;
}

export function ExitedTurnNotice({ journeyId, threadId, afterRelease }: ExitedTurnNoticeProps) {
  const view = useRoot((state) => state.record.occupancy);
  const [asking, setAsking] = useState(false);
  const [releasing, setReleasing] = useState(false);
  const lease = exitedLeaseOf(view, { journeyId, threadId });
  if (lease === null) return null;
  const release = () => {
    setAsking(false);
    setReleasing(true);
    void releaseExitedTurn({ journeyId: lease.authority.journeyId, runId: lease.authority.runId }, afterRelease).finally(() => {
      setReleasing(false);
    });
  };
  return (
    <div role="alert" className="repair-notice" data-testid="exited-turn">
      <h3>{t(texts.exitedTitle)}</h3>
      <p>{t(texts.exitedText)}</p>
      <button
        type="button"
        disabled={releasing}
        onClick={() => {
          setAsking(true);
        }}
      >
        {t(texts.release)}
      </button>
      {asking && (
        <Confirmation
          question={texts.releaseQuestion}
          text={texts.releaseText}
          assurances={texts.releaseAssurances}
          cancel={texts.notNow}
          confirm={texts.release}
          onCancel={() => {
            setAsking(false);
          }}
          onConfirm={release}
        />
      )}
    </div>
  );
}

function useSecondTick(active: boolean): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (!active) return;
    const timer = setInterval(() => {
      setNow(Date.now());
    }, 1000);
    return () => {
      clearInterval(timer);
    };
  }, [active]);
  return now;
}

export interface SlowFinishingNoticeProps {
  journeyId: string;
  threadId: string;
  ports: RepairPorts;
  // The turn area's part of stopping the wait: the timing record finished as failed with
  // waitAbandonedReason and stored, its tone, the step no longer shown, the run's
  // finishing ended. Answers false when the offer no longer stands.
  stopWaiting: (journeyId: string) => boolean;
}

export function SlowFinishingNotice({ journeyId, threadId, ports, stopWaiting }: SlowFinishingNoticeProps) {
  const since = useRoot((state) => state.turn.finishing[journeyId]?.startedAt ?? null);
  const view = useRoot((state) => state.record.occupancy);
  const now = useSecondTick(since !== null);
  const [asking, setAsking] = useState(false);
  const offer = stopWaitingOffer(since, view, { journeyId, threadId }, now);
  if (offer.kind === "none") return null;
  return (
    <div role="status" aria-label={t(texts.slowLabel)} className="repair-notice" data-testid="slow-finishing">
      <h3>{t("Still finishing after {seconds}s", { seconds: String(offer.seconds) })}</h3>
      {offer.kind === "offer" ? (
        <>
          <p>{t(texts.slowOffer)}</p>
          <button
            type="button"
            onClick={() => {
              setAsking(true);
            }}
          >
            {t(texts.stopWaiting)}
          </button>
        </>
      ) : (
        <p>{t(offer.why === "executing" ? texts.slowExecuting : texts.slowUnknown)}</p>
      )}
      {asking && offer.kind === "offer" && (
        <Confirmation
          question={texts.stopQuestion}
          text={texts.stopText}
          assurances={texts.stopAssurances}
          cancel={texts.keepWaiting}
          confirm={texts.stopWaiting}
          onCancel={() => {
            setAsking(false);
          }}
          onConfirm={() => {
            setAsking(false);
            if (stopWaiting(journeyId)) void repairSynchronization(journeyId, ports);
          }}
        />
      )}
    </div>
  );
}

export function recoveryLine(outcome: RepairOutcome, stillStranded: boolean): string | null {
  if (outcome.kind === "refused") return t(refusalTexts[outcome.reason]);
  if (outcome.kind === "failed") return failedLine(outcome.message);
  return stillStranded ? t(texts.stillOpen) : null;
}

export interface StrandedTurnNoticeProps {
  journeyId: string;
  stranded: Stranded;
  ports: RepairPorts;
  // The conversation's composer draft is cleared before the recovery runs.
  clearDraft: () => void;
}

export function StrandedTurnNotice({ journeyId, stranded, ports, clearDraft }: StrandedTurnNoticeProps) {
  const [outcome, setOutcome] = useState<RepairOutcome | null>(null);
  const repairing = useRoot((state) => state.repair.repairing !== null);
  if (stranded.kind === "none" && outcome === null) return null;
  let text: ReactNode = null;
  if (stranded.kind === "stranded") {
    text = t(stranded.recordOpen ? texts.strandedOpenText : stranded.completed ? texts.strandedCompleted : texts.strandedStopped);
  }
  const line = outcome === null ? null : recoveryLine(outcome, stranded.kind === "stranded");
  if (stranded.kind === "none" && line === null) return null;
  return (
    <div role="alert" className="repair-notice" data-testid="stranded-turn">
      {stranded.kind === "stranded" && (
        <>
          <h3>{t(texts.strandedOpenTitle)}</h3>
          <p>{text}</p>
          <button
            type="button"
            disabled={repairing}
            onClick={() => {
              clearDraft();
              void repairSynchronization(journeyId, ports).then(setOutcome);
            }}
          >
            {t(texts.recover)}
          </button>
        </>
      )}
      {line !== null && <p data-testid="recovery-outcome">{line}</p>}
    </div>
  );
}
