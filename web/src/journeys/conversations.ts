// A Journey's thread and its Desktop Conversations as the sidebar reads them: selecting,
// reading the selected thread, and the per-Journey lists.
import { errorText, invoke, RequestSequence } from "../bridge";
import { rootStore, updateJourneys, updatePreferences, type RootState } from "../store";
import type { ConversationSelection as StoredSelection } from "../preferences";
import { registryIndex } from "./registryIndex";
import { classifyThread, entryThread, readAnsweredEntry, readCatalog, readThreadEnvelope } from "./threadRecord";
import { reportAttention } from "./activity";
import type {
  ConversationEntry,
  ConversationList,
  ConversationSelection,
  ThreadClassification,
  ThreadView,
} from "./state";
import { t, tn, type SimpleKey } from "../texts";
import { mapLimit, withoutKey } from "./keyedMaps";

export const notStartedMessage: SimpleKey = "Start this Journey before creating additional conversations.";
// The back end's words when a conversation was made by another build, looked for as they come.
// eslint-disable-next-line texts/from-tables -- the back end's sentence, matched
const otherBuildPrefix = "This conversation belongs to another Tesselin build:";

export function bindingValidated(state: RootState): boolean {
  return state.firstRun.diagnostic?.status === "validated";
}

// The selection as it stands: the stored one while it belongs to the active Journey,
// else the active Journey's own conversation.
export function currentSelection(state: RootState): ConversationSelection | null {
  const active = state.frame.activeJourneyId;
  if (active === null) return null;
  const selection = state.journeys.selection;
  return selection?.journeyId === active ? selection : { kind: "journey_workspace", journeyId: active };
}

export function selectionKey(state: RootState): string {
  const selection = currentSelection(state);
  const target =
    selection === null ? "" : selection.kind === "journey_workspace" ? selection.journeyId : `${selection.journeyId}/${selection.conversationId}`;
  return `${String(bindingValidated(state))}|${String(state.frame.marks.preferencesLoaded)}|${target}`;
}

export function emptyList(): ConversationList {
  return { entries: [], status: "idle", error: null, rootThreadId: null, requestId: 0, showAll: false, hiddenOpen: false };
}

export function setList(journeyId: string, update: (list: ConversationList) => ConversationList): void {
  updateJourneys((slice) => ({
    ...slice,
    lists: { ...slice.lists, [journeyId]: update(slice.lists[journeyId] ?? emptyList()) },
  }));
}

export function conversationKey(entry: Pick<ConversationEntry, "kind" | "conversationId">): string {
  return `${entry.kind}:${entry.conversationId}`;
}

// The remembered selection of each Journey, written on every selection change once the
// preferences are loaded; at most 256 Journeys.
function remember(journeyId: string, selection: StoredSelection | null): void {
  if (!rootStore.get().frame.marks.preferencesLoaded) return;
  updatePreferences((preferences) => {
    let map = { ...preferences.lastConversationSelectionByJourneyId };
    if (selection === null) {
      if (!(journeyId in map)) return preferences;
      map = withoutKey(map, journeyId);
    } else {
      if (!(journeyId in map) && Object.keys(map).length >= mapLimit) return preferences;
      const held = map[journeyId];
      if (held?.kind === selection.kind && held.conversationId === selection.conversationId) return preferences;
      map[journeyId] = selection;
    }
    return { ...preferences, lastConversationSelectionByJourneyId: map };
  });
}

// Selects a Journey with a pointer or keyboard intent; any other intent, or the Journey
// already active, changes nothing.
export function selectJourney(id: string, intent: string): void {
  if (intent !== "pointer" && intent !== "keyboard-enter" && intent !== "keyboard-space") return;
  if (rootStore.get().frame.activeJourneyId === id || !registryIndex().byId.has(id)) return;
  rootStore.set((current) => ({
    ...current,
    frame: { ...current.frame, activeJourneyId: id },
    preferences: { ...current.preferences, activeJourneyId: id },
    journeys: { ...current.journeys, selection: { kind: "journey_workspace", journeyId: id }, resetStatus: null },
  }));
  reportAttention({ kind: "journey_selected", journeyId: id, time: Date.now() });
}

