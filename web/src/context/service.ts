// Reading the loaded conversation's context statistics from its Pi session: when, how
// often, and what an answer changes. One reading per page, for the loaded conversation.
import { errorText, invoke, RequestSequence, type Release, type Ticket } from "../bridge";
import { rootStore, updateContext } from "../store";
import { t } from "../texts";
import {
  cacheReceiptOf,
  firstUsagePending,
  ownStats,
  postCompactionPending,
  stateFromAnswer,
  stateFromUsage,
  statsAnswer,
  type StatsAnswer,
} from "./reading";
import type { CacheReceipt, ContextConversation, ContextInputs, ContextStateName, ContextStats } from "./state";

export const readStatsCommand = "read_pi_session_context_stats";

// What the reading changes outside its own slice.
export interface ContextPorts {
  // The loaded conversation's statistics become `next` (null removes them), only while
  // they are still `expected`; the record's owner keeps and saves them.
  replaceStats(conversation: ContextConversation, expected: ContextStats | null, next: ContextStats | null): void;
}


// The pauses between the asks while Pi has not written the first usage yet.
export const pendingPauses = [75, 225] as const;
// The reads again while the reading is unsure, counted from a change of conversation,
// generation, session or streaming.
export const rereadDelays = [1500, 5000, 15_000] as const;
const settled: readonly ContextStateName[] = ["available", "updating", "not_initialized", "session_missing"];
// eslint-disable-next-line texts/from-tables -- a console line for developers
export const inspectionWarning = "Could not read the context stats of the Pi session.";

let ports: ContextPorts | null = null;

// A read's answer is taken only while its ticket is current, which the release ends.
function requirePorts(): ContextPorts {
  if (ports === null) throw new Error(t("The context reading is not started."));
  return ports;
}
const sequence = new RequestSequence();
let readKey: string | null = null;
let rereadKey: string | null = null;
let rereads = 0;
let rereadTimer: ReturnType<typeof setTimeout> | null = null;
// Runs whose receipt was decided (the first usage the model reported decides it).
const decidedRuns: string[] = [];

function slice() {
  return rootStore.get().context;
}

function setState(next: ContextStateName | ((current: ContextStateName) => ContextStateName)): void {
  updateContext((context) => {
    const state = typeof next === "function" ? next(context.state) : next;
    return state === context.state ? context : { ...context, state };
  });
}

function clearReread(): void {
  if (rereadTimer !== null) clearTimeout(rereadTimer);
  rereadTimer = null;
}

function canRead(inputs: ContextInputs | null): inputs is ContextInputs & { conversation: ContextConversation } {
  return inputs !== null && inputs.conversation !== null && inputs.surfaceReady && !inputs.streaming && !inputs.safeTestMode;
}

function keysOf(inputs: ContextInputs, refresh: number): { read: string; reread: string } {
  const conversation = inputs.conversation;
  const identity =
    conversation === null
      ? []
      : [conversation.journeyId, conversation.threadId, conversation.generation, conversation.piSessionId];
  const reread = JSON.stringify([...identity, inputs.streaming]);
  const read = JSON.stringify([
    reread,
    conversation?.piSessionFile ?? null,
    inputs.selectedLabel,
    refresh,
    inputs.surfaceReady,
    inputs.safeTestMode,
  ]);
  return { read, reread };
}

// Reads again when what the reading depends on changed.
function consider(): void {
  const { inputs, refresh } = slice();
  if (inputs === null) return;
  const keys = keysOf(inputs, refresh);
  if (keys.reread !== rereadKey) {
    rereadKey = keys.reread;
    rereads = 0;
  }
  if (keys.read === readKey) return;
  readKey = keys.read;
  sequence.invalidate();
  clearReread();
  if (canRead(inputs)) void read(inputs.conversation, inputs.selectedLabel);
}

function ask(conversation: ContextConversation): Promise<StatsAnswer> {
  return invoke(readStatsCommand, {
    journeyId: conversation.journeyId,
    sessionId: conversation.piSessionId,
    sessionFile: conversation.piSessionFile,
    generation: conversation.generation,
    threadId: conversation.threadId,
  }).then((value) => {
    const parsed = statsAnswer.safeParse(value);
    if (!parsed.success) throw new Error(t("Pi context stats are invalid."));
    return parsed.data;
  });
}

function pause(ms: number): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// The conversation as it is now, when it is still the one a read began with.
function stillLoaded(conversation: ContextConversation): ContextConversation | null {
  const now = slice().inputs?.conversation ?? null;
  return now !== null &&
    now.journeyId === conversation.journeyId &&
    now.threadId === conversation.threadId &&
    now.generation === conversation.generation &&
    now.piSessionId === conversation.piSessionId
    ? now
    : null;
}

