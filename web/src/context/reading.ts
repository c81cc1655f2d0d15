// The reading's rules: its states, its figures as the footer writes them, whether
// "Compact now" is offered, and the prompt cache lines.
import { z } from "zod";

import { t, type SimpleKey } from "../texts";
import type { CacheReceipt, ContextConversation, ContextStateName, ContextStats } from "./state";

export const explanations: Record<ContextStateName, SimpleKey> = {
  available: "Measured from the Pi session by the selected model.",
  checking: "Reading context stats from the Pi session.",
  waiting: "No usage recorded yet; the reading is an estimate until the model reports.",
  estimated: "Approximate: derived from message sizes or a compaction result, not reported by the model.",
  updating: "A turn is running; the reading updates when it reports usage.",
  not_initialized: "Pi context is not initialized for this Conversation.",
  unknown_after_compaction: "Estimated from the compaction result; approximate until the next response reports usage.",
  session_missing: "The Pi session file for this Conversation is unavailable.",
  model_mismatch: "Measured by another model, so the percentage is indicative under the selected one.",
  inspection_failed: "The Pi session could not be inspected for context stats.",
};

// The answer of read_pi_session_context_stats.
export const statsAnswer = z.object({
  status: z.enum(["available", "waiting", "missing"]),
  reason: z.string().optional(),
  snapshot: z
    .object({
      tokens: z.number().nonnegative(),
      providerModel: z.string(),
      estimated: z.boolean(),
    })
    .nullable()
    .optional(),
});
export type StatsAnswer = z.output<typeof statsAnswer>;

export const firstUsagePending = "first_usage_pending";
export const postCompactionPending = "post_compaction_usage_pending";

// The state a usage event of a running turn gives.
export function stateFromUsage(usage: { tokens: number | null; estimated?: boolean }): ContextStateName {
  if (usage.tokens === null) return "unknown_after_compaction";
  return usage.estimated === true ? "estimated" : "available";
}

// The state an answer gives, for the selected model's label.
export function stateFromAnswer(answer: StatsAnswer, selectedLabel: string | null): ContextStateName {
  if (answer.status === "missing") return "session_missing";
  if (answer.status === "waiting") return answer.reason === postCompactionPending ? "unknown_after_compaction" : "waiting";
  const snapshot = answer.snapshot;
  if (snapshot === null || snapshot === undefined) return "inspection_failed";
  if (snapshot.estimated) return "estimated";
  return snapshot.providerModel !== selectedLabel ? "model_mismatch" : "available";
}

// A record's statistics, when they have the shape the reading needs.
const storedStats = z.object({
  piSessionId: z.string(),
  generation: z.number().int().nonnegative(),
  providerModel: z.string(),
  capturedAt: z.string(),
  usage: z.object({
    tokens: z.number().nullable(),
    contextWindow: z.number().nullable(),
    percent: z.number().nullable(),
    estimated: z.boolean().optional(),
    cacheRead: z.number().optional(),
    cacheWrite: z.number().optional(),
  }),
});

export function readStoredStats(value: unknown): ContextStats | null {
  const result = storedStats.safeParse(value);
  if (!result.success) return null;
  const { usage, ...rest } = result.data;
  const kept: ContextStats["usage"] = { tokens: usage.tokens, contextWindow: usage.contextWindow, percent: usage.percent };
  if (usage.estimated !== undefined) kept.estimated = usage.estimated;
  if (usage.cacheRead !== undefined) kept.cacheRead = usage.cacheRead;
  if (usage.cacheWrite !== undefined) kept.cacheWrite = usage.cacheWrite;
  return { ...rest, usage: kept };
}

// The conversation's statistics, when they are of its live session and generation.
export function ownStats(conversation: ContextConversation | null): ContextStats | null {
  const stats = conversation?.stats ?? null;
  if (conversation === null || stats === null) return null;
  return stats.piSessionId === conversation.piSessionId && stats.generation === conversation.generation ? stats : null;
}

