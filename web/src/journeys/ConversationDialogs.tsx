// The create, rename and delete dialogs of a Desktop Conversation.
import { useEffect, useRef } from "react";

import { Modal } from "../modal";
import { useRoot } from "../store";
import {
  closeDialog,
  deletionWaits,
  normalizeTitle,
  setDialogTitle,
  submitCreate,
  submitDelete,
  submitRename,
} from "./conversationLifecycle";
import { closeResetDialog, confirmReset, resetBlock, resetTargetGone } from "./conversationReset";
import { suggestionOffered, suggestTitle } from "./titleSuggestion";
import { registryIndex } from "./registryIndex";
import { t, tNodes } from "../texts";

function TitleField({ title, running }: { title: string; running: boolean }) {
  const ref = useRef<HTMLInputElement>(null);
  useEffect(() => {
    ref.current?.focus();
  }, []);
  return (
    <label className="dialog-field">
      <span>{t("Conversation title")}</span>
      <input
        ref={ref}
        value={title}
        maxLength={160}
        disabled={running}
        data-testid="conversation-title-field"
        onChange={(event) => {
          setDialogTitle(event.target.value);
        }}
      />
    </label>
  );
}

// The reset dialog: what a fresh context means, the generations, and the confirmation.
function ResetDialog({ journeyId }: { journeyId: string }) {
  const thread = useRoot((state) => state.journeys.thread);
  const running = useRoot((state) => state.journeys.resetRunning);
  const status = useRoot((state) => state.journeys.resetStatus);
  const blocked = useRoot(resetBlock);
  const targetGone = useRoot(resetTargetGone);
  const cancelRef = useRef<HTMLButtonElement>(null);
  // The view moved to another conversation: the dialog no longer speaks of the shown one.
  useEffect(() => {
    if (targetGone) closeResetDialog();
  }, [targetGone]);
  if (thread.kind !== "ready" || targetGone) return null;
  const active = thread.active.generation;
  const generations = [...thread.thread.generations].sort((a, b) => b.generation - a.generation);
  const close = running ? null : closeResetDialog;
  return (
    <Modal
      label={t("Confirm agent context reset")}
      alert
      eyebrow={t("A fresh start for the agent")}
      title={t("Reset agent context?")}
      close={{ onClose: closeResetDialog, disabled: running, text: t("Close") }}
      onEscape={close}
      onBackdrop={close}
      initialFocus={cancelRef}
      size="wide"
      backdropTestId="conversation-dialog"
      footer={
        <>
          <p className="dialog-error reset-status" role="status" data-testid="reset-status">
            {status?.journeyId === journeyId ? status.text : ""}
          </p>
          <button ref={cancelRef} type="button" className="button-primary" disabled={running} onClick={closeResetDialog}>
            {t("Cancel")}
          </button>
          <button
            type="button"
            className="button-danger"
            disabled={running || blocked !== null}
            onClick={() => {
              void confirmReset();
            }}
          >
            {running ? t("Resetting context…") : t("Reset agent context")}
          </button>
        </>
      }
    >
      <div className="reset-columns">
        <div className="reset-column">
          <p>
            {t(
              "The agent will start with no memory of what was said in this Conversation. Tesselin keeps the Conversation and gives the agent a fresh context, with a new Pi session and a new Ostrel conversation.",
            )}
          </p>
          <p>
            {t(
              "What was said so far stays readable, but it is not carried into the new context, and the app cannot make it the agent's context again. Ostrel's memories are not affected.",
            )}
          </p>
          <p>{t("No model is called and no message is sent.")}</p>
          <p>{t("If anything goes wrong, the conversation stays as it is.")}</p>
        </div>
        <div className="reset-column">
          <section aria-label={t("When to reset")}>
            <h3>{t("When to reset")}</h3>
            <ul>
              <li>{t("The agent keeps returning to a wrong idea or direction, and correcting it no longer helps.")}</li>
              <li>{t("You are starting a different subject and want the agent to begin without the earlier one.")}</li>
              <li>{t("Turns have become slow or expensive because the context is very large.")}</li>
            </ul>
            <p>
              {tNodes(
                "If the context is only long and you want the agent to keep the thread, use {compact} instead: it summarizes the context rather than discarding it.",
                { compact: <strong>{t("Compact now")}</strong> },
              )}
            </p>
          </section>
          <section aria-label={t("Earlier contexts")}>
            <h3>{t("Earlier contexts")}</h3>
            <ul data-testid="generation-history">
              {generations.map((generation) => (
                <li key={generation.generation}>
                  {t("Context {number} · {name} · {state}", {
                    number: generation.generation,
                    name: generation.piSessionName ?? t("Tesselin conversation"),
                    state: generation.generation === active ? t("the agent's context now") : t("earlier"),
                  })}
                </li>
              ))}
            </ul>
          </section>
        </div>
      </div>
    </Modal>
  );
}

