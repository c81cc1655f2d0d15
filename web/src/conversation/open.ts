// The open conversation as every wired area reads it from the store: the selected
// thread's ready generation, its loaded record, its readiness, and what a send from it
// would run with. Nothing here changes the store.
import { configForSend, configLabel, configProblems, effectiveProfile, unavailabilityNote } from "../agent";
import { isCompacting } from "../compaction";
import { draftKey, DraftKeyError } from "../drafts";
import { currentSelection } from "../journeys";
import { readiness, recordKey, turnThreadOf, type DedicatedConversation, type Readiness, type TurnThread } from "../record";
import { conversationSyncPending } from "../repair";
import type { RootState } from "../store";
import type { Conversation, LiveRun, TranscriptThread } from "../transcript";
import { isBusy, workspaceKey, type RuntimeEntry, type SendContext } from "../turn";

// The transcript reads a subset of the record's conversation and hands the same objects
// back (merged, with their other keys kept), so one value crosses between the two
// areas' names of it; only the attachments' element type is named differently.
export const asTranscript = (conversation: DedicatedConversation): Conversation => conversation as unknown as Conversation;
export const asRecord = (conversation: Conversation): DedicatedConversation => conversation as unknown as DedicatedConversation;

// The selected conversation as the turn and the transcript know it, or null while its
// thread is not ready.
export interface OpenConversation {
  journeyId: string;
  // The Desktop Conversation's id; null for the Journey's own conversation.
  conversationId: string | null;
  thread: Extract<TurnThread, { ready: true }>;
  transcriptThread: TranscriptThread;
  key: string;
}

export function openConversationOf(state: RootState): OpenConversation | null {
  // No stored selection of the active Journey is its own conversation.
  const selection = currentSelection(state);
  const view = state.journeys.thread;
  const journeyId = state.frame.activeJourneyId;
  if (journeyId === null || selection === null || view.kind !== "ready") return null;
  const thread = turnThreadOf(journeyId, view);
  if (!thread.ready) return null;
  const active = thread.active;
  return {
    journeyId,
    conversationId: selection.kind === "desktop_conversation" ? selection.conversationId : null,
    thread,
    transcriptThread: {
      journeyId,
      threadId: thread.threadId,
      generation: active.generation,
      piSessionId: active.piSessionId,
      piSessionFile: active.piSessionFile ?? null,
      ostrelConversationId: active.ostrelConversationId,
      activatedAt: active.activationReceiptActivatedAt ?? "",
    },
    key: workspaceKey(journeyId, thread.threadId),
  };
}

// The loaded conversation of the open thread. The transcript holds the record's own
// conversation (read through the record area, then merged), so it is the record's type.
export function loadedConversation(state: RootState, open: OpenConversation): DedicatedConversation | null {
  const loaded = state.transcript.loaded;
  if (loaded?.journeyId !== open.journeyId || loaded.threadId !== open.thread.threadId) return null;
  if (loaded.generation !== open.thread.active.generation) return null;
  return asRecord(loaded.conversation);
}

function conversationTitles(state: RootState, journeyId: string): Record<string, string> {
  const titles: Record<string, string> = {};
  for (const entry of state.journeys.lists[journeyId]?.entries ?? []) titles[entry.threadId] = entry.title;
  return titles;
}

// An agent context reset of the open conversation is under way.
function resetRunningOf(state: RootState, open: OpenConversation): boolean {
  if (!state.journeys.resetRunning) return false;
  const dialog = state.journeys.dialog;
  return dialog?.kind !== "reset" || (dialog.journeyId === open.journeyId && dialog.conversationId === open.conversationId);
}