// A Journey opened from the sidebar (its row, "Open Journey"): the Journey's own thread,
// also when one of its Desktop Conversations is shown, so the way back is always there.
export function openJourney(id: string, intent: string): void {
  if (intent !== "pointer" && intent !== "keyboard-enter" && intent !== "keyboard-space") return;
  if (rootStore.get().frame.activeJourneyId !== id) {
    selectJourney(id, intent);
    return;
  }
  if (currentSelection(rootStore.get())?.kind === "desktop_conversation") selectRoot(id);
}

export function selectRoot(journeyId: string): void {
  selectJourney(journeyId, "pointer");
  updateJourneys((slice) => ({ ...slice, selection: { kind: "journey_workspace", journeyId } }));
  remember(journeyId, null);
}

export function selectConversation(journeyId: string, conversationId: string): void {
  selectJourney(journeyId, "pointer");
  updateJourneys((slice) => ({ ...slice, selection: { kind: "desktop_conversation", journeyId, conversationId } }));
  remember(journeyId, { kind: "desktop_conversation", conversationId });
}

// Opens a conversation by its thread: the root, else the conversation with that thread.
export async function openThread(journeyId: string, threadId: string): Promise<void> {
  const list = rootStore.get().journeys.lists[journeyId];
  if (list?.rootThreadId === threadId) {
    selectRoot(journeyId);
    return;
  }
  const entries = list?.status === "ready" ? list.entries : await loadConversationList(journeyId, { expand: false });
  const entry = entries?.find((candidate) => candidate.threadId === threadId);
  if (entry === undefined) selectRoot(journeyId);
  else selectConversation(journeyId, entry.conversationId);
}

function waitFrames(): Promise<void> {
  return new Promise((done) => {
    if (typeof window.requestAnimationFrame !== "function") {
      done();
      return;
    }
    window.requestAnimationFrame(() => {
      window.requestAnimationFrame(() => {
        done();
      });
    });
  });
}

function newestFirst(entries: ConversationEntry[]): ConversationEntry[] {
  return [...entries].sort((a, b) => Date.parse(b.updatedAt) - Date.parse(a.updatedAt));
}

async function readJourneyThreadText(journeyId: string) {
  const text = await invoke("load_journey_thread", { journeyId });
  if (text === null || text === undefined) return null;
  if (typeof text !== "string") throw new Error(t("Stored Journey thread authority is invalid."));
  return readThreadEnvelope(text, journeyId);
}

// Loads a Journey's list; answers its entries, or undefined when the load failed or its
// answer was dropped.
export async function loadConversationList(
  journeyId: string,
  options: { expand?: boolean } = {},
): Promise<ConversationEntry[] | undefined> {
  const expand = options.expand !== false;
  if (expand) {
    updatePreferences((preferences) =>
      preferences.expandedConversationJourneyIds.includes(journeyId)
        ? preferences
        : { ...preferences, expandedConversationJourneyIds: [...preferences.expandedConversationJourneyIds, journeyId] },
    );
  }
  const requestId = (rootStore.get().journeys.lists[journeyId]?.requestId ?? 0) + 1;
  setList(journeyId, (list) => ({ ...list, status: "loading", error: null, requestId }));
  updateJourneys((slice) => (slice.actionMessage === null ? slice : { ...slice, actionMessage: null }));
  const current = () => rootStore.get().journeys.lists[journeyId]?.requestId === requestId;
  await waitFrames();
  try {
    const thread = await readJourneyThreadText(journeyId);
    if (thread === null) throw new Error(t(notStartedMessage));
    const answer = await invoke("load_desktop_conversation_catalog", { journeyId });
    const entries = newestFirst(readCatalog(answer, journeyId));
    if (expand && !rootStore.get().preferences.expandedConversationJourneyIds.includes(journeyId)) return undefined;
    if (!current()) return undefined;
    const note = leftOutNote(answer);
    setList(journeyId, (list) => ({ ...list, entries, status: "ready", error: null, note, rootThreadId: thread.threadId }));
    return entries;
  } catch (rejection) {
    // The list shows the failure alone: entries read before may no longer be there (a
    // damaged catalog is set aside by the back end).
    if (current()) setList(journeyId, (list) => ({ ...list, entries: [], status: "error", error: errorText(rejection) }));
    return undefined;
  }
}

