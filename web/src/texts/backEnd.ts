// The back end's sentences in the page's language. The back end answers its failures and
// reports its progress in English; "back-end.pt-BR.json" holds each sentence it can send, with
// "{name}" where the back end puts a value (a folder, a cause), and "system.pt-BR.json" the
// system's own words on a failed file or process operation that a sentence may end with. A
// value that is itself one of those sentences is given in the language too.
import { errorText } from "../bridge";
import backEndTable from "./back-end.pt-BR.json";
import { currentLanguage } from "./language";
import systemTable from "./system.pt-BR.json";
import portuguese from "./pt-BR.json";
import type { SimpleKey } from "./translate";

interface Pattern {
  english: string;
  match: RegExp;
  names: string[];
  portuguese: string;
  // The letters the pattern fixes: a pattern that fixes more is tried first.
  fixed: number;
}

const exact = new Map<string, string>();
const patterns: Pattern[] = [];

const placeholder = /\{([A-Za-z][A-Za-z0-9]*)\}/g;

function escape(text: string): string {
  return text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
}

// The page's own texts with placeholders are matched too: a run keeps some of them in its
// records in English (a compaction's outcome), to be shown in the language of the day. Only
// those with words of their own around the placeholders: "{name} {status}" would take any text.
const pageWordings = Object.entries(portuguese as Readonly<Record<string, unknown>>).filter(
  (entry): entry is [string, string] =>
    typeof entry[1] === "string" && entry[0].includes("{") && /\p{L}{3,}/u.test(entry[0].replace(placeholder, "")),
);
const tables: Readonly<Record<string, string>>[] = [backEndTable, systemTable, Object.fromEntries(pageWordings)];
for (const [english, translation] of tables.flatMap((table) => Object.entries(table))) {
  const names = [...english.matchAll(placeholder)].map((found) => found[1] ?? "");
  if (names.length === 0) {
    exact.set(english, translation);
    continue;
  }
  const pieces = english.split(placeholder);
  // split() with a capturing group alternates literal pieces and names.
  let source = "^";
  pieces.forEach((piece, index) => {
    source += index % 2 === 0 ? escape(piece) : "([\\s\\S]+?)";
  });
  source += "$";
  patterns.push({
    english,
    match: new RegExp(source, "u"),
    names,
    portuguese: translation,
    fixed: english.replace(placeholder, "").length,
  });
}
patterns.sort((a, b) => b.fixed - a.fixed);

function translated(text: string, depth: number): string | undefined {
  const whole = exact.get(text);
  if (whole !== undefined) return whole;
  const trimmed = text.trim();
  if (trimmed !== text) {
    const inner = exact.get(trimmed);
    if (inner !== undefined) return inner;
  }
  for (const pattern of patterns) {
    const found = pattern.match.exec(text);
    if (found === null) continue;
    const values = new Map<string, string>();
    pattern.names.forEach((name, index) => {
      const value = found[index + 1] ?? "";
      values.set(name, depth < 4 ? (translated(value, depth + 1) ?? value) : value);
    });
    return pattern.portuguese.replace(placeholder, (whole, name: string) => values.get(name) ?? whole);
  }
  return undefined;
}

const pageTable: Readonly<Record<string, unknown>> = portuguese;

// A message as the page shows it: a sentence the back end sent, or one of the page's own texts
// kept in English (a failure a check threw), in the language from the tables. A text the tables
// do not know (already in the language, or the words of another program) is shown as it came.
export function shownText(text: string): string {
  if (currentLanguage() === "en") return text;
  const own = pageTable[text];
  if (typeof own === "string") return own;
  return translated(text, 0) ?? text;
}

// The text of a rejection, as the page shows it where the action started.
export function shownError(rejection: unknown): string {
  return shownText(errorText(rejection));
}

// Whether a text is one of the page's own with one wording and nothing to fill in (a label
// kept as data).
export function isTextKey(value: string): value is SimpleKey {
  return typeof pageTable[value] === "string" && !/\{[A-Za-z]/.test(value);
}

// For the tables' own check: the English sentence a back-end text matches, if any.
export function backEndPatternOf(text: string): string | undefined {
  if (exact.has(text)) return text;
  return patterns.find((pattern) => pattern.match.test(text))?.english;
}
