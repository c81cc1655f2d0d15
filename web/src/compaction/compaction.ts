// A manual compaction of the open conversation: whether it is offered, the request and
// what follows it (the merged transcript, the context estimate, the chapter index, the
// notice), and the compacting state the readiness and the sidebar read.
import { errorText, invoke } from "../bridge";
import {
  publishSegmentProjections,
  refreshConversationSegments,
  splitIntoSegmentProjections,
  type DedicatedConversation,
} from "../record";
import { rootStore, updateCompaction, type RootState } from "../store";
import { inEnglish, type SimpleKey } from "../texts";
import {
  chapterTitle,
  inspectTranscript,
  mergePiTranscript,
  recordTranscriptMarks,
  setLoadedConversation,
  transcriptScope,
  type Conversation,
  type PiTranscript,
  type TranscriptThread,
} from "../transcript";
import { holdWaitingQueue } from "./queue";
import { readCompactionResult } from "./result";
import type {
  CompactionNotice,
  CompactionOperation,
  CompactionState,
  CompactionStatus,
  CompactionWorkspace,
  NoticeLifetime,
  SessionMarks,
} from "./state";

// Kept in English in the notice and the waiting queue, which show them with shownText() in
// the language of the day.
export const sentences = {
  safeTestMode: "Compaction is unavailable in safe test mode.",
  alreadyCompacted: "Already compacted. There is nothing new to close into a chapter.",
  notIdle: "Available once the conversation is idle and ready to send.",
} as const satisfies Record<string, SimpleKey>;

// How the back end's refusal begins, compared as it arrives.
// eslint-disable-next-line texts/from-tables -- the back end's words, never shown from here
const refusedPrefix = "Pi refused to compact:";

export const transientNoticeMs = 8000;

export function compactionKey(journeyId: string, threadId: string): string {
  return `${journeyId}|${threadId}`;
}

// ---------------------------------------------------------------------------------------
// Reading the slice.

export function isCompacting(state: RootState, journeyId: string, threadId: string): boolean {
  return state.compaction.inFlight.some((item) => item.journeyId === journeyId && item.threadId === threadId);
}

export function journeyCompacting(state: RootState, journeyId: string): boolean {
  return state.compaction.inFlight.some((item) => item.journeyId === journeyId);
}

// The Journeys with a compaction in flight, each once, for the sidebar.
export function compactingJourneys(compaction: CompactionState): string[] {
  return [...new Set(compaction.inFlight.map((item) => item.journeyId))];
}

export function compactionNotice(state: RootState, journeyId: string, threadId: string): CompactionNotice | undefined {
  return state.compaction.notices[compactionKey(journeyId, threadId)];
}

// Whether Pi's session of this conversation ends in a compaction: from the inspection
// made for a compaction or a turn's start, until the transcript reads the session again.
export function leafIsCompaction(state: RootState, journeyId: string, threadId: string): boolean {
  const loaded = state.transcript.leafIsCompaction;
  const marks = compactionMarks(state, journeyId, threadId);
  if (marks !== undefined) return marks.leafIsCompaction;
  return loaded !== null && loaded.journeyId === journeyId && loaded.threadId === threadId && loaded.leafIsCompaction;
}

// The session's chapter counts as the last compaction (or turn start) found them, while
// the transcript has not read the session again since.
export function compactionMarks(state: RootState, journeyId: string, threadId: string): SessionMarks | undefined {
  const marks = state.compaction.marks[compactionKey(journeyId, threadId)];
  return marks !== undefined && marks.basis === state.transcript.leafIsCompaction ? marks : undefined;
}

export interface Availability {
  available: boolean;
  // Why not, shown beside the action and as its tooltip.
  reason: string | null;
}

export function compactionAvailability(
  state: RootState,
  conversation: { journeyId: string; threadId: string; canSend: boolean; safeTestMode: boolean },
): Availability {
  if (conversation.safeTestMode) return { available: false, reason: sentences.safeTestMode };
  if (!conversation.canSend) return { available: false, reason: sentences.notIdle };
  if (leafIsCompaction(state, conversation.journeyId, conversation.threadId)) {
    return { available: false, reason: sentences.alreadyCompacted };
  }
  return { available: true, reason: null };
}

// ---------------------------------------------------------------------------------------
// Changing the slice.

let serial = 0;
const timers = new Map<string, ReturnType<typeof setTimeout>>();

function operation(status: CompactionStatus, output: string, isError: boolean): CompactionOperation {
  return { id: "manual-compaction", kind: "compaction", name: "Context compaction", status, arguments: { reason: "manual" }, output, isError };
}

