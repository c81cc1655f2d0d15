// The Journey administration dialog: create, edit, move or delete one Journey.
import { useEffect, useRef } from "react";

import { journeyLanguages, languageNames } from "../briefing";
import { JourneyAppearanceMark, registryIndex, systemIcons } from "../journeys";
import { Modal } from "../modal";
import { PictureControl } from "../personas";
import type { JourneyLanguage } from "../preferences";
import { flattenRegistry, useRoot } from "../store";
import { shownText, t, type SimpleKey } from "../texts";
import {
  chooseCustomAppearance,
  chooseProjectFolder,
  chooseSystemAppearance,
  closeAdministration,
  deletionBlock,
  gateRefusal,
  removeCreatePicture,
  setAlsoDeleteFolder,
  setField,
  setFolderChoice,
  setLanguage,
  setName,
  setParent,
  STATUSES,
  submitCreate,
  submitDelete,
  submitEdit,
  submitMove,
} from "./flows";
import { confirmDeletionLabel, countPhrases, contentLabels, detachedLabels, extensionLines, groundNotes, isValidSlug, recordLabels, tesselinSentence } from "./rules";
import { useAdministration, type AdministrationDialog as Dialog } from "./state";
import "./administration.css";
import { Icon } from "../icons";

const statusLabels: Readonly<Record<string, SimpleKey>> = { active: "Active", paused: "Paused", completed: "Completed", planned: "Planned" };

function ParentField({ dialog, exclude }: { dialog: Dialog; exclude: ReadonlySet<string> }) {
  const registry = useRoot((state) => state.frame.registry);
  const entries = flattenRegistry(registry).filter((entry) => !exclude.has(entry.journey.id));
  const parentName = dialog.parentId === "" ? null : (entries.find((entry) => entry.journey.id === dialog.parentId)?.journey.name ?? dialog.parentId);
  const creating = dialog.mode === "create";
  // Where the Journey goes, said in names, so nobody makes a child Journey by accident.
  const placement =
    parentName === null
      ? creating
        ? t("The new Journey has no parent: it sits at the top of the tree, beside the other root Journeys.")
        : t("It moves to the top of the tree, beside the root Journeys.")
      : creating
        ? t("The new Journey goes inside {name}, as its child.", { name: parentName })
        : t("It moves inside {name}, as its child.", { name: parentName });
  return (
    <label className="dialog-field">
      <span>{t("Parent")}</span>
      <select
        aria-label={t("Parent")}
        value={dialog.parentId}
        disabled={dialog.phase === "saving"}
        onChange={(event) => {
          setParent(event.target.value);
        }}
      >
        <option value="">{t("Root")}</option>
        {entries.map((entry) => (
          <option key={entry.journey.id} value={entry.journey.id}>
            {`${"—".repeat(entry.depth)}${entry.depth > 0 ? " " : ""}${entry.journey.name}`}
          </option>
        ))}
      </select>
      <small className="administration-note" data-testid="parent-note">
        {placement}
      </small>
    </label>
  );
}

function LanguageField({ dialog }: { dialog: Dialog }) {
  const saving = dialog.phase === "saving";
  if (dialog.language === null) {
    return (
      <div className="dialog-field">
        <span>{t("Language")}</span>
        <p className="administration-note">
          {t("Tesselin keeps no language for this Journey: it was created before this version, or on another device. Its briefing is left as it is.")}
        </p>
      </div>
    );
  }
  const language = dialog.language;
  return (
    <label className="dialog-field">
      <span>{t("Language")}</span>
      <select
        aria-label={t("Language")}
        value={language}
        disabled={saving}
        onChange={(event) => {
          setLanguage(event.target.value as JourneyLanguage);
        }}
      >
        {journeyLanguages.map((code) => (
          <option key={code} value={code}>
            {languageNames[code]}
          </option>
        ))}
      </select>
      <small className="administration-note">
        {dialog.mode === "create"
          ? t("Its starting files and the app's sections of its briefing are written in this language, and the agent is told to work in it.")
          : t("Changing it rewrites the Language and Working Agreement sections of its briefing. Its starting files and what the agent wrote stay as they are.")}
      </small>
      {/* The note a language brings has its room before it is chosen, so that no control moves. */}
      <span className="administration-note-room">
        {language !== "en" && language !== "pt-BR" && (
          <small className="administration-note">
            {t("Tesselin writes its texts in English and Brazilian Portuguese. A Journey in {name} gets them in English, with {name} named for the agent.", {
              name: languageNames[language],
            })}
          </small>
        )}
      </span>
    </label>
  );
}

