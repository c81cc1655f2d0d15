// Loading the selected thread's conversation: the stored record of its generation (or
// the live run's copy) merged with what Pi's session holds, chapter by chapter.

import { afterNextFrame, errorText, nextTask, RequestSequence } from "../bridge";
import { rootStore, updateTranscript } from "../store";
import { withCertifiedMode } from "./certifiedMode";
import { mergePiTranscript } from "./merge";
import { openChatLocalPath, type LocalPathRoute } from "./opening";
import { forgetEarlierPages, inspectChapterFirst, inspectCurrentChapter, inspectFromChapter, inspectWholeSession, type ChapterFirst } from "./pages";
import type { PiTranscript } from "./piTranscript";
import { initialTranscriptState, type TranscriptScope } from "./state";
import type { Conversation } from "./types";
import { t } from "../texts";

// The ready generation of the selected thread, as the thread load knows it.
export interface TranscriptThread {
  journeyId: string;
  threadId: string;
  generation: number;
  piSessionId: string;
  piSessionFile: string | null;
  ostrelConversationId: string;
  activatedAt: string;
}

// What the transcript takes from the areas that own the record and the live run.
export interface TranscriptSources {
  // The live run's conversation of this Journey, generation and thread, if one is held.
  runtimeConversation: (thread: TranscriptThread) => Conversation | null;
  // The stored conversation of the generation, once accepted; null when there is none.
  readStoredConversation: (thread: TranscriptThread) => Promise<Conversation | null>;
  // The steering requests that Pi's session shows as received since become applied
  // (saved in the "lifecycle" mode); the changed conversation, or null.
  reapplySteering: (conversation: Conversation) => Promise<Conversation | null>;
  // The turn area reads the interrupted attempt from each freshly inspected transcript.
  readProviderFailure: (transcript: PiTranscript, thread: TranscriptThread) => void;
}

type Scope = TranscriptScope;

const loads = new RequestSequence();

// The current chapter; with the complete scope the whole session (the earlier chapters
// read once each, in as few answers as they fit in); or the chapters from one on.
export async function inspectTranscript(thread: TranscriptThread, scope: Scope): Promise<PiTranscript> {
  if (scope === "current_segment") return inspectCurrentChapter(thread);
  if (scope === "complete") return inspectWholeSession(thread);
  // How many chapters the view knows of before the current one, so that the chapters up
  // to the one asked for come in the same answer as the current one.
  const view = rootStore.get().transcript;
  const same = view.loaded?.journeyId === thread.journeyId && view.loaded.threadId === thread.threadId && view.loaded.generation === thread.generation;
  return inspectFromChapter(thread, scope.fromChapter, same ? view.earlierNotLoaded + view.earlierLoaded : 0);
}

// A stored conversation is used only for exactly this generation of this thread.
export function belongsToThread(conversation: Conversation, thread: TranscriptThread): boolean {
  const identity = conversation.liveIdentity;
  return (
    conversation.journeyId === thread.journeyId &&
    conversation.id === thread.threadId &&
    identity.journeyId === thread.journeyId &&
    identity.generation === thread.generation &&
    identity.piSessionId === thread.piSessionId &&
    identity.piSessionFile === (thread.piSessionFile ?? "") &&
    identity.ostrelConversationId === thread.ostrelConversationId &&
    identity.activationReceiptActivatedAt === thread.activatedAt
  );
}

export function emptyConversation(thread: TranscriptThread, now = new Date()): Conversation {
  return {
    id: thread.threadId,
    journeyId: thread.journeyId,
    createdAt: now.toISOString(),
    messages: [],
    liveIdentity: {
      schemaVersion: "0.1.0",
      journeyId: thread.journeyId,
      harnessConversationId: thread.threadId,
      piSessionId: thread.piSessionId,
      piSessionFile: thread.piSessionFile ?? "",
      ostrelConversationId: thread.ostrelConversationId,
      activationReceiptActivatedAt: thread.activatedAt,
      generation: thread.generation,
      origin: "new",
    },
    reconciliation: {
      schemaVersion: "0.1.0",
      authority: {
        journeyId: thread.journeyId,
        harnessConversationId: thread.threadId,
        piSessionId: thread.piSessionId,
        generation: thread.generation,
        ostrelConversationId: thread.ostrelConversationId,
      },
      checkpoints: {},
      turns: [],
      classification: "uninitialized",
      reasonCodes: [],
    },
  };
}

