// The files of the next message: chosen in the system dialog, dropped on the window,
// pasted from the clipboard or pasted as an image. Every source goes through the back
// end, which resolves and checks the files; the page only keeps and shows its answers.
import { errorText, invoke, type Release } from "../bridge";
import { rootStore, updateComposer } from "../store";
import { AttachmentRefusal, byPath, readSelection } from "./selection";
import { defaultFileLimit, type ComposerState, type FileAttachment } from "./state";

export const errorClearMs = 8000;
export const maxPastedImageBytes = 20_971_520;
export const notNow = "Nothing can be attached right now. Paste again once the agent has finished.";
export const notPastable =
  "This file could not be attached by pasting. Use the paperclip, or drop the file on the window. Nothing was attached.";
export const otherJourney = "Pending files belong to another Journey.";
export const nothingAttached = " Nothing was attached.";

export function limitMessage(limit: number): string {
  return `Attach no more than ${String(limit)} files to one message.`;
}

// Sizes in MiB with one decimal, written "MB" as the user reads them elsewhere.
export function pastedImageTooLarge(bytes: number): string {
  return `The pasted image is ${(bytes / 1_048_576).toFixed(1)} MB, over the 20 MB limit for a pasted image.${nothingAttached}`;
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
    : { ...composer, journeyId, pending: [], fileLimit: defaultFileLimit, error: null, dropping: false };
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
export function addAnswer(journeyId: string, value: unknown): void {
  if (selectedJourney() !== journeyId) {
    return;
  }
  const selection = readSelection(value, journeyId);
  const composer = forJourney(rootStore.get().composer, journeyId);
  if ([...composer.pending, ...selection.attachments].some((file) => file.journeyId !== journeyId)) {
    throw new AttachmentRefusal(otherJourney);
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
  updateComposer((current) => ({
    ...forJourney(current, journeyId),
    pending: merged,
    fileLimit: selection.maxFiles,
    error: null,
  }));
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

// The paperclip: the system's file dialog, titled by the back end.
export async function chooseFiles(journeyId: string): Promise<void> {
  if (isAttaching(journeyId)) {
    return;
  }
  await attaching(journeyId, async () => {
    addAnswer(journeyId, await invoke("choose_file_attachments", { journeyId }));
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
    showAttachmentError(notNow);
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
      throw new AttachmentRefusal(notPastable);
    }
    const largest = Math.max(...files.map((file) => file.size));
    if (largest > maxPastedImageBytes) {
      throw new AttachmentRefusal(pastedImageTooLarge(largest));
    }
    const composer = forJourney(rootStore.get().composer, journeyId);
    if (composer.pending.length + files.length > composer.fileLimit) {
      throw new AttachmentRefusal(limitMessage(composer.fileLimit) + nothingAttached);
    }
    for (const file of files) {
      const dataBase64 = base64Of(await bytesOf(file));
      addAnswer(journeyId, await invoke("save_pasted_image", { journeyId, dataBase64 }));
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
    error: null,
  }));
}

export function clearPending(): void {
  clearErrorTimer();
  updateComposer((composer) => ({ ...composer, pending: [], error: null, fileLimit: defaultFileLimit }));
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
      fileLimit: defaultFileLimit,
      error: null,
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