function AppearanceGroup({ dialog }: { dialog: Dialog }) {
  const target = dialog.mode === "create" ? dialog.slug : (dialog.journeyId ?? "");
  const stored = useRoot((state) => state.preferences.journeyAppearanceById[target]);
  const cached = useRoot((state) => state.journeys.images[target]);
  const disabled = dialog.phase === "saving" || dialog.appearanceBusy;
  const picture = dialog.createPicture;
  const appearance =
    dialog.mode === "create" ? (picture === null ? undefined : picture.kind === "custom" ? ({ kind: "custom" } as const) : picture) : stored;
  const image = dialog.mode === "create" ? (picture?.kind === "custom" ? picture.image : null) : appearance?.kind === "custom" ? (cached ?? null) : null;
  const chosenIcon = appearance?.kind === "system" ? appearance.icon : null;
  return (
    <fieldset className="administration-appearance" aria-label={t("Journey appearance")}>
      <legend>{t("Journey appearance")}</legend>
      <p className="administration-note">{t("Applied at once, on this computer only. Nothing changes in Ostrel.")}</p>
      <div role="radiogroup" aria-label={t("Journey system icon")} className="administration-icons">
        <button
          type="button"
          role="radio"
          aria-checked={appearance === undefined}
          aria-label={t("Default")}
          title={t("Default")}
          disabled={disabled}
          onClick={() => void chooseSystemAppearance(null)}
        >
          •
        </button>
        {systemIcons.map((icon) => (
          <button
            key={icon.id}
            type="button"
            role="radio"
            aria-checked={chosenIcon === icon.id}
            aria-label={t(icon.label)}
            title={t(icon.label)}
            disabled={disabled}
            onClick={() => void chooseSystemAppearance(icon.id)}
          >
            <Icon name={icon.id} size="1.25em" />
          </button>
        ))}
      </div>
      <PictureControl
        image={image}
        description={dialog.name.trim() === "" ? t("The picture of this Journey") : t("The picture of {name}", { name: dialog.name.trim() })}
        fallback={<JourneyAppearanceMark id={target} appearance={appearance} image={image} tree />}
        busy={dialog.appearanceBusy}
        chooseLabel={t("Choose custom image…")}
        replaceLabel={t("Choose custom image…")}
        busyLabel={t("Importing…")}
        removeLabel={t("Remove custom image")}
        note={t("PNG, JPEG or WebP · up to 5 MiB · saved as a private 512px PNG.")}
        onChoose={() => void chooseCustomAppearance()}
        onRemove={() => {
          if (dialog.mode === "create") removeCreatePicture();
          else void chooseSystemAppearance(null);
        }}
      />
      <p className="administration-note" role="status" data-testid="appearance-message">
        {dialog.appearanceMessage ?? ""}
      </p>
    </fieldset>
  );
}

// One way to the new Journey's folder, a radio of the folder field.
function FolderChoice({ dialog, choice, label }: { dialog: Dialog; choice: Dialog["folderChoice"]; label: string }) {
  return (
    <label>
      <input
        type="radio"
        name="folder-choice"
        checked={dialog.folderChoice === choice}
        disabled={dialog.phase === "saving"}
        onChange={() => {
          setFolderChoice(choice);
        }}
      />{" "}
      {label}
    </label>
  );
}

// The project folder's path, typed or chosen with the folder dialog.
function ProjectPath({ dialog, label, placeholder }: { dialog: Dialog; label: string; placeholder?: string }) {
  const saving = dialog.phase === "saving";
  return (
    <div className="administration-path">
      <input
        aria-label={label}
        placeholder={placeholder}
        value={dialog.projectPath}
        disabled={saving}
        onChange={(event) => {
          setField("projectPath", event.target.value);
        }}
      />
      <button type="button" disabled={saving} onClick={() => void chooseProjectFolder()}>
        {t("Choose…")}
      </button>
    </div>
  );
}

