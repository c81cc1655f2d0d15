// A turn that Pi began but never answered: found in Pi's transcript (a user entry left
// without its answer), with the provider's words when the session ended on an error.
import { cutAtCharacter, isObject } from "../bridge";
import { t, type SimpleKey } from "../texts";
import { updateTurn } from "../store";
import { workspaceKey, type Json } from "./events";
import { omitKey, type HeldAttempt, type JournalEntry, type TurnState } from "./state";

export const attemptTitle: SimpleKey = "Previous attempt was interrupted";
export const attemptText: SimpleKey = "It ended before producing a response. No retry was started. You can continue by sending a new message.";
const failureLimit = 600;

// A turn Pi itself ended without an answer: the provider's error, or Pi's own end.
export function endedOnPi(outcome: string | null): boolean {
  return outcome === "provider_failed" || outcome === "process_died";
}

export interface InterruptedAttempt {
  userEntryId: string;
  providerFailure: string | null;
}

function cut(text: string): string {
  const trimmed = text.trim();
  return trimmed.length <= failureLimit ? trimmed : `${cutAtCharacter(trimmed, failureLimit)}…`;
}

// The attempt a transcript summary shows, or null when its evidence does not hold.
export function interruptedAttempt(summary: unknown): InterruptedAttempt | null {
  if (!isObject(summary) || !Array.isArray(summary.entries)) return null;
  const entries = summary.entries.filter(isObject);
  const incomplete = summary.incompleteUserEntryId;
  if (typeof incomplete !== "string") return null;
  const at = entries.findIndex((entry) => entry.entryId === incomplete);
  const user = entries[at];
  if (user?.role !== "user" || typeof user.visibleText !== "string" || user.visibleText.trim() === "") return null;
  const answered = entries
    .slice(at + 1)
    .some((entry: Json) => entry.role === "assistant" && (entry.stopReason === "stop" || entry.stopReason === "length"));
  if (answered) return null;
  const leafAt = entries.findIndex((entry) => entry.entryId === summary.leafEntryId);
  if (leafAt >= 0 && at > leafAt) return null;
  const leaf = entries[leafAt];
  const providerFailure =
    leaf?.role === "assistant" && leaf.stopReason === "error" && typeof leaf.errorMessage === "string" ? cut(leaf.errorMessage) : null;
  return { userEntryId: incomplete, providerFailure };
}

export interface AttemptNotice {
  title: string;
  text: string;
  providerFailure: string | null;
}

// The notice after a failed turn: only for an attempt with the provider's words, while
// nothing of the conversation runs; the words of its latest crashed journal record win.
export function attemptNotice(
  attempt: InterruptedAttempt | null,
  journal: readonly JournalEntry[],
  threadId: string,
  quiet: boolean,
): AttemptNotice | null {
  if (attempt === null || attempt.providerFailure === null || !quiet) return null;
  const died = journal
    .filter((entry) => entry.threadId === threadId && endedOnPi(entry.terminalOutcome) && entry.providerFailure !== null)
    .sort((a, b) => a.updatedAt.localeCompare(b.updatedAt))
    .at(-1)?.providerFailure;
  const words = died === undefined || died === null ? attempt.providerFailure : died.truncated ? `${died.message}…` : died.message;
  return { title: t(attemptTitle), text: t(attemptText), providerFailure: words };
}

// The thread generation a transcript was read for.
export interface AttemptThread {
  journeyId: string;
  threadId: string;
  generation: number;
  piSessionId: string;
}

// What a freshly read transcript shows of the thread's interrupted attempt: kept for the
// conversation's notice, or dropped when it shows none.
export function recordAttempt(thread: AttemptThread, transcript: unknown): void {
  const attempt = interruptedAttempt(transcript);
  const key = workspaceKey(thread.journeyId, thread.threadId);
  updateTurn((state) => {
    if (attempt === null) {
      const attempts = omitKey(state.attempts, key);
      return attempts === state.attempts ? state : { ...state, attempts };
    }
    const held: HeldAttempt = { ...thread, ...attempt };
    return { ...state, attempts: { ...state.attempts, [key]: held } };
  });
}

// The agent started a new turn: the earlier attempt's notice is over.
export function clearAttempt(journeyId: string, threadId: string): void {
  const key = workspaceKey(journeyId, threadId);
  updateTurn((state) => {
    const attempts = omitKey(state.attempts, key);
    return attempts === state.attempts ? state : { ...state, attempts };
  });
}

// The notice of the open conversation's interrupted attempt: only for its own generation
// and session, and only while nothing of it runs (`quiet`: the occupancy known, no active
// lease of the conversation, no run of it busy).
export function heldAttemptNotice(
  turn: TurnState,
  open: AttemptThread,
  quiet: boolean,
): AttemptNotice | null {
  const held = turn.attempts[workspaceKey(open.journeyId, open.threadId)];
  if (held === undefined || held.generation !== open.generation || held.piSessionId !== open.piSessionId) return null;
  return attemptNotice(held, turn.journals[open.journeyId] ?? [], open.threadId, quiet);
}
