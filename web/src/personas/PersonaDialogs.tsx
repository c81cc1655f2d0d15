// The persona dialogs: a persona's screen, a new persona, and a deletion that first shows
// what it takes with it.
import { useEffect, useId, useRef, type KeyboardEvent, type ReactNode } from "react";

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

function Modal({
  label,
  alert = false,
  onEscape,
  className,
  style,
  children,
}: {
  label: string;
  alert?: boolean;
  onEscape: () => void;
  className: string;
  style?: Record<string, string>;
  children: ReactNode;
}) {
  const onKeyDown = (event: KeyboardEvent) => {
    if (event.key === "Escape") {
      event.preventDefault();
      onEscape();
    }
  };
  return (
    <div className="dialog-backdrop" data-testid="persona-dialog">
      <div
        role={alert ? "alertdialog" : "dialog"}
        aria-modal="true"
        aria-label={label}
        className={`dialog ${className}`}
        style={style}
        onKeyDown={onKeyDown}
      >
        {children}
      </div>
    </div>
  );
}

function Head({ eyebrow, title, onClose, disabled = false }: { eyebrow: string; title: string; onClose: () => void; disabled?: boolean }) {
  return (
    <header className="persona-head">
      <small className="eyebrow">{eyebrow}</small>
      <h2>{title}</h2>
      <button type="button" className="dialog-close" aria-label="Close" disabled={disabled} onClick={onClose}>
        ×
      </button>
    </header>
  );
}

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
  return (
    <>
      <Field label="Name">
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
      <Field label="Description" note="Ostrel chooses a turn's persona by this description.">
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
      <Field label="Prompt" note={promptNote}>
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
      <Field label="Routing keywords" note="Separated by commas or lines.">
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
    </>
  );
}

function ImageSection({ id, name }: { id: string; name: string }) {
  const image = useRoot((state) => state.personas.images[id] ?? null);
  const action = useRoot((state) => state.personas.imageAction);
  return (
    <section className="persona-image" aria-label="Persona image">
      <PictureControl
        image={image}
        description={`The image of ${name}`}
        fallback={<Icon name="diamondOutline" size="1em" />}
        busy={action.busy}
        chooseLabel="Choose image…"
        replaceLabel="Replace image…"
        busyLabel="Importing…"
        removeLabel="Remove image"
        onChoose={() => void choosePersonaImage(id)}
        onRemove={() => void removePersonaImage(id)}
        note="Kept on this device, not in Ostrel. Saved as soon as you choose it, apart from the Save below."
      />
      <p>Built-in medals · choose one to replace this persona&apos;s image.</p>
      <div className="medal-gallery" role="group" aria-label="Built-in persona medals">
        {builtinMedals.map((medal) => (
          <button
            key={medal}
            type="button"
            title={medal.replaceAll("-", " ")}
            aria-label={`Choose ${medalName(medal)} medal`}
            disabled={action.busy}
            onClick={() => void choosePersonaMedal(id, medal)}
          >
            <img src={medalImage(medal)} alt="" />
          </button>
        ))}
      </div>
      {action.error !== null ? (
        <p role="alert">{action.error}</p>
      ) : (
        action.saved && <p role="status">Image saved.</p>
      )}
    </section>
  );
}