// Loads the selected thread's conversation into the view. Answers the failure's text
// (the thread then shows as unavailable), or null; a load overtaken by another answers
// null and changes nothing.
export async function loadTranscript(thread: TranscriptThread, sources: TranscriptSources): Promise<string | null> {
  const ticket = loads.begin();
  updateTranscript(() => initialTranscriptState);
  try {
    const live = sources.runtimeConversation(thread);
    let conversation: Conversation;
    let transcript: PiTranscript | null = null;
    if (live !== null) {
      conversation = live;
    } else {
      const stored = await sources.readStoredConversation(thread);
      conversation = stored !== null && belongsToThread(stored, thread) ? stored : emptyConversation(thread);
      if (thread.piSessionFile !== null && thread.piSessionFile !== "") {
        transcript = await inspectTranscript(thread, "current_segment");
        // The answer of a long session takes a while to arrive and read; the merge and
        // the first drawing each get a task of their own, so that no frame waits for all
        // three.
        await nextTask();
        conversation = mergePiTranscript(conversation, transcript);
        sources.readProviderFailure(transcript, thread);
      }
    }
    const corrected = await sources.reapplySteering(conversation);
    if (corrected !== null) conversation = corrected;
    if (!ticket.isCurrent()) return null;
    conversation = withCertifiedMode(conversation);
    if (transcript !== null) {
      await nextTask();
      if (!ticket.isCurrent()) return null;
    }
    const marks = transcript;
    updateTranscript((state) => ({
      ...state,
      loaded: { journeyId: thread.journeyId, threadId: thread.threadId, generation: thread.generation, conversation },
      loadError: null,
      ...(marks === null
        ? {}
        : {
            compactionCount: marks.compactionCount,
            earlierNotLoaded: marks.omittedChapterCount,
            damagedLines: marks.damagedLineCount,
            leafIsCompaction: { journeyId: thread.journeyId, threadId: thread.threadId, leafIsCompaction: marks.leafIsCompaction },
          }),
    }));
    return null;
  } catch (failure) {
    if (!ticket.isCurrent()) return null;
    const text = errorText(failure);
    updateTranscript((state) => ({ ...state, loadError: text }));
    return text;
  }
}

// The selection moved on: a load still under way changes nothing when it ends.
export function abandonTranscriptLoad(): void {
  loads.invalidate();
  forgetEarlierPages();
  updateTranscript(() => initialTranscriptState);
}

// The scope every later inspection of the loaded conversation uses.
export function transcriptScope(): Scope {
  return rootStore.get().transcript.scope;
}

function sameTurns(a: Conversation, b: Conversation): boolean {
  const before = a.reconciliation.turns;
  const after = b.reconciliation.turns;
  return before === after || (before.length === after.length && before.every((turn, at) => turn.turnId === after[at]?.turnId));
}

// The steps of the last reading of earlier history, as performance marks ("earlier
// history: <step>") that the window benchmarks read: each reading clears the one before,
// so that the marks never pile up. "between" is when the chapters between a chapter read
// first and the current one are in too.
// eslint-disable-next-line texts/from-tables -- a name for the benchmarks, never shown
const EARLIER_MARK = "earlier history: ";
const earlierSteps = ["asked", "read", "merged", "changed", "revealed", "between"] as const;

export function markEarlierHistory(step: (typeof earlierSteps)[number], first = false): void {
  if (typeof performance.mark !== "function") return;
  if (first) for (const each of earlierSteps) performance.clearMarks(EARLIER_MARK + each);
  performance.mark(EARLIER_MARK + step);
}

