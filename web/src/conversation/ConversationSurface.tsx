// The ready conversation under its heading: the transcript (or the empty conversation's
// arrival panels), and the composer with the readiness notice, the not-sent notice and
// the run's status; Send runs the window's turn runner.
import { memo, useCallback, useMemo, useState } from "react";

import { configLabel, labelDisplayName, ModelButton, selectionText } from "../agent";
import { Arrival, Composer, idleConversation, type ComposerSubmission, type ConversationStatus, type RunPhase } from "../composer";
import { SearchBand, SidePanels, transcriptReadingOf } from "../chapters";
import { registryIndex } from "../journeys";
import { openPersonaScreen, usePerson } from "../personas";
import { ReadinessNotice } from "../record";
import { SteeringNotices } from "../steering";
import { rootStore, useStoreOncePerFrame, type RootState } from "../store";
import { activeModeSign, ConversationHeader, EarlierHistory, TranscriptView } from "../transcript";
import { isBusy, NotSentNotice, runStatus, stepLabel, type RuntimeEntry } from "../turn";
import { MicrophoneButton, VoiceStrip } from "../voice";
import { fieldIsOn, openDocumentInField, readinessCardOf } from "../workspace";
import { queueMessage, sendHeldQueue } from "../compaction";
import { compactionStatusOf } from "./compaction";
import { CompactionNoticeSlot, ComposerAbove, ComposerContext } from "./ContextParts";
import { InterruptionNotices } from "./InterruptionNotices";
import { RepairNotices } from "./RepairNotices";
import { steerActiveTurn, steeringOfferedIn, stopActiveTurn } from "./steering";
import { draftKeyOf, liveRunOf, loadedConversation, openConfig, openConversationOf, openReadiness, type OpenConversation } from "./open";
import { transcriptSources, turns } from "./wiring";
import { useLanguage } from "../texts";

// Pi's chunks change the state many times a frame while an answer streams, and the surface
// costs more to draw than the time between two of them.
const answerStreams = (state: RootState) => Object.values(state.turn.entries).some((entry) => entry.isStreaming);

// A search typed, its match moved or a message brought into view changes only the reading
// tools' slice, which their own parts read: the surface draws again only when a tool's
// button asks the view for its end.
const slices = Object.keys(rootStore.get()) as (keyof RootState)[];
const onlyReadingChanged = (drawn: RootState, next: RootState) =>
  drawn.chapters.endRequests === next.chapters.endRequests && slices.every((slice) => slice === "chapters" || drawn[slice] === next[slice]);

// The live run's model while the model chosen now applies only to the next turn: the
// run's label differs from the one a send would run with.
function liveModelOf(state: RootState, open: OpenConversation, entry: RuntimeEntry | undefined) {
  if (entry?.mode !== "live" || !isBusy(entry)) return null;
  const next = configLabel(openConfig(state, open).config);
  if (entry.providerModel === next) return null;
  const label = entry.providerModel;
  const at = label.indexOf("/");
  const full = at < 0 ? label : selectionText({ provider: label.slice(0, at), model: label.slice(at + 1) });
  return { displayName: labelDisplayName(label, state.agent.catalogRows), label: full };
}

const openPersonaFromTranscript = (personaId: string) => {
  void openPersonaScreen(personaId);
};

// The folder the Journey's agent works in as the back end resolved it (the default one
// included), else its project folder until that is read.
function workspaceFolder(state: RootState, journeyId: string, projectPath: string | undefined): string | null {
  const read = state.journeys.workspaces[journeyId]?.path;
  if (read !== undefined) return read;
  return projectPath !== undefined && projectPath.trim() !== "" ? projectPath : null;
}

