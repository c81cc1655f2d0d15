// What the turn run does to the composer once it has taken or given back a message: the
// text of the shown destination cleared or returned, the files cleared or restored.
import { draftText, putDraft, removeSentText } from "../drafts";
import { rootStore, updateComposer } from "../store";
import { clearPending, showAttachmentError } from "./attaching";
import { byPath } from "./selection";
import type { FileAttachment } from "./state";
import { currentDestination } from "./text";

function shownKey(): string | null {
  return currentDestination(rootStore.get())?.key ?? null;
}

// An accepted send: the files go, and the text too unless the waiting queue was sent.
export function clearComposer(sentFromQueue: boolean): void {
  const key = shownKey();
  if (!sentFromQueue && key !== null) {
    putDraft(key, "", { flush: true });
  }
  clearPending();
}

// A message given back: in place of the text, or before what was typed meanwhile after
// a blank line.
export function returnText(text: string, placement: "replace" | "before"): void {
  const key = shownKey();
  if (key === null) {
    return;
  }
  const typed = draftText(rootStore.get(), key);
  const next = placement === "replace" || typed.trim() === "" ? text : `${text}\n\n${typed}`;
  putDraft(key, next, { flush: true });
}

// The files of a message given back, for the Journey still selected.
export function restoreFiles(files: readonly FileAttachment[], onlyWhenNonePending: boolean): void {
  const journeyId = rootStore.get().frame.activeJourneyId;
  updateComposer((composer) => {
    if (journeyId === null || composer.journeyId !== journeyId || (onlyWhenNonePending && composer.pending.length > 0)) {
      return composer;
    }
    return { ...composer, pending: files.filter((file) => file.journeyId === journeyId).sort(byPath) };
  });
}

export function setAttachmentProblem(text: string): void {
  showAttachmentError(text);
}

// The sent text leaves the draft unless the user has typed on since.
export function clearDraftIfEqual(text: string): void {
  const key = shownKey();
  if (key !== null) {
    removeSentText(key, text);
  }
}

// The composer's part of a turn's hand-over, as the turn run's ports take it.
export const composerTurnPorts = { clearComposer, returnText, restoreFiles, setAttachmentProblem, clearDraftIfEqual };
