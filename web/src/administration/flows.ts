// The dialog's flows: opening it in its mode, the form's fields, the ground preview while a
// new Journey is typed, and what each confirm does (create with its ground, briefing,
// language and picture; edit; move; delete after its preview), and the appearance group.
import { z } from "zod";

import { decode, invoke } from "../bridge";
import {
  languageNames,
  newJourneyDefaultLanguage,
  rewriteAppSections,
  storeJourneyLanguage,
  storedJourneyLanguage,
  writeAppSections,
} from "../briefing";
import {
  cacheJourneyImage,
  chooseJourneyCustomImage,
  deletionGate,
  forgetJourneyImage,
  importJourneyPicture,
  refreshRegistry,
  registryIndex,
  selectCreatedJourney,
  setJourneyAppearance,
  setJourneySystemAppearance,
  setStatusLine,
} from "../journeys";
import type { JourneyIconId, JourneyLanguage } from "../preferences";
import { rootStore } from "../store";
import { shownError, shownText, t } from "../texts";
import { readJourneyBriefing } from "../workspace";
import { administrationGate, runMutation } from "./mutations";
import {
  comparablePath,
  groundPreviewShape,
  isValidSlug,
  readDeletionPreview,
  slugFromName,
  withStop,
  type GroundPreview,
} from "./rules";
import { administrationStore, updateDialog, type AdministrationDialog, type AdministrationMode } from "./state";

export const STATUSES = ["active", "paused", "completed", "planned"] as const;

function dialog(): AdministrationDialog | null {
  return administrationStore.get().dialog;
}

function childCount(parentId: string | null): number {
  if (parentId === null) return rootStore.get().frame.registry.roots.length;
  return registryIndex().byId.get(parentId)?.journey.children.length ?? 0;
}

function blankDialog(mode: AdministrationMode, journeyId: string | null): AdministrationDialog {
  return {
    mode,
    journeyId,
    name: "",
    slug: "",
    description: "",
    status: "",
    parentId: "",
    position: "0",
    projectPath: "",
    folderChoice: "make",
    language: null,
    groundPreview: null,
    groundError: null,
    deletionPreview: null,
    deletionError: null,
    alsoDeleteFolder: false,
    phase: "idle",
    message: null,
    appearanceBusy: false,
    appearanceMessage: null,
    createPicture: null,
  };
}

let groundTimer: number | undefined;
let groundSequence = 0;
let deletionSequence = 0;

// Opens the dialog: for create, under `journeyId` (null is the root); else on that
// Journey. Opening forgets the last request, message and previews.
export function openAdministration(mode: AdministrationMode, journeyId: string | null): void {
  const held = dialog();
  if (held !== null && (held.phase === "saving" || held.appearanceBusy)) return;
  discardCreatePicture(held);
  window.clearTimeout(groundTimer);
  groundSequence += 1;
  deletionSequence += 1;
  const fresh = blankDialog(mode, journeyId);
  if (mode === "create") {
    const parent = journeyId !== null && registryIndex().byId.has(journeyId) ? journeyId : null;
    administrationStore.set(() => ({
      pending: null,
      dialog: { ...fresh, journeyId: parent, parentId: parent ?? "", position: String(childCount(parent)), language: newJourneyDefaultLanguage() },
    }));
    return;
  }
  const entry = journeyId === null ? undefined : registryIndex().byId.get(journeyId);
  if (entry === undefined || journeyId === null) return;
  const node = entry.journey;
  if (mode === "delete") {
    if (node.children.length > 0) return;
    if (deletionGate(journeyId, [], rootStore.get().journeys.runInputs) !== null) return;
    administrationStore.set(() => ({ pending: null, dialog: fresh }));
    void askDeletionPreview();
    return;
  }
  administrationStore.set(() => ({
    pending: null,
    dialog: {
      ...fresh,
      name: node.name,
      slug: node.id,
      description: node.description ?? "",
      status: node.status ?? "",
      projectPath: node.projectPath ?? "",
      // Where it is now when the node does not say.
      parentId: node.parentId ?? entry.parentId ?? "",
      position: String(node.siblingPosition ?? entry.index),
      language: storedJourneyLanguage(node.id),
    },
  }));
}

