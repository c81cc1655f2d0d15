// What the conversation surface shows of a turn: the "Message was not sent" alert, the
// run's Stop button and the composer's Working / Finishing status.
import { useEffect, type ReactNode } from "react";
import { updateTurn, useRoot } from "../store";
import { endedOnPi } from "./attempt";
import { isBusy } from "./runtime";
import { omitKey, type JournalEntry, type RuntimeEntry, type TurnState } from "./state";
import { stepLabel } from "./timing";
import { Icon } from "../icons";
import { shownText, t, type SimpleKey } from "../texts";

export const noticeLifetimeMs = 8_000;
export const stepLabelDelayMs = 3_000;

export function NotSentNotice({ journeyId }: { journeyId: string }) {
  const notice = useRoot((state) => state.turn.notSent[journeyId]);
  useEffect(() => {
    if (notice === undefined) return undefined;
    const timer = window.setTimeout(() => {
      updateTurn((state) => {
        if (state.notSent[journeyId] !== notice) return state;
        return { ...state, notSent: omitKey(state.notSent, journeyId) };
      });
    }, noticeLifetimeMs);
    return () => {
      window.clearTimeout(timer);
    };
  }, [journeyId, notice]);
  if (notice === undefined) return null;
  return (
    <div role="alert" data-testid="not-sent-notice">
      <strong>{t("Message was not sent")}</strong> <span>{shownText(notice.text)}</span>
    </div>
  );
}

export function CancelRunButton({ entry, onCancel }: { entry: RuntimeEntry | undefined; onCancel: () => void }) {
  if (entry?.mode !== "live" || entry.agentRun.status !== "running") return null;
  return (
    <button type="button" aria-label={t("Stop the turn")} title={t("Stop the turn")} data-testid="cancel-run" onClick={onCancel}>
      <Icon name="close" />
    </button>
  );
}

export interface RunStatusLine {
  state: "working" | "finishing";
  label: string | null;
}

// The status line of the selected conversation's run: working while it streams or its
// agent runs, finishing while it settles; the step shows once it has run 3 seconds.
export function runStatus(turn: TurnState, key: string, journeyId: string, now: number): RunStatusLine | null {
  const entry = turn.entries[key];
  if (entry === undefined || entry.journeyId !== journeyId || !isBusy(entry)) return null;
  if (entry.isStreaming || entry.agentRun.status === "running") return { state: "working", label: null };
  const finishing = turn.finishing[journeyId];
  const step = finishing?.step ?? null;
  const since = finishing?.stepStartedAt ?? null;
  const label = step !== null && since !== null && now - since >= stepLabelDelayMs ? stepLabel(step) : null;
  return { state: "finishing", label };
}

export const interruptedTurnTitle: SimpleKey = "Previous turn was interrupted";
export const interruptedTurnText: SimpleKey =
  "The turn ended without an answer, and none was made up in its place. Your next message starts a new turn.";
// A turn the person stopped is their choice, not trouble: it is said plainly, and what was
// answered before the stop stays in the transcript.
export const stoppedTurnTitle: SimpleKey = "You stopped the last turn";
export const stoppedTurnText: SimpleKey = "What was answered before the stop is kept. Your next message starts a new turn.";

export interface InterruptedTurn {
  kind: "interrupted" | "stopped";
  title: SimpleKey;
  text: SimpleKey;
  providerFailure: string | null;
}

// The alert of a conversation whose last turn failed in Pi with a journal code, while
// nothing of it streams: with the provider's words of its latest crashed turn, if any.
export function interruptedTurn(
  conversation: { id: string; journeyId: string; reconciliation: { turns: { origin: string; pi: { state: string; failureCode?: string } }[] } },
  journal: readonly JournalEntry[],
  streaming: boolean,
): InterruptedTurn | null {
  if (streaming) return null;
  const last = conversation.reconciliation.turns.filter((turn) => turn.origin === "tesselin").at(-1);
  if (last?.pi.state !== "failed" || !(last.pi.failureCode ?? "").startsWith("turn_journal_")) return null;
  if (last.pi.failureCode === "turn_journal_cancelled") {
    return { kind: "stopped", title: stoppedTurnTitle, text: stoppedTurnText, providerFailure: null };
  }
  const died = journal
    .filter((entry) => entry.threadId === conversation.id && endedOnPi(entry.terminalOutcome) && entry.providerFailure !== null)
    .sort((a, b) => a.updatedAt.localeCompare(b.updatedAt))
    .at(-1)?.providerFailure;
  const providerFailure = died === undefined || died === null ? null : died.truncated ? `${died.message}…` : died.message;
  return { kind: "interrupted", title: interruptedTurnTitle, text: interruptedTurnText, providerFailure };
}

export function InterruptedTurnAlert({ alert, failure }: { alert: InterruptedTurn | null; failure: (words: string) => ReactNode }) {
  if (alert === null) return null;
  if (alert.kind === "stopped") {
    return (
      <div role="status" data-testid="stopped-turn">
        <strong>{t(alert.title)}</strong>
        <p>{t(alert.text)}</p>
      </div>
    );
  }
  return (
    <div role="alert" data-testid="interrupted-turn">
      <strong>{t(alert.title)}</strong>
      <p>{t(alert.text)}</p>
      {alert.providerFailure !== null && <div data-testid="provider-failure">{failure(alert.providerFailure)}</div>}
    </div>
  );
}
