// Resetting the agent context of the Journey's own thread or of a Desktop Conversation.
import { draftKey, putDraft } from "../drafts";
import { invoke, listen, type Release } from "../bridge";
import { rootStore, updateJourneys, updatePreferences, type RootState } from "../store";
import { registryIndex } from "./registryIndex";
import { classifyThread, entryThread, readAnsweredEntry } from "./threadRecord";
import { hasActiveLease, isBusy } from "./runState";
import type { ThreadClassification } from "./state";
import { joinFailure, shownError, t, type SimpleKey } from "../texts";
import { requireHooks } from "./conversationHooks";
import { currentSelection, setList, showFreshThread } from "./conversations";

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
    showFreshThread(conversationId === null ? journeyId : `${journeyId}/${conversationId}`, journeyId, conversationId === null, next);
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