export function closeAdministration(): void {
  const held = dialog();
  if (held === null || held.phase === "saving" || held.appearanceBusy) return;
  discardCreatePicture(held);
  window.clearTimeout(groundTimer);
  administrationStore.set(() => ({ dialog: null, pending: null }));
}

// A picture imported for a Journey that was never made goes again.
function discardCreatePicture(held: AdministrationDialog | null): void {
  if (held?.createPicture?.kind === "custom") void forgetJourneyImage(held.createPicture.slug);
}

export function setField(field: "slug" | "description" | "status" | "position" | "projectPath", value: string): void {
  updateDialog((current) => ({ ...current, [field]: value }));
  if (field === "slug" || field === "projectPath") scheduleGroundPreview();
}

// Typing a name moves the slug with it while the slug is empty or still the one the
// previous name made.
export function setName(name: string): void {
  updateDialog((current) => {
    if (current.mode !== "create") return { ...current, name };
    const follows = current.slug === "" || current.slug === slugFromName(current.name);
    return { ...current, name, slug: follows && current.createPicture?.kind !== "custom" ? slugFromName(name) : current.slug };
  });
  scheduleGroundPreview();
}

// A new parent takes the Journey at its end.
export function setParent(parentId: string): void {
  updateDialog((current) => ({ ...current, parentId, position: String(childCount(parentId === "" ? null : parentId)) }));
  scheduleGroundPreview();
}

export function setFolderChoice(choice: "make" | "existing"): void {
  updateDialog((current) => ({ ...current, folderChoice: choice }));
  scheduleGroundPreview();
}

export function setLanguage(language: JourneyLanguage): void {
  updateDialog((current) => ({ ...current, language }));
}

export function setAlsoDeleteFolder(on: boolean): void {
  updateDialog((current) => {
    const folder = current.deletionPreview?.folder;
    return { ...current, alsoDeleteFolder: on && folder != null && folder.refusal === null };
  });
}

export async function chooseProjectFolder(): Promise<void> {
  try {
    const chosen = await invoke("choose_project_directory", { title: t("Choose Journey project directory") });
    if (typeof chosen !== "string") return;
    updateDialog((current) => ({ ...current, projectPath: chosen }));
    scheduleGroundPreview();
  } catch (rejection) {
    updateDialog((current) => ({ ...current, phase: "failed", message: shownError(rejection) }));
  }
}

export const GROUND_PREVIEW_DELAY_MS = 250;

function scheduleGroundPreview(): void {
  const current = dialog();
  if (current?.mode !== "create") return;
  window.clearTimeout(groundTimer);
  // The answer for what the form showed before is no longer the one to show.
  groundSequence += 1;
  groundTimer = window.setTimeout(() => {
    void askGroundPreview();
  }, GROUND_PREVIEW_DELAY_MS);
}

async function askGroundPreview(): Promise<void> {
  const current = dialog();
  if (current?.mode !== "create") return;
  const slug = current.slug;
  const folder = current.projectPath.trim();
  if (!isValidSlug(slug) || (current.folderChoice === "existing" && folder === "")) {
    updateDialog((held) => ({ ...held, groundPreview: null, groundError: null }));
    return;
  }
  const ticket = ++groundSequence;
  const request = {
    slug,
    parentId: current.parentId === "" ? null : current.parentId,
    ...(current.folderChoice === "existing" ? { folder } : {}),
  };
  try {
    const answer = decode(groundPreviewShape, await invoke("preview_journey_ground", { request }), t("The folder preview could not be read."));
    if (ticket === groundSequence) updateDialog((held) => ({ ...held, groundPreview: answer, groundError: null }));
  } catch (rejection) {
    if (ticket === groundSequence) updateDialog((held) => ({ ...held, groundPreview: null, groundError: shownError(rejection) }));
  }
}

