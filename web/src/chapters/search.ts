// The search of the loaded conversation: every occurrence of the query in every loaded
// message's text as stored, case-insensitively, each next search in a message starting
// after the previous match, numbered in message order. Typing runs it at every keystroke
// over what may be thousands of messages, so each message's lower-cased text is made
// once, the matches are kept as two arrays of numbers rather than objects, and a query
// that extends the one before looks only in the messages that held that one.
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

const lowered = new WeakMap<ConversationMessage, string>();

function lowerText(message: ConversationMessage): string {
  let text = lowered.get(message);
  if (text === undefined) {
    text = message.content.toLowerCase();
    lowered.set(message, text);
  }
  return text;
}

interface Found extends SearchResult {
  messages: readonly ConversationMessage[];
  // For each match, its message's index and its start in that message's text.
  owners: number[];
  starts: number[];
}

function result(query: string, messages: readonly ConversationMessage[], owners: number[], starts: number[]): Found {
  return {
    query,
    count: owners.length,
    messages,
    owners,
    starts,
    at(index) {
      const owner = owners[index];
      const start = starts[index];
      const message = owner === undefined ? undefined : messages[owner];
      if (message === undefined || start === undefined) return null;
      let first = index;
      while (first > 0 && owners[first - 1] === owner) first--;
      return { messageId: message.id, role: message.role, matchOrdinal: index + 1, start, end: start + query.length, inMessage: index - first };
    },
  };
}

function scan(query: string, messages: readonly ConversationMessage[], candidates: Iterable<number>): Found {
  const owners: number[] = [];
  const starts: number[] = [];
  for (const index of candidates) {
    const message = messages[index];
    if (message === undefined) continue;
    const text = lowerText(message);
    let at = text.indexOf(query);
    while (at !== -1) {
      owners.push(index);
      starts.push(at);
      at = text.indexOf(query, at + query.length);
    }
  }
  return result(query, messages, owners, starts);
}

function* allOf(messages: readonly ConversationMessage[]): Iterable<number> {
  for (let index = 0; index < messages.length; index++) yield index;
}

// The messages that held a match, each once, in order.
function* holders(found: Found): Iterable<number> {
  let last = -1;
  for (const owner of found.owners) {
    if (owner !== last) yield owner;
    last = owner;
  }
}

const NOTHING: SearchResult = { query: "", count: 0, at: () => null };
let last: Found | null = null;

export function searchMessages(messages: readonly ConversationMessage[], text: string): SearchResult {
  const query = normalizedQuery(text);
  if (query === "") return NOTHING;
  if (last !== null && last.messages === messages && last.query === query) return last;
  // A message without the shorter query cannot hold a longer one that begins with it.
  const narrower = last !== null && last.messages === messages && query.startsWith(last.query);
  last = scan(query, messages, narrower && last !== null ? [...holders(last)] : allOf(messages));
  return last;
}
