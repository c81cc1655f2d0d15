// The persona dialogs: a persona's screen, a new persona, and a deletion that first shows
// what it takes with it.
import { useEffect, useId, useRef, type ReactNode } from "react";

import { Modal } from "../modal";
import { useRoot } from "../store";
import "./personas.css";
import type { DeletionPreview } from "./decode";
import { displayNameOf, personaStyle, proposedPersonaId } from "./identity";
import { builtinMedals, medalImage, medalName } from "./medals";
import { PictureControl } from "./PictureControl";
import {
  choosePersonaImage,
  choosePersonaMedal,
  closeNewPersona,
  closePersonaDeletion,
  closePersonaScreen,
  createPersona,
  deletePersona,
  editNewPersona,
  editPersonaForm,
  formChanges,
  formProblem,
  journeyName,
  newPersonaProblem,
  openPersonaDeletion,
  removePersonaImage,
  savePersona,
} from "./service";
import type { PersonaForm } from "./state";
import { Icon } from "../icons";
import { t, tn } from "../texts";

// A labelled field whose note describes it without joining its name.
function Field({ label, note, children }: { label: string; note?: string; children: (props: { id: string; describedBy: string | undefined }) => ReactNode }) {
  const id = useId();
  const noteId = `${id}-note`;
  return (
    <div className="dialog-field">
      <label htmlFor={id}>{label}</label>
      {children({ id, describedBy: note === undefined ? undefined : noteId })}
      {note !== undefined && <small id={noteId}>{note}</small>}
    </div>
  );
}

function FormFields({
  form,
  onChange,
  disabled,
  promptNote,
  namePlaceholder,
  focusName = false,
  onNameEnter,
  afterName,
}: {
  form: PersonaForm;
  onChange: (change: Partial<PersonaForm>) => void;
  disabled: boolean;
  promptNote: string;
  namePlaceholder?: string;
  focusName?: boolean;
  onNameEnter?: () => void;
  afterName?: ReactNode;
}) {
  const nameRef = useRef<HTMLInputElement>(null);
  useEffect(() => {
    if (focusName) nameRef.current?.focus();
  }, [focusName]);
  // Side by side: what names and routes the persona, and the prompt it is told, as tall as
  // the fields beside it.
  return (
    <div className="persona-fields">
      <div className="persona-column">
        <Field label={t("Name")}>
          {({ id }) => (
            <input
              id={id}
              ref={nameRef}
              value={form.name}
              maxLength={160}
              placeholder={namePlaceholder}
              disabled={disabled}
              onChange={(event) => {
                onChange({ name: event.target.value });
              }}
              onKeyDown={(event) => {
                if (event.key === "Enter" && onNameEnter !== undefined) {
                  event.preventDefault();
                  onNameEnter();
                }
              }}
            />
          )}
        </Field>
        {afterName}
        <Field label={t("Description")} note={t("Ostrel chooses a turn's persona by this description.")}>
          {({ id, describedBy }) => (
            <textarea
              id={id}
              aria-describedby={describedBy}
              value={form.description}
              disabled={disabled}
              onChange={(event) => {
                onChange({ description: event.target.value });
              }}
            />
          )}
        </Field>
        <Field label={t("Routing keywords")} note={t("Separated by commas or lines.")}>
          {({ id, describedBy }) => (
            <textarea
              id={id}
              aria-describedby={describedBy}
              value={form.keywords}
              disabled={disabled}
              onChange={(event) => {
                onChange({ keywords: event.target.value });
              }}
            />
          )}
        </Field>
      </div>
      <div className="persona-column persona-prompt-column">
        <Field label={t("Prompt")} note={promptNote}>
          {({ id, describedBy }) => (
            <textarea
              id={id}
              aria-describedby={describedBy}
              className="persona-prompt"
              spellCheck={false}
              value={form.prompt}
              disabled={disabled}
              onChange={(event) => {
                onChange({ prompt: event.target.value });
              }}
            />
          )}
        </Field>
      </div>
    </div>
  );
}

