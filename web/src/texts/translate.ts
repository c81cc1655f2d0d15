// Texts by their English words, in the current language, with their placeholders filled.
import { createElement, Fragment, type ReactNode } from "react";

import englishForms from "./en.json";
import { currentLanguage } from "./language";
import portuguese from "./pt-BR.json";

type Table = typeof portuguese;
export type TextKey = Extract<keyof Table, string>;
// A text with one wording; the others change with a count and are shown with tn().
export type PlainKey = { [K in TextKey]: Table[K] extends string ? K : never }[TextKey];
export type CountedKey = Exclude<TextKey, PlainKey>;

type Placeholders<S extends string> = S extends `${string}{${infer Name}}${infer Rest}`
  ? Name | Placeholders<Rest>
  : never;
export type TextParams<K extends string> = Record<Placeholders<K>, string | number>;
// A counted text with nothing to fill in but its count, for a table of labels.
export type CountKey = { [K in CountedKey]: [Exclude<Placeholders<K>, "count">] extends [never] ? K : never }[CountedKey];
// A text with one wording and nothing to fill in: what a table of labels holds.
export type SimpleKey = { [K in PlainKey]: [Placeholders<K>] extends [never] ? K : never }[PlainKey];
type ParamArgs<K extends string, Given extends string = never> = [Exclude<Placeholders<K>, Given>] extends [never]
  ? []
  : [params: Record<Exclude<Placeholders<K>, Given>, string | number>];

// Each counted text's English singular; the plural is the key itself (the tables' test holds
// every counted text to having both).
const english: Readonly<Record<string, { one: string } | undefined>> = englishForms;
const table: Readonly<Record<string, string | { one: string; other: string } | undefined>> = portuguese;

export function formatNumber(value: number): string {
  return new Intl.NumberFormat(currentLanguage()).format(value);
}

// Names in a list, as the language joins them: "a, b and c".
export function listText(names: readonly string[]): string {
  return new Intl.ListFormat(currentLanguage(), { type: "conjunction" }).format(names);
}

function fill(text: string, params: Readonly<Record<string, string | number>> | undefined): string {
  if (params === undefined) return text;
  return text.replace(/\{([A-Za-z][A-Za-z0-9]*)\}/g, (whole, name: string) => {
    const value = params[name];
    if (value === undefined) return whole;
    return typeof value === "number" ? formatNumber(value) : value;
  });
}

function wording(key: string): string {
  if (currentLanguage() === "en") return key;
  const entry = table[key];
  return typeof entry === "string" ? entry : key;
}

export function t<K extends PlainKey>(key: K, ...params: ParamArgs<K>): string {
  return fill(wording(key), params[0]);
}

// A text that changes with a count: one form for exactly one, the other for any other
// number. "{count}" is filled with the count as the language writes numbers.
export function tn<K extends CountedKey>(key: K, count: number, ...params: ParamArgs<K, "count">): string {
  const one = count === 1;
  let text: string;
  if (currentLanguage() === "en") {
    text = one ? (english[key]?.one ?? key) : key;
  } else {
    const entry = table[key];
    text = typeof entry === "object" ? (one ? entry.one : entry.other) : key;
  }
  return fill(text, { ...params[0], count });
}

// A text kept in a record in English, whatever the page's language: shown later through
// shownText(), which gives it in the language of the day.
export function inEnglish<K extends PlainKey>(key: K, ...params: ParamArgs<K>): string {
  return fill(key, params[0]);
}

// A text whose placeholders hold parts of the page (a link, a name in bold) rather than words.
export function tNodes<K extends PlainKey>(key: K, parts: Record<Placeholders<K>, ReactNode>): ReactNode[] {
  const given: Record<string, ReactNode> = parts;
  return wording(key)
    .split(/(\{[A-Za-z][A-Za-z0-9]*\})/)
    .filter((piece) => piece !== "")
    .map((piece, index) => {
      const name = /^\{([A-Za-z][A-Za-z0-9]*)\}$/.exec(piece)?.[1];
      const node = name === undefined ? piece : (given[name] ?? piece);
      return createElement(Fragment, { key: index }, node);
    });
}

// Words of another program (a provider, the system), in quotation marks once: a text that
// already stands between them keeps its own. A stop that another program put before its own
// colon ("Connection error.: connect ECONNREFUSED") is dropped, so no two marks stand together.
export function quoted(words: string): string {
  const trimmed = words.trim().replace(/\.:(?=\s)/gu, ":");
  return /^[“"].*[”"]$/su.test(trimmed) ? trimmed : `“${trimmed}”`;
}

// A failure's lead and what caused it, joined as one text: a lead that is a whole sentence
// is followed by the cause as the next one; any other lead takes a colon. A lead never
// gets a second mark after its own.
export function joinFailure(lead: string, cause: string): string {
  const head = lead.replace(/[\s:]+$/u, "");
  const tail = cause.trim();
  if (tail === "") return head;
  if (head === "") return tail;
  return /[.!?…]$/u.test(head) ? `${head} ${tail}` : `${head}: ${tail}`;
}