async function read(conversation: ContextConversation, selectedLabel: string | null): Promise<void> {
  const ticket = sequence.begin();
  const own = ownStats(conversation);
  if (own !== null && own.usage.tokens !== null) {
    const shown = own.usage.estimated === true ? "estimated" : "available";
    setState((state) => (state === "updating" ? state : shown));
  } else {
    setState((state) => (state === "unknown_after_compaction" ? state : "checking"));
  }
  if (conversation.piSessionFile === null) {
    if (own === null) setState("session_missing");
    afterRead(ticket);
    return;
  }
  let answer: StatsAnswer;
  try {
    answer = await ask(conversation);
    for (const ms of pendingPauses) {
      if (!ticket.isCurrent() || answer.status !== "waiting" || answer.reason !== firstUsagePending) break;
      await pause(ms);
      if (!ticket.isCurrent()) return;
      answer = await ask(conversation);
    }
  } catch (error: unknown) {
    if (!ticket.isCurrent()) return;
    console.warn(`${inspectionWarning} ${errorText(error)}`);
    if (ownStats(stillLoaded(conversation)) === null) setState("inspection_failed");
    afterRead(ticket);
    return;
  }
  const now = stillLoaded(conversation);
  if (!ticket.isCurrent() || now === null) return;
  const held = ownStats(now);
  const snapshot = answer.snapshot ?? null;
  if (snapshot === null) {
    if (held !== null && held.usage.estimated !== true && answer.status === "waiting" && answer.reason === postCompactionPending) {
      setState("unknown_after_compaction");
      requirePorts().replaceStats(now, held, null);
    } else if (held === null) {
      setState(stateFromAnswer(answer, selectedLabel));
    }
  } else {
    setState(stateFromAnswer(answer, selectedLabel));
    const usage: ContextStats["usage"] = { tokens: snapshot.tokens, contextWindow: null, percent: null };
    // Kept so that the next showing of these figures still says they are approximate.
    if (snapshot.estimated) usage.estimated = true;
    requirePorts().replaceStats(now, now.stats, {
      piSessionId: now.piSessionId,
      generation: now.generation,
      providerModel: snapshot.providerModel,
      capturedAt: new Date().toISOString(),
      usage,
    });
  }
  afterRead(ticket);
}

function afterRead(ticket: Ticket): void {
  if (!ticket.isCurrent()) return;
  const { state, inputs } = slice();
  if (settled.includes(state) || !canRead(inputs)) return;
  const delay = rereadDelays[rereads];
  if (delay === undefined) return;
  rereads += 1;
  clearReread();
  rereadTimer = setTimeout(() => {
    rereadTimer = null;
    const now = slice().inputs;
    if (canRead(now)) void read(now.conversation, now.selectedLabel);
  }, delay);
}

// ---------------------------------------------------------------------------------------
// What other areas call.

// The release stops every read and timer; a later start begins afresh.
export function startContext(given: ContextPorts): Release {
  ports = given;
  return () => {
    ports = null;
    sequence.invalidate();
    clearReread();
    readKey = null;
    rereadKey = null;
    rereads = 0;
    decidedRuns.length = 0;
  };
}

// The loaded conversation and what the reading depends on, handed over at every change.
export function setContextInputs(inputs: ContextInputs): void {
  updateContext((context) => ({ ...context, inputs }));
  consider();
}

// After a start or a reset ("not_initialized"), when a run starts ("updating" or
// "waiting"), after a compaction ("unknown_after_compaction").
export function setContextState(state: ContextStateName): void {
  setState(state);
}

// A run of the loaded conversation starts: "updating" while its statistics are of this
// session, generation and model and hold a count, else "waiting".
export function contextRunStarting(threadId: string, providerLabel: string): void {
  const conversation = slice().inputs?.conversation ?? null;
  if (conversation?.threadId !== threadId) return;
  const own = ownStats(conversation);
  setState(own !== null && own.providerModel === providerLabel && own.usage.tokens !== null ? "updating" : "waiting");
}

// Reads the statistics again (after a compaction).
export function rereadContext(): void {
  updateContext((context) => ({ ...context, refresh: context.refresh + 1 }));
  consider();
}

export function recordCacheReceipt(receipt: CacheReceipt): void {
  updateContext((context) => ({ ...context, receipts: { ...context.receipts, [receipt.conversationId]: receipt } }));
}

// A usage event of a running turn: the reading's state (for the loaded conversation),
// and the cache receipt from the first usage the model reported.
export function takeRunUsage(
  run: { runId: string; threadId: string; previousAnswerAt: string | null },
  usage: { tokens: number | null; estimated?: boolean; cacheRead?: number; cacheWrite?: number },
): void {
  if (slice().inputs?.conversation?.threadId === run.threadId) setState(stateFromUsage(usage));
  if (usage.estimated === true || usage.tokens === null || decidedRuns.includes(run.runId)) return;
  decidedRuns.push(run.runId);
  if (decidedRuns.length > 64) decidedRuns.shift();
  const receipt = cacheReceiptOf(run.threadId, usage, run.previousAnswerAt, Date.now());
  if (receipt !== null) recordCacheReceipt(receipt);
}

// "Not now": the cache line stays hidden for this conversation until a new receipt.
export function putOffCacheLine(conversationId: string): void {
  updateContext((context) => ({
    ...context,
    notNow: { ...context.notNow, [conversationId]: context.receipts[conversationId]?.at ?? "" },
  }));
}