function PersonaScreenDialog() {
  const screen = useRoot((state) => state.personas.screen);
  if (screen === null) return null;
  const style = personaStyle(screen.id);
  if (screen.kind === "reading") {
    return (
      <Modal label="Persona" className="persona-screen" style={style} onEscape={closePersonaScreen}>
        <Head eyebrow="Persona" title={screen.id} onClose={closePersonaScreen} />
        {screen.error === null ? <p role="status">Reading the persona from Ostrel…</p> : <p role="alert">{screen.error}</p>}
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
      label="Persona"
      className="persona-screen"
      style={style}
      onEscape={() => {
        if (!saving) closePersonaScreen();
      }}
    >
      <Head eyebrow="Persona" title={name} onClose={closePersonaScreen} disabled={saving} />
      <ImageSection id={persona.id} name={name} />
      <form
        onSubmit={(event) => {
          event.preventDefault();
          if (canSave) void savePersona();
        }}
      >
        <FormFields
          form={form}
          onChange={editPersonaForm}
          disabled={saving}
          namePlaceholder={persona.id}
          promptNote="A changed prompt reaches each Conversation the next time this persona speaks there, open ones included."
          onNameEnter={() => {
            if (canSave) void savePersona();
          }}
        />
        {problem !== null && <p className="form-problem">{problem}</p>}
        {screen.error !== null && <p role="alert">{screen.error}</p>}
        {screen.saved && screen.error === null && <p role="status">Saved.</p>}
        <footer className="dialog-buttons">
          <button
            type="button"
            className="danger"
            disabled={saving}
            onClick={() => {
              openPersonaDeletion(persona.id);
            }}
          >
            Delete persona…
          </button>
          <button type="button" disabled={saving} onClick={closePersonaScreen}>
            {changed ? "Discard" : "Close"}
          </button>
          <button type="submit" disabled={!canSave}>
            {saving ? "Saving…" : "Save"}
          </button>
        </footer>
      </form>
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
    <Modal label="New persona" className="new-persona" onEscape={closeNewPersona}>
      <Head eyebrow="Persona" title="New persona" onClose={closeNewPersona} disabled={form.creating} />
      <p>An image can be chosen once the persona is created.</p>
      <form
        onSubmit={(event) => {
          event.preventDefault();
          void createPersona();
        }}
      >
        <FormFields
          form={form}
          onChange={edit}
          disabled={form.creating}
          focusName
          promptNote="What the persona is told each time it speaks."
          onNameEnter={() => void createPersona()}
          afterName={
            <Field label="Id" note="Cannot be changed once the persona is created.">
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
        <footer className="dialog-buttons">
          <button type="button" disabled={form.creating} onClick={closeNewPersona}>
            Cancel
          </button>
          <button type="submit" disabled={problem !== null || form.creating}>
            {form.creating ? "Creating…" : "Create persona"}
          </button>
        </footer>
      </form>
    </Modal>
  );
}

const counted = (n: number, one: string, many: string) => `${String(n)} ${n === 1 ? one : many}`;

function PreviewLists({ preview }: { preview: DeletionPreview }) {
  const deleted = [
    "Its definition: name, description, prompt and routing keywords",
    ...(preview.deleted.descriptors > 0 ? ["Its generated descriptor"] : []),
    ...(preview.deleted.identity_integrations > 0
      ? [counted(preview.deleted.identity_integrations, "identity integration", "identity integrations")]
      : []),
    ...(preview.deleted.extension_bindings > 0
      ? [counted(preview.deleted.extension_bindings, "extension binding", "extension bindings")]
      : []),
    ...(preview.image ? ["Its image on this device"] : []),
  ];
  const cleared = [
    ...preview.cleared.journey_defaults.map((id) => `The default persona of ${journeyName(id)}`),
    ...(preview.cleared.sticky_default ? ["Ostrel's remembered default persona"] : []),
  ];
  const kept = [
    ...(preview.kept.conversations > 0 ? [counted(preview.kept.conversations, "Conversation", "Conversations")] : []),
    ...(preview.kept.memories > 0 ? [counted(preview.kept.memories, "memory", "memories")] : []),
    ...(preview.kept.runtime_sessions > 0 ? [counted(preview.kept.runtime_sessions, "runtime session", "runtime sessions")] : []),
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
      <p>Will be deleted:</p>
      {list(deleted)}
      {cleared.length > 0 && (
        <>
          <p>Will be cleared:</p>
          {list(cleared)}
        </>
      )}
      <p>Will be kept, as history, with the persona&apos;s id:</p>
      {kept.length > 0 ? list(kept) : <p>No Conversation or memory was recorded with this persona.</p>}
      <p>A bubble this persona signed keeps its name and colour.</p>
    </>
  );
}

function DeletePersonaDialog() {
  const deletion = useRoot((state) => state.personas.deletion);
  const personas = useRoot((state) => state.personas.list.personas);
  const cancelRef = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    cancelRef.current?.focus();
  }, [deletion?.id]);
  if (deletion === null) return null;
  const { preview } = deletion;
  const heirs = preview?.heirs ?? [];
  const heirNames = heirs.map((id) => {
    const listed = personas.find((persona) => persona.id === id);
    return listed === undefined ? id : displayNameOf(listed);
  });
  const ready = preview !== null && heirs.length === 0;
  return (
    <Modal label="Delete persona" alert className="delete-persona" onEscape={closePersonaDeletion}>
      <small className="eyebrow">Delete persona</small>
      <h2>{deletion.label}</h2>
      <p>Permanently delete {deletion.label} from Ostrel. Ostrel takes a backup first.</p>
      {deletion.previewing && <p role="status">Asking Ostrel what this persona holds…</p>}
      {heirs.length > 0 && (
        <p role="alert">
          {String(heirs.length)} {heirs.length === 1 ? "persona inherits" : "personas inherit"} from this one: {heirNames.join(", ")}.
          Ostrel deletes a persona only when none does.
        </p>
      )}
      {ready && <PreviewLists preview={preview} />}
      {deletion.error !== null && <p role="alert">{deletion.error}</p>}
      <footer className="dialog-buttons">
        <button ref={cancelRef} type="button" disabled={deletion.deleting} onClick={closePersonaDeletion}>
          Cancel
        </button>
        <button type="button" className="danger" disabled={!ready || deletion.deleting} onClick={() => void deletePersona()}>
          {deletion.deleting ? "Deleting…" : "Delete persona"}
        </button>
      </footer>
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
