// Text the program puts into a composer, and the composer's destination: the draft key
// of the selected Journey's own conversation or of its selected Desktop Conversation.
import { DraftKeyError, draftKey, putDraft } from "../drafts";
import { updateComposer, type RootState } from "../store";

export interface Destination {
  journeyId: string;
  conversationId: string | null;
  // Null when an id falls outside the drafts' rules; `keyError` then says why.
  key: string | null;
  keyError: string | null;
}

function keyOf(journeyId: string, conversationId: string | null): { key: string | null; keyError: string | null } {
  try {
    return { key: conversationId === null ? draftKey(journeyId) : draftKey(journeyId, conversationId), keyError: null };
  } catch (failure) {
    if (failure instanceof DraftKeyError) {
      return { key: null, keyError: failure.message };
    }
    throw failure;
  }
}

export function destinationOf(journeyId: string, conversationId: string | null): Destination {
  return { journeyId, conversationId, ...keyOf(journeyId, conversationId) };
}

// The selected Journey's stored selection counts only while it names that Journey (the
// conversation area reads it the same way; it mounts the composer, so the composer
// cannot import it).
export function currentDestination(state: RootState): Destination | null {
  const journeyId = state.frame.activeJourneyId;
  if (journeyId === null) {
    return null;
  }
  const selection = state.journeys.selection;
  const conversationId =
    selection?.journeyId === journeyId && selection.kind === "desktop_conversation" ? selection.conversationId : null;
  return destinationOf(journeyId, conversationId);
}

let focusTextBox: (() => void) | undefined;

// The mounted composer's text box takes the focus through this.
export function registerFocus(focus: () => void): () => void {
  focusTextBox = focus;
  return () => {
    if (focusTextBox === focus) {
      focusTextBox = undefined;
    }
  };
}

export function focusComposer(): void {
  focusTextBox?.();
}

export interface PutOptions {
  // A Desktop Conversation of the Journey; its own conversation otherwise.
  conversationId?: string;
  // Save the drafts at once rather than after the idle pause.
  flush?: boolean;
  focus?: boolean;
}

// Replaces a destination's text (cut to the composer's limit). It is kept in that
// destination's draft whether or not it is the one shown; it shows once it is. Answers
// the drafts' refusal of the ids, or null.
export function putComposerText(journeyId: string, text: string, options: PutOptions = {}): string | null {
  const { key, keyError } = keyOf(journeyId, options.conversationId ?? null);
  if (key === null) {
    return keyError;
  }
  putDraft(key, text, { flush: options.flush === true });
  if (options.focus === true) {
    focusComposer();
  }
  return null;
}

// The message the program wrote for the user: put in, marked, and focused.
export function putOpeningMessage(journeyId: string, text: string, conversationId?: string): string | null {
  const options: PutOptions = { flush: true, focus: true };
  if (conversationId !== undefined) {
    options.conversationId = conversationId;
  }
  const refusal = putComposerText(journeyId, text, options);
  if (refusal === null) {
    updateComposer((composer) => ({ ...composer, opening: { journeyId } }));
  }
  return refusal;
}

export function clearOpeningPlacement(): void {
  updateComposer((composer) => (composer.opening === null ? composer : { ...composer, opening: null }));
}
