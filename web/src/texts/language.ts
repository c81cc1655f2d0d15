// The language the page speaks: the one the person chose in the settings, else the first of
// the system's preferred languages that the page has (any Portuguese reads as Brazilian
// Portuguese), else English. The page keeps it here, below every area, so that any code may
// ask for a text without reaching the store; the frame sets it from the preferences.
import { useSyncExternalStore } from "react";

export const languages = ["en", "pt-BR"] as const;
export type Language = (typeof languages)[number];

// Each language by its own name, as a language menu shows it, in every language alike.
export const languageNames: Readonly<Record<Language, string>> = {
  en: "English",
  "pt-BR": "Português (Brasil)",
};

function navigatorLanguages(): readonly string[] {
  if (typeof navigator === "undefined") return [];
  if (navigator.languages.length > 0) return navigator.languages;
  return navigator.language === "" ? [] : [navigator.language];
}

// The first preferred language the page has, by its primary subtag, else English.
export function systemAppLanguage(preferred: readonly string[] = navigatorLanguages()): Language {
  for (const tag of preferred) {
    const primary = (tag.split(/[-_]/, 1)[0] ?? "").trim().toLowerCase();
    if (primary === "pt") return "pt-BR";
    if (primary === "en") return "en";
  }
  return "en";
}

export function resolveLanguage(chosen: Language | undefined, preferred?: readonly string[]): Language {
  return chosen ?? systemAppLanguage(preferred);
}

let language: Language = systemAppLanguage();
const listeners = new Set<() => void>();

function markDocument(): void {
  if (typeof document !== "undefined") {
    document.documentElement.lang = language;
  }
}
markDocument();

export function currentLanguage(): Language {
  return language;
}

export function setLanguage(next: Language): void {
  if (next === language) return;
  language = next;
  markDocument();
  for (const listener of [...listeners]) listener();
}

function subscribe(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

// Re-renders the calling view when the language changes. The root view calls it, so every
// view below it is drawn again; a memoized view, or one that keeps texts in a memo, calls it
// too.
export function useLanguage(): Language {
  return useSyncExternalStore(subscribe, currentLanguage, currentLanguage);
}