export function tokenText(count: number): string {
  if (count >= 1_000_000) return `${(count / 1_000_000).toFixed(1)}M`;
  if (count >= 1000) return `${String(Math.round(count / 1000))}K`;
  return String(count);
}

export function percentText(percent: number): string {
  return `${percent < 10 ? percent.toFixed(1) : String(Math.round(percent))}%`;
}

export interface ReadingFacts {
  state: ContextStateName;
  stats: ContextStats | null;
  selectedLabel: string | null;
  catalogWindow: number | null;
  knownWindow: number | null;
  compacting: boolean;
}

export interface Reading {
  // "Compacting…" while compacting, else the used part, "/" and the window part; the used
  // part alone while the window is not known. A count not known is "–".
  text: string;
  used: string;
  window: string | null;
  tone: "normal" | "warning" | "error";
  approximate: boolean;
  percent: number | null;
  explanation: string;
}

export function contextWindowOf(facts: ReadingFacts): number | null {
  return facts.catalogWindow ?? facts.knownWindow ?? facts.stats?.usage.contextWindow ?? null;
}

export function reading(facts: ReadingFacts): Reading {
  const window = contextWindowOf(facts);
  const tokens = facts.stats?.usage.tokens ?? null;
  const percent = tokens !== null && window !== null && window > 0 ? (tokens * 100) / window : (facts.stats?.usage.percent ?? null);
  const measured = facts.stats !== null && facts.stats.providerModel === facts.selectedLabel;
  const approximate = !measured || facts.state !== "available";
  let used: string;
  if (tokens === null) {
    // A count not known yet (before the first answer, while a turn runs, after a compaction)
    // reads as no count, the way a conversation without a session does, not as a question.
    used = "–";
  } else {
    const figure = window !== null && percent !== null ? percentText(percent) : tokenText(tokens);
    used = approximate ? `~${figure}` : figure;
  }
  // A window not known yet is not shown at all, rather than as a question mark.
  const windowPart = window === null ? null : tokenText(window);
  let tone: Reading["tone"] = "normal";
  if (!facts.compacting && tokens !== null && percent !== null) {
    if (percent > 90) tone = "error";
    else if (percent > 70) tone = "warning";
  }
  return {
    text: facts.compacting ? t("Compacting…") : windowPart === null ? used : `${used} / ${windowPart}`,
    used,
    window: windowPart,
    tone,
    approximate,
    percent,
    explanation: t(explanations[facts.state]),
  };
}

export const compactionReasons: Record<"safeTestMode" | "notReady" | "alreadyCompacted", SimpleKey> = {
  safeTestMode: "Compaction is unavailable in safe test mode.",
  notReady: "Available once the conversation is idle and ready to send.",
  alreadyCompacted: "Already compacted. There is nothing new to close into a chapter.",
};

// Whether "Compact now" may be chosen, and why not.
export function compactionAvailability(facts: { safeTestMode: boolean; canSend: boolean; leafIsCompaction: boolean }): {
  available: boolean;
  reason: string | null;
} {
  if (facts.safeTestMode) return { available: false, reason: t(compactionReasons.safeTestMode) };
  if (!facts.canSend) return { available: false, reason: t(compactionReasons.notReady) };
  if (facts.leafIsCompaction) return { available: false, reason: t(compactionReasons.alreadyCompacted) };
  return { available: true, reason: null };
}

// ---------------------------------------------------------------------------------------
// The prompt cache.

export const cacheNoticeTokens = 50_000;
export const cacheLifetimeMs = 5 * 60_000;

// Rounded to whole minutes, at least one.
export function durationText(ms: number): string {
  const minutes = Math.max(1, Math.round(ms / 60_000));
  if (minutes < 60) return `${String(minutes)} min`;
  const hours = Math.floor(minutes / 60);
  if (hours >= 48) return `${String(Math.floor(hours / 24))} d`;
  const rest = minutes % 60;
  return rest > 0 ? `${String(hours)} h ${String(rest)} min` : `${String(hours)} h`;
}