// Drawn from the frame's own element, so it draws only as the store tells it to.
export const ConversationSurface = memo(function ConversationSurface() {
  // Drawn again in the language the person chooses.
  useLanguage();
  // The whole state is one field of the store: the surface draws again at each change (at
  // most once a frame while an answer streams), and what it shows is read from that one
  // state.
  const state = useStoreOncePerFrame(rootStore, answerStreams, onlyReadingChanged);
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
  // A chat reference to a document of the Journey's folder shows it in the Agentic Field
  // while that surface is on.
  const fieldOn = fieldIsOn(state);
  const openJourneyId = open?.journeyId ?? null;
  const openJourneyDocument = useMemo(
    () => (fieldOn && openJourneyId !== null ? (relativePath: string) => { openDocumentInField(openJourneyId, relativePath); } : null),
    [fieldOn, openJourneyId],
  );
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
  const projectFolder = workspaceFolder(state, open.journeyId, journey?.projectPath);
  const streamed = busy && entry !== undefined ? entry.streamedAssistantContent : null;

  return (
    <div className="conversation-body">
      <div className="conversation-main">
        {loadError !== null && (
          <p role="alert" data-testid="transcript-error">
            {loadError}
          </p>
        )}
        {conversation !== null && conversation.messages.length === 0 && !busy && (
          <Arrival
            journeyId={open.journeyId}
            journeyName={journey?.name ?? open.journeyId}
            stage={journey?.stage ?? null}
            language={state.preferences.journeyLanguageById[open.journeyId] ?? null}
            conversation={desktop === null ? null : { id: desktop.conversationId, title: desktop.title }}
            readiness={readinessCardOf(state, open.journeyId)}
            header={desktop === null ? null : <ConversationHeader title={desktop.title} updatedAt={desktop.updatedAt} messages={0} />}
            history={<EarlierHistory thread={open.transcriptThread} sources={transcriptSources} disabled={busy} />}
          />
        )}
        <TranscriptView
          thread={open.transcriptThread}
          sources={transcriptSources}
          liveRun={liveRunOf(entry)}
          agentWorkRunning={busy}
          projectFolder={projectFolder}
          userName={person.name}
          personaNames={personaNames}
          openJourneyDocument={openJourneyDocument}
          openPersona={openPersonaFromTranscript}
          panels={<SearchBand thread={open.transcriptThread} sources={transcriptSources} agentWorkRunning={busy} />}
          reading={transcriptReadingOf}
          followRequest={followRequest + state.chapters.endRequests}
        />
        <Composer
          status={status}
          send={send}
          cancelRun={cancelRun}
          queueMessage={queueMessage}
          sendQueue={sendHeldQueue}
          steer={steerActiveTurn}
          run={run}
          liveModel={liveModelOf(state, open, entry)}
          activeMode={activeModeSign(conversation?.certifiedOstrelMode, streamed)}
          above={
            <>
              <VoiceStrip />
              <ComposerAbove open={open} canSend={readiness.send} />
            </>
          }
          voice={
            <MicrophoneButton
              draftKey={draftKeyOf(open)}
              label={`${journey?.name ?? open.journeyId}${desktop === null ? "" : ` · ${desktop.title}`}`}
              composerBusy={attaching}
            />
          }
          footer={<ComposerContext />}
          model={<ModelButton journeyId={open.journeyId} threadId={open.conversationId === null ? null : open.thread.threadId} />}
          projectFolder={projectFolder}
          notices={
            <>
              <ReadinessNotice readiness={readiness} finishing={run?.phase === "finishing"} runBusy={busy} />
              <NotSentNotice journeyId={open.journeyId} />
              <CompactionNoticeSlot open={open} />
              <SteeringNotices journeyId={open.journeyId} threadId={open.thread.threadId} />
              <InterruptionNotices state={state} open={open} conversation={conversation} />
              <RepairNotices open={open} conversation={conversation} readiness={readiness} />
            </>
          }
        />
      </div>
      <SidePanels thread={open.transcriptThread} sources={transcriptSources} agentWorkRunning={busy} />
    </div>
  );
});
