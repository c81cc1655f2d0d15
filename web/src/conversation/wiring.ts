// The open conversation's turn: what the turn runner takes from the record, the
// transcript, the composer, the agent settings and the sidebar, and the long-lived work
// that keeps them in step (the transcript load of the selected thread, the sidebar's
// feeds, the lifecycle saves, the hooks of a new generation).
import { configForSend, configLabel, configProblems, effectiveProfile } from "../agent";
import type { Release } from "../bridge";
import { holdQueue, isCompacting, removeQueue } from "../compaction";
import {
  clearComposer,
  clearDraftIfEqual,
  promptText,
  restoreFiles,
  returnText,
  setAttachmentProblem,
  type FileAttachment,
  type PromptPacket as ComposerPacket,
} from "../composer";
import {
  currentSelection,
  recordWork,
  reportAttention,
  setConversationHooks,
  setRunInputs,
  TITLE_MESSAGES,
  type LiveRun as SidebarRun,
  type RunInputs,
} from "../journeys";
import {
  acceptOccupancySnapshot,
  activeLeaseOf,
  conversationForThread,
  isSetAside,
  markOccupancyUnknown,
  openThread,
  readiness,
  recordKey,
  saveLifecycle,
  startLifecycleSaving,
  turnThreadOf,
  type DedicatedConversation,
  type Readiness,
  type RunAuthority,
  type TurnThread,
} from "../record";
import { conversationSyncPending, ledgerFailed, ledgerSettled } from "../repair";
import { withHeldSteering, withRunSteering } from "../steering";
import { rootStore, type RootState } from "../store";
import {
  abandonTranscriptLoad,
  inspectTranscript,
  loadTranscript,
  mergePiTranscript,
  recordTranscriptMarks,
  setLoadedConversation,
  type Conversation,
  type LiveRun,
  type TranscriptSources,
  type TranscriptThread,
} from "../transcript";
import {
  isBusy,
  piEvents,
  TurnRunner,
  workspaceKey,
  type AgentEvent,
  type RuntimeEntry,
  type SendContext,
  type TurnPorts,
} from "../turn";

// The transcript reads a subset of the record's conversation and hands the same objects
// back (merged, with their other keys kept), so one value crosses between the two
// areas' names of it; only the attachments' element type is named differently.
const asTranscript = (conversation: DedicatedConversation): Conversation => conversation as unknown as Conversation;
const asRecord = (conversation: Conversation): DedicatedConversation => conversation as unknown as DedicatedConversation;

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
    recoveryInspection: false,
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

export function sendContextOf(state: RootState): SendContext | null {
  const open = openConversationOf(state);
  if (open === null) return null;
  const conversation = loadedConversation(state, open);
  if (conversation === null) return null;
  const agent = state.agent;
  const config = configForSend(agent.applied, effectiveProfile(agent.settings, open.journeyId, threadIdForProfile(open)));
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
    modelUnavailable: null,
  };
}