function ImageSection({ id, name }: { id: string; name: string }) {
  const image = useRoot((state) => state.personas.images[id] ?? null);
  const action = useRoot((state) => state.personas.imageAction);
  return (
    <section className="persona-image" aria-label={t("Persona image")}>
      <PictureControl
        image={image}
        description={t("The image of {name}", { name })}
        fallback={<Icon name="diamondOutline" size="1em" />}
        busy={action.busy}
        chooseLabel={t("Choose image…")}
        replaceLabel={t("Replace image…")}
        busyLabel={t("Importing…")}
        removeLabel={t("Remove image")}
        onChoose={() => void choosePersonaImage(id)}
        onRemove={() => void removePersonaImage(id)}
        note={t("Kept on this device, not in Ostrel. Saved as soon as you choose it, apart from the Save below.")}
      />
      {/* The image action's outcome stands beside the gallery's heading, so that it takes no
          line of its own and nothing below moves when it shows. */}
      <div className="medal-heading">
        <p>{t("Built-in medals · choose one to replace this persona's image.")}</p>
        {action.error !== null ? (
          <p role="alert">{action.error}</p>
        ) : (
          action.saved && <p role="status">{t("Image saved.")}</p>
        )}
      </div>
      <div className="medal-gallery" role="group" aria-label={t("Built-in persona medals")}>
        {builtinMedals.map((medal) => (
          <button
            key={medal}
            type="button"
            title={medalName(medal)}
            aria-label={t("Choose {medal} medal", { medal: medalName(medal) })}
            disabled={action.busy}
            onClick={() => void choosePersonaMedal(id, medal)}
          >
            <img src={medalImage(medal)} alt="" />
          </button>
        ))}
      </div>
    </section>
  );
}

function PersonaScreenDialog() {
  const screen = useRoot((state) => state.personas.screen);
  if (screen === null) return null;
  const style = personaStyle(screen.id);
  if (screen.kind === "reading") {
    return (
      <Modal
        label={t("Persona")}
        eyebrow={t("Persona")}
        title={screen.id}
        close={{ onClose: closePersonaScreen }}
        className="persona-screen"
        backdropTestId="persona-dialog"
        style={style}
        onEscape={closePersonaScreen}
      >
        {screen.error === null ? <p role="status">{t("Reading the persona from Ostrel…")}</p> : <p role="alert">{screen.error}</p>}
      </Modal>
    );
  }
  const { persona, form, saving } = screen;
  const problem = formProblem(form);
  const changed = Object.keys(formChanges(persona, form)).length > 0;
  const canSave = changed && problem === null && !saving;
  const name = persona.name ?? persona.id;
  return (
    <Modal
      label={t("Persona")}
      eyebrow={t("Persona")}
      title={name}
      close={{ onClose: closePersonaScreen, disabled: saving }}
      className="persona-screen"
      size="wide"
      backdropTestId="persona-dialog"
      style={style}
      onEscape={saving ? null : closePersonaScreen}
      onSubmit={(event) => {
        event.preventDefault();
        if (canSave) void savePersona();
      }}
      footer={
        <>
          <button
            type="button"
            className="danger persona-delete"
            disabled={saving}
            onClick={() => {
              openPersonaDeletion(persona.id);
            }}
          >
            {t("Delete persona…")}
          </button>
          <button type="button" disabled={saving} onClick={closePersonaScreen}>
            {changed ? t("Discard") : t("Close")}
          </button>
          <button type="submit" className="button-primary" disabled={!canSave}>
            {saving ? t("Saving…") : t("Save")}
          </button>
        </>
      }
    >
      <ImageSection id={persona.id} name={name} />
      <FormFields
        form={form}
        onChange={editPersonaForm}
        disabled={saving}
        namePlaceholder={persona.id}
        promptNote={t("A changed prompt reaches each Conversation the next time this persona speaks there, open ones included.")}
        onNameEnter={() => {
          if (canSave) void savePersona();
        }}
      />
      {problem !== null && <p className="form-problem">{problem}</p>}
      {screen.error !== null && <p role="alert">{screen.error}</p>}
      {screen.saved && screen.error === null && <p role="status">{t("Saved.")}</p>}
    </Modal>
  );
}

function NewPersonaDialog() {
  const form = useRoot((state) => state.personas.creation);
  if (form === null) return null;
  const problem = newPersonaProblem(form);
  const edit = (change: Partial<PersonaForm> & { id?: string }) => {
    editNewPersona(change, proposedPersonaId);
  };
  return (
    <Modal
      label={t("New persona")}
      eyebrow={t("Persona")}
      title={t("New persona")}
      close={{ onClose: closeNewPersona, disabled: form.creating }}
      size="wide"
      backdropTestId="persona-dialog"
      onEscape={form.creating ? null : closeNewPersona}
      onSubmit={(event) => {
        event.preventDefault();
        void createPersona();
      }}
      footer={
        <>
          <button type="button" disabled={form.creating} onClick={closeNewPersona}>
            {t("Cancel")}
          </button>
          <button type="submit" className="button-primary" disabled={problem !== null || form.creating}>
            {form.creating ? t("Creating…") : t("Create persona")}
          </button>
        </>
      }
    >
      <p>{t("An image can be chosen once the persona is created.")}</p>
      <FormFields
        form={form}
        onChange={edit}
        disabled={form.creating}
        focusName
        promptNote={t("What the persona is told each time it speaks.")}
        onNameEnter={() => void createPersona()}
        afterName={
          <Field label={t("Id")} note={t("Cannot be changed once the persona is created.")}>
            {({ id, describedBy }) => (
              <input
                id={id}
                aria-describedby={describedBy}
                value={form.id}
                maxLength={80}
                spellCheck={false}
                disabled={form.creating}
                onChange={(event) => {
                  edit({ id: event.target.value });
                }}
              />
            )}
          </Field>
        }
      />
      {form.touched && problem !== null && <p className="form-problem">{problem}</p>}
      {form.error !== null && <p role="alert">{form.error}</p>}
    </Modal>
  );
}

