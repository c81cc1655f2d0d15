// Composer drafts and waiting queues: restoring them at start, changing them for the
// composer and the other areas, and flushing them at the boundaries.
import { rootStore, updateDrafts, type RootState } from "../store";
import { invoke, type Release } from "../bridge";
import { t, type SimpleKey } from "../texts";
import {
  cutText,
  DraftsDocumentError,
  invalidPayload,
  joinedLength,
  maxQueuedMessages,
  maxTextCharacters,
  readDocument,
  type StoredDrafts,
} from "./document";
import { DraftSaver } from "./saving";
import type { WaitingQueue } from "./state";

// eslint-disable-next-line texts/from-tables -- a line for the console
export const restoreWarning = "Composer drafts could not be restored.";
// eslint-disable-next-line texts/from-tables -- a line for the console
export const flushWarning = "Could not flush Composer drafts.";
// eslint-disable-next-line texts/from-tables -- a line for the console
export const destinationFlushWarning = "Could not flush Composer drafts after destination change.";
// Kept with the restored queue in English, and shown in the language of the day: the drafts
// are restored before the preferences say which language that is.
export const keptReason: SimpleKey = "Kept from before Tesselin closed.";

// The save chain of the mounted root view; none before it starts or after it went away.
let saver: DraftSaver | undefined;

async function loadStored(): Promise<StoredDrafts> {
  const value = await invoke("load_composer_drafts");
  if (value === null) {
    return { drafts: {}, queued: {} };
  }
  if (typeof value !== "string") {
    throw new DraftsDocumentError(invalidPayload);
  }
  return readDocument(value);
}

// Restores the stored drafts and queues (step 11 of the start-up). Never rejects: a
// failed load, text that is not JSON and a refused document all start the page with no
// drafts.
export async function loadComposerDrafts(): Promise<void> {
  let stored: StoredDrafts;
  try {
    stored = await loadStored();
  } catch (rejection) {
    console.warn(restoreWarning, rejection);
    // The file may hold drafts this page could not read. Saving the empty set now would
    // replace it, so nothing is saved until the user types a draft. The back end's drafts
    // store sets a file it cannot give back aside, beside itself, and refuses to replace
    // one it could not read at all.
    updateDrafts((drafts) => ({ ...drafts, restored: true, holdingUnreadFile: true }));
    return;
  }
  // A restored queue is never sent without the user's say.
  const queues = Object.fromEntries(
    Object.entries(stored.queued).map(([key, items]): [string, WaitingQueue] => [
      key,
      { items, state: "held", reason: keptReason },
    ]),
  );
  updateDrafts((drafts) => ({
    ...drafts,
    drafts: stored.drafts,
    queues,
    restored: true,
    holdingUnreadFile: false,
  }));
}

// The draft map with `key` set to `text` (cut to its limit), or removed for an empty
// text. A set key moves to the end, so the map's order runs from least to most recently
// set, which the document uses when it has to leave drafts out.
function withDraft(drafts: Readonly<Record<string, string>>, key: string, text: string) {
  const rest = Object.fromEntries(Object.entries(drafts).filter(([other]) => other !== key));
  return text === "" ? rest : { ...rest, [key]: cutText(text) };
}

function setText(key: string, text: string): void {
  updateDrafts((state) =>
    (state.drafts[key] ?? "") === cutText(text) ? state : { ...state, drafts: withDraft(state.drafts, key, text) },
  );
}

function changed(): void {
  saver?.changed();
}

function flushWith(warning: string): void {
  flushDrafts().catch((rejection: unknown) => {
    console.warn(warning, rejection);
  });
}

// Typing in a composer: only schedules a save. The first text the user types after a
// restore that failed lets saving replace the unread file.
export function typeDraft(key: string, text: string): void {
  if (text !== "") {
    updateDrafts((state) => (state.holdingUnreadFile ? { ...state, holdingUnreadFile: false } : state));
  }
  setText(key, text);
  changed();
}