function FolderField({ dialog }: { dialog: Dialog }) {
  const notes = groundNotes({ error: dialog.groundError, choice: dialog.folderChoice, slug: dialog.slug, preview: dialog.groundPreview });
  return (
    <fieldset className="administration-folder">
      <legend>{t("Folder")}</legend>
      <FolderChoice dialog={dialog} choice="make" label={t("Create a folder for me")} />
      <FolderChoice dialog={dialog} choice="existing" label={t("Use an existing folder")} />
      {dialog.folderChoice === "existing" && <ProjectPath dialog={dialog} label={t("Project folder")} placeholder={t("Full path to project folder")} />}
      <div role="status" className="administration-ground" data-testid="ground-notes">
        {notes.map((line, index) => (
          <p key={index}>{line}</p>
        ))}
      </div>
    </fieldset>
  );
}

function DeletionBody({ dialog }: { dialog: Dialog }) {
  const preview = dialog.deletionPreview;
  if (dialog.deletionError !== null) {
    return (
      <p className="dialog-error" role="alert" data-testid="deletion-error">
        {dialog.deletionError}
      </p>
    );
  }
  if (preview === null) return <p data-testid="deletion-asking">{t("Asking Ostrel what this Journey holds…")}</p>;
  const block = deletionBlock(dialog);
  const deleted = [...countPhrases(recordLabels, preview.ostrel.records), ...countPhrases(contentLabels, preview.ostrel.contents), ...extensionLines(preview.ostrel.extensions)];
  const kept = countPhrases(detachedLabels, preview.ostrel.detached);
  const tesselin = tesselinSentence(preview.tesselin);
  const folder = preview.folder;
  return (
    <div className="administration-deletion" data-testid="deletion-preview">
      {block !== null && (
        <p className="dialog-error" role="alert">
          {block}
        </p>
      )}
      {deleted.length === 0 ? (
        <p>{t("Ostrel holds no records for this Journey besides the Journey itself.")}</p>
      ) : (
        <>
          <p>{t("Will be deleted from Ostrel:")}</p>
          <ul aria-label={t("Will be deleted from Ostrel")}>
            {deleted.map((line) => (
              <li key={line}>{line}</li>
            ))}
          </ul>
        </>
      )}
      {kept.length > 0 && (
        <>
          <p>{t("Will be kept, no longer linked to this Journey's Conversations:")}</p>
          <ul aria-label={t("Will be kept")}>
            {kept.map((line) => (
              <li key={line}>{line}</li>
            ))}
          </ul>
        </>
      )}
      {tesselin !== null && <p>{tesselin}</p>}
      {folder === null ? (
        <p>{t("This Journey has no project folder. No file on disk will be touched.")}</p>
      ) : (
        <label className="administration-also-delete">
          <input
            type="checkbox"
            checked={dialog.alsoDeleteFolder}
            disabled={folder.refusal !== null || dialog.phase === "saving"}
            onChange={(event) => {
              setAlsoDeleteFolder(event.target.checked);
            }}
          />{" "}
          {t("Also delete everything inside {path}", { path: folder.path })}
          {folder.refusal !== null && <span className="administration-refusal"> {shownText(folder.refusal)}</span>}
          {dialog.alsoDeleteFolder && (
            <span> {t("The files are deleted, not moved to the Trash, and Ostrel's backup does not hold them. The folder itself stays.")}</span>
          )}
        </label>
      )}
    </div>
  );
}

function descendantIds(journeyId: string): Set<string> {
  const out = new Set<string>([journeyId]);
  const visit = (children: { id: string; children: unknown[] }[]) => {
    for (const child of children) {
      out.add(child.id);
      visit(child.children as { id: string; children: unknown[] }[]);
    }
  };
  const entry = registryIndex().byId.get(journeyId);
  if (entry !== undefined) visit(entry.journey.children);
  return out;
}

