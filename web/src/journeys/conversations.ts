// A Journey's thread and its Desktop Conversations: selecting, reading the selected
// thread, the per-Journey lists, starting a Journey, and the create, rename and delete
// lifecycle actions with the commands they run in order.
import { draftKey, flushDrafts, putDraft, removeDrafts } from "../drafts";
import { errorText, invoke, listen, RequestSequence, type Release } from "../bridge";
import { rootStore, updateJourneys, updatePreferences, type RootState } from "../store";
import type { ConversationSelection as StoredSelection, Preferences } from "../preferences";
import { registryIndex } from "./registryIndex";
import {
  classifyThread,
  entryThread,
  readAnsweredEntry,
  readCatalog,
  readThreadEnvelope,
} from "./threadRecord";
import { configForSend, effectiveProfile } from "../agent";
import { hasActiveLease, isBusy } from "./runState";
import { reportAttention } from "./activity";
import { TITLE_MESSAGES } from "./state";
import type {
  ConversationEntry,
  ConversationList,
  ConversationSelection,
  ThreadClassification,
  ThreadGeneration,
  ThreadRecord,
  ThreadView,
} from "./state";
import { joinFailure, shownError, t, tn, type SimpleKey } from "../texts";

export const notStartedMessage: SimpleKey = "Start this Journey before creating additional conversations.";
export const provisionedInvalid: SimpleKey = "Provisioned Journey thread authority is invalid.";
export const renamedInvalid: SimpleKey = "Renamed Desktop Conversation authority is invalid.";
export const deletionUnreadable: SimpleKey = "Tesselin could not read what Ostrel kept after deleting this conversation.";
export const unvalidatedStart: SimpleKey = "Connect your Ostrel in Settings › Ostrel to start this Journey.";
export const provisioningEvent = "tesselin-journey-provisioning";
// The back end's words when a conversation was made by another build, looked for as they come.
// eslint-disable-next-line texts/from-tables -- the back end's sentence, matched
const otherBuildPrefix = "This conversation belongs to another Tesselin build:";
const mapLimit = 256;

function withoutKey<T>(map: Readonly<Record<string, T>>, key: string): Record<string, T> {
  return Object.fromEntries(Object.entries(map).filter(([other]) => other !== key));
}

export const startPhaseText: Record<string, SimpleKey> = {
  reserving_operation: "Preparing the conversation…",
  creating_pi_session: "Creating the Pi session…",
  creating_ostrel_conversation: "Creating the Ostrel conversation…",
  activating_journey_context: "Giving the agent the Journey's context…",
  verifying_authority: "Checking the conversation…",
  publishing_ready_thread: "Opening the conversation…",
};

export function phaseText(phase: string | undefined): string {
  const text = phase === undefined ? undefined : startPhaseText[phase];
  return text === undefined ? t("Creating the conversation…") : t(text);
}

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