// Text the program puts into a composer (a suggestion, a transcription, a message back
// from a failed send, a cleared composer): schedules, or saves at once when asked.
export function putDraft(key: string, text: string, options: { flush?: boolean } = {}): void {
  setText(key, text);
  changed();
  if (options.flush === true) {
    flushWith(flushWarning);
  }
}

// A turn started from the composer: the sent text leaves the draft, unless the user has
// typed on since, in which case the newer text stays.
export function removeSentText(key: string, sentText: string): void {
  const draft = rootStore.get().drafts.drafts[key];
  if (draft !== undefined && draft.trim() === sentText.trim()) {
    putDraft(key, "", { flush: true });
  }
}

// A transcription joins the draft after a blank line; an empty one changes nothing.
export function appendTranscription(key: string, transcription: string): void {
  const addition = transcription.trim();
  if (addition === "") {
    return;
  }
  const draft = (rootStore.get().drafts.drafts[key] ?? "").trimEnd();
  putDraft(key, draft === "" ? addition : `${draft}\n\n${addition}`, { flush: true });
}

// Removes the drafts and queues whose keys match (a conversation or a Journey deleted).
export function removeDrafts(matches: (key: string) => boolean): void {
  updateDrafts((state) => ({
    ...state,
    drafts: Object.fromEntries(Object.entries(state.drafts).filter(([key]) => !matches(key))),
    queues: Object.fromEntries(Object.entries(state.queues).filter(([key]) => !matches(key))),
  }));
  changed();
  flushWith(flushWarning);
}

// Why the messages cannot wait as a queue, or null when they can.
export function waitingQueueRefusal(items: readonly string[]): string | null {
  if (items.length > maxQueuedMessages) {
    return t("Up to {count} messages can wait for the compaction.", { count: maxQueuedMessages });
  }
  if (joinedLength(items) > maxTextCharacters) {
    return t("The waiting messages would be too long to send as one message.");
  }
  return null;
}

// Sets or (with null, or no items) removes a waiting queue, and saves at once. The queue
// keeps to the limits of waitingQueueRefusal; its caller refuses what does not.
export function setWaitingQueue(key: string, queue: WaitingQueue | null): void {
  updateDrafts((state) => {
    const rest = Object.fromEntries(Object.entries(state.queues).filter(([other]) => other !== key));
    return { ...state, queues: queue === null || queue.items.length === 0 ? rest : { ...rest, [key]: queue } };
  });
  changed();
  flushWith(flushWarning);
}

// The composer lost the focus.
export function composerBlurred(): void {
  flushWith(flushWarning);
}

// Another Journey or conversation is shown. Before the drafts are restored nothing is
// flushed.
export function destinationChanged(): void {
  if (rootStore.get().frame.marks.draftsLoaded) {
    flushWith(destinationFlushWarning);
  }
}

// Stores every change made so far; rejects when the save fails (hiding and quitting
// stop then). Without a mounted root view there is nothing to flush.
export function flushDrafts(): Promise<void> {
  return saver?.flush() ?? Promise.resolve();
}

export function draftText(state: RootState, key: string): string {
  return state.drafts.drafts[key] ?? "";
}

export function waitingQueue(state: RootState, key: string): WaitingQueue | undefined {
  return state.drafts.queues[key];
}

function activeJourney(state: RootState): string | null {
  return state.frame.marks.draftsLoaded ? state.frame.activeJourneyId : null;
}

// The save chain and the navigation boundary, for as long as the root view is mounted.
export function startDrafts(): Release {
  const own = new DraftSaver();
  saver = own;
  let shown = activeJourney(rootStore.get());
  const unsubscribe = rootStore.subscribe(() => {
    const next = activeJourney(rootStore.get());
    const previous = shown;
    shown = next;
    // The first destination after the joint load is the one shown at start, not a change.
    if (previous !== null && next !== previous) {
      destinationChanged();
    }
  });
  return () => {
    unsubscribe();
    own.dispose();
    if (saver === own) {
      saver = undefined;
    }
  };
}