export async function askDeletionPreview(): Promise<void> {
  const current = dialog();
  if (current?.mode !== "delete" || current.journeyId === null) return;
  const journeyId = current.journeyId;
  const ticket = ++deletionSequence;
  updateDialog((held) => ({ ...held, deletionPreview: null, deletionError: null }));
  try {
    const preview = readDeletionPreview(await invoke("preview_journey_deletion", { journeyId }));
    if (preview.ostrel.journeyId !== journeyId) throw new Error(t("Ostrel listed another Journey than the one being deleted."));
    if (ticket !== deletionSequence) return;
    updateDialog((held) => ({
      ...held,
      deletionPreview: preview,
      deletionError: null,
      alsoDeleteFolder: held.alsoDeleteFolder && preview.folder !== null && preview.folder.refusal === null,
    }));
  } catch (rejection) {
    if (ticket === deletionSequence) updateDialog((held) => ({ ...held, deletionPreview: null, deletionError: shownError(rejection) }));
  }
}

// Why a preview stops the deletion, or null.
export function deletionBlock(current: AdministrationDialog): string | null {
  const preview = current.deletionPreview;
  if (preview === null) return null;
  if (preview.ostrel.children.length > 0) {
    const names = preview.ostrel.children.map((id) => registryIndex().byId.get(id)?.journey.name ?? id);
    return t("Move or delete its child Journeys first: {names}.", { names: names.join(", ") });
  }
  return preview.busy === null ? null : shownText(preview.busy);
}

// The back end's refusal of a deletion whose list is out of date, compared as it arrives.
// eslint-disable-next-line texts/from-tables -- the back end's sentence, shown through shownText()
export const STALE_PREVIEW = "What this Journey holds changed since the list was shown. Review the new list and confirm again.";

function fail(message: string): void {
  updateDialog((current) => ({ ...current, phase: "failed", message }));
}

function languageWords(language: JourneyLanguage): string {
  return language === "en" || language === "pt-BR" ? languageNames[language] : t("English, naming {language}", { language: languageNames[language] });
}

// Everything after the create mutation: the language stored, the starting files made and
// the app's sections written into the briefing, each failure said in the status line.
// `lead`, when given, opens the status line with what happened to the request.
async function finishCreated(slug: string, name: string, description: string, folder: string, language: JourneyLanguage, lead: string | null): Promise<void> {
  storeJourneyLanguage(slug, language);
  let settleFailure: string | null = null;
  try {
    await invoke("settle_journey_ground", { request: { folder, name, description, outcome: "registered", language } });
  } catch (rejection) {
    settleFailure = shownError(rejection);
  }
  const opening = lead === null ? [] : [lead];
  if (lead !== null && settleFailure !== null) {
    opening[0] = t("Ostrel did create this Journey after all, but its starting files could not all be made in {folder}: {cause}", { folder, cause: settleFailure });
  }
  setStatusLine([...opening, t("Writing the working agreement into the briefing of {name}…", { name })].join(" "));
  let briefingFailure: string | null = null;
  try {
    await writeAppSections(slug, language);
  } catch (rejection) {
    briefingFailure = shownError(rejection);
  }
  // The Journey was selected, and its briefing read, before its sections were written: read
  // again, its start panel offers to set it up.
  void readJourneyBriefing(slug);
  if (lead !== null) {
    const lines = [...opening];
    if (briefingFailure !== null) lines.push(t("Its working agreement could not be written into its briefing: {cause}", { cause: briefingFailure }));
    setStatusLine(lines.join(" "), undefined, settleFailure !== null || briefingFailure !== null);
    return;
  }
  if (settleFailure === null && briefingFailure === null) {
    setStatusLine(t("The working agreement is in the briefing of {name}.", { name }), 8000);
  } else if (briefingFailure === null) {
    setStatusLine(t("The Journey was created in {folder}, but its starting files could not all be made: {cause}", { folder, cause: settleFailure ?? "" }), undefined, true);
  } else if (settleFailure === null) {
    setStatusLine(t("The Journey was created in {folder}, but its working agreement could not be written into its briefing: {cause}", { folder, cause: briefingFailure }), undefined, true);
  } else {
    const first = withStop(t("The Journey was created in {folder}, but its starting files could not all be made: {cause}", { folder, cause: settleFailure }));
    setStatusLine(`${first} ${t("Its working agreement could not be written into its briefing either: {cause}", { cause: briefingFailure })}`, undefined, true);
  }
}

