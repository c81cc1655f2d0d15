// What the personas screens do: the loads at start, the avatar, the persona list, screen,
// creation and deletion, and a persona's picture from a file or a medal.
import { errorText, invoke, isPngDataUrl, RequestSequence } from "../bridge";
import { shownError, shownText, t } from "../texts";
import { journeysDepthFirst, rootStore, updatePersonas } from "../store";
import {
  comparePersonas,
  decodeDeletionPreview,
  decodeDeletionResult,
  decodePersona,
  decodePersonaImages,
  decodePersonaList,
  decodePersonaNames,
  type Persona,
  type PersonaSummary,
} from "./decode";
import { displayNameOf, isPersonaId, personaIdPattern, personaName } from "./identity";
import type { NewPersonaForm, PersonaForm, PersonasState } from "./state";

// The host's sentence, compared as it arrives.
export const digestChanged =
  // eslint-disable-next-line texts/from-tables -- the host's English, compared; shown through shownText()
  "What this persona holds changed since the list was shown. Review the new list and confirm again.";

const personas = () => rootStore.get().personas;

// --- Loads at start. A map entry set in this page life wins over a late load's.

const touchedImages = new Set<string>();
const touchedNames = new Set<string>();

function mergeLoaded(
  loaded: Record<string, string>,
  current: Readonly<Record<string, string>>,
  touched: Set<string>,
): Record<string, string> {
  const merged: Record<string, string> = {};
  for (const [id, value] of Object.entries(loaded)) if (!touched.has(id)) merged[id] = value;
  for (const id of touched) {
    const value = current[id];
    if (value !== undefined) merged[id] = value;
  }
  return merged;
}

export async function loadPersonaNames(): Promise<void> {
  try {
    const loaded = decodePersonaNames(await invoke("load_persona_names"));
    updatePersonas((slice) => ({ ...slice, names: mergeLoaded(loaded, slice.names, touchedNames) }));
  } catch {
    // Without the map the transcript and the list show ids.
  }
}

export async function loadPersonaImages(): Promise<void> {
  try {
    const loaded = decodePersonaImages(await invoke("load_persona_images"));
    updatePersonas((slice) => ({ ...slice, images: mergeLoaded(loaded, slice.images, touchedImages) }));
  } catch {
    // Personas without a picture show their mark.
  }
}

export async function listPersonas(): Promise<void> {
  updatePersonas((slice) => ({ ...slice, list: { state: "loading", personas: slice.list.personas } }));
  try {
    const list = decodePersonaList(await invoke("list_personas"));
    updatePersonas((slice) => ({ ...slice, list: { state: "ready", personas: list } }));
  } catch (rejection) {
    updatePersonas((slice) => ({
      ...slice,
      list: { state: "error", personas: slice.list.personas, message: shownError(rejection) },
    }));
  }
}

export async function loadUserAvatar(): Promise<void> {
  try {
    const value = await invoke("load_user_avatar");
    if (value !== null && !isPngDataUrl(value)) throw new Error(t("Your saved photo could not be shown."));
    updatePersonas((slice) => ({ ...slice, avatar: value, avatarError: null }));
  } catch (rejection) {
    updatePersonas((slice) => ({ ...slice, avatarError: shownError(rejection) }));
  }
}

// --- The avatar card.

function setAvatarCard(busy: boolean, status: string | null): void {
  updatePersonas((slice) => ({ ...slice, avatarCard: { busy, status } }));
}

export async function chooseUserAvatar(): Promise<void> {
  if (personas().avatarCard.busy) return;
  setAvatarCard(true, null);
  try {
    const value = await invoke("import_user_avatar", { title: t("Choose user avatar") });
    if (value === null) {
      setAvatarCard(false, null);
      return;
    }
    if (!isPngDataUrl(value)) throw new Error(t("The chosen photo could not be shown."));
    updatePersonas((slice) => ({
      ...slice,
      avatar: value,
      avatarError: null,
      avatarCard: { busy: false, status: t("Photo saved on this computer.") },
    }));
  } catch (rejection) {
    setAvatarCard(false, shownError(rejection));
  }
}

export async function removeUserAvatar(): Promise<void> {
  if (personas().avatarCard.busy || personas().avatar === null) return;
  setAvatarCard(true, null);
  try {
    await invoke("remove_user_avatar");
    updatePersonas((slice) => ({
      ...slice,
      avatar: null,
      avatarError: null,
      avatarCard: { busy: false, status: t("Default user avatar restored.") },
    }));
  } catch (rejection) {
    setAvatarCard(false, shownError(rejection));
  }
}