function transcriptThreadOfConversation(conversation: DedicatedConversation): TranscriptThread {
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

// Pi's session of the conversation's generation merged into it; a failed inspection
// throws its words, so the run refuses with them.
async function mergeTranscript(conversation: DedicatedConversation): Promise<DedicatedConversation> {
  const thread = transcriptThreadOfConversation(conversation);
  if (thread.piSessionFile === null) return conversation;
  const transcript = await inspectTranscript(thread, rootStore.get().transcript.scope);
  const merged = asRecord(mergePiTranscript(asTranscript(conversation), transcript));
  // Pi may have compacted during the turn: the view's chapter counts follow the session.
  recordTranscriptMarks(thread, transcript);
  return merged;
}

function desktopConversationOf(state: RootState, journeyId: string, threadId: string) {
  return state.journeys.lists[journeyId]?.entries.find((entry) => entry.threadId === threadId);
}

type RunEndConsumer = (authority: RunAuthority, outcome: "completed" | "cancelled" | "failed") => Promise<void>;
const runEndConsumers = new Set<RunEndConsumer>();

// Each area that closes its part of a run once the run's outcome is known (steering's
// requests) subscribes here; the runner waits for them before the turn's last saves.
export function consumeRunEnds(consumer: RunEndConsumer): Release {
  runEndConsumers.add(consumer);
  return () => {
    runEndConsumers.delete(consumer);
  };
}

type AgentEventConsumer = (authority: RunAuthority, event: AgentEvent) => void;
const agentEventConsumers = new Set<AgentEventConsumer>();

// Each area that follows a run's agent events (steering's queue, the context reading's
// usage) subscribes here; the runner has the one port.
export function consumeAgentEvents(consumer: AgentEventConsumer): Release {
  agentEventConsumers.add(consumer);
  return () => {
    agentEventConsumers.delete(consumer);
  };
}

export function turnPorts(): TurnPorts<FileAttachment> {
  return {
    readThread: (journeyId, threadId) => {
      const state = rootStore.get();
      const open = openConversationOf(state);
      if (open?.journeyId === journeyId && open.thread.threadId === threadId) {
        return Promise.resolve({ ready: true, activeGeneration: open.thread.active.generation });
      }
      const entry = desktopConversationOf(state, journeyId, threadId);
      if (entry !== undefined) {
        return Promise.resolve({ ready: entry.availability === "ready", activeGeneration: entry.authority.activeGeneration });
      }
      return Promise.resolve(null);
    },
    putCatalogEntry: () => undefined,
    acceptOccupancy: acceptOccupancySnapshot,
    markOccupancyUnknown,
    sendContext: () => sendContextOf(rootStore.get()),
    mergeTranscript,
    promptText: (packet, mode) => promptText(packet as unknown as ComposerPacket, mode),
    showConversation: (conversation) => {
      setLoadedConversation(asTranscript(withHeldSteering(conversation)));
    },
    clearComposer,
    returnText,
    restoreFiles,
    setAttachmentProblem,
    clearDraftIfEqual,
    holdQueue,
    removeQueue,
    reportStarted: (journeyId) => {
      reportAttention({ kind: "run_started", journeyId });
    },
    reportWorked: (journeyId, threadId, at) => {
      const entry = desktopConversationOf(rootStore.get(), journeyId, threadId);
      recordWork(journeyId, new Date(at), entry === undefined ? undefined : { threadId, title: entry.title });
    },
    reportFinished: (owner, at) => {
      reportAttention({
        kind: "run_finished",
        journeyId: owner.journeyId,
        wasActive: rootStore.get().frame.activeJourneyId === owner.journeyId,
        time: Date.parse(at),
        owner: { journeyId: owner.journeyId, threadId: owner.threadId, generation: owner.generation, conversationId: owner.ostrelConversationId },
      });
    },
    clearProviderFailure: () => undefined,
    ledgerSettled,
    ledgerFailed,
    onAgentEvent: (authority, event) => {
      for (const consumer of agentEventConsumers) consumer(authority, event);
    },
    layOverRun: (authority, conversation) => withRunSteering(conversation, authority.runId),
    onRunEnd: async (authority, outcome) => {
      for (const consumer of [...runEndConsumers]) await consumer(authority, outcome);
    },
  };
}

// The window's one turn runner.
export const turns = new TurnRunner<FileAttachment>(turnPorts(), piEvents);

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

function runtimeConversation(thread: TranscriptThread): Conversation | null {
  const entry = rootStore.get().turn.entries[workspaceKey(thread.journeyId, thread.threadId)];
  const snapshot = entry?.conversationSnapshot ?? null;
  if (snapshot === null || !isBusy(entry) || snapshot.liveIdentity.generation !== thread.generation) return null;
  return asTranscript(withHeldSteering(snapshot));
}

function lifecycleConditions(state: RootState) {
  return {
    threadReady: state.journeys.thread.kind === "ready",
    anyRunBusy: Object.values(state.turn.entries).some(isBusy) || state.turn.starting,
    occupancy: state.record.occupancy,
  };
}

export const transcriptSources: TranscriptSources = {
  runtimeConversation,
  readStoredConversation: async (thread) => {
    const state = rootStore.get();
    const open = openConversationOf(state);
    const turnThread: TurnThread =
      open !== null && open.thread.threadId === thread.threadId
        ? open.thread
        : { ready: false, journeyId: thread.journeyId, threadId: thread.threadId };
    const opened = await openThread(turnThread, { journeyThread: open?.conversationId === null });
    return asTranscript(opened.conversation);
  },
  saveLifecycle: (conversation) => {
    saveLifecycle(asRecord(conversation), lifecycleConditions(rootStore.get()));
    return Promise.resolve();
  },
};

function sidebarRun(entry: RuntimeEntry): SidebarRun {
  return {
    journeyId: entry.workspace.journeyId,
    threadId: entry.workspace.threadId,
    runId: entry.identity.mode === "live" ? entry.identity.authority.runId : null,
    streaming: entry.isStreaming,
    finalizing: entry.isFinalizingTurn,
    running: entry.agentRun.status === "running",
    startedAt: Number.isNaN(Date.parse(entry.agentRun.startedAt)) ? null : Date.parse(entry.agentRun.startedAt),
    operations: entry.runtimeProjection.operations.map((operation) => ({ ...operation })) as unknown as SidebarRun["operations"],
  };
}

function runInputsOf(state: RootState): Pick<RunInputs, "runs" | "occupancy" | "unsettledThreads" | "loaded"> {
  const entries = Object.values(state.turn.entries);
  const occupancy = state.record.occupancy;
  const loaded = state.transcript.loaded;
  return {
    runs: entries.filter(isBusy).map(sidebarRun),
    occupancy: {
      status: occupancy.status,
      entries: occupancy.entries.map((lease) => ({
        journeyId: lease.authority.journeyId,
        threadId: lease.authority.threadId,
        runId: lease.authority.runId,
        leasePhase: lease.leasePhase,
        processCapacityState: lease.processCapacityState,
        terminalState: lease.terminalState,
      })),
    },
    unsettledThreads: entries.filter(isBusy).map((entry) => entry.workspaceKey),
    loaded:
      loaded === null
        ? null
        : {
            journeyId: loaded.journeyId,
            threadId: loaded.threadId,
            messages: loaded.conversation.messages.slice(-TITLE_MESSAGES).map((message) => ({ role: message.role, text: message.content })),
          },
  };
}

// Keeps the transcript on the selected thread, the sidebar fed and the record saved.
export function startConversation(): Release {
  let loadedFor: string | null = null;
  const follow = () => {
    const state = rootStore.get();
    const open = openConversationOf(state);
    const key = open === null ? null : `${open.key}|${String(open.thread.active.generation)}`;
    if (key === loadedFor) return;
    loadedFor = key;
    if (open === null) abandonTranscriptLoad();
    else void loadTranscript(open.transcriptThread, transcriptSources);
  };

  let fed: { entries: unknown; occupancy: unknown; loaded: unknown } | null = null;
  let handedOnce = false;
  const feed = () => {
    const state = rootStore.get();
    const now = { entries: state.turn.entries, occupancy: state.record.occupancy, loaded: state.transcript.loaded };
    if (fed !== null && fed.entries === now.entries && fed.occupancy === now.occupancy && fed.loaded === now.loaded) return;
    fed = now;
    // What did not change keeps its identity, so the sidebar does not draw again for each
    // piece of a streamed answer (only the loaded conversation's text changes then).
    const inputs = runInputsOf(state);
    const held = state.journeys.runInputs;
    const first = !handedOnce;
    handedOnce = true;
    const same = (a: unknown, b: unknown) => !first && JSON.stringify(a) === JSON.stringify(b);
    const change: Partial<RunInputs> = { loaded: inputs.loaded };
    if (!same(held.runs, inputs.runs)) change.runs = inputs.runs;
    if (!same(held.occupancy, inputs.occupancy)) change.occupancy = inputs.occupancy;
    if (!same(held.unsettledThreads, inputs.unsettledThreads)) change.unsettledThreads = inputs.unsettledThreads;
    setRunInputs(change);
  };

  // A run of the open conversation that this page never started (it outlived a reload)
  // has its route taken up again from its lease, once per run.
  let takenUp: string | null = null;
  const takeUp = () => {
    const state = rootStore.get();
    const open = openConversationOf(state);
    if (open === null || state.turn.starting || state.turn.preparing || open.key in state.turn.entries) return;
    const conversation = loadedConversation(state, open);
    if (conversation === null || state.record.occupancy.status !== "known") return;
    const lease = activeLeaseOf(state.record.occupancy, { journeyId: open.journeyId, threadId: open.thread.threadId });
    if (lease === null || takenUp === lease.authority.runId) return;
    takenUp = lease.authority.runId;
    void turns.rehydrate(conversation, open.thread, lease);
  };

  setConversationHooks({
    // A new generation (a start or a reset) begins with its empty record, saved once.
    openEmptyConversation: (thread, active) => {
      const turnThread = turnThreadOf(thread.journeyId, { kind: "ready", thread, active });
      if (turnThread.ready && !isSetAside(thread.journeyId, thread.threadId, active.generation)) {
        saveLifecycle(conversationForThread(turnThread), lifecycleConditions(rootStore.get()));
      }
      return Promise.resolve();
    },
  });

  const unsubscribe = rootStore.subscribe(() => {
    follow();
    feed();
    takeUp();
  });
  follow();
  feed();
  takeUp();
  const stopSaving = startLifecycleSaving((state) => {
    const open = openConversationOf(state);
    const conditions = lifecycleConditions(state);
    return {
      conversation: open === null ? null : loadedConversation(state, open),
      threadReady: conditions.threadReady,
      anyRunBusy: conditions.anyRunBusy,
    };
  });
  return () => {
    unsubscribe();
    stopSaving();
    setConversationHooks(null);
  };
}