// The picture chosen in the create form, now that the Journey exists.
function applyCreatePicture(slug: string, picture: AdministrationDialog["createPicture"]): void {
  if (picture === null) return;
  if (picture.kind === "custom" && picture.slug === slug) {
    cacheJourneyImage(slug, picture.image);
    setJourneyAppearance(slug, { kind: "custom" });
  } else if (picture.kind === "system") {
    setJourneyAppearance(slug, { kind: "system", icon: picture.icon });
  }
}

export async function submitCreate(): Promise<void> {
  const current = dialog();
  if (current?.mode !== "create" || current.phase === "saving") return;
  const folderTyped = current.projectPath.trim();
  if (current.folderChoice === "existing" && folderTyped === "") {
    fail(t("Choose the folder to use, or let Tesselin create one."));
    return;
  }
  const slug = current.slug;
  const name = current.name.trim();
  const description = current.description.trim();
  const parentId = current.parentId === "" ? null : current.parentId;
  const language = current.language ?? newJourneyDefaultLanguage();
  const picture = current.createPicture;
  updateDialog((held) => ({ ...held, phase: "saving", message: null }));
  let folder: string;
  try {
    const prepared = decode(
      z.looseObject({ folder: z.string() }),
      await invoke("prepare_journey_ground", {
        request: { slug, name, description, parentId, ...(current.folderChoice === "existing" ? { folder: folderTyped } : {}) },
      }),
      t("The folder Tesselin prepared could not be read."),
    );
    folder = prepared.folder;
  } catch (rejection) {
    fail(shownError(rejection));
    return;
  }
  const result = await runMutation(
    "create_journey",
    { name, slug, description, parentId, position: childCount(parentId), projectPath: folder },
    { dialog: true, close: true },
  );
  if (result.ok) {
    applyCreatePicture(slug, picture);
    selectCreatedJourney(slug);
    await finishCreated(slug, name, description, folder, language, null);
    return;
  }
  await settleUnregistered({ slug, name, description, folder, language, picture, result });
}

// A create the companion refused or did not answer: whether it made the Journey after all
// decides whether the prepared folder is kept or given back.
async function settleUnregistered(input: {
  slug: string;
  name: string;
  description: string;
  folder: string;
  language: JourneyLanguage;
  picture: AdministrationDialog["createPicture"];
  result: { message: string; recovered: boolean };
}): Promise<void> {
  const { slug, name, description, folder, language, picture, result } = input;
  const note = (text: string) => {
    updateDialog((held) => ({ ...held, phase: "failed", message: held.message === null || held.message === "" ? text : `${held.message} ${text}` }));
  };
  let registered: boolean;
  try {
    const registry = await refreshRegistry();
    const made = registryIndex(registry).byId.get(slug);
    registered = made !== undefined && comparablePath(made.journey.projectPath ?? "") === comparablePath(folder);
  } catch {
    note(t("Tesselin could not confirm whether Ostrel created the Journey, so {folder} was left as it is.", { folder }));
    return;
  }
  if (registered) {
    administrationStore.set((state) => ({ ...state, dialog: null, pending: null }));
    applyCreatePicture(slug, picture);
    selectCreatedJourney(slug);
    await finishCreated(slug, name, description, folder, language, t("Ostrel did create this Journey after all, so its folder was kept and its starting files were made."));
    return;
  }
  try {
    const settled = (await invoke("settle_journey_ground", { request: { folder, name, description, outcome: "refused", language } })) as {
      kept?: unknown;
    } | null;
    const kept = Array.isArray(settled?.kept) ? settled.kept.filter((entry): entry is string => typeof entry === "string") : [];
    const last = kept[kept.length - 1];
    if (last !== undefined) {
      note(t("The folder {folder} stays, because something is in it.", { folder: last }));
    } else if (!result.recovered) {
      note(t("Nothing was created."));
    }
  } catch (rejection) {
    note(t("The folder {folder} could not be given back: {cause}", { folder, cause: shownError(rejection) }));
  }
}

