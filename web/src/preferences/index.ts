// The application preferences: the document's reader and writer, the fitting to the
// registry and the chained saving.
export * from "./document";
export { fitPreferences } from "./fit";
export { isJourneyId } from "./journeyId";
export { normalizeDisplayName, readPreferences, type PreferencesReading } from "./read";
export { createSaveChain, type SaveChain } from "./saveChain";
export { preferencesStored, startPreferencesSaving } from "./saving";
export { preferencesDocumentText } from "./write";