export const reconciledInvalid: SimpleKey = "Desktop Conversation catalog reconciliation authority is invalid.";

// The entry a settled turn's catalog reconciliation answered: a Desktop Conversation of
// the turn's thread with the turn's generation active, put into the Journey's loaded list
// in place of the one of the same thread, newest first again. Throws when it does not
// check, so the settlement fails on it.
export function putReconciledEntry(turn: { journeyId: string; threadId: string; generation: number }, value: unknown): void {
  const entry = readAnsweredEntry(value, turn.journeyId, t(reconciledInvalid));
  if (entry.threadId !== turn.threadId || entry.authority.activeGeneration !== turn.generation) throw new Error(t(reconciledInvalid));
  setList(turn.journeyId, (list) =>
    list.entries.some((other) => other.threadId === entry.threadId)
      ? { ...list, entries: newestFirst(list.entries.map((other) => (other.threadId === entry.threadId ? entry : other))) }
      : list,
  );
}

function readingOf(classification: ThreadClassification): { ready: boolean; activeGeneration: number } | null {
  return classification.kind === "ready" ? { ready: true, activeGeneration: classification.active.generation } : null;
}

// A turn's thread as its stored record holds it, for the settlement's authority check: the
// selected thread or a listed conversation as the page last read them, else the Journey's
// stored thread record when its id matches, else the Journey's catalog. Null when none
// holds the thread ready.
export async function readTurnThread(journeyId: string, threadId: string): Promise<{ ready: boolean; activeGeneration: number } | null> {
  const state = rootStore.get();
  const view = state.journeys.thread;
  if (view.kind === "ready" && view.thread.journeyId === journeyId && view.thread.threadId === threadId) {
    return { ready: true, activeGeneration: view.active.generation };
  }
  const listed = state.journeys.lists[journeyId]?.entries.find((entry) => entry.threadId === threadId);
  if (listed !== undefined) return readingOf(classifyThread(entryThread(listed, journeyId), journeyId));
  const own = await readJourneyThreadText(journeyId);
  if (own?.threadId === threadId) return readingOf(classifyThread(own, journeyId));
  const entries = readCatalog(await invoke("load_desktop_conversation_catalog", { journeyId }), journeyId);
  const entry = entries.find((candidate) => candidate.threadId === threadId);
  return entry === undefined ? null : readingOf(classifyThread(entryThread(entry, journeyId), journeyId));
}

// What the list says of the catalog's entries the back end could not read and left out.
export function leftOutNote(answer: unknown): string | null {
  const leftOut = typeof answer === "object" && answer !== null ? (answer as Record<string, unknown>).leftOutEntries : undefined;
  if (!Array.isArray(leftOut) || leftOut.length === 0) return null;
  return leftOut.length === 1
    ? t("One conversation of this Journey could not be read and is not listed.")
    : tn("{count} conversations of this Journey could not be read and are not listed.", leftOut.length);
}

export function collapseConversationList(journeyId: string): void {
  updatePreferences((preferences) => ({
    ...preferences,
    expandedConversationJourneyIds: preferences.expandedConversationJourneyIds.filter((id) => id !== journeyId),
  }));
  updateJourneys((slice) => (slice.actionMessage === null ? slice : { ...slice, actionMessage: null }));
}

export function toggleConversationList(journeyId: string): void {
  if (rootStore.get().preferences.expandedConversationJourneyIds.includes(journeyId)) collapseConversationList(journeyId);
  else void loadConversationList(journeyId);
}

export function setListFold(journeyId: string, change: Partial<Pick<ConversationList, "showAll" | "hiddenOpen">>): void {
  setList(journeyId, (list) => ({ ...list, ...change }));
}