export async function submitEdit(): Promise<void> {
  const current = dialog();
  if (current?.mode !== "edit" || current.journeyId === null || current.phase === "saving") return;
  const journeyId = current.journeyId;
  const node = registryIndex().byId.get(journeyId)?.journey;
  if (node === undefined) {
    fail(t("That Journey no longer exists in the loaded tree."));
    return;
  }
  if (node.updatedAt === undefined) {
    fail(t("Reload Journeys from Ostrel before editing this Journey."));
    return;
  }
  const changes: Record<string, string> = {};
  const name = current.name.trim();
  const description = current.description.trim();
  if (name !== node.name.trim()) changes.name = name;
  if (description !== (node.description ?? "").trim()) changes.description = description;
  const status = current.status.trim();
  if ((STATUSES as readonly string[]).includes(status) && status !== (node.status ?? "").trim()) changes.status = status;
  const path = current.projectPath.trim();
  const pathChanged = path !== (node.projectPath ?? "").trim();
  const stored = storedJourneyLanguage(journeyId);
  const language = stored !== null && current.language !== null && current.language !== stored ? current.language : null;
  const steps: { operation: "update_journey" | "set_project_path" | "clear_project_path"; payload: Record<string, unknown> }[] = [];
  if (Object.keys(changes).length > 0) {
    steps.push({ operation: "update_journey", payload: { journeyId, expectedUpdatedAt: node.updatedAt, ...changes } });
  }
  if (pathChanged) {
    steps.push(path === "" ? { operation: "clear_project_path", payload: { journeyId } } : { operation: "set_project_path", payload: { journeyId, projectPath: path } });
  }
  for (const [at, step] of steps.entries()) {
    const last = at === steps.length - 1 && language === null;
    const result = await runMutation(step.operation, step.payload, { dialog: true, close: last });
    if (!result.ok) return;
  }
  if (language === null) {
    if (steps.length === 0) administrationStore.set(() => ({ dialog: null, pending: null }));
    return;
  }
  const shownName = name === "" ? node.name : name;
  const old = languageNames[stored ?? "en"];
  updateDialog((held) => ({ ...held, phase: "saving", message: t("Rewriting the Language and Working Agreement sections of {name}…", { name: shownName }) }));
  try {
    const outcome = await rewriteAppSections(journeyId, language);
    if (outcome === "no_sections") {
      fail(t("The briefing of {name} has neither the Language nor the Working Agreement section from the app, so nothing was rewritten. Its language stays {language}.", { name: shownName, language: old }));
      return;
    }
  } catch (rejection) {
    fail(t("The language of {name} stays {language}: {cause}", { name: shownName, language: old, cause: shownError(rejection) }));
    return;
  }
  storeJourneyLanguage(journeyId, language);
  void readJourneyBriefing(journeyId);
  administrationStore.set(() => ({ dialog: null, pending: null }));
  setStatusLine(
    t("The Language and Working Agreement sections of {name} were rewritten in {language}. Nothing else in its briefing or its folder changed.", {
      name: shownName,
      language: languageWords(language),
    }),
    8000,
  );
}

export async function submitMove(): Promise<void> {
  const current = dialog();
  if (current?.mode !== "move" || current.journeyId === null || current.phase === "saving") return;
  const position = Number(current.position);
  if (!Number.isInteger(position) || position < 0) {
    fail(t("The sibling position is a whole number of at least 0."));
    return;
  }
  await runMutation("move_journey", { journeyId: current.journeyId, parentId: current.parentId === "" ? null : current.parentId, position }, { dialog: true, close: true });
}

