// The ready conversation under its heading: the transcript (or the empty conversation's
// arrival panels), and the composer with the readiness notice, the not-sent notice and
// the run's status; Send runs the window's turn runner.
import { memo, useCallback, useMemo, useState } from "react";

import { Arrival, Composer, idleConversation, type ComposerSubmission, type ConversationStatus, type RunPhase } from "../composer";
import { registryIndex } from "../journeys";
import { openPersonaScreen, usePerson } from "../personas";
import { ReadinessNotice } from "../record";
import { SteeringNotices } from "../steering";
import { rootStore, useStoreOncePerFrame, type RootState } from "../store";
import { TranscriptView } from "../transcript";
import { MicrophoneButton, VoiceStrip } from "../voice";
import { draftKey } from "../drafts";
import { InterruptedTurnAlert, interruptedTurn, isBusy, NotSentNotice, runStatus, stepLabel } from "../turn";
import { queueMessage, sendHeldQueue } from "../compaction";
import { compactionStatusOf } from "./compaction";
import { CompactionNoticeSlot, ComposerAbove, ComposerContext } from "./ContextParts";
import { RepairNotices } from "./RepairNotices";
import { steerActiveTurn, steeringOfferedIn, stopActiveTurn } from "./steering";
import { liveRunOf, loadedConversation, openConversationOf, openReadiness, transcriptSources, turns } from "./wiring";

// Pi's chunks change the state many times a frame while an answer streams, and the surface
// costs more to draw than the time between two of them.
const answerStreams = (state: RootState) => Object.values(state.turn.entries).some((entry) => entry.isStreaming);

// Drawn from the frame's own element, so it draws only as the store tells it to.
const openPersonaFromTranscript = (personaId: string) => {
  void openPersonaScreen(personaId);
};

// The draft a dictation started here appends to; none for ids a draft key refuses.
function voiceDraftKey(journeyId: string, conversationId: string | null): string | null {
  try {
    return conversationId === null ? draftKey(journeyId) : draftKey(journeyId, conversationId);
  } catch {
    return null;
  }
}

export const ConversationSurface = memo(function ConversationSurface() {
  // The whole state is one field of the store: the surface draws again at each change (at
  // most once a frame while an answer streams), and what it shows is read from that one
  // state.
  const state = useStoreOncePerFrame(rootStore, answerStreams);
  const [followRequest, setFollowRequest] = useState(0);
  const person = usePerson();
  const personaNames = state.personas.names;
  const { registry } = state.frame;
  const { lists, resetRunning } = state.journeys;
  const { loadError } = state.transcript;
  const turnState = state.turn;
  const open = useMemo(() => openConversationOf(state), [state]);
  const conversation = open === null ? null : loadedConversation(state, open);
  const readiness = useMemo(() => openReadiness(state, open), [state, open]);
  const entry = open === null ? undefined : turnState.entries[open.key];
  const busy = isBusy(entry);
  const attaching = state.composer.journeyId === open?.journeyId && state.composer.attaching;
  // The composer's status line names a finishing step itself once it has lasted a while.
  const line = open === null ? null : runStatus(turnState, open.key, open.journeyId, 0);
  const finishing = open === null ? undefined : turnState.finishing[open.journeyId];
  const run: RunPhase | null =
    line === null
      ? null
      : line.state === "working"
        ? { phase: "working" }
        : {
            phase: "finishing",
            stepLabel: finishing?.step === undefined || finishing.step === null ? null : stepLabel(finishing.step),
            stepStartedAt: finishing?.stepStartedAt ?? null,
          };

  const status: ConversationStatus = {
    ...idleConversation,
    canSend: readiness.send,
    runActive: busy,
    runRunning: entry?.mode === "live" && entry.agentRun.status === "running",
    answering: entry !== undefined && busy && (entry.isStreaming || entry.agentRun.status === "running"),
    resetRunning,
    agentWorkRunning: busy,
    hasMessages: (conversation?.messages.length ?? 0) > 0,
    ...(open === null ? {} : compactionStatusOf(state, open)),
    steeringOffered: steeringOfferedIn(state),
  };

  // The runner clears the composer itself through its hand-over functions, and holds a
  // second send while one is prepared; the turn is not awaited, so that the composer of
  // another conversation can send while this one's runs.
  const send = useCallback((submission: ComposerSubmission) => {
    setFollowRequest((value) => value + 1);
    turns.send(submission).catch((failure: unknown) => {
      console.warn("The turn ended on an unexpected failure.", failure);
    });
    return Promise.resolve(undefined);
  }, []);
  const key = open?.key ?? null;
  const cancelRun = useCallback(() => {
    if (key !== null) void stopActiveTurn(key);
  }, [key]);

  if (open === null) return null;
  const journey = registryIndex(registry).byId.get(open.journeyId)?.journey;
  const desktop =
    open.conversationId === null
      ? null
      : (lists[open.journeyId]?.entries.find((candidate) => candidate.conversationId === open.conversationId) ?? null);
  const projectFolder = journey?.projectPath !== undefined && journey.projectPath.trim() !== "" ? journey.projectPath : null;

  return (
    <div className="conversation-body">
      {loadError !== null && (
        <p role="alert" data-testid="transcript-error">
          {loadError}
        </p>
      )}
      {conversation !== null && conversation.messages.length === 0 && !busy && (
        <Arrival
          journeyId={open.journeyId}
          journeyName={journey?.name ?? open.journeyId}
          language={null}
          conversation={desktop === null ? null : { id: desktop.conversationId, title: desktop.title }}
        />
      )}
      <TranscriptView
        thread={open.transcriptThread}
        sources={transcriptSources}
        liveRun={liveRunOf(entry)}
        agentWorkRunning={busy}
        desktopConversation={desktop === null ? null : { title: desktop.title, updatedAt: desktop.updatedAt }}
        projectFolder={projectFolder}
        followRequest={followRequest}
        userName={person.name}
        personaNames={personaNames}
        openPersona={openPersonaFromTranscript}
      />
      <Composer
        status={status}
        send={send}
        cancelRun={cancelRun}
        queueMessage={queueMessage}
        sendQueue={sendHeldQueue}
        steer={steerActiveTurn}
        run={run}
        above={
          <>
            <VoiceStrip />
            <ComposerAbove open={open} canSend={readiness.send} />
          </>
        }
        voice={
          <MicrophoneButton
            draftKey={voiceDraftKey(open.journeyId, open.conversationId)}
            label={`${journey?.name ?? open.journeyId}${desktop === null ? "" : ` · ${desktop.title}`}`}
            composerBusy={attaching}
          />
        }
        footer={<ComposerContext />}
        projectFolder={projectFolder}
        notices={
          <>
            <ReadinessNotice readiness={readiness} finishing={run?.phase === "finishing"} runBusy={busy} />
            <NotSentNotice journeyId={open.journeyId} />
            <CompactionNoticeSlot open={open} />
            <SteeringNotices journeyId={open.journeyId} threadId={open.thread.threadId} />
            <InterruptedTurnAlert
              alert={conversation === null ? null : interruptedTurn(conversation, turnState.journals[open.journeyId] ?? [], busy)}
            />
            <RepairNotices open={open} conversation={conversation} readiness={readiness} />
          </>
        }
      />
    </div>
  );
});
