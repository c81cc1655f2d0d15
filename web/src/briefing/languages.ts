// The languages a Journey can be in, which one the system prefers, and the language each
// Journey keeps in the preferences. The app writes its own texts in two of them: Brazilian
// Portuguese for a Journey in "pt-BR", English for every other (naming the language for the
// agent).
import { isJourneyId, journeyLanguages, type JourneyLanguage } from "../preferences";
import { rootStore, updatePreferences } from "../store";
import type { SimpleKey } from "../texts";

export { journeyLanguages, type JourneyLanguage };

// In English, as the texts written for the agent name them; the page shows them with t().
export const languageNames: Readonly<Record<JourneyLanguage, SimpleKey>> = {
  en: "English",
  "pt-BR": "Brazilian Portuguese",
  es: "Spanish",
  fr: "French",
  de: "German",
  it: "Italian",
  nl: "Dutch",
  ru: "Russian",
  ja: "Japanese",
  ko: "Korean",
  zh: "Chinese",
};

export function isJourneyLanguage(value: unknown): value is JourneyLanguage {
  return typeof value === "string" && (journeyLanguages as readonly string[]).includes(value);
}

// The part of a language tag before its first "-" or "_", trimmed and lower-cased.
function primarySubtag(tag: string): string {
  return (tag.split(/[-_]/, 1)[0] ?? "").trim().toLowerCase();
}

// The first of the page's preferred languages that one of the table's matches by its
// primary subtag (Portuguese of Portugal gives Brazilian Portuguese), else English.
export function systemLanguage(preferred: readonly string[] = navigatorLanguages()): JourneyLanguage {
  for (const tag of preferred) {
    const wanted = primarySubtag(tag);
    if (wanted === "") continue;
    const match = journeyLanguages.find((code) => primarySubtag(code) === wanted);
    if (match !== undefined) return match;
  }
  return "en";
}

function navigatorLanguages(): readonly string[] {
  if (typeof navigator === "undefined") return [];
  if (navigator.languages.length > 0) return navigator.languages;
  return navigator.language === "" ? [] : [navigator.language];
}

// The language a new Journey's form starts with: the one chosen for new Journeys, else the
// system's.
export function newJourneyDefaultLanguage(preferred?: readonly string[]): JourneyLanguage {
  return rootStore.get().preferences.newJourneyLanguage ?? systemLanguage(preferred);
}

// The language the settings choose for new Journeys; null follows the system.
export function setNewJourneyLanguage(language: JourneyLanguage | null): void {
  updatePreferences((prefs) => {
    if ((prefs.newJourneyLanguage ?? null) === language) return prefs;
    const rest = { ...prefs };
    delete rest.newJourneyLanguage;
    return language === null ? rest : { ...rest, newJourneyLanguage: language };
  });
}

// The Journey's stored language, or null when it has none (its briefing's language is then
// left as it is).
export function storedJourneyLanguage(journeyId: string): JourneyLanguage | null {
  return rootStore.get().preferences.journeyLanguageById[journeyId] ?? null;
}

// An id the preferences' reader would drop is not stored: it would be lost at the next start.
export function storeJourneyLanguage(journeyId: string, language: JourneyLanguage): void {
  if (!isJourneyId(journeyId)) return;
  updatePreferences((prefs) =>
    prefs.journeyLanguageById[journeyId] === language
      ? prefs
      : { ...prefs, journeyLanguageById: { ...prefs.journeyLanguageById, [journeyId]: language } },
  );
}

export function dropJourneyLanguage(journeyId: string): void {
  updatePreferences((prefs) => {
    if (!(journeyId in prefs.journeyLanguageById)) return prefs;
    const rest = { ...prefs.journeyLanguageById };
    // eslint-disable-next-line @typescript-eslint/no-dynamic-delete -- a map keyed by Journey id
    delete rest[journeyId];
    return { ...prefs, journeyLanguageById: rest };
  });
}