// The Journeys are named as the person knows them, by their names; the id stands in only for
// one the tree does not hold (or a new Journey's, which has no name in the tree yet).
function summary(dialog: Dialog, activeId: string | null): string {
  const index = registryIndex();
  const nameOf = (id: string) => {
    const name = index.byId.get(id)?.journey.name ?? "";
    return name.trim() === "" ? id : name;
  };
  // The root is said apart: the languages put it with their own words ("na raiz").
  const parent = nameOf(dialog.parentId);
  const id = dialog.journeyId ?? "";
  switch (dialog.mode) {
    case "create": {
      const name = dialog.name.trim() !== "" ? dialog.name.trim() : dialog.slug !== "" ? dialog.slug : t("this Journey");
      return dialog.parentId === ""
        ? t("Create {name} under Root. It will be appended after the existing Journeys. No repository or conversation will be created.", { name })
        : t("Create {name} under {parent}. It will be appended after the existing Journeys. No repository or conversation will be created.", { name, parent });
    }
    case "edit":
      return t("Save the changes to {name} in Ostrel. Its id, place in the tree and Conversations remain unchanged.", { name: nameOf(id) });
    case "move":
      return dialog.parentId === ""
        ? t("Move {name} under Root at position {position}.", { name: nameOf(id), position: dialog.position })
        : t("Move {name} under {parent} at position {position}.", { name: nameOf(id), parent, position: dialog.position });
    case "delete": {
      const text = t("Permanently delete {name} and everything that belongs to it. Ostrel takes a backup first.", { name: nameOf(id) });
      if (id !== activeId) return text;
      const entry = index.byId.get(id);
      const replacement = entry?.parentId ?? index.entries.find((other) => other.journey.id !== id)?.journey.id ?? null;
      const replacementName = replacement === null ? null : (index.byId.get(replacement)?.journey.name ?? null);
      return `${text} ${t("The active Journey will change to {name}.", { name: replacementName ?? t("another Journey") })}`;
    }
  }
}

function headings(dialog: Dialog): [string, string] {
  switch (dialog.mode) {
    case "create":
      return [t("Journey details"), t("Create Journey")];
    case "edit":
      return [t("Journey details"), t("Edit Journey")];
    case "move":
      return [t("Journey organization"), t("Move Journey")];
    case "delete": {
      const name = dialog.journeyId === null ? undefined : registryIndex().byId.get(dialog.journeyId)?.journey.name;
      return name === undefined || name === "" ? [t("Journey safety"), t("Delete Journey")] : [t("Delete Journey"), name];
    }
  }
}

// Whether the form may be confirmed as it stands.
function formReady(dialog: Dialog): boolean {
  const descriptionLength = dialog.description.trim().length;
  const named = dialog.name.trim() !== "" && dialog.name.length <= 160;
  switch (dialog.mode) {
    case "create":
      return named && isValidSlug(dialog.slug) && descriptionLength >= 20 && descriptionLength <= 4000;
    case "edit":
      return named && descriptionLength >= 20 && descriptionLength <= 4000;
    case "move":
      return /^\d+$/.test(dialog.position.trim());
    case "delete":
      return dialog.deletionPreview !== null && deletionBlock(dialog) === null && gateRefusal(dialog) === null;
  }
}

function confirmLabel(dialog: Dialog): string {
  if (dialog.phase === "saving") return dialog.mode === "delete" ? t("Deleting…") : t("Verifying…");
  if (dialog.mode === "edit") return t("Save changes");
  if (dialog.mode === "delete") return confirmDeletionLabel(dialog.deletionPreview);
  return t("Confirm");
}

