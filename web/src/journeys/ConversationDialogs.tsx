// The create, rename and delete dialogs of a Desktop Conversation.
import { useEffect, useRef } from "react";

import { Modal } from "../modal";
import { useRoot } from "../store";
import {
  closeDialog,
  closeResetDialog,
  confirmReset,
  deletionWaits,
  normalizeTitle,
  resetBlock,
  resetTargetGone,
  setDialogTitle,
  submitCreate,
  submitDelete,
  submitRename,
  suggestionOffered,
  suggestTitle,
} from "./conversations";
import { registryIndex } from "./registryIndex";

function TitleField({ title, running }: { title: string; running: boolean }) {
  const ref = useRef<HTMLInputElement>(null);
  useEffect(() => {
    ref.current?.focus();
  }, []);
  return (
    <label className="dialog-field">
      <span>Conversation title</span>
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
      label="Confirm agent context reset"
      alert
      eyebrow="Fresh context boundary"
      title="Reset agent context?"
      close={{ onClose: closeResetDialog, disabled: running, text: "Close" }}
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
            Cancel
          </button>
          <button
            type="button"
            className="button-danger"
            disabled={running || blocked !== null}
            onClick={() => {
              void confirmReset();
            }}
          >
            {running ? "Resetting context…" : "Reset agent context"}
          </button>
        </>
      }
    >
      <div className="reset-columns">
        <div className="reset-column">
          <p>
            The agent will start with no memory of what was said in this Conversation. Tesselin keeps the Conversation and
            begins Generation {active + 1}, with a fresh Pi working context and a new Ostrel conversation.
          </p>
          <p>
            Generation {active} and its transcript stay readable, but its messages are not carried into the new context, and
            it cannot be made active again from the app. The Ostrel&apos;s memories are not affected.
          </p>
          <p>No model will be called and no synthetic greeting will be created.</p>
          <p>The current generation remains active unless the replacement is fully verified.</p>
        </div>
        <div className="reset-column">
          <section aria-label="When to reset">
            <h3>When to reset</h3>
            <ul>
              <li>The agent keeps returning to a wrong idea or direction, and correcting it no longer helps.</li>
              <li>You are starting a different subject and want the agent to begin without the earlier one.</li>
              <li>Turns have become slow or expensive because the context is very large.</li>
            </ul>
            <p>
              If the context is only long and you want the agent to keep the thread, use <strong>Compact now</strong> instead:
              it summarizes the context rather than discarding it.
            </p>
          </section>
          <section aria-label="Generation history">
            <h3>Generation history</h3>
            <ul data-testid="generation-history">
              {generations.map((generation) => (
                <li key={generation.generation}>
                  Generation {generation.generation} · {generation.piSessionName ?? "Dedicated Tesselin conversation"} ·{" "}
                  {generation.generation === active ? "active" : "inactive"}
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
  const backupsFolder = home === undefined ? "the .ostrel-desktop/backups folder of your Ostrel home" : `${home}/.ostrel-desktop/backups`;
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
      Cancel
    </button>
  );
  if (dialog.kind === "create") {
    return (
      <Modal
        label="Create Desktop Conversation"
        eyebrow="Desktop Conversation"
        title={`New Conversation in ${journeyName}`}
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
              {running ? "Creating…" : "Create Conversation"}
            </button>
          </>
        }
      >
        <TitleField title={dialog.title} running={running} />
        <p>Edit the suggested unique title or accept it as shown. Creation invokes no model and sends no message.</p>
        {error}
      </Modal>
    );
  }
  if (dialog.kind === "rename") {
    const unchanged = entry !== undefined && normalizeTitle(entry.title) === normalizeTitle(dialog.title);
    return (
      <Modal
        label="Rename Desktop Conversation"
        eyebrow="Desktop Conversation"
        title="Rename Conversation"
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
              {running && !suggesting ? "Renaming…" : "Rename Conversation"}
            </button>
          </>
        }
      >
        <TitleField title={dialog.title} running={running} />
        <p>This updates the Desktop catalog title. Generation and Ostrel Core technical names remain unchanged.</p>
        {offered || suggesting ? (
          <button
            type="button"
            className="suggest-title"
            disabled={running}
            onClick={() => {
              void suggestTitle();
            }}
          >
            {suggesting ? "Suggesting…" : "Suggest from recent turns"}
          </button>
        ) : null}
        {error}
      </Modal>
    );
  }
  return (
    <Modal
      label="Delete Desktop Conversation"
      alert
      eyebrow="Conversation safety"
      title="Delete Conversation"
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
            {running ? "Deleting…" : "Delete Conversation"}
          </button>
        </>
      }
    >
      <p>
        Delete “{entry?.title ?? dialog.conversationId}” permanently? Its messages leave Ostrel, and its history,
        drafts and chapters leave Tesselin. Memories already learned from it stay. Tesselin cannot undo this. Before
        deleting, Ostrel saves a copy of your whole home database in {backupsFolder}, and keeps it until you remove it.
      </p>
      {error}
    </Modal>
  );
}
