// The ways on from a conversation whose last turn still owes the companion its copy:
// retry the delivery, or leave this conversation as it is and start anew.
import { useState } from "react";

import type { DedicatedConversation, ReconciliationTurn } from "../record";
import { useRoot, type RootState } from "../store";
import { shownText, t, type SimpleKey } from "../texts";
import { isBusy } from "../turn";
import { causeOf } from "./ledger";
import { journeyAttention, owesDelivery } from "./attention";
import type { RepairPorts } from "./ports";
import { refusalOf, repairSynchronization } from "./repair";
import { finalizingShown } from "./SettlementNotices";
import { useJourneyAttention } from "./SyncNotice";
import "./repair.css";

// The conversation's newest turn of this window whose answer is in it and in Pi's
// session but not yet in the companion's home.
export function owedTurnOf(conversation: DedicatedConversation): ReconciliationTurn | null {
  return (
    conversation.reconciliation.turns
      .filter((turn) => turn.harness.state === "committed" && turn.pi.state === "committed" && turn.ostrel.state !== "committed")
      .at(-1) ?? null
  );
}

// The owed turn's messages are gone from the conversation and nothing queued holds them.
export function isLegacyGap(state: RootState, conversation: DedicatedConversation): boolean {
  const turn = owedTurnOf(conversation);
  if (turn === null) return false;
  const ids = [turn.harness.userMessageId, turn.harness.assistantMessageId];
  const present = conversation.messages.some((message) => ids.includes(message.id));
  const queued = (state.repair.outboxes[conversation.journeyId] ?? []).some((item) => item.itemId === turn.turnId);
  return !present && !queued;
}

function streams(state: RootState, journeyId: string): boolean {
  return Object.values(state.turn.entries).some((entry) => entry.journeyId === journeyId && isBusy(entry));
}

// The exact repair could run now (another one running still counts: it ends).
function repairAvailable(state: RootState, journeyId: string): boolean {
  const refusal = refusalOf(state, journeyId);
  return refusal === null || refusal === "recovery_in_flight";
}

export interface RouteConditions {
  conversation: DedicatedConversation;
  // The conversation has a turn whose record is not settled yet.
  unsettledRecord: boolean;
  finalizing: boolean;
  // The Journey's synchronization needs attention now.
  attention: boolean;
}

export function recoveryRoutesShown(state: RootState, conditions: RouteConditions): boolean {
  const journeyId = conditions.conversation.journeyId;
  if (!owesDelivery(state, journeyId) || !conditions.attention) return false;
  if (conditions.unsettledRecord || streams(state, journeyId)) return false;
  return isLegacyGap(state, conditions.conversation) || (repairAvailable(state, journeyId) && !conditions.finalizing);
}

// Readiness reads sync_pending (Send stays allowed) while a delivery is owed with
// attention and the repair could run now.
export function syncPending(state: RootState, journeyId: string, finalizing: boolean, now: number): boolean {
  return (
    owesDelivery(state, journeyId) &&
    journeyAttention(state, journeyId, now).attention &&
    repairAvailable(state, journeyId) &&
    !streams(state, journeyId) &&
    !finalizing
  );
}

// The same for a conversation as loaded: it finalizes while its own lease does and no run
// of it is busy, unless that lease is the released one of its owed delivery turn.
export function conversationSyncPending(state: RootState, conversation: DedicatedConversation, now: number): boolean {
  const owedRunId = owedTurnOf(conversation)?.runId ?? null;
  return syncPending(state, conversation.journeyId, finalizingShown(state, conversation.journeyId, conversation.id, owedRunId), now);
}

// The routes' words, shown through t() in the page's language.
export const routeTexts = {
  chooseTitle: "Choose how to continue",
  legacyGap: "The exact legacy Ostrel payload is unavailable, so synchronization cannot be reconstructed.",
  repairTitle: "Repair Ostrel synchronization",
  repairText: "The local response is complete. This operation repairs only its secondary Ostrel copy.",
  retry: "Retry Ostrel synchronization",
  retryConsequence: "Retries durable Ostrel delivery without running the agent again.",
  startNew: "Start new Conversation",
  startNewConsequence: "Creates a separate local Conversation without changing this one.",
  reset: "Reset agent context",
  resetConsequence: "Preserves this generation and prepares a new agent context.",
} as const satisfies Record<string, SimpleKey>;

export interface RecoveryRoutesProps extends Omit<RouteConditions, "attention"> {
  ports: RepairPorts;
  // Readiness allows a new conversation / a reset (and, for a new one, the thread is ready);
  // each opens its dialog.
  startNew: (() => void) | null;
  reset: (() => void) | null;
  preparationError: string | null;
}

export function RecoveryRoutes(props: RecoveryRoutesProps) {
  const { conversation, unsettledRecord, finalizing, ports, startNew, reset, preparationError } = props;
  const journeyId = conversation.journeyId;
  const { attention, errorText } = useJourneyAttention(journeyId);
  const shown = useRoot((state) => recoveryRoutesShown(state, { conversation, unsettledRecord, finalizing, attention }));
  const gap = useRoot((state) => isLegacyGap(state, conversation));
  const available = useRoot((state) => repairAvailable(state, journeyId));
  const [retrying, setRetrying] = useState(false);
  // A repair in flight holds the Journey's attention back, which would take the routes
  // away the moment their own retry starts: they stay until it answers.
  if (!shown && !retrying) return null;
  const problem = preparationError === null ? errorText : shownText(preparationError);
  // The routes are what a failed delivery shows while the repair could run, so they also
  // say in words why it failed, as the synchronization notice would.
  const cause = preparationError === null && errorText !== null ? causeOf(errorText) : null;
  return (
    <section className="recovery-routes" data-testid="recovery-routes" aria-label={t(gap ? routeTexts.chooseTitle : routeTexts.repairTitle)}>
      <h3>{t(gap ? routeTexts.chooseTitle : routeTexts.repairTitle)}</h3>
      <p>{t(gap ? routeTexts.legacyGap : routeTexts.repairText)}</p>
      <ul>
        {available && (
          <li>
            <button
              type="button"
              disabled={retrying}
              onClick={() => {
                setRetrying(true);
                void repairSynchronization(journeyId, ports).finally(() => {
                  setRetrying(false);
                });
              }}
            >
              {retrying ? t("Retry Ostrel synchronization…") : t(routeTexts.retry)}
            </button>{" "}
            {t(routeTexts.retryConsequence)}
          </li>
        )}
        {startNew !== null && (
          <li>
            <button type="button" disabled={retrying} onClick={startNew}>
              {t(routeTexts.startNew)}
            </button>{" "}
            {t(routeTexts.startNewConsequence)}
          </li>
        )}
        {reset !== null && (
          <li>
            <button type="button" disabled={retrying} onClick={reset}>
              {t(routeTexts.reset)}
            </button>{" "}
            {t(routeTexts.resetConsequence)}
          </li>
        )}
      </ul>
      {cause !== null && <p data-testid="recovery-routes-cause">{cause}</p>}
      {problem !== null && (
        <p role="alert" data-testid="recovery-routes-error">
          {problem}
        </p>
      )}
    </section>
  );
}
