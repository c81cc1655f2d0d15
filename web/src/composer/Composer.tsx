// The message composer under the open conversation: the notices, the pending files, the
// text box with its drop overlay, and the footer with the inline actions.
import { useEffect, useMemo, useRef, useState, type KeyboardEvent, type ReactNode } from "react";
import { z } from "zod";

import { configProblems } from "../agent";
import { decodeOrDrop, subscribe } from "../bridge";
import { Icon, type IconName } from "../icons";
import { composerBlurred, destinationChanged, draftText, removeSentText, typeDraft } from "../drafts";
import { rootStore, useRoot, type RootState } from "../store";
import {
  attachPaths,
  chooseFiles,
  clipboardPictures,
  clearPending,
  pasteFiles,
  pendingFiles,
  setDropping,
  type AttachGate,
} from "./attaching";
import { PendingFiles } from "./PendingFiles";
import { RunStatusLine, type RunPhase } from "./RunStatusLine";
import {
  enterAction,
  placeholder,
  sendControl,
  steerDisabled,
  type ComposerFacts,
  type ConversationStatus,
  type SendAction,
} from "./sending";
import type { FileAttachment } from "./state";
import { clearOpeningPlacement, destinationOf, registerFocus } from "./text";
import { joinFailure, shownText, t, type SimpleKey } from "../texts";

export const dragDropEvent = "tesselin-drag-drop";
const noPaths: readonly string[] = [];
export const openingLine: SimpleKey =
  "Tesselin wrote this message for you. Change it as you like: nothing is sent until you send it.";

// What the composer hands to the turn run on Send.
export interface ComposerSubmission {
  journeyId: string;
  conversationId: string | null;
  draftKey: string;
  // The text as typed; the run trims it.
  text: string;
  pendingFiles: FileAttachment[];
  attachmentProblem: string | null;
  preparingAttachments: boolean;
  fileLimit: number;
}

// A send that answers true has been accepted, and the composer clears the text and the
// files itself; a run that clears them through the composer's hand-over functions
// (clearComposer and the others) may answer anything else. A refusal or a rejection
// leaves the text, the files and the draft as they were.
export type SendTurn = (submission: ComposerSubmission) => Promise<unknown>;

export interface ComposerProps {
  status: ConversationStatus;
  send: SendTurn;
  cancelRun: () => void;
  steer: (text: string) => void;
  // The waiting queue of the compaction: add this text, or send the held queue (with
  // this text added first when it is not blank).
  queueMessage: (draftKey: string, text: string) => void;
  sendQueue: (draftKey: string, text: string) => void;
  // The selected Journey's run, while it works or finishes.
  run: RunPhase | null;
  // The live run's model while a choice made now applies only to the next turn.
  liveModel: { displayName: string; label: string } | null;
  // The conversation's certified companion mode, shown first in the footer.
  activeMode: { icon: IconName; label: string } | null;
  // Other areas' parts of the composer, in their places: notices, the strips above the
  // input (voice recording, waiting queue, prompt cache notice), the footer's context
  // control, the model button and the voice control.
  notices: ReactNode;
  above: ReactNode;
  footer: ReactNode;
  model: ReactNode;
  voice: ReactNode;
  // The folder the selected Journey's agent works in, where the files it keeps (pasted
  // pictures among them) open from.
  projectFolder: string | null;
}

const dragDropPayload = z.object({
  type: z.enum(["enter", "over", "leave", "drop"]),
  paths: z.array(z.string()).optional(),
});

export const runtimeUnbound: SimpleKey = "Connect your Ostrel in Settings › Ostrel before you send a message.";

const selectedConversationId = (state: RootState) => {
  const selection = state.journeys.selection;
  return selection?.journeyId === state.frame.activeJourneyId && selection.kind === "desktop_conversation"
    ? selection.conversationId
    : null;
};

function agentNotice(status: RootState["agent"]["status"], message: string | null): string | null {
  if (status === "ready" || status === "saving") {
    return null;
  }
  const reason = status === "checking" ? t("Agent settings are still being read.") : shownText(message ?? "");
  return joinFailure(reason, t("Open Settings › Models to choose a model again."));
}

