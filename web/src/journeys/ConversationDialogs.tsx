// The create, rename and delete dialogs of a Desktop Conversation.
import { useEffect, useRef } from "react";

import { useRoot } from "../store";
import { closeDialog, normalizeTitle, setDialogTitle, submitCreate, submitDelete, submitRename } from "./conversations";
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

export function ConversationDialogs() {
  const dialog = useRoot((state) => state.journeys.dialog);
  const running = useRoot((state) => state.journeys.lifecycleRunning);
  const lists = useRoot((state) => state.journeys.lists);
  if (dialog === null) return null;
  const entry =
    dialog.kind === "create" ? undefined : lists[dialog.journeyId]?.entries.find((other) => other.conversationId === dialog.conversationId);
  const journeyName = registryIndex().byId.get(dialog.journeyId)?.journey.name ?? dialog.journeyId;
  const close = (
    <button type="button" className="dialog-close" aria-label="Close" disabled={running} onClick={closeDialog}>
      ×
    </button>
  );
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
  let body;
  if (dialog.kind === "create") {
    body = (
      <form
        role="dialog"
        aria-modal="true"
        aria-label="Create Desktop Conversation"
        className="dialog"
        onSubmit={(event) => {
          event.preventDefault();
          void submitCreate();
        }}
      >
        <small>Desktop Conversation</small>
        <h2>New Conversation in {journeyName}</h2>
        {close}
        <TitleField title={dialog.title} running={running} />
        <p>Edit the suggested unique title or accept it as shown. Creation invokes no model and sends no message.</p>
        {error}
        <div className="dialog-buttons">
          {cancel}
          <button type="submit" disabled={running || dialog.title.trim() === ""}>
            {running ? "Creating…" : "Create Conversation"}
          </button>
        </div>
      </form>
    );
  } else if (dialog.kind === "rename") {
    const unchanged = entry !== undefined && normalizeTitle(entry.title) === normalizeTitle(dialog.title);
    body = (
      <form
        role="dialog"
        aria-modal="true"
        aria-label="Rename Desktop Conversation"
        className="dialog"
        onSubmit={(event) => {
          event.preventDefault();
          void submitRename();
        }}
      >
        <small>Desktop Conversation</small>
        <h2>Rename Conversation</h2>
        {close}
        <TitleField title={dialog.title} running={running} />
        <p>This updates the Desktop catalog title. Generation and Ostrel Core technical names remain unchanged.</p>
        {error}
        <div className="dialog-buttons">
          {cancel}
          <button type="submit" disabled={running || dialog.title.trim() === "" || unchanged}>
            {running ? "Renaming…" : "Rename Conversation"}
          </button>
        </div>
      </form>
    );
  } else {
    body = (
      <form
        role="alertdialog"
        aria-modal="true"
        aria-label="Delete Desktop Conversation"
        className="dialog"
        onSubmit={(event) => {
          event.preventDefault();
          void submitDelete();
        }}
      >
        <small>Conversation safety</small>
        <h2>Delete Conversation</h2>
        {close}
        <p>
          Delete “{entry?.title ?? dialog.conversationId}” permanently? Its messages leave Ostrel, and its history,
          drafts and chapters leave Tesselin. Memories already learned from it stay. Tesselin cannot undo this. Before
          deleting, Ostrel saves a copy of your whole home database in backups/, and keeps it until you remove it.
        </p>
        {error}
        <div className="dialog-buttons">
          {cancel}
          <button type="submit" disabled={running}>
            {running ? "Deleting…" : "Delete Conversation"}
          </button>
        </div>
      </form>
    );
  }
  return (
    <div className="dialog-backdrop" data-testid="conversation-dialog">
      {body}
    </div>
  );
}
