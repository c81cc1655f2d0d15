// Draft keys: which composer a text belongs to.
import { t, type SimpleKey } from "../texts";

// The back end's rule for a Journey id (and for a composer key in its drafts store): a
// non-empty run of ASCII letters, digits, "-" and "_". The page takes the same rule, so a
// Journey the back end admits never loses its draft to a stricter check here.
const journeyIdPattern = /^[A-Za-z0-9_-]+$/;
const conversationIdPattern = /^[A-Za-z0-9][A-Za-z0-9._:-]{10,255}$/;

export const invalidJourneyId: SimpleKey = "Journey ID is invalid.";
export const invalidConversationId: SimpleKey = "Conversation coordinate is invalid.";

const conversationMarker = "__conversation_";

export class DraftKeyError extends Error {
  override name = "DraftKeyError";
}

// Each character as its code point in lower-case hexadecimal, at least two digits, so
// that the key keeps to the key alphabet whatever the conversation id holds.
function hexOf(text: string): string {
  let hex = "";
  for (const character of text) {
    hex += (character.codePointAt(0) ?? 0).toString(16).padStart(2, "0");
  }
  return hex;
}

// The key of a Journey's own thread, or of one of its Desktop Conversations. Throws a
// DraftKeyError with the user's sentence for an id outside its rule.
export function draftKey(journeyId: string, conversationId?: string): string {
  if (!journeyIdPattern.test(journeyId)) {
    throw new DraftKeyError(t(invalidJourneyId));
  }
  if (conversationId === undefined) {
    return journeyId;
  }
  if (!conversationIdPattern.test(conversationId)) {
    throw new DraftKeyError(t(invalidConversationId));
  }
  return `${journeyId}${conversationMarker}${hexOf(conversationId)}`;
}

// Whether a key is the Journey's own or one of its conversations' (the marker followed
// by the hexadecimal of a conversation id of 11 to 256 characters). Journey ids may hold
// "_", so a Journey whose own id has that very form would also count as one of the
// shorter Journey's keys; no id the companion hands out looks like that.
const conversationSuffix = /^[0-9a-f]{22,}$/;

export function keyBelongsToJourney(key: string, journeyId: string): boolean {
  if (key === journeyId) {
    return true;
  }
  const prefix = `${journeyId}${conversationMarker}`;
  return key.startsWith(prefix) && conversationSuffix.test(key.slice(prefix.length));
}