export async function submitDelete(): Promise<void> {
  const current = dialog();
  if (current?.mode !== "delete" || current.journeyId === null || current.phase === "saving") return;
  const preview = current.deletionPreview;
  if (preview === null || deletionBlock(current) !== null) return;
  const deleteProjectFolder = current.alsoDeleteFolder && preview.folder !== null && preview.folder.refusal === null;
  const result = await runMutation(
    "delete_journey",
    { journeyId: current.journeyId, expectedDigest: preview.ostrel.digest, deleteProjectFolder },
    { dialog: true, close: true },
  );
  if (!result.ok && result.message === shownText(STALE_PREVIEW)) {
    updateDialog((held) => ({ ...held, alsoDeleteFolder: false }));
    await askDeletionPreview();
    updateDialog((held) => ({ ...held, phase: "failed", message: shownText(STALE_PREVIEW) }));
  }
}

// Whether a mutation of this dialog would be refused by the gate now (for the confirm button).
export function gateRefusal(current: AdministrationDialog): string | null {
  if (current.mode !== "delete" || current.journeyId === null) return null;
  return administrationGate("delete_journey", { journeyId: current.journeyId }).refusal;
}

// The appearance group: applied at once, one change at a time. In the create form the
// picture is held for the Journey to take once it exists.
export async function chooseSystemAppearance(icon: JourneyIconId | null): Promise<void> {
  const current = dialog();
  if (current === null || current.appearanceBusy || current.phase === "saving") return;
  if (current.mode === "create") {
    discardCreatePicture(current);
    updateDialog((held) => ({
      ...held,
      createPicture: icon === null ? null : { kind: "system", icon },
      appearanceMessage: icon === null ? t("Default Journey appearance restored on this device.") : t("System icon applied on this device."),
    }));
    return;
  }
  if (current.journeyId === null) return;
  const journeyId = current.journeyId;
  updateDialog((held) => ({ ...held, appearanceBusy: true, appearanceMessage: null }));
  try {
    const message = await setJourneySystemAppearance(journeyId, icon);
    updateDialog((held) => ({ ...held, appearanceBusy: false, appearanceMessage: message }));
  } catch (rejection) {
    updateDialog((held) => ({ ...held, appearanceBusy: false, appearanceMessage: shownError(rejection) }));
  }
}

export async function chooseCustomAppearance(): Promise<void> {
  const current = dialog();
  if (current === null || current.appearanceBusy || current.phase === "saving") return;
  const target = current.mode === "create" ? current.slug : current.journeyId;
  if (target === null || (current.mode === "create" && !isValidSlug(target))) {
    updateDialog((held) => ({ ...held, appearanceMessage: t("Type the Journey's id before choosing its picture.") }));
    return;
  }
  updateDialog((held) => ({ ...held, appearanceBusy: true, appearanceMessage: null }));
  try {
    if (current.mode === "create") {
      const image = await importJourneyPicture(target);
      if (image === null) {
        updateDialog((held) => ({ ...held, appearanceBusy: false }));
        return;
      }
      const previous = current.createPicture;
      if (previous?.kind === "custom" && previous.slug !== target) void forgetJourneyImage(previous.slug);
      updateDialog((held) => ({
        ...held,
        appearanceBusy: false,
        createPicture: { kind: "custom", slug: target, image },
        appearanceMessage: t("Picture saved on this computer."),
      }));
      return;
    }
    const message = await chooseJourneyCustomImage(target);
    updateDialog((held) => ({ ...held, appearanceBusy: false, appearanceMessage: message ?? held.appearanceMessage }));
  } catch (rejection) {
    updateDialog((held) => ({ ...held, appearanceBusy: false, appearanceMessage: shownError(rejection) }));
  }
}

// The create form's picture, dropped before the Journey exists.
export function removeCreatePicture(): void {
  const current = dialog();
  if (current === null || current.appearanceBusy) return;
  discardCreatePicture(current);
  updateDialog((held) => ({ ...held, createPicture: null, appearanceMessage: t("Default Journey appearance restored on this device.") }));
}

export type { GroundPreview };