export function AdministrationDialog() {
  const dialog = useAdministration((state) => state.dialog);
  const activeId = useRoot((state) => state.frame.activeJourneyId);
  useRoot((state) => state.frame.registry);
  const firstField = useRef<HTMLInputElement>(null);
  const open = dialog !== null;
  const mode = dialog?.mode;
  useEffect(() => {
    if (open) firstField.current?.focus();
  }, [open, mode]);
  if (dialog === null) return null;
  const saving = dialog.phase === "saving";
  const busy = saving || dialog.appearanceBusy;
  const [small, title] = headings(dialog);
  const submit = () => {
    if (dialog.mode === "create") void submitCreate();
    else if (dialog.mode === "edit") void submitEdit();
    else if (dialog.mode === "move") void submitMove();
    else void submitDelete();
  };
  const exclude = dialog.mode === "move" && dialog.journeyId !== null ? descendantIds(dialog.journeyId) : new Set<string>();
  const currentStatus = dialog.status;
  const form = dialog.mode === "create" || dialog.mode === "edit";
  const closable = !busy;
  return (
    <Modal
      label={t("Journey administration")}
      alert={dialog.mode === "delete"}
      eyebrow={small}
      title={title}
      close={{ onClose: closeAdministration, disabled: busy }}
      onEscape={closable ? closeAdministration : null}
      size={form ? "wide" : "normal"}
      className="administration-dialog"
      backdropTestId="administration-dialog"
      initialFocus={firstField}
      onSubmit={(event) => {
        event.preventDefault();
        if (!busy && formReady(dialog)) submit();
      }}
      footer={
        <>
          <div className="administration-foot">
            <p className="administration-summary" data-testid="administration-summary">
              {summary(dialog, activeId)}
            </p>
            {dialog.message !== null && (
              <p className="dialog-error" role={dialog.phase === "failed" ? "alert" : "status"} data-testid="administration-message">
                {dialog.message}
              </p>
            )}
          </div>
          <button type="button" disabled={busy} onClick={closeAdministration}>
            {t("Cancel")}
          </button>
          <button type="submit" className={dialog.mode === "delete" ? "button-danger" : "button-primary"} disabled={busy || !formReady(dialog)}>
            {confirmLabel(dialog)}
          </button>
        </>
      }
    >
      {form && (
        <div className="administration-columns">
          <div className="administration-column">
            <label className="dialog-field">
              <span>{t("Name")}</span>
              <input
                ref={firstField}
                aria-label={t("Name")}
                value={dialog.name}
                required
                maxLength={160}
                disabled={saving}
                onChange={(event) => {
                  setName(event.target.value);
                }}
              />
            </label>
            <label className="dialog-field">
              <span>{t("Slug")}</span>
              <input
                aria-label={t("Slug")}
                value={dialog.slug}
                required
                readOnly={dialog.mode === "edit" || dialog.createPicture?.kind === "custom"}
                disabled={saving}
                onChange={(event) => {
                  setField("slug", event.target.value);
                }}
              />
              {dialog.mode === "edit" && (
                <small className="administration-note">
                  {t("The slug is this Journey's id in Ostrel. Its Conversations, memories and tasks are kept under it, so it cannot be changed here.")}
                </small>
              )}
            </label>
            <label className="dialog-field">
              <span>{t("Description")}</span>
              <textarea
                aria-label={t("Description")}
                value={dialog.description}
                required
                minLength={20}
                maxLength={4000}
                disabled={saving}
                onChange={(event) => {
                  setField("description", event.target.value);
                }}
              />
            </label>
            {dialog.mode === "edit" && (
              <label className="dialog-field">
                <span>{t("Status")}</span>
                <select
                  aria-label={t("Status")}
                  value={currentStatus}
                  disabled={saving}
                  onChange={(event) => {
                    setField("status", event.target.value);
                  }}
                >
                  {!(STATUSES as readonly string[]).includes(currentStatus) && <option value={currentStatus}>{currentStatus === "" ? t("Not set") : currentStatus}</option>}
                  {STATUSES.map((status) => (
                    <option key={status} value={status}>
                      {t(statusLabels[status] ?? "Not set")}
                    </option>
                  ))}
                </select>
              </label>
            )}
            {dialog.mode === "create" && <ParentField dialog={dialog} exclude={exclude} />}
            {/* Last in its column: the note a language choice brings pushes no control. */}
            <LanguageField dialog={dialog} />
          </div>
          <div className="administration-column">
            {dialog.mode === "create" && <FolderField dialog={dialog} />}
            {dialog.mode === "edit" && (
              <label className="dialog-field">
                <span>{t("Project folder (leave empty for none)")}</span>
                <ProjectPath dialog={dialog} label={t("Project path")} />
              </label>
            )}
            <AppearanceGroup dialog={dialog} />
          </div>
        </div>
      )}
      {dialog.mode === "move" && (
        <>
          <ParentField dialog={dialog} exclude={exclude} />
          <label className="dialog-field">
            <span>{t("Sibling position")}</span>
            <input
              aria-label={t("Sibling position")}
              type="number"
              min={0}
              step={1}
              value={dialog.position}
              disabled={saving}
              onChange={(event) => {
                setField("position", event.target.value);
              }}
            />
          </label>
        </>
      )}
      {dialog.mode === "delete" && <DeletionBody dialog={dialog} />}
    </Modal>
  );
}
