// A Journey's briefing: its languages, the app's two sections and the check of a briefing,
// and its reading and writing through the back end.
export {
  dropJourneyLanguage,
  isJourneyLanguage,
  journeyLanguages,
  languageNames,
  newJourneyDefaultLanguage,
  setNewJourneyLanguage,
  storeJourneyLanguage,
  storedJourneyLanguage,
  systemLanguage,
  type JourneyLanguage,
} from "./languages";
export {
  checkBriefing,
  checkLines,
  expectedSections,
  hasAppSection,
  languageSectionLines,
  mergeAppSections,
  shownBody,
  workingAgreementLines,
  LANGUAGE,
  LONG_BRIEFING,
  WORKING_AGREEMENT,
  type BriefingCheck,
  type BriefingLanguage,
  type FixedState,
} from "./sections";
export {
  readBriefing,
  rewriteAppSections,
  writeAppSections,
  writeBriefing,
  BRIEFING_INVALID,
  type Briefing,
  type SectionsOutcome,
} from "./service";
export { NewJourneyLanguageCard } from "./LanguageCard";