// Reads the earlier chapters of the loaded conversation. The current chapter stays as
// it is when this fails.
// With `fromChapter`, only the chapters from that one on are read (a chapter opened from
// the index); without it every earlier chapter. `afterwards` runs once the chapter asked
// for is there (`reached`), or the reading is over without it, in the task of that change
// of the view, before anything is drawn: what it asks for (the message to bring into view)
// is drawn with the chapter, not a frame after it.
// A chapter far up, opened while only the current chapter is loaded, is read first alone
// and shown with the current one; the chapters between follow in a later change, below
// what is on screen.
export async function loadEarlierHistory(
  thread: TranscriptThread,
  sources: TranscriptSources,
  fromChapter?: number,
  afterwards?: (reached: boolean) => void,
): Promise<void> {
  const before = rootStore.get().transcript;
  const loaded = before.loaded;
  if (loaded === null || before.earlier === "loading" || thread.piSessionFile === null || thread.piSessionFile === "") {
    afterwards?.(false);
    return;
  }
  // A scope never narrows: chapters already loaded stay loaded.
  const held = before.scope;
  const scope: Scope =
    fromChapter === undefined || fromChapter <= 1 || held === "complete"
      ? "complete"
      : { fromChapter: typeof held === "object" ? Math.min(held.fromChapter, fromChapter) : fromChapter };
  markEarlierHistory("asked", true);
  updateTranscript((state) => ({ ...state, earlier: "loading" }));
  let told = false;
  const tell = (reached: boolean) => {
    if (told) return;
    told = true;
    afterwards?.(reached);
  };
  // The conversation may have changed meanwhile without a new turn (its context
  // statistics measured, a correction applied): the earlier chapters go into it as it is
  // now. Another conversation, or one a turn began in, is left as it is.
  const stillLoaded = () => {
    const now = rootStore.get().transcript.loaded;
    return now?.journeyId === loaded.journeyId &&
      now.threadId === loaded.threadId &&
      now.generation === loaded.generation &&
      sameTurns(now.conversation, loaded.conversation)
      ? now
      : null;
  };
  // Every way out below ends with a change of the view and no await after it, so the
  // finally runs in the same microtask as that change.
  try {
    // The stored record only lends its action evidence: it is read while the back end
    // reads the session, not after.
    const known = before.earlierNotLoaded + before.earlierLoaded;
    const farUp = fromChapter !== undefined && held === "current_segment" && known - Math.max(1, fromChapter) >= 1;
    const reading: Promise<ChapterFirst | PiTranscript | null> = farUp
      ? inspectChapterFirst(thread, Math.max(1, fromChapter), known)
      : inspectTranscript(thread, scope);
    const [read, stored] = await Promise.all([reading, sources.readStoredConversation(thread)]);
    const first = read !== null && "between" in read ? read : null;
    const whole = read !== null && !("between" in read) ? read : null;
    const withEvidence = (conversation: Conversation): Conversation => {
      const evidence = { ...(stored?.terminalAgentActionEvidence ?? {}), ...(conversation.terminalAgentActionEvidence ?? {}) };
      return Object.keys(evidence).length > 0 ? { ...conversation, terminalAgentActionEvidence: evidence } : conversation;
    };
    let transcript: PiTranscript;
    if (first !== null) {
      markEarlierHistory("read");
      const now = stillLoaded();
      if (now === null) {
        updateTranscript((state) => (state.earlier === "loading" ? { ...state, earlier: "idle" } : state));
        return;
      }
      const conversation = mergePiTranscript(withEvidence(now.conversation), first.first);
      markEarlierHistory("merged");
      // Still loading: the chapters between are counted as not loaded until they come.
      updateTranscript((state) => ({
        ...state,
        loaded: { ...now, conversation },
        scope: { fromChapter: Math.max(1, fromChapter ?? 1) },
        earlierLoaded: 1,
        earlierNotLoaded: first.first.omittedChapterCount + first.skipped,
        earlierSkipped: first.skipped,
        compactionCount: first.first.compactionCount,
      }));
      markEarlierHistory("changed");
      tell(true);
      // Asked for once the chapter is drawn: the answer's way to the page holds up the
      // window's frames while it lasts.
      await afterNextFrame();
      transcript = await first.between();
    } else {
      transcript = whole ?? (await inspectTranscript(thread, scope));
      markEarlierHistory("read");
    }
    const now = stillLoaded();
    if (now === null) {
      updateTranscript((state) => (state.earlier === "loading" ? { ...state, earlier: "idle" } : state));
      return;
    }
    const conversation = mergePiTranscript(withEvidence(now.conversation), transcript);
    if (first === null) markEarlierHistory("merged");
    const reachedRoot = transcript.earlierCursor === null;
    updateTranscript((state) => ({
      ...state,
      loaded: { ...now, conversation },
      scope: reachedRoot ? "complete" : scope,
      earlierLoaded: reachedRoot ? state.earlierLoaded + state.earlierNotLoaded : (transcript.earlierChaptersRead ?? 0),
      earlierNotLoaded: reachedRoot ? 0 : transcript.omittedChapterCount,
      earlierSkipped: 0,
      earlier: "idle",
      compactionCount: transcript.compactionCount,
    }));
    markEarlierHistory(first === null ? "changed" : "between");
    tell(true);
  } catch {
    updateTranscript((state) => ({ ...state, earlier: "error" }));
  } finally {
    tell(false);
  }
}

const NOTICE_MS = 8000;
let noticeTimer: ReturnType<typeof setTimeout> | null = null;

