// The turns a quit ended: written when the quit is asked while they work (whichever way
// the program then ends: "Quit anyway", a second Ctrl+Q, the system), withdrawn with the
// quit, and read at the next start, so that each conversation says what became of its
// turn. They are kept in the page's local storage, per runtime channel, as a view setting.
import { updateQuit, rootStore, type ChannelName } from "../store";
import type { QuitEndedTurn } from "./state";

const storageKey = "ostrel-desktop:quit-ended-turns:v1";
const keyOf = (channel: ChannelName) => `${storageKey}:${channel}`;
const limit = 16;

function isTurn(value: unknown): value is QuitEndedTurn {
  if (typeof value !== "object" || value === null) return false;
  const { journeyId, threadId, userMessageId } = value as Record<string, unknown>;
  return [journeyId, threadId, userMessageId].every((field) => typeof field === "string" && field !== "" && field.length <= 512);
}

export function writeQuitEndedTurns(channel: ChannelName, turns: readonly QuitEndedTurn[]): void {
  try {
    if (turns.length === 0) window.localStorage.removeItem(keyOf(channel));
    else window.localStorage.setItem(keyOf(channel), JSON.stringify(turns.slice(0, limit)));
  } catch {
    // Storage unavailable: the next start only cannot say it.
  }
}

// The turns the last run's quit ended, taken out of the storage: each is told once.
export function takeQuitEndedTurns(channel: ChannelName): QuitEndedTurn[] {
  try {
    const text = window.localStorage.getItem(keyOf(channel));
    if (text === null) return [];
    window.localStorage.removeItem(keyOf(channel));
    const read: unknown = JSON.parse(text);
    return Array.isArray(read) ? read.filter(isTurn).slice(0, limit) : [];
  } catch {
    return [];
  }
}

// Once the runtime channel is known, the turns ended by the last quit are read into the
// quit slice; answers the release of the wait.
export function restoreQuitEndedTurns(): () => void {
  let done = false;
  const read = () => {
    const channel = rootStore.get().frame.runtimeChannel;
    if (done || channel === "checking") return;
    done = true;
    const ended = takeQuitEndedTurns(channel);
    if (ended.length > 0) updateQuit((quit) => ({ ...quit, endedTurns: ended }));
  };
  const stop = rootStore.subscribe(read);
  read();
  return stop;
}

export const quitEndedTitle = "Quitting ended this turn before it settled";
export const quitEndedText =
  "Tesselin was quit while the agent worked on this message, and quitting ended that work before it settled. Your message is kept above and your draft in the composer; send again when you are ready.";

// The turn of the open conversation a quit ended, while its message is still the last one
// the user sent and nothing answered it.
export function quitEndedTurnOf(
  ended: readonly QuitEndedTurn[],
  open: { journeyId: string; threadId: string },
  messages: readonly { id: string; role: string; content: string }[],
): QuitEndedTurn | null {
  const turn = ended.find((each) => each.journeyId === open.journeyId && each.threadId === open.threadId) ?? null;
  if (turn === null) return null;
  const at = messages.findIndex((message) => message.id === turn.userMessageId);
  if (at === -1) return null;
  const later = messages.slice(at + 1);
  if (later.some((message) => message.role === "user")) return null;
  return later.some((message) => message.role === "assistant" && message.content.trim() !== "") ? null : turn;
}