function setList(journeyId: string, update: (list: ConversationList) => ConversationList): void {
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

// Starting a Journey that has no thread yet, with the provisioning phases as they come.
// Why starting is not allowed now, or null: without a validated binding, or while the
// page's own turn admission refuses a run in the Journey.
export function startRefusal(state: RootState, journeyId: string | null = state.frame.activeJourneyId): string | null {
  if (!bindingValidated(state)) return t(unvalidatedStart);
  return journeyId === null ? null : requireHooks().startAdmissionRefusal(journeyId);
}

export async function startJourney(journeyId: string, options: { setUp?: boolean } = {}): Promise<void> {
  const state = rootStore.get();
  const journey = registryIndex().byId.get(journeyId)?.journey;
  if (
    journey === undefined ||
    startRefusal(state, journeyId) !== null ||
    state.journeys.thread.kind !== "absent" ||
    state.journeys.starting !== null
  ) {
    return;
  }
  updateJourneys((slice) => ({ ...slice, starting: { journeyId, phase: "reserving_operation" }, startError: null }));
  const stillSelected = () => rootStore.get().frame.activeJourneyId === journeyId;
  let settled = false;
  let release: Release | undefined;
  try {
    release = await listen(provisioningEvent, (payload) => {
      const event = payload as { journeyId?: unknown; phase?: unknown } | null;
      if (settled || event?.journeyId !== journeyId || typeof event.phase !== "string" || !stillSelected()) return;
      const phase = event.phase;
      updateJourneys((slice) =>
        slice.starting?.journeyId === journeyId ? { ...slice, starting: { journeyId, phase } } : slice,
      );
    });
    const answer = await invoke("provision_journey_thread", { journeyId, journeyName: journey.name });
    settled = true;
    if (!stillSelected()) return;
    const classification = classifyThread(answer, journeyId);
    if (classification.kind !== "ready") throw new Error("activation_receipt_invalid");
    await requireHooks().openEmptyConversation(classification.thread, classification.active, "start");
    loadedKey = journeyId;
    threadLoads.invalidate();
    setOwnThread(journeyId, classification);
    // A list that could only say the Journey was not started is read again now that it is.
    const list = rootStore.get().journeys.lists[journeyId];
    if (list?.status === "error" && list.error === t(notStartedMessage)) void loadConversationList(journeyId, { expand: false });
    if (options.setUp === true) requireHooks().offerSetupMessage(journeyId);
  } catch (rejection) {
    if (stillSelected()) {
      const text = errorText(rejection);
      updateJourneys((slice) => ({ ...slice, startError: text }));
    }
  } finally {
    settled = true;
    release?.();
    updateJourneys((slice) => (slice.starting?.journeyId === journeyId ? { ...slice, starting: null } : slice));
  }
}

// Titles: trimmed, white space runs as one space, compared in lower case.
export function normalizeTitle(title: string): string {
  return title.trim().replace(/\s+/g, " ");
}

export function titleRefusal(title: string, entries: ConversationEntry[], ignoreConversationId?: string): string | null {
  const normalized = normalizeTitle(title);
  if (normalized === "") return t("Enter a Conversation title.");
  if (normalized.length > 160) return t("Conversation titles can contain at most 160 characters.");
  const lower = normalized.toLowerCase();
  const taken = entries.some(
    (entry) => entry.conversationId !== ignoreConversationId && normalizeTitle(entry.title).toLowerCase() === lower,
  );
  return taken ? t("Another Conversation already uses this title.") : null;
}

export function proposedTitle(entries: ConversationEntry[]): string {
  const taken = new Set(entries.map((entry) => normalizeTitle(entry.title).toLowerCase()));
  for (let n = 1; ; n += 1) {
    const title = t("New Conversation #{n}", { n });
    if (!taken.has(title.toLowerCase())) return title;
  }
}

export function setActionMessage(journeyId: string, text: string | null): void {
  updateJourneys((slice) => ({ ...slice, actionMessage: text === null ? null : { journeyId, text } }));
}

function setDialogError(error: string | null): void {
  updateJourneys((slice) => (slice.dialog === null ? slice : { ...slice, dialog: { ...slice.dialog, error } }));
}

export function closeDialog(): void {
  updateJourneys((slice) => (slice.dialog === null || slice.lifecycleRunning ? slice : { ...slice, dialog: null }));
}

export function setDialogTitle(title: string): void {
  updateJourneys((slice) =>
    slice.dialog === null || slice.dialog.kind === "delete" ? slice : { ...slice, dialog: { ...slice.dialog, title, error: null } },
  );
}

export async function openCreateDialog(journeyId: string): Promise<void> {
  const list = rootStore.get().journeys.lists[journeyId];
  const entries = list?.status === "ready" ? list.entries : ((await loadConversationList(journeyId)) ?? []);
  updateJourneys((slice) => ({ ...slice, dialog: { kind: "create", journeyId, title: proposedTitle(entries), error: null } }));
}

export function openRenameDialog(journeyId: string, conversationId: string): void {
  const entry = rootStore.get().journeys.lists[journeyId]?.entries.find((candidate) => candidate.conversationId === conversationId);
  if (entry === undefined) return;
  updateJourneys((slice) => ({ ...slice, dialog: { kind: "rename", journeyId, conversationId, title: entry.title, error: null } }));
}

// Deleting waits while the Journey's own conversation runs or a send waits to be admitted.
export function deletionWaits(state: RootState, journeyId: string): boolean {
  const inputs = state.journeys.runInputs;
  const own = state.journeys.lists[journeyId]?.rootThreadId ?? null;
  return inputs.admissionWaiting || inputs.runs.some((run) => run.journeyId === journeyId && run.threadId === own && isBusy(run));
}

export function openDeleteDialog(journeyId: string, conversationId: string): void {
  const state = rootStore.get();
  if (state.journeys.lifecycleRunning || state.journeys.runInputs.compacting.includes(journeyId) || deletionWaits(state, journeyId)) return;
  updateJourneys((slice) => ({ ...slice, dialog: { kind: "delete", journeyId, conversationId, error: null } }));
}

async function runLifecycle(journeyId: string, progress: string, run: () => Promise<string | null>): Promise<void> {
  updateJourneys((slice) => ({ ...slice, lifecycleRunning: true }));
  setActionMessage(journeyId, progress);
  try {
    const done = await run();
    updateJourneys((slice) => ({ ...slice, lifecycleRunning: false, dialog: null }));
    setActionMessage(journeyId, done);
  } catch (rejection) {
    const text = errorText(rejection);
    updateJourneys((slice) => ({ ...slice, lifecycleRunning: false }));
    setDialogError(text);
    setActionMessage(journeyId, text);
  }
}

export async function submitCreate(): Promise<void> {
  const { journeys } = rootStore.get();
  const dialog = journeys.dialog;
  if (dialog?.kind !== "create") return;
  const { journeyId } = dialog;
  const refusal = titleRefusal(dialog.title, journeys.lists[journeyId]?.entries ?? []);
  if (refusal !== null || journeys.lifecycleRunning) {
    if (refusal !== null) setDialogError(refusal);
    return;
  }
  const journeyName = registryIndex().byId.get(journeyId)?.journey.name ?? journeyId;
  await runLifecycle(journeyId, t("Creating the conversation…"), async () => {
    const answer = await invoke("create_desktop_conversation", {
      journeyId,
      journeyName,
      title: normalizeTitle(dialog.title),
      sourceConversationId: null,
      sourceMessageLimit: null,
    });
    const entry = readAnsweredEntry(answer, journeyId, t("Desktop Conversation Journey authority is invalid."));
    setList(journeyId, (list) => ({
      ...list,
      entries: [entry, ...list.entries.filter((other) => other.conversationId !== entry.conversationId)],
    }));
    selectConversation(journeyId, entry.conversationId);
    return null;
  });
}

export async function submitRename(): Promise<void> {
  const { journeys } = rootStore.get();
  const dialog = journeys.dialog;
  if (dialog?.kind !== "rename" || journeys.lifecycleRunning) return;
  const { journeyId, conversationId } = dialog;
  const entries = journeys.lists[journeyId]?.entries ?? [];
  const current = entries.find((entry) => entry.conversationId === conversationId);
  if (current !== undefined && normalizeTitle(current.title) === normalizeTitle(dialog.title)) return;
  const refusal = titleRefusal(dialog.title, entries, conversationId);
  if (refusal !== null) {
    setDialogError(refusal);
    return;
  }
  await runLifecycle(journeyId, t("Renaming the conversation…"), async () => {
    const answer = await invoke("rename_desktop_conversation", { journeyId, conversationId, title: normalizeTitle(dialog.title) });
    const entry = readAnsweredEntry(answer, journeyId, t(renamedInvalid), conversationId);
    setList(journeyId, (list) => ({
      ...list,
      entries: list.entries.map((other) => (other.conversationId === conversationId ? { ...other, title: entry.title } : other)),
    }));
    return t("Conversation renamed.");
  });
}

interface DeletionAnswer {
  backups: { path: string }[];
  // Set when the turns still waiting for Ostrel could not be dropped.
  outboxProblem: string | null;
}

function readDeletion(value: unknown, journeyId: string, conversationId: string): DeletionAnswer {
  const answer = value as Record<string, unknown> | null;
  const backups = answer?.backups;
  const valid =
    typeof answer === "object" &&
    answer !== null &&
    answer.conversationId === conversationId &&
    answer.journeyId === journeyId &&
    Array.isArray(backups) &&
    typeof answer.alreadyGone === "number" &&
    Number.isInteger(answer.alreadyGone) &&
    answer.alreadyGone >= 0 &&
    backups.every((backup: unknown) => {
      const item = backup as Record<string, unknown> | null;
      return (
        typeof item === "object" &&
        item !== null &&
        typeof item.path === "string" &&
        item.path !== "" &&
        typeof item.sha256 === "string" &&
        typeof item.sizeBytes === "number" &&
        Number.isInteger(item.sizeBytes)
      );
    });
  if (!valid) throw new Error(t(deletionUnreadable));
  const problem = answer.outboxProblem;
  return { backups: backups as { path: string }[], outboxProblem: typeof problem === "string" ? problem : null };
}

function deletedMessage(backups: { path: string }[]): string {
  if (backups.length === 0) return t("Conversation deleted. Ostrel no longer had it, so no copy was needed.");
  if (backups.length === 1) {
    return t("Conversation deleted. Ostrel kept a copy of your home before deleting it: {path}", { path: backups[0]?.path ?? "" });
  }
  return [
    t("Conversation deleted. Ostrel kept {count} copies of your home before deleting it:", { count: backups.length }),
    ...backups.map((backup) => backup.path),
  ].join("\n");
}

function forgetConversation(preferences: Preferences, journeyId: string, entry: ConversationEntry): Preferences {
  const keys = (preferences.hiddenConversationIdsByJourneyId[journeyId] ?? []).filter((key) => key !== conversationKey(entry));
  const others = withoutKey(preferences.hiddenConversationIdsByJourneyId, journeyId);
  const hidden = keys.length === 0 ? others : { ...others, [journeyId]: keys };
  const held = preferences.lastConversationSelectionByJourneyId;
  const remembered = held[journeyId]?.conversationId === entry.conversationId ? withoutKey(held, journeyId) : held;
  return {
    ...preferences,
    hiddenConversationIdsByJourneyId: hidden,
    lastConversationSelectionByJourneyId: remembered,
    workedConversations: preferences.workedConversations.filter(
      (worked) => !(worked.journeyId === journeyId && worked.threadId === entry.threadId),
    ),
  };
}

export async function submitDelete(): Promise<void> {
  const { journeys } = rootStore.get();
  const dialog = journeys.dialog;
  if (dialog?.kind !== "delete" || journeys.lifecycleRunning || deletionWaits(rootStore.get(), dialog.journeyId)) return;
  const { journeyId, conversationId } = dialog;
  setDialogError(null);
  await runLifecycle(journeyId, t("Deleting the conversation…"), async () => {
    const answer = readDeletion(await invoke("delete_desktop_conversation", { journeyId, conversationId }), journeyId, conversationId);
    const entry = rootStore.get().journeys.lists[journeyId]?.entries.find((other) => other.conversationId === conversationId);
    setList(journeyId, (list) => ({ ...list, entries: list.entries.filter((other) => other.conversationId !== conversationId) }));
    let key: string | null;
    try {
      key = draftKey(journeyId, conversationId);
    } catch {
      key = null;
    }
    if (key !== null) {
      const removed = key;
      removeDrafts((candidate) => candidate === removed);
      void flushDrafts();
    }
    if (entry !== undefined) updatePreferences((preferences) => forgetConversation(preferences, journeyId, entry));
    const selection = currentSelection(rootStore.get());
    if (selection?.kind === "desktop_conversation" && selection.conversationId === conversationId) {
      updateJourneys((slice) => ({ ...slice, selection: { kind: "journey_workspace", journeyId } }));
    }
    const message = deletedMessage(answer.backups);
    return answer.outboxProblem === null ? message : `${message}\n${answer.outboxProblem}`;
  });
}

// Hiding only from the list: at most 256 Journeys and 256 keys per Journey.
function hideKeys(preferences: Preferences, journeyId: string, keys: string[]): { preferences: Preferences; added: number; refused: number } {
  const map = preferences.hiddenConversationIdsByJourneyId;
  if (!(journeyId in map) && Object.keys(map).length >= mapLimit) {
    return { preferences, added: 0, refused: keys.length };
  }
  const held = [...(map[journeyId] ?? [])];
  let added = 0;
  let refused = 0;
  for (const key of keys) {
    if (held.includes(key)) continue;
    if (held.length >= mapLimit) {
      refused += 1;
      continue;
    }
    held.push(key);
    added += 1;
  }
  return added === 0 ? { preferences, added, refused } : {
    preferences: { ...preferences, hiddenConversationIdsByJourneyId: { ...map, [journeyId]: held } },
    added,
    refused,
  };
}

export function hideConversation(journeyId: string, entry: ConversationEntry): void {
  updatePreferences((preferences) => hideKeys(preferences, journeyId, [conversationKey(entry)]).preferences);
}

export function hideOtherConversations(journeyId: string, keep: ConversationEntry): void {
  const state = rootStore.get();
  const hidden = state.preferences.hiddenConversationIdsByJourneyId[journeyId] ?? [];
  const others = (state.journeys.lists[journeyId]?.entries ?? [])
    .filter((entry) => entry.conversationId !== keep.conversationId)
    .map(conversationKey)
    .filter((key) => !hidden.includes(key));
  const outcome = hideKeys(state.preferences, journeyId, others);
  updatePreferences(() => outcome.preferences);
  setActionMessage(
    journeyId,
    outcome.refused > 0
      ? t("Hid {added} conversations. {refused} could not be hidden because this Journey is at its limit.", {
          added: outcome.added,
          refused: outcome.refused,
        })
      : outcome.added === 0
        ? t("There was nothing else to hide.")
        : t("Hid {added} conversations. Nothing was deleted.", { added: outcome.added }),
  );
}

export function revealConversation(journeyId: string, key: string | null): void {
  updatePreferences((preferences) => {
    const map = preferences.hiddenConversationIdsByJourneyId;
    const keys = key === null ? [] : (map[journeyId] ?? []).filter((other) => other !== key);
    const others = withoutKey(map, journeyId);
    return { ...preferences, hiddenConversationIdsByJourneyId: keys.length === 0 ? others : { ...others, [journeyId]: keys } };
  });
}

// What other areas do when a conversation's generation begins (a start or a reset): the
// record area saves and loads the new, empty conversation record (mode "lifecycle"); the
// composer, turn and context areas clear the destination's pending files, runtime state
// and context reading; the composer puts the setup message in for "Start and set up".
// And the turn admission the page checks before it asks the back end to start a Journey.
export interface ConversationHooks {
  openEmptyConversation: (thread: ThreadRecord, active: ThreadGeneration, reason: "start" | "reset") => Promise<void>;
  resetDestination: (journeyId: string, threadId: string) => void;
  offerSetupMessage: (journeyId: string) => void;
  // Why the occupancy view refuses a run in this Journey now (its words), or null.
  startAdmissionRefusal: (journeyId: string) => string | null;
}

let hooks: ConversationHooks | null = null;

// Installed by the sidebar's start for as long as it runs.
export function installConversationHooks(given: ConversationHooks): () => void {
  hooks = given;
  return () => {
    if (hooks === given) hooks = null;
  };
}

function requireHooks(): ConversationHooks {
  if (hooks === null) throw new Error(t("The conversation hooks are not installed."));
  return hooks;
}

// Resetting the agent context of the Journey's own thread or of a Desktop Conversation.
export const restartEvent = "tesselin-journey-restart";
export const restartNotNext: SimpleKey = "The reset did not make the agent's next context.";
export const restartedInvalid: SimpleKey = "Restarted Journey thread authority is invalid.";
export const resetEntryInvalid: SimpleKey = "Reset Desktop Conversation Journey authority is invalid.";
export const stillPreparing: SimpleKey = "Ostrel is still preparing the previous message. Try again when the conversation is ready.";
export const waitForPrevious: SimpleKey = "Wait until the previous message is ready.";

export const restartPhaseText: Record<string, SimpleKey> = {
  reserving_generation: "Preparing a fresh context…",
  creating_pi_session: "Creating the Pi session…",
  creating_ostrel_conversation: "Creating the Ostrel conversation…",
  activating_journey_context: "Giving the agent the Journey's context…",
  verifying_replacement: "Checking the new context…",
  switching_generation: "Switching to the new context…",
};

export function restartPhase(phase: string): string {
  const text = restartPhaseText[phase];
  return text === undefined ? t("Resetting agent context…") : t(text);
}

function threadKey(journeyId: string, threadId: string): string {
  return `${journeyId}|${threadId}`;
}

// Why the reset cannot be offered now, or null. "unsettled" is the conversation's last
// turn still running or unwritten (the menu item's title then asks to wait).
export function resetBlock(state: RootState): "busy" | "unsettled" | "not_ready" | null {
  const { journeys } = state;
  const inputs = journeys.runInputs;
  if (journeys.thread.kind !== "ready") return "not_ready";
  const threadId = journeys.thread.thread.threadId;
  const journeyId = journeys.thread.thread.journeyId;
  if (inputs.unsettledThreads.includes(threadKey(journeyId, threadId))) return "unsettled";
  if (
    inputs.runs.some(isBusy) ||
    inputs.admissionWaiting ||
    inputs.occupancy.status !== "known" ||
    hasActiveLease(inputs.occupancy.entries) ||
    journeys.resetRunning ||
    inputs.recoveryInspecting
  ) {
    return "busy";
  }
  return null;
}

// The menu item is also off while this conversation compacts.
export function resetMenuDisabled(state: RootState): boolean {
  const thread = state.journeys.thread;
  const compacting = thread.kind === "ready" && state.journeys.runInputs.compacting.includes(thread.thread.journeyId);
  return resetBlock(state) !== null || compacting;
}

function setResetStatus(journeyId: string, text: string | null): void {
  updateJourneys((slice) => ({ ...slice, resetStatus: text === null ? null : { journeyId, text } }));
}

export function openResetDialog(): void {
  const state = rootStore.get();
  const selection = currentSelection(state);
  if (selection === null || resetBlock(state) !== null) return;
  updateJourneys((slice) => ({
    ...slice,
    resetStatus: null,
    dialog: {
      kind: "reset",
      journeyId: selection.journeyId,
      conversationId: selection.kind === "desktop_conversation" ? selection.conversationId : null,
    },
  }));
}

// Whether a reset dialog is open for a conversation that is no longer shown.
export function resetTargetGone(state: RootState): boolean {
  const dialog = state.journeys.dialog;
  return dialog?.kind === "reset" && state.journeys.thread.kind === "ready" && !showsDialogTarget(state, dialog.journeyId, dialog.conversationId);
}

export function closeResetDialog(): void {
  updateJourneys((slice) => (slice.dialog?.kind !== "reset" || slice.resetRunning ? slice : { ...slice, dialog: null }));
}

// A turn of the turn journal that has not ended yet.
function unfinishedRuns(document: unknown, maxGeneration: number): Set<string> {
  const records = (document as { records?: unknown } | null)?.records;
  const runs = new Set<string>();
  if (!Array.isArray(records)) return runs;
  for (const record of records as Record<string, unknown>[]) {
    const authority = (record.authority ?? record) as Record<string, unknown>;
    const generation = typeof authority.generation === "number" ? authority.generation : 0;
    const done = typeof record.terminalOutcome === "string";
    if (!done && generation <= maxGeneration && typeof authority.runId === "string") runs.add(authority.runId);
  }
  return runs;
}

// Whether the conversation shown now is the one a reset dialog was opened for.
export function showsDialogTarget(state: RootState, journeyId: string, conversationId: string | null): boolean {
  const selection = currentSelection(state);
  if (selection?.journeyId !== journeyId) return false;
  const shown = selection.kind === "desktop_conversation" ? selection.conversationId : null;
  return shown === conversationId && state.journeys.thread.kind === "ready" && state.journeys.thread.thread.journeyId === journeyId;
}

export async function confirmReset(): Promise<void> {
  const state = rootStore.get();
  const dialog = state.journeys.dialog;
  if (dialog?.kind !== "reset" || resetBlock(state) !== null || state.journeys.thread.kind !== "ready") return;
  const { journeyId, conversationId } = dialog;
  // The checks below read the shown thread; once the view has moved to another
  // conversation they would judge the wrong one, so the dialog is given up.
  if (!showsDialogTarget(state, journeyId, conversationId)) {
    updateJourneys((slice) => ({ ...slice, dialog: slice.dialog?.kind === "reset" ? null : slice.dialog }));
    return;
  }
  const old = state.journeys.thread;
  const journeyName = registryIndex().byId.get(journeyId)?.journey.name ?? journeyId;
  const stillSelected = () => rootStore.get().frame.activeJourneyId === journeyId;
  updateJourneys((slice) => ({ ...slice, resetRunning: true }));
  setResetStatus(journeyId, t("Checking that every turn is saved…"));
  let settled = false;
  let release: Release | undefined;
  try {
    const journal = await invoke("list_turn_journal", { journeyId });
    const unfinished = unfinishedRuns(journal, old.active.generation);
    const leases = rootStore.get().journeys.runInputs.occupancy.entries.filter(
      (entry) => entry.journeyId === journeyId && entry.threadId === old.thread.threadId && entry.terminalState === "open",
    );
    if (leases.some((entry) => unfinished.has(entry.runId))) {
      updateJourneys((slice) => ({ ...slice, dialog: null }));
      throw new Error(t(stillPreparing));
    }
    setResetStatus(journeyId, t("Preparing a fresh context…"));
    let next: ThreadClassification;
    if (conversationId !== null) {
      const answer = await invoke("restart_desktop_conversation", { journeyId, conversationId });
      const entry = readAnsweredEntry(answer, journeyId, t(resetEntryInvalid), conversationId);
      setList(journeyId, (list) => ({
        ...list,
        entries: list.entries.map((other) => (other.conversationId === conversationId ? entry : other)),
      }));
      next = classifyThread(entryThread(entry, journeyId), journeyId);
    } else {
      release = await listen(restartEvent, (payload) => {
        const event = payload as { journeyId?: unknown; phase?: unknown } | null;
        if (settled || event?.journeyId !== journeyId || typeof event.phase !== "string" || !stillSelected()) return;
        setResetStatus(journeyId, restartPhase(event.phase));
      });
      const answer = await invoke("restart_journey_thread", { journeyId, journeyName });
      next = classifyThread(answer, journeyId);
      if (next.kind !== "ready") throw new Error(t(restartedInvalid));
    }
    settled = true;
    if (!stillSelected()) return;
    if (next.kind !== "ready" || next.active.generation !== old.active.generation + 1) throw new Error(t(restartNotNext));
    await requireHooks().openEmptyConversation(next.thread, next.active, "reset");
    loadedKey = conversationId === null ? journeyId : `${journeyId}/${conversationId}`;
    threadLoads.invalidate();
    if (conversationId === null) setOwnThread(journeyId, next);
    else setThread(next);
    let key: string | null = null;
    try {
      key = conversationId === null ? draftKey(journeyId) : draftKey(journeyId, conversationId);
    } catch {
      key = null;
    }
    // The destination's draft empties; the messages waiting in its queue stay.
    if (key !== null) putDraft(key, "", { flush: true });
    requireHooks().resetDestination(journeyId, next.thread.threadId);
    updatePreferences((preferences) => ({
      ...preferences,
      recentJourneyIds: [journeyId, ...preferences.recentJourneyIds.filter((id) => id !== journeyId)].slice(0, 8),
    }));
    updateJourneys((slice) => ({ ...slice, dialog: slice.dialog?.kind === "reset" ? null : slice.dialog }));
    setResetStatus(journeyId, t("The agent starts afresh. What was said before stays readable."));
  } catch (rejection) {
    setResetStatus(journeyId, joinFailure(t("The reset did not finish, and the conversation stays as it was."), shownError(rejection)));
  } finally {
    settled = true;
    release?.();
    updateJourneys((slice) => ({ ...slice, resetRunning: false }));
  }
}

// The title suggestion of the rename dialog: the last 8 messages of the loaded
// conversation, each cut so that the excerpts keep within the command's bounds.
export const noMessageForTitle: SimpleKey = "Add at least one message before requesting a title suggestion.";
const excerptBytes = 4000;
const excerptsBytes = 16_000;

function cutToBytes(text: string, limit: number): string {
  const encoder = new TextEncoder();
  if (encoder.encode(text).length <= limit) return text;
  // Code points, so no surrogate pair is split.
  const points = Array.from(text);
  let low = 0;
  let high = points.length;
  while (low < high) {
    const mid = Math.ceil((low + high) / 2);
    if (encoder.encode(points.slice(0, mid).join("")).length <= limit) low = mid;
    else high = mid - 1;
  }
  return points.slice(0, low).join("");
}

export function titleExcerpts(messages: readonly { role: string; text: string }[]): string[] {
  const last = messages.slice(-TITLE_MESSAGES);
  const budget = Math.floor(excerptsBytes / Math.max(1, last.length));
  return last.map((message) => {
    // The excerpts are read by the model that suggests the title, in the one form it is asked in.
    // eslint-disable-next-line texts/from-tables -- words for the model, not for the person
    const prefix = message.role === "user" ? "User: " : "Assistant: ";
    return cutToBytes(`${prefix}${Array.from(message.text).slice(0, 4000).join("")}`, Math.min(excerptBytes, budget));
  });
}

// The suggestion is offered for the conversation the transcript has loaded, once it has
// messages, while nothing runs.
export function suggestionOffered(state: RootState): boolean {
  const dialog = state.journeys.dialog;
  if (dialog?.kind !== "rename" || state.journeys.lifecycleRunning) return false;
  const entry = state.journeys.lists[dialog.journeyId]?.entries.find((other) => other.conversationId === dialog.conversationId);
  const loaded = state.journeys.runInputs.loaded;
  return entry !== undefined && loaded !== null && loaded.journeyId === dialog.journeyId && loaded.threadId === entry.threadId;
}

export async function suggestTitle(): Promise<void> {
  const state = rootStore.get();
  const dialog = state.journeys.dialog;
  if (dialog?.kind !== "rename" || !suggestionOffered(state)) return;
  const loaded = state.journeys.runInputs.loaded;
  const entries = state.journeys.lists[dialog.journeyId]?.entries ?? [];
  const entry = entries.find((other) => other.conversationId === dialog.conversationId);
  if (loaded === null || entry === undefined) return;
  if (loaded.messages.length === 0) {
    setDialogError(t(noMessageForTitle));
    return;
  }
  const config = configForSend(state.agent.applied, effectiveProfile(state.agent.settings, dialog.journeyId, entry.threadId));
  updateJourneys((slice) => ({ ...slice, lifecycleRunning: true, suggesting: true }));
  setDialogError(null);
  try {
    const answer = await invoke("suggest_desktop_conversation_title", {
      journeyId: dialog.journeyId,
      conversationId: dialog.conversationId,
      excerpts: titleExcerpts(loaded.messages),
      config,
    });
    if (typeof answer !== "string") throw new Error(t("Conversation title suggestion input is invalid."));
    updateJourneys((slice) =>
      slice.dialog?.kind === "rename" && slice.dialog.conversationId === dialog.conversationId
        ? { ...slice, dialog: { ...slice.dialog, title: answer, error: titleRefusal(answer, entries, dialog.conversationId) } }
        : slice,
    );
  } catch (rejection) {
    setDialogError(errorText(rejection));
  } finally {
    updateJourneys((slice) => ({ ...slice, lifecycleRunning: false, suggesting: false }));
  }
}
