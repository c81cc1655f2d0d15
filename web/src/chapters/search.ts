// The search of the loaded conversation: every occurrence of the query in every loaded
// message's text as stored, case-insensitively, each next search in a message starting
// after the previous match, numbered in message order. Typing runs it at every keystroke
// over what may be thousands of messages: the messages' lower-cased texts are joined once
// into one text (a NUL between two messages, which no query crosses) and searched in one
// pass, and only each message's count is kept; where a match lies is worked out for the
// match asked for alone.
import type { ConversationMessage } from "../transcript";

export interface SearchMatch {
  messageId: string;
  role: ConversationMessage["role"];
  // From 1, in message order.
  matchOrdinal: number;
  // The match inside its message's lower-cased text.
  start: number;
  end: number;
  // Which match of its message this is, from 0.
  inMessage: number;
}

export interface SearchResult {
  // The trimmed, lower-cased query; "" finds nothing.
  query: string;
  count: number;
  at(index: number): SearchMatch | null;
}

export function normalizedQuery(text: string): string {
  return text.trim().toLowerCase();
}

const SEPARATOR = "\u0000";
const lowered = new WeakMap<ConversationMessage, string>();

function lowerText(message: ConversationMessage): string {
  let text = lowered.get(message);
  if (text === undefined) {
    // A NUL in a message would let a match run into the next one.
    text = message.content.toLowerCase().replaceAll(SEPARATOR, " ");
    lowered.set(message, text);
  }
  return text;
}

interface Haystack {
  messages: readonly ConversationMessage[];
  text: string;
  // Where each message's text starts in `text`.
  starts: Int32Array;
}

let haystack: Haystack | null = null;

function haystackOf(messages: readonly ConversationMessage[]): Haystack {
  if (haystack?.messages === messages) return haystack;
  const texts = messages.map(lowerText);
  const starts = new Int32Array(messages.length + 1);
  let at = 0;
  texts.forEach((text, index) => {
    starts[index] = at;
    at += text.length + 1;
  });
  starts[messages.length] = at;
  haystack = { messages, text: texts.join(SEPARATOR), starts };
  return haystack;
}

function result(query: string, found: Haystack, counts: Int32Array, count: number): SearchResult {
  let before: Int32Array | null = null;
  return {
    query,
    count,
    at(index) {
      if (!Number.isInteger(index) || index < 0 || index >= count) return null;
      // The matches before each message, worked out once a match is asked for.
      if (before === null) {
        before = new Int32Array(counts.length + 1);
        for (let message = 0; message < counts.length; message++) before[message + 1] = (before[message] ?? 0) + (counts[message] ?? 0);
      }
      const sums = before;
      let low = 0;
      let high = counts.length - 1;
      while (low < high) {
        const middle = (low + high + 1) >> 1;
        if ((sums[middle] ?? 0) <= index) low = middle;
        else high = middle - 1;
      }
      const message = found.messages[low];
      if (message === undefined) return null;
      const inMessage = index - (sums[low] ?? 0);
      const text = lowerText(message);
      let start = text.indexOf(query);
      for (let skipped = 0; skipped < inMessage && start !== -1; skipped++) start = text.indexOf(query, start + query.length);
      return { messageId: message.id, role: message.role, matchOrdinal: index + 1, start, end: start + query.length, inMessage };
    },
  };
}

// Makes the joined text ahead of the first keystroke (the search panel opened).
export function prepareSearch(messages: readonly ConversationMessage[]): void {
  haystackOf(messages);
}

const NOTHING: SearchResult = { query: "", count: 0, at: () => null };
let last: { messages: readonly ConversationMessage[]; query: string; result: SearchResult } | null = null;

export function searchMessages(messages: readonly ConversationMessage[], text: string): SearchResult {
  const query = normalizedQuery(text);
  if (query === "" || query.includes(SEPARATOR)) return NOTHING;
  if (last?.messages === messages && last.query === query) return last.result;
  const found = haystackOf(messages);
  const counts = new Int32Array(messages.length);
  let count = 0;
  let message = 0;
  let at = found.text.indexOf(query);
  while (at !== -1) {
    while ((found.starts[message + 1] ?? Number.MAX_SAFE_INTEGER) <= at) message++;
    counts[message] = (counts[message] ?? 0) + 1;
    count++;
    at = found.text.indexOf(query, at + query.length);
  }
  last = { messages, query, result: result(query, found, counts, count) };
  return last.result;
}