export function openReadiness(state: RootState, open: OpenConversation | null): Readiness {
  const journeyId = open?.journeyId ?? state.frame.activeJourneyId ?? "";
  const entry = open === null ? undefined : state.turn.entries[open.key];
  const generation = open?.thread.active.generation ?? 0;
  return readiness({
    threadReady: open !== null && loadedConversation(state, open) !== null,
    recordDamaged: open !== null && recordKey(journeyId, open.thread.threadId, generation) in state.record.damaged,
    workspace: { journeyId, threadId: open?.thread.threadId ?? null },
    liveTurn: isBusy(entry) || state.turn.starting || state.turn.preparing,
    runtimeBound: state.firstRun.diagnostic?.status === "validated",
    occupancy: state.record.occupancy,
    recoveryInspection: open !== null && resetRunningOf(state, open),
    compactionActive: open !== null && isCompacting(state, journeyId, open.thread.threadId),
    syncPending: open !== null && conversationSyncPendingOf(state, open),
    rootThreadId: state.journeys.lists[journeyId]?.rootThreadId ?? null,
    conversationTitles: conversationTitles(state, journeyId),
  });
}

function conversationSyncPendingOf(state: RootState, open: OpenConversation): boolean {
  const conversation = loadedConversation(state, open);
  return conversation !== null && conversationSyncPending(state, conversation, Date.now());
}

function threadIdForProfile(open: OpenConversation): string | null {
  return open.conversationId === null ? null : open.thread.threadId;
}

// The provider configuration a send from the open conversation runs with.
export function openConfig(state: RootState, open: OpenConversation) {
  const agent = state.agent;
  const profile = effectiveProfile(agent.settings, open.journeyId, threadIdForProfile(open));
  return { config: configForSend(agent.applied, profile), profile };
}

export function sendContextOf(state: RootState): SendContext | null {
  const open = openConversationOf(state);
  if (open === null) return null;
  const conversation = loadedConversation(state, open);
  if (conversation === null) return null;
  const agent = state.agent;
  const { config, profile } = openConfig(state, open);
  return {
    selectedJourneyId: state.frame.activeJourneyId,
    conversation,
    thread: open.thread,
    threadReady: true,
    canSend: openReadiness(state, open).send,
    config,
    configProblems: configProblems(config),
    providerLabel: configLabel(config),
    agentSettingsReady: agent.status === "ready" || agent.status === "saving",
    // The test configuration runs no model of the catalog.
    modelUnavailable: config.safeTestMode ? null : unavailabilityNote(agent.catalogRows, profile.model),
  };
}

export function runtimeEntryOf(state: RootState, open: OpenConversation | null): RuntimeEntry | undefined {
  return open === null ? undefined : state.turn.entries[open.key];
}

// The live run as the transcript draws it.
export function liveRunOf(entry: RuntimeEntry | undefined): LiveRun | null {
  if (entry === undefined || !isBusy(entry)) return null;
  return {
    messageId: entry.runtimeProjectionMessageId,
    projection: entry.runtimeProjection as LiveRun["projection"],
    isStreaming: entry.isStreaming,
    streamedContent: entry.streamedAssistantContent,
  };
}

// The thread of a conversation's own live identity, as the transcript reads it.
export function transcriptThreadOfConversation(conversation: DedicatedConversation): TranscriptThread {
  const live = conversation.liveIdentity;
  return {
    journeyId: conversation.journeyId,
    threadId: conversation.id,
    generation: live.generation,
    piSessionId: live.piSessionId,
    piSessionFile: live.piSessionFile === undefined || live.piSessionFile === "" ? null : live.piSessionFile,
    ostrelConversationId: live.ostrelConversationId ?? "",
    activatedAt: live.activationReceiptActivatedAt ?? "",
  };
}

// What decides whether the loaded conversation is saved in the "lifecycle" mode: a ready
// thread and no agent work of any conversation running or starting.
export function lifecycleConditions(state: RootState) {
  return {
    threadReady: state.journeys.thread.kind === "ready",
    anyRunBusy: Object.values(state.turn.entries).some(isBusy) || state.turn.starting,
    occupancy: state.record.occupancy,
  };
}

// The composer's draft key of the open conversation (null when an id falls outside the
// drafts' rules, which the composer itself tells).
export function draftKeyOf(open: OpenConversation): string | null {
  try {
    return open.conversationId === null ? draftKey(open.journeyId) : draftKey(open.journeyId, open.conversationId);
  } catch (failure) {
    if (failure instanceof DraftKeyError) return null;
    throw failure;
  }
}