// --- Forms.

export const splitKeywords = (text: string) =>
  text
    .split(/[,\r\n]+/)
    .map((part) => part.trim())
    .filter((part) => part !== "");

export const formOf = (persona: Persona): PersonaForm => ({
  name: persona.name ?? "",
  description: persona.description ?? "",
  prompt: persona.prompt,
  keywords: persona.routingKeywords.join(", "),
});

const codePoints = (text: string) => Array.from(text).length;
const blankToNull = (text: string) => (text.trim() === "" ? null : text.trim());

// The first rule the fields break, or null.
export function formProblem(form: PersonaForm): string | null {
  if (form.prompt.trim() === "") return t("The prompt cannot be empty.");
  if (form.name.trim() !== "" && personaName(form.name) === null) {
    return t("The name must be at most {limit} characters, on one line.", { limit: 80 });
  }
  if (codePoints(form.description.trim()) > 2000) return t("The description must be at most {limit} characters.", { limit: 2000 });
  const keywords = splitKeywords(form.keywords);
  if (keywords.length > 200) return t("At most {limit} routing keywords.", { limit: 200 });
  if (keywords.some((keyword) => codePoints(keyword) > 80)) return t("Each routing keyword must be at most {limit} characters.", { limit: 80 });
  return null;
}

export function newPersonaProblem(form: NewPersonaForm): string | null {
  if (form.name.trim() === "") return t("A new persona needs a name.");
  if (form.id === "") return t("A new persona needs an id.");
  if (codePoints(form.id) > 80 || !personaIdPattern.test(form.id)) {
    return t("The id takes lowercase letters, digits and single hyphens, at most {limit} characters.", { limit: 80 });
  }
  return formProblem(form);
}

// The fields that differ from the persona read, as update_persona takes them.
export function formChanges(persona: Persona, form: PersonaForm): Record<string, unknown> {
  const changes: Record<string, unknown> = {};
  const name = blankToNull(form.name);
  if (name !== persona.name) changes.name = name;
  const description = blankToNull(form.description);
  if (description !== persona.description) changes.description = description;
  if (form.prompt !== persona.prompt) changes.prompt = form.prompt;
  const keywords = splitKeywords(form.keywords);
  if (keywords.length !== persona.routingKeywords.length || keywords.some((keyword, at) => keyword !== persona.routingKeywords[at])) {
    changes.routingKeywords = keywords;
  }
  return changes;
}

// --- The list, kept in order as personas change.

function putInList(slice: PersonasState, summary: PersonaSummary): PersonasState {
  const others = slice.list.personas.filter((persona) => persona.id !== summary.id);
  return { ...slice, list: { ...slice.list, personas: [...others, summary].sort(comparePersonas) } };
}

const without = (map: Readonly<Record<string, string>>, id: string) =>
  Object.fromEntries(Object.entries(map).filter(([key]) => key !== id));

function setName(slice: PersonasState, id: string, name: string | null): PersonasState {
  touchedNames.add(id);
  return { ...slice, names: name === null ? without(slice.names, id) : { ...slice.names, [id]: name } };
}

const summaryOf = (persona: Persona): PersonaSummary => ({ id: persona.id, name: persona.name, description: persona.description });

// --- The persona screen.

const reading = new RequestSequence();

export async function openPersonaScreen(id: string): Promise<void> {
  const ticket = reading.begin();
  updatePersonas((slice) => ({
    ...slice,
    screen: { kind: "reading", id, error: null },
    imageAction: { busy: false, error: null, saved: false },
  }));
  try {
    const persona = decodePersona(await invoke("read_persona", { persona: id }));
    if (!ticket.isCurrent()) return;
    updatePersonas((slice) => ({
      ...slice,
      screen: { kind: "editing", id, persona, form: formOf(persona), saving: false, saved: false, error: null },
    }));
  } catch (rejection) {
    if (!ticket.isCurrent()) return;
    updatePersonas((slice) => ({ ...slice, screen: { kind: "reading", id, error: shownError(rejection) } }));
  }
}

export function closePersonaScreen(): void {
  const screen = personas().screen;
  if (screen?.kind === "editing" && screen.saving) return;
  reading.invalidate();
  updatePersonas((slice) => ({ ...slice, screen: null }));
}

