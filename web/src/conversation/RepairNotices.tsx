// The notices above the composer while the open conversation's turn settles or still owes
// the companion its copy, in one column: finalizing, the unsettled previous turn, the
// recovery routes, the synchronization alert, the exited process, the slow finishing and
// the stranded turn.
import { useEffect, useState, useSyncExternalStore } from "react";

import { clearComposer } from "../composer";
import { openCreateDialog, openResetDialog } from "../journeys";
import type { DedicatedConversation, Readiness } from "../record";
import {
  ExitedTurnNotice,
  FinalizingNotice,
  RecoveryRoutes,
  recoveryRoutesShown,
  SlowFinishingNotice,
  startStrandedWatch,
  StrandedTurnNotice,
  SyncNotice,
  UnsettledTurnNotice,
  owedTurnOf,
  useJourneyAttention,
  waitAbandonedReason,
  type Stranded,
} from "../repair";
import { useRoot } from "../store";
import { isBusy, listJournal } from "../turn";
import {
  conversationFinalizing,
  hasUnsettledRecord,
  openSyncPending,
  preparationErrorOf,
  repairPorts,
  subscribePreparation,
} from "./repair";
import { runtimeEntryOf, type OpenConversation } from "./open";
import { turns } from "./wiring";

// The 15-second watch of a run of the open conversation that streams or finishes.
function useStranded(open: OpenConversation, watching: boolean, liveRunId: string | null): Stranded {
  const [stranded, setStranded] = useState<Stranded>({ kind: "none" });
  const active = open.thread.active;
  const sessionFile = active.piSessionFile ?? "";
  useEffect(() => {
    if (!watching || sessionFile === "") return;
    const stop = startStrandedWatch({
      journeyId: open.journeyId,
      threadId: open.thread.threadId,
      generation: active.generation,
      piSessionId: active.piSessionId,
      piSessionFile: sessionFile,
      liveRunId: () => liveRunId,
      onChange: setStranded,
    });
    return () => {
      stop();
      setStranded({ kind: "none" });
    };
    // The watch restarts only for another conversation, generation or run.
  }, [watching, open.journeyId, open.thread.threadId, active.generation, active.piSessionId, sessionFile, liveRunId]);
  return watching ? stranded : { kind: "none" };
}

export interface RepairNoticesProps {
  open: OpenConversation;
  conversation: DedicatedConversation | null;
  readiness: Readiness;
}

export function RepairNotices({ open, conversation, readiness }: RepairNoticesProps) {
  const { journeyId } = open;
  const threadId = open.thread.threadId;
  const state = useRoot((root) => root);
  const preparationError = useSyncExternalStore(subscribePreparation, () => preparationErrorOf(open));
  const { attention } = useJourneyAttention(journeyId);
  const entry = runtimeEntryOf(state, open);
  const busy = isBusy(entry);
  const streaming = entry !== undefined && busy && (entry.isStreaming || entry.agentRun.status === "running");
  const finishingRun = entry?.isFinalizingTurn === true || state.turn.finishing[journeyId] !== undefined;
  const liveRunId = entry?.identity.mode === "live" ? entry.identity.authority.runId : null;
  const stranded = useStranded(open, busy || finishingRun, liveRunId);
  if (conversation === null) return null;

  const finalizing = conversationFinalizing(state, open);
  const unsettled = hasUnsettledRecord(state, open);
  const activeLease = state.record.occupancy.status === "known" && unsettled;
  const routesShown = recoveryRoutesShown(state, { conversation, unsettledRecord: unsettled, finalizing, attention });
  const pending = openSyncPending(state, open);
  const owedRunId = owedTurnOf(conversation)?.runId ?? null;
  return (
    <>
      <FinalizingNotice journeyId={journeyId} threadId={threadId} owedRunId={owedRunId} ports={repairPorts} />
      {!streaming && !(activeLease && finishingRun) && (
        <UnsettledTurnNotice unsettled={unsettled} activeLease={activeLease} preparationError={routesShown ? null : preparationError} />
      )}
      <RecoveryRoutes
        conversation={conversation}
        unsettledRecord={unsettled}
        finalizing={finalizing}
        ports={repairPorts}
        startNew={readiness.newConversation ? () => void openCreateDialog(journeyId) : null}
        reset={readiness.resetAgentContext ? openResetDialog : null}
        preparationError={preparationError}
      />
      <SyncNotice journeyId={journeyId} ports={repairPorts} hidden={finalizing || routesShown || pending} />
      <ExitedTurnNotice journeyId={journeyId} threadId={threadId} afterRelease={() => listJournal(journeyId)} />
      <SlowFinishingNotice journeyId={journeyId} threadId={threadId} ports={repairPorts} stopWaiting={(id) => turns.stopWaiting(id, waitAbandonedReason)} />
      <StrandedTurnNotice
        journeyId={journeyId}
        stranded={stranded}
        ports={repairPorts}
        clearDraft={() => {
          clearComposer(false);
        }}
      />
    </>
  );
}