export function Composer(props: ComposerProps) {
  const { status, send } = props;
  const journeyId = useRoot((state) => state.frame.activeJourneyId);
  const conversationId = useRoot(selectedConversationId);
  const threadReady = useRoot((state) => state.journeys.thread.kind === "ready");
  const destination = useMemo(
    () => (journeyId === null ? null : destinationOf(journeyId, conversationId)),
    [journeyId, conversationId],
  );
  const key = destination?.key ?? null;
  const storedText = useRoot((state) => (key === null ? "" : draftText(state, key)));
  const [looseText, setLooseText] = useState("");
  const text = key === null ? looseText : storedText;
  const blank = text.trim() === "";
  const pending = useRoot(pendingFiles);
  const error = useRoot((state) => (state.composer.journeyId === journeyId ? state.composer.error : null));
  const pastedNotice = useRoot((state) => (state.composer.journeyId === journeyId ? state.composer.notice : null));
  const pasted = useRoot((state) => (state.composer.journeyId === journeyId ? state.composer.pasted : noPaths));
  const attaching = useRoot((state) => state.composer.journeyId === journeyId && state.composer.attaching);
  const dropping = useRoot((state) => state.composer.dropping);
  const opening = useRoot((state) => state.composer.opening);
  const agentStatus = useRoot((state) => state.agent.status);
  const agentMessage = useRoot((state) => state.agent.message);
  const providerProblems = useRoot((state) => configProblems(state.agent.applied).length > 0);
  const bound = useRoot((state) => state.firstRun.diagnostic?.status === "validated");
  const textBox = useRef<HTMLTextAreaElement>(null);
  const sending = useRef(false);

  const gate: AttachGate = { threadReady, runActive: status.runActive, resetRunning: status.resetRunning };
  // The drop subscription outlives renders; it reads the gate as it last was.
  const gateRef = useRef(gate);
  useEffect(() => {
    gateRef.current = { threadReady, runActive: status.runActive, resetRunning: status.resetRunning };
  }, [threadReady, status.runActive, status.resetRunning]);

  const facts: ComposerFacts = {
    blank,
    pendingCount: pending.length,
    attachmentError: error !== null,
    attaching,
    providerProblems,
    agentSettingsReady: agentStatus === "ready" || agentStatus === "saving",
  };
  const control = sendControl(status, facts);

  useEffect(() => registerFocus(() => textBox.current?.focus()), []);

  // A change of conversation within the Journey is a change of destination too.
  const shownKey = useRef(key);
  useEffect(() => {
    if (shownKey.current !== key) {
      shownKey.current = key;
      destinationChanged();
    }
  }, [key]);

  const openingHolds = opening !== null && opening.journeyId === journeyId && !blank && !status.hasMessages;
  useEffect(() => {
    if (opening !== null && !openingHolds) {
      clearOpeningPlacement();
    }
  }, [opening, openingHolds]);

  // Files dragged over the window come from the window shell, with their paths.
  useEffect(() => {
    if (journeyId === null) {
      return undefined;
    }
    const subscription = subscribe(dragDropEvent, (payload) => {
      const event = decodeOrDrop(dragDropPayload, payload);
      if (event === undefined) {
        return;
      }
      if (event.type === "enter" || event.type === "over") {
        setDropping(true);
        return;
      }
      setDropping(false);
      if (event.type === "drop") {
        void attachPaths(journeyId, event.paths ?? [], gateRef.current);
      }
    });
    return subscription.release;
  }, [journeyId]);

  // The composer belongs to a ready conversation.
  if (journeyId === null || destination === null || !threadReady) {
    return null;
  }

  const setText = (next: string) => {
    if (key === null) {
      setLooseText(next);
    } else {
      typeDraft(key, next);
    }
  };

  const submit = async (action: SendAction) => {
    if (key === null) {
      return;
    }
    if (action === "queue") {
      props.queueMessage(key, text);
      return;
    }
    if (action === "send_queue") {
      props.sendQueue(key, text);
      return;
    }
    if (sending.current) {
      return;
    }
    sending.current = true;
    const composer = rootStore.get().composer;
    try {
      const accepted = await send({
        journeyId,
        conversationId,
        draftKey: key,
        text,
        pendingFiles: [...pending],
        attachmentProblem: error?.text ?? null,
        preparingAttachments: attaching,
        fileLimit: composer.fileLimit,
      });
      if (accepted === true) {
        removeSentText(key, text);
        clearPending();
      }
    } catch (rejection) {
      // The run shows its own words for a send it could not start; the text stays.
      console.warn("The message was not sent.", rejection);
    } finally {
      sending.current = false;
    }
  };

  const onKeyDown = (event: KeyboardEvent<HTMLTextAreaElement>) => {
    if (event.key !== "Enter" || event.shiftKey || event.nativeEvent.isComposing) {
      return;
    }
    event.preventDefault();
    const action = enterAction(status, facts);
    if (action === "steer") {
      props.steer(text);
    } else if (action !== "none") {
      void submit(action);
    }
  };

  const notice = agentNotice(agentStatus, agentMessage);
  const attachDisabled = attaching || status.runActive || status.resetRunning;
  const overlay = dropping && !status.agentWorkRunning && !status.resetRunning;

  return (
    <section className="composer" aria-label={t("Message composer")} data-testid="composer">
      {props.run !== null && <RunStatusLine run={props.run} />}
      <div className="composer-notices">
        {!bound && <p role="status">{t(runtimeUnbound)}</p>}
        {notice !== null && (
          <div role="status" data-testid="agent-settings-notice">
            <strong>{t("Agent settings require attention")}</strong> {notice}
          </div>
        )}
        {destination.keyError !== null && <p role="alert">{destination.keyError}</p>}
        {props.notices}
        {error !== null && (
          <p role="alert" data-testid="attachment-error">
            {shownText(error.text)}
          </p>
        )}
        {pastedNotice !== null && (
          <p role="status" data-testid="attachment-notice">
            {pastedNotice.text}
          </p>
        )}
      </div>
      {pending.length > 0 && (
        <PendingFiles files={pending} pasted={pasted} locked={status.runActive || attaching} basePath={props.projectFolder} />
      )}
      {props.above}
      {openingHolds && <p data-testid="opening-line">{t(openingLine)}</p>}
      <div className="composer-input">
        {overlay && (
          <div className="composer-drop" data-testid="drop-overlay">
            {t("Drop files to attach")}
          </div>
        )}
        <textarea
          ref={textBox}
          aria-label={t("Your message")}
          placeholder={placeholder(status)}
          value={text}
          disabled={status.resetRunning}
          onChange={(event) => {
            setText(event.target.value);
          }}
          onKeyDown={onKeyDown}
          onBlur={composerBlurred}
          onPaste={(event) => {
            const data = event.clipboardData;
            if (data.getData("text/plain").trim() !== "") {
              return;
            }
            const files = Array.from(data.files);
            if (files.length === 0) {
              void clipboardPictures().then((pictures) => (pictures.length === 0 ? undefined : pasteFiles(journeyId, pictures, gate)));
              return;
            }
            event.preventDefault();
            void pasteFiles(journeyId, files, gate);
          }}
        />
        <div className="composer-footer" aria-label={t("Agent session status")}>
          {props.activeMode !== null && (
            <>
              <span className="composer-mode" data-testid="active-mode">
                <Icon name={props.activeMode.icon} size="1em" /> {props.activeMode.label}
              </span>
              <span aria-hidden="true"> · </span>
            </>
          )}
          {props.footer}
          {props.liveModel !== null && (
            <>
              <span title={t("The running turn continues on {label}.", { label: props.liveModel.label })}>
                {t("Current turn: {displayName}", { displayName: props.liveModel.displayName })}
              </span>
              <span aria-hidden="true"> · </span>
              <span>{t("Next turn:")}</span>
            </>
          )}
          {props.model}
          <span className="composer-actions">
            <button
              type="button"
              className="icon-button"
              aria-label={t("Attach files")}
              title={t("Attach files")}
              disabled={attachDisabled}
              onClick={() => {
                void chooseFiles(journeyId);
              }}
            >
              <Icon name="paperclip" />
            </button>
            {props.voice}
            {status.runRunning ? (
              <>
                <button
                  type="button"
                  className="icon-button"
                  aria-label={t("Cancel run")}
                  title={t("Cancel run")}
                  onClick={props.cancelRun}
                >
                  <Icon name="close" />
                </button>
                {status.steeringOffered && (
                  <button
                    type="button"
                    className="icon-button"
                    aria-label={t("Steer active turn")}
                    title={t("Steer active turn")}
                    disabled={steerDisabled(facts)}
                    onClick={() => {
                      props.steer(text);
                    }}
                  >
                    <Icon name="steer" />
                  </button>
                )}
              </>
            ) : (
              <button
                type="button"
                className="icon-button"
                aria-label={control.label}
                title={control.label}
                disabled={control.disabled}
                onClick={() => {
                  void submit(control.action);
                }}
              >
                <Icon name="arrowUp" />
              </button>
            )}
          </span>
        </div>
      </div>
    </section>
  );
}