export function ConversationDialogs() {
  // Where the host puts the copy it takes before a deletion: the home's own marker folder.
  const home = useRoot((state) => state.firstRun.diagnostic?.ostrelHome);
  const backupsFolder =
    home === undefined ? t("the .ostrel-desktop/backups folder of your Ostrel home") : `${home}/.ostrel-desktop/backups`;
  const dialog = useRoot((state) => state.journeys.dialog);
  const running = useRoot((state) => state.journeys.lifecycleRunning);
  const suggesting = useRoot((state) => state.journeys.suggesting);
  const offered = useRoot(suggestionOffered);
  const lists = useRoot((state) => state.journeys.lists);
  const deletionWaiting = useRoot((state) => (state.journeys.dialog?.kind === "delete" ? deletionWaits(state, state.journeys.dialog.journeyId) : false));
  if (dialog === null) return null;
  if (dialog.kind === "reset") return <ResetDialog journeyId={dialog.journeyId} />;
  const entry =
    dialog.kind === "create" ? undefined : lists[dialog.journeyId]?.entries.find((other) => other.conversationId === dialog.conversationId);
  const journeyName = registryIndex().byId.get(dialog.journeyId)?.journey.name ?? dialog.journeyId;
  const close = { onClose: closeDialog, disabled: running };
  const escape = running ? null : closeDialog;
  const error = (
    <p className="dialog-error" role="alert" data-testid="dialog-error">
      {dialog.error ?? ""}
    </p>
  );
  const cancel = (
    <button type="button" disabled={running} onClick={closeDialog}>
      {t("Cancel")}
    </button>
  );
  if (dialog.kind === "create") {
    return (
      <Modal
        label={t("Create a conversation")}
        eyebrow={t("Conversation")}
        title={t("New Conversation in {journey}", { journey: journeyName })}
        close={close}
        onEscape={escape}
        backdropTestId="conversation-dialog"
        onSubmit={(event) => {
          event.preventDefault();
          void submitCreate();
        }}
        footer={
          <>
            {cancel}
            <button type="submit" className="button-primary" disabled={running || dialog.title.trim() === ""}>
              {running ? t("Creating…") : t("Create Conversation")}
            </button>
          </>
        }
      >
        <TitleField title={dialog.title} running={running} />
        <p>{t("Keep the suggested title or write another. Creating a conversation sends nothing to the model.")}</p>
        {error}
      </Modal>
    );
  }
  if (dialog.kind === "rename") {
    const unchanged = entry !== undefined && normalizeTitle(entry.title) === normalizeTitle(dialog.title);
    return (
      <Modal
        label={t("Rename the conversation")}
        eyebrow={t("Conversation")}
        title={t("Rename Conversation")}
        close={close}
        onEscape={escape}
        backdropTestId="conversation-dialog"
        onSubmit={(event) => {
          event.preventDefault();
          void submitRename();
        }}
        footer={
          <>
            {cancel}
            <button type="submit" className="button-primary" disabled={running || dialog.title.trim() === "" || unchanged}>
              {running && !suggesting ? t("Renaming…") : t("Rename Conversation")}
            </button>
          </>
        }
      >
        <TitleField title={dialog.title} running={running} />
        <p>{t("This changes the title Tesselin shows. Nothing else about the conversation changes.")}</p>
        {offered || suggesting ? (
          <button
            type="button"
            className="suggest-title"
            disabled={running}
            onClick={() => {
              void suggestTitle();
            }}
          >
            {suggesting ? t("Suggesting…") : t("Suggest from recent turns")}
          </button>
        ) : null}
        {error}
      </Modal>
    );
  }
  return (
    <Modal
      label={t("Delete the conversation")}
      alert
      eyebrow={t("Conversation safety")}
      title={t("Delete Conversation")}
      close={close}
      onEscape={escape}
      backdropTestId="conversation-dialog"
      onSubmit={(event) => {
        event.preventDefault();
        void submitDelete();
      }}
      footer={
        <>
          {cancel}
          <button type="submit" className="button-danger" disabled={running || deletionWaiting}>
            {running ? t("Deleting…") : t("Delete Conversation")}
          </button>
        </>
      }
    >
      <p>
        {t(
          "Delete “{title}” permanently? Its messages leave Ostrel, and its history, drafts and chapters leave Tesselin. Memories already learned from it stay. Tesselin cannot undo this. Before deleting, Ostrel saves a copy of your whole home database in {folder}, and keeps it until you remove it.",
          { title: entry?.title ?? dialog.conversationId, folder: backupsFolder },
        )}
      </p>
      {error}
    </Modal>
  );
}
