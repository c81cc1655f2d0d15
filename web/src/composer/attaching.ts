// The files of the next message: chosen in the system dialog, dropped on the window,
// pasted from the clipboard or pasted as an image. Every source goes through the back
// end, which resolves and checks the files; the page only keeps and shows its answers.
import { errorText, invoke, type Release } from "../bridge";
import { rootStore, updateComposer } from "../store";
import { AttachmentRefusal, byPath, readSelection } from "./selection";
import { defaultFileLimit, type ComposerState, type FileAttachment } from "./state";
import { currentLanguage, t, type SimpleKey } from "../texts";

export const errorClearMs = 8000;
export const maxPastedImageBytes = 20_971_520;
// Shown with t().
export const notNow: SimpleKey = "Nothing can be attached right now. Paste again once the agent has finished.";
export const notPastable: SimpleKey =
  "This file could not be attached by pasting. Use the paperclip, or drop the file on the window. Nothing was attached.";
export const otherJourney: SimpleKey = "Pending files belong to another Journey.";

export function limitMessage(limit: number): string {
  return t("Attach no more than {limit} files to one message.", { limit });
}

// Sizes in MiB with one decimal, written "MB" as the user reads them elsewhere.
export function pastedImageTooLarge(bytes: number): string {
  const size = new Intl.NumberFormat(currentLanguage(), { minimumFractionDigits: 1, maximumFractionDigits: 1 }).format(
    bytes / 1_048_576,
  );
  return t("The pasted image is {size} MB, over the 20 MB limit for a pasted image. Nothing was attached.", { size });
}

// The folder a file lies in, as its path writes it.
export function folderOf(path: string): string {
  const at = Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));
  return at <= 0 ? path : path.slice(0, at);
}

let noticeSerial = 0;
let noticeTimer: ReturnType<typeof setTimeout> | undefined;

// Says above the input where a pasted picture was saved; it clears itself after 8 seconds.
function showPastedNotice(paths: readonly string[]): void {
  if (paths.length === 0) return;
  noticeSerial += 1;
  const serial = noticeSerial;
  const text =
    paths.length === 1
      ? t("The pasted picture is saved as {path}. It stays in the Journey's folder after the message is sent.", {
          path: paths[0] ?? "",
        })
      : t("The pasted pictures are saved in {folder}. They stay in the Journey's folder after the message is sent.", {
          folder: folderOf(paths[0] ?? ""),
        });
  updateComposer((composer) => ({ ...composer, notice: { text, serial } }));
  if (noticeTimer !== undefined) clearTimeout(noticeTimer);
  noticeTimer = setTimeout(() => {
    noticeTimer = undefined;
    updateComposer((composer) => (composer.notice?.serial === serial ? { ...composer, notice: null } : composer));
  }, errorClearMs);
}

// What decides whether files may be attached now; the composer's owner knows it.
export interface AttachGate {
  threadReady: boolean;
  // The conversation's run is in progress or finishing.
  runActive: boolean;
  resetRunning: boolean;
}

export function gateOpen(gate: AttachGate): boolean {
  return gate.threadReady && !gate.runActive && !gate.resetRunning;
}

function selectedJourney(): string | null {
  return rootStore.get().frame.activeJourneyId;
}

// The pending files, or none when they belong to a Journey that is no longer selected.
export function pendingFiles(state: { composer: ComposerState; frame: { activeJourneyId: string | null } }) {
  return state.composer.journeyId === state.frame.activeJourneyId ? state.composer.pending : noFiles;
}

const noFiles: readonly FileAttachment[] = [];

let errorSerial = 0;
let errorTimer: ReturnType<typeof setTimeout> | undefined;

function clearErrorTimer(): void {
  if (errorTimer !== undefined) {
    clearTimeout(errorTimer);
    errorTimer = undefined;
  }
}

// Shows an attachment problem above the input; it clears itself after 8 seconds.
export function showAttachmentError(text: string): void {
  errorSerial += 1;
  const serial = errorSerial;
  updateComposer((composer) => ({ ...composer, error: { text, serial } }));
  clearErrorTimer();
  errorTimer = setTimeout(() => {
    errorTimer = undefined;
    updateComposer((composer) => (composer.error?.serial === serial ? { ...composer, error: null } : composer));
  }, errorClearMs);
}