export function editPersonaForm(change: Partial<PersonaForm>): void {
  updatePersonas((slice) => {
    const screen = slice.screen;
    if (screen?.kind !== "editing") return slice;
    return { ...slice, screen: { ...screen, form: { ...screen.form, ...change }, saved: false, error: null } };
  });
}

export async function savePersona(): Promise<void> {
  const screen = personas().screen;
  if (screen?.kind !== "editing" || screen.saving || formProblem(screen.form) !== null) return;
  const changes = formChanges(screen.persona, screen.form);
  if (Object.keys(changes).length === 0) return;
  const id = screen.id;
  updatePersonas((slice) => (slice.screen?.kind === "editing" ? { ...slice, screen: { ...slice.screen, saving: true } } : slice));
  try {
    const persona = decodePersona(
      await invoke("update_persona", { request: { persona: id, expectedUpdatedAt: screen.persona.updatedAt, ...changes } }),
    );
    updatePersonas((slice) => {
      let next = setName(putInList(slice, summaryOf(persona)), persona.id, persona.name);
      if (next.screen?.kind === "editing" && next.screen.id === id) {
        next = {
          ...next,
          screen: { kind: "editing", id, persona, form: formOf(persona), saving: false, saved: true, error: null },
        };
      }
      return next;
    });
  } catch (rejection) {
    updatePersonas((slice) =>
      slice.screen?.kind === "editing" && slice.screen.id === id
        ? { ...slice, screen: { ...slice.screen, saving: false, error: shownError(rejection) } }
        : slice,
    );
  }
}

// --- A persona's picture.

// What an image action leaves: a new picture, none, or nothing changed (a cancelled dialog).
type ImageOutcome = { image: string | null } | null;

async function imageAction(id: string, run: () => Promise<ImageOutcome>): Promise<void> {
  if (personas().imageAction.busy) return;
  updatePersonas((slice) => ({ ...slice, imageAction: { busy: true, error: null, saved: false } }));
  try {
    const outcome = await run();
    if (outcome === null) {
      updatePersonas((slice) => ({ ...slice, imageAction: { ...slice.imageAction, busy: false } }));
      return;
    }
    touchedImages.add(id);
    updatePersonas((slice) => ({
      ...slice,
      images: outcome.image === null ? without(slice.images, id) : { ...slice.images, [id]: outcome.image },
      imageAction: { busy: false, error: null, saved: true },
    }));
  } catch (rejection) {
    updatePersonas((slice) => ({ ...slice, imageAction: { busy: false, error: shownError(rejection), saved: false } }));
  }
}

export function choosePersonaImage(id: string): Promise<void> {
  return imageAction(id, async () => {
    const value = await invoke("import_persona_image", { persona: id, title: t("Choose persona image") });
    if (value === null) return null;
    if (!isPngDataUrl(value)) throw new Error(t("The persona image could not be shown."));
    return { image: value };
  });
}

export function choosePersonaMedal(id: string, medal: string): Promise<void> {
  return imageAction(id, async () => {
    const value = await invoke("choose_persona_medal", { persona: id, medal });
    if (!isPngDataUrl(value)) throw new Error(t("The built-in medal could not be shown."));
    return { image: value };
  });
}

export function removePersonaImage(id: string): Promise<void> {
  return imageAction(id, async () => {
    await invoke("remove_persona_image", { persona: id });
    return { image: null };
  });
}

// --- A new persona.

export function openNewPersona(): void {
  updatePersonas((slice) => ({
    ...slice,
    creation: {
      name: "",
      id: "",
      idTyped: false,
      description: "",
      prompt: "",
      keywords: "",
      touched: false,
      creating: false,
      error: null,
    },
  }));
}

export function closeNewPersona(): void {
  if (personas().creation?.creating === true) return;
  updatePersonas((slice) => ({ ...slice, creation: null }));
}

export function editNewPersona(change: Partial<NewPersonaForm>, proposeId: (name: string) => string): void {
  updatePersonas((slice) => {
    const form = slice.creation;
    if (form === null) return slice;
    const next = { ...form, ...change, error: null };
    if (change.id !== undefined) next.idTyped = true;
    if (change.name !== undefined && !next.idTyped) next.id = proposeId(change.name);
    if (change.name !== undefined || change.id !== undefined || change.prompt !== undefined) next.touched = true;
    return { ...slice, creation: next };
  });
}

