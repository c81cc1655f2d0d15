// The title suggestion of the rename dialog: the last 8 messages of the loaded
// conversation, each cut so that the excerpts keep within the command's bounds.
import { errorText, invoke } from "../bridge";
import { rootStore, updateJourneys, type RootState } from "../store";
import { configForSend, effectiveProfile } from "../agent";
import { TITLE_MESSAGES } from "./state";
import { t, type SimpleKey } from "../texts";
import { setDialogError, titleRefusal } from "./conversationLifecycle";

export const noMessageForTitle: SimpleKey = "Add at least one message before requesting a title suggestion.";
const excerptBytes = 4000;
const excerptsBytes = 16_000;

function cutToBytes(text: string, limit: number): string {
  const encoder = new TextEncoder();
  if (encoder.encode(text).length <= limit) return text;
  // Code points, so no surrogate pair is split.
  const points = Array.from(text);
  let low = 0;
  let high = points.length;
  while (low < high) {
    const mid = Math.ceil((low + high) / 2);
    if (encoder.encode(points.slice(0, mid).join("")).length <= limit) low = mid;
    else high = mid - 1;
  }
  return points.slice(0, low).join("");
}

export function titleExcerpts(messages: readonly { role: string; text: string }[]): string[] {
  const last = messages.slice(-TITLE_MESSAGES);
  const budget = Math.floor(excerptsBytes / Math.max(1, last.length));
  return last.map((message) => {
    // The excerpts are read by the model that suggests the title, in the one form it is asked in.
    // eslint-disable-next-line texts/from-tables -- words for the model, not for the person
    const prefix = message.role === "user" ? "User: " : "Assistant: ";
    return cutToBytes(`${prefix}${Array.from(message.text).slice(0, 4000).join("")}`, Math.min(excerptBytes, budget));
  });
}

// The suggestion is offered for the conversation the transcript has loaded, once it has
// messages, while nothing runs.
export function suggestionOffered(state: RootState): boolean {
  const dialog = state.journeys.dialog;
  if (dialog?.kind !== "rename" || state.journeys.lifecycleRunning) return false;
  const entry = state.journeys.lists[dialog.journeyId]?.entries.find((other) => other.conversationId === dialog.conversationId);
  const loaded = state.journeys.runInputs.loaded;
  return entry !== undefined && loaded !== null && loaded.journeyId === dialog.journeyId && loaded.threadId === entry.threadId;
}

export async function suggestTitle(): Promise<void> {
  const state = rootStore.get();
  const dialog = state.journeys.dialog;
  if (dialog?.kind !== "rename" || !suggestionOffered(state)) return;
  const loaded = state.journeys.runInputs.loaded;
  const entries = state.journeys.lists[dialog.journeyId]?.entries ?? [];
  const entry = entries.find((other) => other.conversationId === dialog.conversationId);
  if (loaded === null || entry === undefined) return;
  if (loaded.messages.length === 0) {
    setDialogError(t(noMessageForTitle));
    return;
  }
  const config = configForSend(state.agent.applied, effectiveProfile(state.agent.settings, dialog.journeyId, entry.threadId));
  updateJourneys((slice) => ({ ...slice, lifecycleRunning: true, suggesting: true }));
  setDialogError(null);
  try {
    const answer = await invoke("suggest_desktop_conversation_title", {
      journeyId: dialog.journeyId,
      conversationId: dialog.conversationId,
      excerpts: titleExcerpts(loaded.messages),
      config,
    });
    if (typeof answer !== "string") throw new Error(t("Conversation title suggestion input is invalid."));
    updateJourneys((slice) =>
      slice.dialog?.kind === "rename" && slice.dialog.conversationId === dialog.conversationId
        ? { ...slice, dialog: { ...slice.dialog, title: answer, error: titleRefusal(answer, entries, dialog.conversationId) } }
        : slice,
    );
  } catch (rejection) {
    setDialogError(errorText(rejection));
  } finally {
    updateJourneys((slice) => ({ ...slice, lifecycleRunning: false, suggesting: false }));
  }
}
