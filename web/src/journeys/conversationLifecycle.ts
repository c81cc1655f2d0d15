// The create, rename and delete actions of a Journey's Desktop Conversations, with their
// dialogs and the commands they run in order, and hiding conversations from the list.
import { draftKey, flushDrafts, removeDrafts } from "../drafts";
import { errorText, invoke } from "../bridge";
import { rootStore, updateJourneys, updatePreferences, type RootState } from "../store";
import type { Preferences } from "../preferences";
import { registryIndex } from "./registryIndex";
import { readAnsweredEntry } from "./threadRecord";
import { isBusy } from "./runState";
import type { ConversationEntry } from "./state";
import { t, type SimpleKey } from "../texts";
import { conversationKey, currentSelection, loadConversationList, selectConversation, setList } from "./conversations";
import { mapLimit, withoutKey } from "./keyedMaps";

export const renamedInvalid: SimpleKey = "Renamed Desktop Conversation authority is invalid.";
export const deletionUnreadable: SimpleKey = "Tesselin could not read what Ostrel kept after deleting this conversation.";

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

export function setDialogError(error: string | null): void {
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