function showNotice(workspace: CompactionWorkspace, op: CompactionOperation, lifetime: NoticeLifetime, nothingToDo = false): void {
  const key = compactionKey(workspace.journeyId, workspace.threadId);
  serial += 1;
  const notice: CompactionNotice = { ...workspace, operation: op, nothingToDo, lifetime, serial };
  updateCompaction((slice) => ({ ...slice, notices: { ...slice.notices, [key]: notice } }));
  const previous = timers.get(key);
  if (previous !== undefined) clearTimeout(previous);
  timers.delete(key);
  if (lifetime === "transient") {
    timers.set(
      key,
      setTimeout(() => {
        timers.delete(key);
        removeNotice(key, (held) => held.serial === notice.serial);
      }, transientNoticeMs),
    );
  }
}

function removeNotice(key: string, when: (notice: CompactionNotice) => boolean): void {
  updateCompaction((slice) => {
    const held = slice.notices[key];
    if (held === undefined || !when(held)) return slice;
    return { ...slice, notices: Object.fromEntries(Object.entries(slice.notices).filter(([other]) => other !== key)) };
  });
}

export function noticeDismissible(notice: CompactionNotice): boolean {
  return notice.lifetime !== "transient" && notice.operation.status !== "running";
}

// The user closes a notice; a running or transient one cannot be closed.
export function dismissCompactionNotice(journeyId: string, threadId: string): void {
  removeNotice(compactionKey(journeyId, threadId), noticeDismissible);
}

function rememberSession(workspace: CompactionWorkspace, transcript: Pick<PiTranscript, "leafIsCompaction" | "compactionCount" | "omittedChapterCount">): void {
  const key = compactionKey(workspace.journeyId, workspace.threadId);
  const basis = rootStore.get().transcript.leafIsCompaction;
  const { leafIsCompaction: leaf, compactionCount, omittedChapterCount } = transcript;
  updateCompaction((slice) => ({
    ...slice,
    marks: { ...slice.marks, [key]: { leafIsCompaction: leaf, compactionCount, omittedChapterCount, basis } },
  }));
}

// A turn of the conversation starts: a completed compaction's notice goes, and so does Pi's
// refusal to compact (read after the next turn, it tells of a session that has moved on);
// the session no longer ends in a compaction.
export function conversationTurnStarted(journeyId: string, threadId: string): void {
  const key = compactionKey(journeyId, threadId);
  removeNotice(
    key,
    (notice) =>
      notice.lifetime === "until_next_turn" ||
      (notice.operation.status === "failed" && notice.operation.output.startsWith(refusedPrefix)),
  );
  const held = rootStore.get().compaction.marks[key];
  rememberSession({ journeyId, threadId }, {
    leafIsCompaction: false,
    compactionCount: held?.compactionCount ?? rootStore.get().transcript.compactionCount,
    omittedChapterCount: held?.omittedChapterCount ?? rootStore.get().transcript.earlierNotLoaded,
  });
}

// ---------------------------------------------------------------------------------------
// The request.

// The provider configuration of the conversation's turns, passed on as it is.
export interface CompactionConfig {
  command: string;
  args: string[];
  useStdin: boolean;
  safeTestMode: boolean;
  invocationMode: string;
}

export interface CompactionRequest {
  // The ready active generation of the open conversation.
  thread: TranscriptThread;
  threadReady: boolean;
  // The readiness of the conversation lets it send.
  canSend: boolean;
  config: CompactionConfig;
  // The label of the provider and model, which the context estimate names.
  providerLabel: string;
  // The draft key of the conversation's composer, whose waiting messages a failure holds.
  draftKey: string;
}

// What a compaction tells other areas: the sidebar's reports and the context reading.
// Wired where the conversation surface is. (The workspace has no side view yet whose
// activity a compaction would switch to.)
export interface CompactionPorts {
  recordWork(journeyId: string, at: Date): void;
  reportStarted(journeyId: string): void;
  reportFinished(
    owner: { journeyId: string; threadId: string; generation: number; ostrelConversationId: string },
    wasActive: boolean,
    at: number,
  ): void;
  // The context reading is now an estimate until the next answer: read it again.
  contextCompacted(journeyId: string, threadId: string): void;
}

let ports: CompactionPorts | null = null;

// The ports of the started compaction area, until its release.
export function setCompactionPorts(given: CompactionPorts): () => void {
  ports = given;
  return () => {
    if (ports === given) ports = null;
  };
}

function requirePorts(): CompactionPorts {
  // eslint-disable-next-line texts/from-tables -- a fault of the page's wiring, for its developers
  if (ports === null) throw new Error("The compaction area is not started.");
  return ports;
}

function openConversation(thread: TranscriptThread): Conversation | null {
  const loaded = rootStore.get().transcript.loaded;
  return loaded !== null &&
    loaded.journeyId === thread.journeyId &&
    loaded.threadId === thread.threadId &&
    loaded.generation === thread.generation
    ? loaded.conversation
    : null;
}