export function clearAttachmentError(): void {
  clearErrorTimer();
  updateComposer((composer) => (composer.error === null ? composer : { ...composer, error: null }));
}

// The slice made to belong to `journeyId` (emptied when it belonged to another).
function forJourney(composer: ComposerState, journeyId: string): ComposerState {
  return composer.journeyId === journeyId
    ? composer
    : { ...composer, journeyId, pending: [], pasted: [], fileLimit: defaultFileLimit, error: null, notice: null, dropping: false };
}

function beginAttaching(journeyId: string): void {
  clearErrorTimer();
  updateComposer((composer) => ({ ...forJourney(composer, journeyId), attaching: true, error: null }));
}

function endAttaching(journeyId: string): void {
  updateComposer((composer) => (composer.journeyId === journeyId ? { ...composer, attaching: false } : composer));
}

// Merges an answer into the pending files. Answers for a Journey that is no longer
// selected are dropped; a merge that breaks a rule leaves the pending files as they were.
export function addAnswer(journeyId: string, value: unknown, pasted = false): void {
  if (selectedJourney() !== journeyId) {
    return;
  }
  const selection = readSelection(value, journeyId);
  const composer = forJourney(rootStore.get().composer, journeyId);
  if ([...composer.pending, ...selection.attachments].some((file) => file.journeyId !== journeyId)) {
    throw new AttachmentRefusal(t(otherJourney));
  }
  const byAbsolutePath = new Map(composer.pending.map((file) => [file.absolutePath, file]));
  for (const file of selection.attachments) {
    byAbsolutePath.set(file.absolutePath, file);
  }
  const merged = [...byAbsolutePath.values()].sort(byPath);
  if (merged.length > selection.maxFiles) {
    throw new AttachmentRefusal(limitMessage(selection.maxFiles));
  }
  clearErrorTimer();
  const added = pasted ? selection.attachments.map((file) => file.absolutePath) : [];
  updateComposer((current) => {
    const slice = forJourney(current, journeyId);
    // A file attached again by another road is no longer the pasted copy's chip.
    const kept = slice.pasted.filter((path) => pasted || !selection.attachments.some((file) => file.absolutePath === path));
    return {
      ...slice,
      pending: merged,
      pasted: [...new Set([...kept, ...added])].filter((path) => merged.some((file) => file.absolutePath === path)),
      fileLimit: selection.maxFiles,
      error: null,
    };
  });
  showPastedNotice(added);
}

// Runs one attaching step: the mark while it runs, its failure as the attachment error.
async function attaching(journeyId: string, work: () => Promise<void>): Promise<void> {
  beginAttaching(journeyId);
  try {
    await work();
  } catch (rejection) {
    if (selectedJourney() === journeyId) {
      showAttachmentError(errorText(rejection));
    }
  } finally {
    endAttaching(journeyId);
  }
}

function isAttaching(journeyId: string): boolean {
  const composer = rootStore.get().composer;
  return composer.journeyId === journeyId && composer.attaching;
}

// The paperclip: the system's file dialog, titled in the page's language.
export async function chooseFiles(journeyId: string): Promise<void> {
  if (isAttaching(journeyId)) {
    return;
  }
  await attaching(journeyId, async () => {
    addAnswer(journeyId, await invoke("choose_file_attachments", { journeyId, title: t("Attach files") }));
  });
}

// Paths dropped on the window, or handed over by another view as if dropped (with the
// gate of a drop, when the caller knows it).
export async function attachPaths(journeyId: string, paths: readonly string[], gate?: AttachGate): Promise<void> {
  if (paths.length === 0 || (gate !== undefined && !gateOpen(gate))) {
    return;
  }
  await attaching(journeyId, async () => {
    addAnswer(journeyId, await invoke("inspect_file_attachments", { journeyId, paths: [...paths] }));
  });
}

// Standard Base64 of the whole buffer. The bytes are turned into text a slice at a time
// (a call takes a bounded number of arguments), and each slice is a multiple of three
// bytes long, so no slice but the last is padded and the joined text is one encoding.
const base64Slice = 32_766;