// Reading the selected conversation's thread; a load is abandoned when the selection
// changes before it ends.
const threadLoads = new RequestSequence();
let loadedKey: string | null = null;

function setThread(thread: ThreadView): void {
  updateJourneys((slice) => (slice.thread === thread ? slice : { ...slice, thread }));
}

// The Journey's own thread shown. Its id is known from then on, though the Journey's
// conversation list may never have been opened: without it the sidebar would take the
// Journey's own turn for one of its conversations.
function setOwnThread(journeyId: string, thread: ThreadView): void {
  setThread(thread);
  if (thread.kind !== "ready") return;
  const rootThreadId = thread.thread.threadId;
  setList(journeyId, (list) => (list.rootThreadId === null ? { ...list, rootThreadId } : list));
}

// A thread a start or a reset has just made, shown as read (`key` names the selection it
// belongs to, `own` whether it is the Journey's own thread): a load of the selection under
// way is abandoned.
export function showFreshThread(key: string, journeyId: string, own: boolean, thread: ThreadView): void {
  loadedKey = key;
  threadLoads.invalidate();
  if (own) setOwnThread(journeyId, thread);
  else setThread(thread);
}

export async function readThreadForSelection(): Promise<void> {
  const state = rootStore.get();
  const selection = currentSelection(state);
  const ticket = threadLoads.begin();
  if (selection === null || !bindingValidated(state) || !state.frame.marks.preferencesLoaded) return;
  const key = selection.kind === "journey_workspace" ? selection.journeyId : `${selection.journeyId}/${selection.conversationId}`;
  if (!(loadedKey === key && state.journeys.thread.kind === "ready")) setThread({ kind: "loading" });
  let read = false;
  try {
    let classification;
    if (selection.kind === "desktop_conversation") {
      const entry = state.journeys.lists[selection.journeyId]?.entries.find(
        (candidate) => candidate.conversationId === selection.conversationId,
      );
      if (entry === undefined) throw new Error(t("Desktop Conversation Journey authority is invalid."));
      const thread = entryThread(entry, selection.journeyId);
      read = true;
      classification = classifyThread(thread, selection.journeyId);
    } else {
      const thread = await readJourneyThreadText(selection.journeyId);
      read = true;
      classification = classifyThread(thread, selection.journeyId);
    }
    if (!ticket.isCurrent()) return;
    loadedKey = key;
    if (selection.kind === "journey_workspace") setOwnThread(selection.journeyId, classification);
    else setThread(classification);
  } catch (rejection) {
    if (!ticket.isCurrent()) return;
    const text = errorText(rejection);
    loadedKey = null;
    if (text.startsWith(otherBuildPrefix)) setThread({ kind: "unavailable", reason: "other_build", message: text });
    else if (read) setThread({ kind: "unavailable", reason: "runtime_read_failed", detail: text.trim().slice(0, 200) });
    else setThread({ kind: "inconsistent", reasons: ["invalid_record"] });
  }
}

// Once after the preferences are loaded: the remembered conversation of the active
// Journey, when it is in the list and not hidden.
export async function restoreRememberedSelection(): Promise<void> {
  const state = rootStore.get();
  const active = state.frame.activeJourneyId;
  if (active === null) return;
  const remembered = state.preferences.lastConversationSelectionByJourneyId[active];
  const expanded = state.preferences.expandedConversationJourneyIds.includes(active);
  if (remembered?.kind !== "desktop_conversation") {
    if (expanded) await loadConversationList(active, { expand: false });
    return;
  }
  const entries = await loadConversationList(active, { expand: false });
  const now = rootStore.get();
  if (now.frame.activeJourneyId !== active || currentSelection(now)?.kind !== "journey_workspace") return;
  const hidden = now.preferences.hiddenConversationIdsByJourneyId[active] ?? [];
  const entry = entries?.find((candidate) => candidate.conversationId === remembered.conversationId);
  if (entry !== undefined && !hidden.includes(conversationKey(entry))) {
    updateJourneys((slice) => ({
      ...slice,
      selection: { kind: "desktop_conversation", journeyId: active, conversationId: entry.conversationId },
    }));
  }
}