function showNotice(message: string): void {
  const notice = { title: t("File could not be opened"), message };
  updateTranscript((state) => ({ ...state, notice }));
  if (noticeTimer !== null) clearTimeout(noticeTimer);
  noticeTimer = setTimeout(() => {
    noticeTimer = null;
    updateTranscript((state) => (state.notice === notice ? { ...state, notice: null } : state));
  }, NOTICE_MS);
}

export function reportOpeningFailure(message: string): void {
  showNotice(message);
}

// A click on a confirmed local path in the transcript.
export async function openTranscriptLocalPath(route: LocalPathRoute, path: string): Promise<void> {
  updateTranscript((state) => (state.notice === null ? state : { ...state, notice: null }));
  const failure = await openChatLocalPath(route, path);
  if (failure !== null) showNotice(failure);
}

// What a later inspection of the loaded conversation's session found of its chapters (a
// compaction closed one, or Pi compacted during a turn): the view's counts follow it, so
// that the chapter a compaction moved out of the current scope stays reachable.
export function recordTranscriptMarks(thread: TranscriptThread, transcript: PiTranscript): void {
  updateTranscript((state) => {
    const loaded = state.loaded;
    if (loaded?.journeyId !== thread.journeyId || loaded.threadId !== thread.threadId || loaded.generation !== thread.generation) return state;
    const complete = state.scope === "complete";
    const partial = typeof state.scope === "object";
    const earlierNotLoaded = complete ? 0 : transcript.omittedChapterCount;
    const earlierLoaded = complete
      ? Math.max(state.earlierLoaded, transcript.compactionCount)
      : partial
        ? (transcript.earlierChaptersRead ?? state.earlierLoaded)
        : state.earlierLoaded;
    const held = state.leafIsCompaction;
    const leafIsCompaction =
      held?.journeyId === thread.journeyId && held.threadId === thread.threadId && held.leafIsCompaction === transcript.leafIsCompaction
        ? held
        : { journeyId: thread.journeyId, threadId: thread.threadId, leafIsCompaction: transcript.leafIsCompaction };
    if (
      state.earlierSkipped === 0 &&
      state.compactionCount === transcript.compactionCount &&
      state.earlierNotLoaded === earlierNotLoaded &&
      state.earlierLoaded === earlierLoaded &&
      state.leafIsCompaction === leafIsCompaction &&
      state.damagedLines === transcript.damagedLineCount
    ) {
      return state;
    }
    return {
      ...state,
      compactionCount: transcript.compactionCount,
      earlierNotLoaded,
      earlierLoaded,
      // Read in scope, the chapters come without a gap.
      earlierSkipped: 0,
      leafIsCompaction,
      damagedLines: transcript.damagedLineCount,
    };
  });
}

// The turn area replaces the loaded conversation with its run's snapshots, and
// settlement with the settled conversation; a conversation of another thread is ignored.
export function setLoadedConversation(conversation: Conversation): void {
  updateTranscript((state) => {
    const loaded = state.loaded;
    if (loaded?.journeyId !== conversation.journeyId || loaded.threadId !== conversation.id) return state;
    if (loaded.conversation === conversation) return state;
    return { ...state, loaded: { ...loaded, conversation } };
  });
}

// eslint-disable-next-line texts/from-tables -- a line for the console
export const PERSIST_FAILED = "Could not persist dedicated Journey projection.";

// While the loaded conversation is ready and no agent work runs, each later change of
// it is saved in the "lifecycle" mode: one save in flight, only the newest waiting.
export function startTranscriptSaving(save: (conversation: Conversation) => Promise<void>, agentWorkRunning: () => boolean): () => void {
  let seen = rootStore.get().transcript.loaded;
  let inFlight = false;
  let waiting: Conversation | null = null;
  const run = (conversation: Conversation) => {
    inFlight = true;
    save(conversation)
      .catch(() => {
        console.warn(PERSIST_FAILED);
      })
      .finally(() => {
        inFlight = false;
        const next = waiting;
        waiting = null;
        if (next !== null) run(next);
      });
  };
  return rootStore.subscribe(() => {
    const loaded = rootStore.get().transcript.loaded;
    const previous = seen;
    seen = loaded;
    if (loaded === null || previous === null || loaded === previous) return;
    // A conversation just loaded for another thread is not a change of it.
    if (previous.journeyId !== loaded.journeyId || previous.threadId !== loaded.threadId || previous.generation !== loaded.generation) return;
    if (previous.conversation === loaded.conversation || agentWorkRunning()) return;
    if (inFlight) waiting = loaded.conversation;
    else run(loaded.conversation);
  });
}