export async function createPersona(): Promise<void> {
  const form = personas().creation;
  if (form === null || form.creating || newPersonaProblem(form) !== null) return;
  updatePersonas((slice) => (slice.creation === null ? slice : { ...slice, creation: { ...slice.creation, creating: true } }));
  const description = form.description.trim();
  const keywords = splitKeywords(form.keywords);
  const request = {
    persona: form.id,
    name: form.name.trim(),
    prompt: form.prompt,
    ...(description === "" ? {} : { description }),
    ...(keywords.length === 0 ? {} : { routingKeywords: keywords }),
  };
  try {
    const persona = decodePersona(await invoke("create_persona", { request }));
    updatePersonas((slice) => ({ ...setName(putInList(slice, summaryOf(persona)), persona.id, persona.name), creation: null }));
    void openPersonaScreen(persona.id);
  } catch (rejection) {
    updatePersonas((slice) =>
      slice.creation === null ? slice : { ...slice, creation: { ...slice.creation, creating: false, error: shownError(rejection) } },
    );
  }
}

// --- Deleting a persona.

// Its display name from the list, else its kept name, else its id.
export function personaLabel(id: string): string {
  const state = personas();
  const listed = state.list.personas.find((persona) => persona.id === id);
  return listed !== undefined ? displayNameOf(listed) : (state.names[id] ?? id);
}

const previewing = new RequestSequence();

// After a digest conflict the refusal stays in view above the new list.
async function readPreview(id: string, keepError = false): Promise<void> {
  const ticket = previewing.begin();
  updatePersonas((slice) =>
    slice.deletion === null
      ? slice
      : {
          ...slice,
          deletion: { ...slice.deletion, preview: null, previewing: true, error: keepError ? slice.deletion.error : null },
        },
  );
  try {
    const preview = decodeDeletionPreview(await invoke("preview_persona_deletion", { persona: id }));
    if (!ticket.isCurrent()) return;
    updatePersonas((slice) =>
      slice.deletion?.id === id ? { ...slice, deletion: { ...slice.deletion, preview, previewing: false } } : slice,
    );
  } catch (rejection) {
    if (!ticket.isCurrent()) return;
    updatePersonas((slice) =>
      slice.deletion?.id === id
        ? { ...slice, deletion: { ...slice.deletion, previewing: false, error: shownError(rejection) } }
        : slice,
    );
  }
}

export function openPersonaDeletion(id: string): void {
  const screen = personas().screen;
  if (screen !== null) {
    if (screen.kind === "editing" && screen.saving) return;
    reading.invalidate();
  }
  updatePersonas((slice) => ({
    ...slice,
    screen: null,
    deletion: { id, label: personaLabel(id), preview: null, previewing: true, deleting: false, error: null },
  }));
  void readPreview(id);
}

export function closePersonaDeletion(): void {
  if (personas().deletion?.deleting === true) return;
  previewing.invalidate();
  updatePersonas((slice) => ({ ...slice, deletion: null }));
}

export async function deletePersona(): Promise<void> {
  const deletion = personas().deletion;
  if (deletion?.preview == null || deletion.deleting || deletion.preview.heirs.length > 0) return;
  const { id } = deletion;
  updatePersonas((slice) => (slice.deletion === null ? slice : { ...slice, deletion: { ...slice.deletion, deleting: true } }));
  try {
    const result = decodeDeletionResult(
      await invoke("delete_persona", { persona: id, expectedDigest: deletion.preview.digest }),
    );
    touchedImages.add(id);
    updatePersonas((slice) => {
      return {
        ...slice,
        images: without(slice.images, id),
        list: { ...slice.list, personas: slice.list.personas.filter((persona) => persona.id !== id) },
        screen: slice.screen?.id === id ? null : slice.screen,
        deletion: null,
        notice: result.problem,
      };
    });
  } catch (rejection) {
    const text = errorText(rejection);
    updatePersonas((slice) =>
      slice.deletion === null ? slice : { ...slice, deletion: { ...slice.deletion, deleting: false, error: shownText(text) } },
    );
    if (text === digestChanged) void readPreview(id, true);
  }
}

// The names of the Journeys a deletion clears the default persona of.
export function journeyName(id: string): string {
  return journeysDepthFirst(rootStore.get().frame.registry).find((journey) => journey.id === id)?.name ?? id;
}

export function startPersonas(): void {
  void loadPersonaNames();
  void loadPersonaImages();
  void listPersonas();
  void loadUserAvatar();
}

export { isPersonaId };

// Between page tests: the maps' page-life marks and the pending reads are forgotten.
export function resetPersonas_for_testing(): void {
  touchedImages.clear();
  touchedNames.clear();
  reading.invalidate();
  previewing.invalidate();
}
