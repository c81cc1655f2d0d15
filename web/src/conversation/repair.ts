// The repair of owed deliveries wired into the window: its ports fed from the store and
// the window's one settlement, the automatic repairs when a conversation opens, and the
// conditions the notices above the composer read.
import type { Release } from "../bridge";
import { activeGenerationOf, activeLeaseOf, isActiveLease, type ActiveGeneration, type DedicatedConversation } from "../record";
import {
  finalizingShown,
  forgetTriedTurns,
  owedTurnOf,
  repairAfterOpening,
  repairWhenOpened,
  startRepair,
  conversationSyncPending,
  type RepairPorts,
} from "../repair";
import { rootStore, type RootState } from "../store";
import { setLoadedConversation, type Conversation } from "../transcript";
import { loadedConversation, openConversationOf, type OpenConversation } from "./open";
import { turns } from "./wiring";

// A repaired turn shows in the open conversation only while the same Journey, thread and
// generation are open: a repair of another generation must not replace what is shown.
function showRepaired(conversation: DedicatedConversation): void {
  const open = openConversationOf(rootStore.get());
  if (open?.journeyId !== conversation.journeyId || open.thread.threadId !== conversation.id) return;
  if (open.thread.active.generation !== conversation.liveIdentity.generation) return;
  setLoadedConversation(conversation as unknown as Conversation);
}

// A generation of the selected Journey's thread as the thread's record holds it, for a
// turn whose conversation was never saved; another thread's generation is not known here.
function readGeneration(journeyId: string, threadId: string, generation: number): Promise<ActiveGeneration | null> {
  const view = rootStore.get().journeys.thread;
  if (view.kind !== "ready" || view.thread.journeyId !== journeyId || view.thread.threadId !== threadId) return Promise.resolve(null);
  const found = view.thread.generations.find((candidate) => candidate.generation === generation);
  return Promise.resolve(found === undefined ? null : activeGenerationOf(found));
}

export const repairPorts: RepairPorts = {
  settlement: turns.settlement,
  showConversation: showRepaired,
  readGeneration,
};

// The run of the conversation's owed delivery turn, if any.
function owedRunIdOf(conversation: DedicatedConversation | null): string | null {
  return conversation === null ? null : (owedTurnOf(conversation)?.runId ?? null);
}

// The lease of the open conversation is finalizing while no run of it is busy (the
// finalizing notice shows): readiness does not read sync_pending then.
export function conversationFinalizing(state: RootState, open: OpenConversation): boolean {
  return finalizingShown(state, open.journeyId, open.thread.threadId, owedRunIdOf(loadedConversation(state, open)));
}

// Readiness's sync_pending of the open conversation, evaluated at `now`.
export function openSyncPending(state: RootState, open: OpenConversation, now: number = Date.now()): boolean {
  const conversation = loadedConversation(state, open);
  return conversation !== null && conversationSyncPending(state, conversation, now);
}

// The conversation's unsettled record: the Journey's newest journal record of the run its
// active lease holds, of this thread, not settled. Null without an active lease.
export function hasUnsettledRecord(state: RootState, open: OpenConversation): boolean {
  if (state.record.occupancy.status !== "known") return false;
  const lease = activeLeaseOf(state.record.occupancy, { journeyId: open.journeyId, threadId: open.thread.threadId });
  if (lease === null || !isActiveLease(lease)) return false;
  const record = (state.turn.journals[open.journeyId] ?? [])
    .filter((entry) => entry.runId === lease.authority.runId && entry.threadId === open.thread.threadId)
    .at(-1);
  return record !== undefined && record.phase !== "settled";
}

// The preparation error of each opened conversation, by its key, for the notices.
let preparationErrors: Record<string, string> = {};
const preparationListeners = new Set<() => void>();

export function preparationErrorOf(open: OpenConversation): string | null {
  return preparationErrors[openedKey(open)] ?? null;
}

export function subscribePreparation(listener: () => void): Release {
  preparationListeners.add(listener);
  return () => {
    preparationListeners.delete(listener);
  };
}

function setPreparationError(key: string, error: string | null): void {
  const next = { ...preparationErrors };
  if (error === null) {
    if (!(key in next)) return;
    // eslint-disable-next-line @typescript-eslint/no-dynamic-delete
    delete next[key];
  } else {
    next[key] = error;
  }
  preparationErrors = next;
  for (const listener of preparationListeners) listener();
}

function openedKey(open: OpenConversation): string {
  return `${open.key}|${String(open.thread.active.generation)}`;
}

// Lists a Journey's outbox again whenever a settlement changed its durable evidence, and
// repairs by itself once for each conversation that opens: when its conversation is
// loaded and the occupancy is known (a conversation opened before that waits for it).
export function startConversationRepair(ports: RepairPorts = repairPorts): Release {
  const stopListing = startRepair(turns.settlement);
  let journeyId: string | null = rootStore.get().frame.activeJourneyId;
  let opened: string | null = null;
  const follow = () => {
    const state = rootStore.get();
    if (state.frame.activeJourneyId !== journeyId) {
      journeyId = state.frame.activeJourneyId;
      forgetTriedTurns();
    }
    const open = openConversationOf(state);
    if (open === null) {
      opened = null;
      return;
    }
    const conversation = loadedConversation(state, open);
    if (conversation === null || state.record.occupancy.status !== "known") return;
    const key = openedKey(open);
    if (key === opened) return;
    opened = key;
    void (async () => {
      const error = await repairAfterOpening(conversation, ports);
      setPreparationError(key, error);
      await repairWhenOpened(open.journeyId, ports);
    })();
  };
  const unsubscribe = rootStore.subscribe(follow);
  follow();
  return () => {
    unsubscribe();
    stopListing();
  };
}