export function base64Of(bytes: Uint8Array): string {
  let text = "";
  for (let at = 0; at < bytes.length; at += base64Slice) {
    text += btoa(String.fromCharCode(...bytes.subarray(at, at + base64Slice)));
  }
  return text;
}

async function bytesOf(file: Blob): Promise<Uint8Array> {
  return new Uint8Array(await file.arrayBuffer());
}

// Files from a paste whose clipboard holds no text. Files copied in a file manager are
// found by name in the system clipboard; a picture without a file (a screenshot) is
// kept by the back end in the Journey's folder and attached from there.
export async function pasteFiles(journeyId: string, files: readonly File[], gate: AttachGate): Promise<void> {
  if (!gateOpen(gate) || isAttaching(journeyId)) {
    updateComposer((composer) => forJourney(composer, journeyId));
    showAttachmentError(t(notNow));
    return;
  }
  await attaching(journeyId, async () => {
    const answer = await invoke("inspect_clipboard_files", { journeyId, names: files.map((file) => file.name) });
    const found = readSelection(answer, journeyId);
    if (found.attachments.length === files.length) {
      addAnswer(journeyId, answer);
      return;
    }
    if (files.some((file) => !file.type.startsWith("image/"))) {
      throw new AttachmentRefusal(t(notPastable));
    }
    const largest = Math.max(...files.map((file) => file.size));
    if (largest > maxPastedImageBytes) {
      throw new AttachmentRefusal(pastedImageTooLarge(largest));
    }
    const composer = forJourney(rootStore.get().composer, journeyId);
    if (composer.pending.length + files.length > composer.fileLimit) {
      throw new AttachmentRefusal(t("{message} Nothing was attached.", { message: limitMessage(composer.fileLimit) }));
    }
    for (const file of files) {
      const dataBase64 = base64Of(await bytesOf(file));
      addAnswer(journeyId, await invoke("save_pasted_image", { journeyId, dataBase64 }), true);
    }
  });
}

// The pictures the system clipboard holds, as files. The window's web view hands a paste
// event no data at all for a picture copied without a file (a screenshot), while the
// clipboard's own reading, allowed during the paste, has it.
export async function clipboardPictures(): Promise<File[]> {
  const clipboard = typeof navigator === "undefined" ? undefined : (navigator.clipboard as Clipboard | undefined);
  if (clipboard?.read === undefined) {
    return [];
  }
  try {
    const pictures: File[] = [];
    for (const item of await clipboard.read()) {
      const type = item.types.find((candidate) => candidate.startsWith("image/"));
      if (type !== undefined) {
        pictures.push(new File([await item.getType(type)], `image.${type.slice("image/".length)}`, { type }));
      }
    }
    return pictures;
  } catch {
    // Nothing readable there: the paste was an empty one.
    return [];
  }
}

export function removePending(absolutePath: string): void {
  clearErrorTimer();
  updateComposer((composer) => ({
    ...composer,
    pending: composer.pending.filter((file) => file.absolutePath !== absolutePath),
    pasted: composer.pasted.filter((path) => path !== absolutePath),
    error: null,
  }));
}

export function clearPending(): void {
  clearErrorTimer();
  updateComposer((composer) => ({ ...composer, pending: [], pasted: [], error: null, fileLimit: defaultFileLimit }));
}

export function setDropping(dropping: boolean): void {
  updateComposer((composer) => (composer.dropping === dropping ? composer : { ...composer, dropping }));
}

// Selecting another Journey leaves the files, the error and the drag mark behind.
export function startComposer(): Release {
  let shown = selectedJourney();
  updateComposer((composer) => (composer.journeyId === shown ? composer : { ...composer, journeyId: shown }));
  const unsubscribe = rootStore.subscribe(() => {
    const next = selectedJourney();
    if (next === shown) {
      return;
    }
    shown = next;
    clearErrorTimer();
    updateComposer((composer) => ({
      ...composer,
      journeyId: next,
      pending: [],
      pasted: [],
      fileLimit: defaultFileLimit,
      error: null,
      notice: null,
      dropping: false,
      attaching: false,
      opening: null,
    }));
  });
  return () => {
    unsubscribe();
    clearErrorTimer();
  };
}
