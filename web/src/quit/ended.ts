// The turns a quit ended: written into the preferences the back end keeps when the quit is
// asked while they work (whichever way the program then ends: "Quit anyway", a second
// Ctrl+Q, the system), withdrawn with the quit, and taken out at the next start, so that
// each conversation says what became of its turn.
import type { QuitEndedTurn } from "../preferences";
import { rootStore, updatePreferences, updateQuit } from "../store";
import { t } from "../texts";

const limit = 16;

export function writeQuitEndedTurns(turns: readonly QuitEndedTurn[]): void {
  const kept = turns.slice(0, limit);
  updatePreferences((preferences) =>
    kept.length === 0 && preferences.quitEndedTurns.length === 0 ? preferences : { ...preferences, quitEndedTurns: kept },
  );
}

// Once the preferences are read, the turns the last run's quit ended move into the quit
// slice, out of the preferences: each is told once. Answers the release of the wait.
export function restoreQuitEndedTurns(): () => void {
  let done = false;
  const take = () => {
    const state = rootStore.get();
    if (done || !state.frame.marks.preferencesLoaded) return;
    done = true;
    const ended = state.preferences.quitEndedTurns;
    if (ended.length === 0) return;
    updateQuit((quit) => ({ ...quit, endedTurns: ended }));
    writeQuitEndedTurns([]);
  };
  const stop = rootStore.subscribe(take);
  take();
  return stop;
}

export const quitEndedTitle = () => t("Quitting ended this turn before it settled");
export const quitEndedText = () =>
  t("Tesselin was quit while the agent worked on this message, and quitting ended that work before it settled. Your message is kept above and your draft in the composer; send again when you are ready.");

// The turn of the open conversation a quit ended, while its message is still the last one
// the user sent and nothing answered it, or what answers it is what streamed before the quit
// (`interrupted`: the Journey's newest turn never finished).
export function quitEndedTurnOf(
  ended: readonly QuitEndedTurn[],
  open: { journeyId: string; threadId: string },
  messages: readonly { id: string; role: string; content: string }[],
  interrupted = false,
): QuitEndedTurn | null {
  const turn = ended.find((each) => each.journeyId === open.journeyId && each.threadId === open.threadId) ?? null;
  if (turn === null) return null;
  // By its id while the page holds the message it sent; after a start, by its words, as the
  // last question asked.
  let at = messages.findIndex((message) => message.id === turn.userMessageId);
  if (at === -1) {
    const last = messages.map((message) => message.role).lastIndexOf("user");
    at = last !== -1 && messages[last]?.content.trim() === turn.text.trim() ? last : -1;
  }
  if (at === -1) return null;
  const later = messages.slice(at + 1);
  if (later.some((message) => message.role === "user")) return null;
  if (interrupted) return turn;
  return later.some((message) => message.role === "assistant" && message.content.trim() !== "") ? null : turn;
}
