// The composer-drafts document the back end stores for the page: building it from the
// drafts in memory, and reading it back at start.

export const maxTextCharacters = 51_200;
export const maxEntries = 256;
export const maxQueuedMessages = 20;
// The back end's drafts store bounds a composer key by its UTF-8 length.
export const maxKeyBytes = 640;

// The reasons a stored document is refused, for the console line of a failed restore.
// eslint-disable-next-line texts/from-tables -- a line for the console
export const malformedJson = "Composer draft storage contains malformed JSON.";
// eslint-disable-next-line texts/from-tables -- a line for the console
export const invalidPayload = "Composer draft storage contains an invalid payload.";

// The key alphabet of the back end's drafts store (its Journey id rule), so that every
// key the page writes is one the store and this reader accept.
const keyPattern = /^[A-Za-z0-9_-]+$/;
const encoder = new TextEncoder();

// Lengths count characters (Unicode scalar values), as the back end does, not UTF-16
// units: a text of emoji may hold 51,200 of them.
export function characterCount(text: string): number {
  let count = text.length;
  for (let index = 0; index < text.length - 1; index += 1) {
    const unit = text.charCodeAt(index);
    const next = text.charCodeAt(index + 1);
    if (unit >= 0xd800 && unit <= 0xdbff && next >= 0xdc00 && next <= 0xdfff) {
      count -= 1;
      index += 1;
    }
  }
  return count;
}

// The first 51,200 characters; never splits a character in two.
export function cutText(text: string): string {
  if (text.length <= maxTextCharacters) {
    return text;
  }
  let end = 0;
  let count = 0;
  for (const character of text) {
    if (count === maxTextCharacters) {
      break;
    }
    end += character.length;
    count += 1;
  }
  return text.slice(0, end);
}

export function isStorableKey(key: string): boolean {
  return keyPattern.test(key) && encoder.encode(key).length <= maxKeyBytes;
}

function isQueuedMessage(text: unknown): text is string {
  return typeof text === "string" && text.trim() !== "";
}

// The messages of a waiting queue as one text, the way they are sent.
export function joinedLength(items: readonly string[]): number {
  return items.reduce((sum, item) => sum + characterCount(item), 0) + 2 * Math.max(0, items.length - 1);
}

function isQueue(items: unknown): items is string[] {
  return (
    Array.isArray(items) &&
    items.length >= 1 &&
    items.length <= maxQueuedMessages &&
    items.every(isQueuedMessage) &&
    joinedLength(items) <= maxTextCharacters
  );
}

function isDraft(text: unknown): text is string {
  return typeof text === "string" && text !== "" && characterCount(text) <= maxTextCharacters;
}

export interface StoredDrafts {
  drafts: Record<string, string>;
  queued: Record<string, string[]>;
}

// What goes into a save: the texts of the drafts and the items of the waiting queues.
export interface DraftsSnapshot {
  drafts: Readonly<Record<string, string>>;
  queued: Readonly<Record<string, readonly string[]>>;
}

// The newest entries, at most `maxEntries` of them. Keys keep the order they were last
// set in (see the store), so when more composers hold text than the document may carry,
// the longest-untouched ones stay in memory only rather than the whole save being
// refused.
function newest<T>(entries: [string, T][]): [string, T][] {
  return entries.length <= maxEntries ? entries : entries.slice(entries.length - maxEntries);
}

// The back end's drafts store refuses a document above 1 MiB of UTF-8.
export const maxDocumentBytes = 1_048_576;

function render(drafts: [string, string][], queued: [string, readonly string[]][], savedAt: Date): string {
  const document: Record<string, unknown> = {
    schemaVersion: queued.length > 0 ? "1.1.0" : "1.0.0",
    drafts: Object.fromEntries(drafts),
  };
  if (queued.length > 0) {
    document.queued = Object.fromEntries(queued);
  }
  document.savedAt = savedAt.toISOString();
  return JSON.stringify(document, null, 2);
}

const bytes = (text: string) => encoder.encode(text).length;

// The document's text, two-space indented. Entries the store would refuse (an empty
// text, a key outside its rule, an over-long queue) are left out instead of making the
// back end refuse the whole document, and so are the least recently set drafts (then
// queues) while the text would pass the store's size limit.
export function buildDocument(snapshot: DraftsSnapshot, savedAt: Date): string {
  const drafts = newest(
    Object.entries(snapshot.drafts).filter(([key, text]) => isStorableKey(key) && isDraft(text)),
  );
  const queued = newest(
    Object.entries(snapshot.queued).filter(([key, items]) => isStorableKey(key) && isQueue(items)),
  );
  for (;;) {
    const text = render(drafts, queued, savedAt);
    let excess = bytes(text) - maxDocumentBytes;
    if (excess <= 0) {
      return text;
    }
    // Each entry's share of the text is at least its key and value in JSON form.
    while (excess > 0 && (drafts.length > 0 || queued.length > 0)) {
      const [key, value] = drafts.shift() ?? queued.shift() ?? ["", ""];
      excess -= bytes(JSON.stringify(key)) + bytes(JSON.stringify(value));
    }
  }
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function readEntries<T>(
  value: unknown,
  min: number,
  check: (entry: unknown) => entry is T,
): Record<string, T> | undefined {
  if (!isRecord(value)) {
    return undefined;
  }
  const entries = Object.entries(value);
  if (entries.length < min || entries.length > maxEntries) {
    return undefined;
  }
  for (const [key, entry] of entries) {
    if (!isStorableKey(key) || !check(entry)) {
      return undefined;
    }
  }
  // fromEntries defines each key as data, so a Journey called "__proto__" stays a key.
  return Object.fromEntries(entries) as Record<string, T>;
}

export class DraftsDocumentError extends Error {
  override name = "DraftsDocumentError";
}

// Reads a stored document; any rule broken refuses it whole (DraftsDocumentError with
// the sentence for text that is not JSON or for a document the rules refuse).
export function readDocument(text: string): StoredDrafts {
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    throw new DraftsDocumentError(malformedJson);
  }
  if (!isRecord(value)) {
    throw new DraftsDocumentError(invalidPayload);
  }
  const version = value.schemaVersion;
  const withQueue = version === "1.1.0";
  const members = withQueue
    ? ["schemaVersion", "drafts", "queued", "savedAt"]
    : ["schemaVersion", "drafts", "savedAt"];
  const keys = Object.keys(value);
  const savedAt = value.savedAt;
  if (
    (version !== "1.0.0" && !withQueue) ||
    keys.length !== members.length ||
    !members.every((member) => Object.hasOwn(value, member)) ||
    typeof savedAt !== "string" ||
    Number.isNaN(Date.parse(savedAt))
  ) {
    throw new DraftsDocumentError(invalidPayload);
  }
  const drafts = readEntries(value.drafts, 0, isDraft);
  const queued = withQueue ? readEntries(value.queued, 1, isQueue) : {};
  if (drafts === undefined || queued === undefined) {
    throw new DraftsDocumentError(invalidPayload);
  }
  return { drafts, queued };
}