function PreviewLists({ preview }: { preview: DeletionPreview }) {
  const deleted = [
    t("Its definition: name, description, prompt and routing keywords"),
    ...(preview.deleted.descriptors > 0 ? [t("Its generated descriptor")] : []),
    ...(preview.deleted.identity_integrations > 0 ? [tn("{count} identity integrations", preview.deleted.identity_integrations)] : []),
    ...(preview.deleted.extension_bindings > 0 ? [tn("{count} extension bindings", preview.deleted.extension_bindings)] : []),
    ...(preview.image ? [t("Its image on this device")] : []),
  ];
  const cleared = [
    ...preview.cleared.journey_defaults.map((id) => t("The default persona of {name}", { name: journeyName(id) })),
    ...(preview.cleared.sticky_default ? [t("Ostrel's remembered default persona")] : []),
  ];
  const kept = [
    ...(preview.kept.conversations > 0 ? [tn("{count} Conversations", preview.kept.conversations)] : []),
    ...(preview.kept.memories > 0 ? [tn("{count} memories", preview.kept.memories)] : []),
    ...(preview.kept.runtime_sessions > 0 ? [tn("{count} runtime sessions", preview.kept.runtime_sessions)] : []),
  ];
  const list = (items: string[]) => (
    <ul>
      {items.map((item) => (
        <li key={item}>{item}</li>
      ))}
    </ul>
  );
  return (
    <>
      <p>{t("Will be deleted:")}</p>
      {list(deleted)}
      {cleared.length > 0 && (
        <>
          <p>{t("Will be cleared:")}</p>
          {list(cleared)}
        </>
      )}
      <p>{t("Will be kept, as history, with the persona's id:")}</p>
      {kept.length > 0 ? list(kept) : <p>{t("No Conversation or memory was recorded with this persona.")}</p>}
      <p>{t("A bubble this persona signed keeps its name and colour.")}</p>
    </>
  );
}

function DeletePersonaDialog() {
  const deletion = useRoot((state) => state.personas.deletion);
  const personas = useRoot((state) => state.personas.list.personas);
  const cancelRef = useRef<HTMLButtonElement>(null);
  if (deletion === null) return null;
  const { preview } = deletion;
  const heirs = preview?.heirs ?? [];
  const heirNames = heirs.map((id) => {
    const listed = personas.find((persona) => persona.id === id);
    return listed === undefined ? id : displayNameOf(listed);
  });
  const ready = preview !== null && heirs.length === 0;
  return (
    <Modal
      label={t("Delete persona")}
      alert
      eyebrow={t("Delete persona")}
      title={deletion.label}
      backdropTestId="persona-dialog"
      initialFocus={cancelRef}
      onEscape={deletion.deleting ? null : closePersonaDeletion}
      footer={
        <>
          <button ref={cancelRef} type="button" className="button-primary" disabled={deletion.deleting} onClick={closePersonaDeletion}>
            {t("Cancel")}
          </button>
          <button type="button" className="danger" disabled={!ready || deletion.deleting} onClick={() => void deletePersona()}>
            {deletion.deleting ? t("Deleting…") : t("Delete persona")}
          </button>
        </>
      }
    >
      <p>{t("Permanently delete {label} from Ostrel. Ostrel takes a backup first.", { label: deletion.label })}</p>
      {deletion.previewing && <p role="status">{t("Asking Ostrel what this persona holds…")}</p>}
      {heirs.length > 0 && (
        <p role="alert">
          {tn("{count} personas inherit from this one: {names}. Ostrel deletes a persona only when none does.", heirs.length, {
            names: heirNames.join(", "),
          })}
        </p>
      )}
      {ready && <PreviewLists preview={preview} />}
      {deletion.error !== null && <p role="alert">{deletion.error}</p>}
    </Modal>
  );
}

export function PersonaDialogs() {
  return (
    <>
      <PersonaScreenDialog />
      <NewPersonaDialog />
      <DeletePersonaDialog />
    </>
  );
}