export function clockText(ms: number): string {
  const seconds = Math.max(0, Math.ceil(ms / 1000));
  return `${String(Math.floor(seconds / 60))}:${String(seconds % 60).padStart(2, "0")}`;
}

export type CacheStatus = { kind: "warm"; tokens: number; remainingMs: number } | { kind: "expired"; tokens: number; sinceMs: number };

// The cache of the loaded conversation, from statistics the selected model measured and
// its last answer.
export function cacheStatus(
  facts: { state: ContextStateName; stats: ContextStats | null; selectedLabel: string | null; lastAnswerAt: string | null },
  now: number,
): CacheStatus | null {
  const { state, stats, lastAnswerAt } = facts;
  const tokens = stats?.usage.tokens ?? null;
  if (state !== "available" || stats?.providerModel !== facts.selectedLabel) return null;
  if (tokens === null || tokens < cacheNoticeTokens || lastAnswerAt === null) return null;
  const at = Date.parse(lastAnswerAt);
  if (!Number.isFinite(at) || at > now) return null;
  const age = now - at;
  return age < cacheLifetimeMs
    ? { kind: "warm", tokens, remainingMs: cacheLifetimeMs - age }
    : { kind: "expired", tokens, sinceMs: age - cacheLifetimeMs };
}

export function cacheLine(status: CacheStatus): string {
  return status.kind === "warm"
    ? t("This conversation is at {tokens} tokens. After a 5-minute pause, your next message re-processes all of it.", { tokens: tokenText(status.tokens) })
    : t("The model's cache expired {duration} ago. Your next message re-processes the whole conversation: {tokens} tokens.", {
        duration: durationText(status.sinceMs),
        tokens: tokenText(status.tokens),
      });
}

// A receipt from the first usage of a turn that the model reported.
export function cacheReceiptOf(
  conversationId: string,
  usage: { tokens: number | null; estimated?: boolean; cacheRead?: number; cacheWrite?: number },
  previousAnswerAt: string | null,
  now: number,
): CacheReceipt | null {
  if (usage.estimated === true || usage.tokens === null || usage.tokens < cacheNoticeTokens) return null;
  if (usage.cacheRead === undefined || usage.cacheWrite === undefined) return null;
  const previous = previousAnswerAt === null ? Number.NaN : Date.parse(previousAnswerAt);
  return {
    conversationId,
    at: new Date(now).toISOString(),
    tokens: usage.tokens,
    cacheRead: usage.cacheRead,
    cacheWrite: usage.cacheWrite,
    pauseMs: Number.isFinite(previous) ? Math.max(0, now - previous) : null,
  };
}

export function receiptLine(receipt: CacheReceipt): string | null {
  const { tokens, cacheRead, cacheWrite, pauseMs } = receipt;
  if (cacheWrite * 2 >= tokens) {
    const pause = pauseMs !== null && pauseMs >= 60_000 ? durationText(pauseMs) : null;
    const paused = pause !== null;
    const values = { tokens: tokenText(tokens), written: tokenText(cacheWrite), pause: pause ?? "" };
    if (cacheRead * 5 <= tokens) {
      return paused
        ? t("The last message re-processed the whole conversation ({tokens} tokens) after a {pause} pause.", values)
        : t("The last message re-processed the whole conversation ({tokens} tokens).", values);
    }
    return paused
      ? t("The last message re-processed most of the conversation ({written} of {tokens} tokens) after a {pause} pause.", values)
      : t("The last message re-processed most of the conversation ({written} of {tokens} tokens).", values);
  }
  if (cacheRead * 2 >= tokens) return t("The last message read {tokens} tokens from the model's cache.", { tokens: tokenText(cacheRead) });
  return null;
}