// The estimate stands in for measured statistics until the next answer reports usage.
function withEstimate(conversation: Conversation, thread: TranscriptThread, providerLabel: string, tokens: number | null): Conversation {
  const next: Conversation = { ...conversation };
  if (tokens === null) {
    delete next.authoritativeContextStats;
    return next;
  }
  next.authoritativeContextStats = {
    piSessionId: thread.piSessionId,
    generation: thread.generation,
    providerModel: providerLabel,
    capturedAt: new Date().toISOString(),
    usage: { tokens, contextWindow: null, percent: null, estimated: true },
  };
  return next;
}

function segmentCoordinates(thread: TranscriptThread, sessionFile: string) {
  return {
    journeyId: thread.journeyId,
    threadId: thread.threadId,
    generation: thread.generation,
    sessionId: thread.piSessionId,
    sessionFile,
  };
}

// Rebuilds the chapter index; answers the failure's text, or null.
async function rebuildChapters(thread: TranscriptThread, sessionFile: string): Promise<string | null> {
  try {
    const coordinates = segmentCoordinates(thread, sessionFile);
    const manifest = await refreshConversationSegments(coordinates);
    const open = openConversation(thread);
    if (open !== null) {
      // The loaded conversation is the record the record area read and the merge kept.
      const projections = splitIntoSegmentProjections(open as unknown as DedicatedConversation, manifest).slice(-2);
      if (projections.length > 0) await publishSegmentProjections(coordinates, projections);
    }
    return null;
  } catch (error: unknown) {
    return errorText(error);
  }
}

// "Compact now". Nothing happens unless the conversation is ready, has a Pi session, may
// send and is not compacting already.
export async function compactNow(request: CompactionRequest): Promise<void> {
  const { thread } = request;
  const workspace: CompactionWorkspace = { journeyId: thread.journeyId, threadId: thread.threadId };
  const sessionFile = thread.piSessionFile ?? "";
  if (!request.threadReady || sessionFile === "" || !request.canSend) return;
  if (isCompacting(rootStore.get(), workspace.journeyId, workspace.threadId)) return;
  const own = requirePorts();

  updateCompaction((slice) => ({ ...slice, inFlight: [...slice.inFlight, workspace] }));
  try {
    own.recordWork(workspace.journeyId, new Date());
    own.reportStarted(workspace.journeyId);
    showNotice(workspace, operation("running", "", false), "sticky");

    let summary: string;
    try {
      const result = readCompactionResult(
        await invoke("compact_pi_session", {
          journeyId: workspace.journeyId,
          threadId: workspace.threadId,
          config: request.config,
          customInstructions: null,
        }),
      );
      summary = result.summary;
      if (openConversation(thread) !== null) {
        const transcript = await inspectTranscript(thread, transcriptScope());
        const open = openConversation(thread);
        if (open !== null) {
          const merged = mergePiTranscript(open, transcript);
          setLoadedConversation(withEstimate(merged, thread, request.providerLabel, result.estimatedTokensAfter));
          recordTranscriptMarks(thread, transcript);
          rememberSession(workspace, transcript);
          own.contextCompacted(workspace.journeyId, workspace.threadId);
        }
      }
    } catch (error: unknown) {
      await failed(workspace, thread, request.draftKey, errorText(error));
      return;
    }

    const chapters = await rebuildChapters(thread, sessionFile);
    const title = chapterTitle(summary);
    const output =
      chapters === null
        ? inEnglish("Chapter closed: {title}", { title })
        : inEnglish("Chapter closed: {title} (The chapter index was not updated: {cause})", { title, cause: chapters });
    showNotice(workspace, operation("completed", output, false), "until_next_turn");
    own.reportFinished(
      { ...workspace, generation: thread.generation, ostrelConversationId: thread.ostrelConversationId },
      rootStore.get().frame.activeJourneyId === workspace.journeyId,
      Date.now(),
    );
  } finally {
    updateCompaction((slice) => ({
      ...slice,
      inFlight: slice.inFlight.filter((item) => item !== workspace),
    }));
  }
}

// A compaction that failed keeps the conversation as it was. Pi refusing a session that
// already ends in a compaction had nothing to do, which is not an error.
async function failed(workspace: CompactionWorkspace, thread: TranscriptThread, draftKey: string, error: string): Promise<void> {
  let leaf = false;
  try {
    const transcript = await inspectTranscript(thread, transcriptScope());
    leaf = transcript.leafIsCompaction;
    rememberSession(workspace, transcript);
  } catch {
    // What the session ends in stays unknown; the failure is told as it is.
  }
  if (error.startsWith(refusedPrefix) && leaf) {
    showNotice(workspace, operation("failed", sentences.alreadyCompacted, false), "transient", true);
    return;
  }
  holdWaitingQueue(draftKey, inEnglish("The compaction failed, so these were not sent: {cause}", { cause: error }));
  showNotice(workspace, operation("failed", error, true), "sticky");
}
