// Writing the preferences document: the whole record, in the table's key order, with
// the optional keys only when they hold a value.
import type { Preferences } from "./document";
import { normalizeDisplayName, preferencesSchemaVersion } from "./read";

export function preferencesDocumentText(preferences: Preferences, savedAt: Date): string {
  const { activeJourneyId, voiceInputDeviceId, newJourneyLanguage, appLanguage, ...rest } = preferences;
  // The name field keeps what is typed; the document keeps the name it makes.
  const userDisplayName =
    preferences.userDisplayName === undefined ? undefined : normalizeDisplayName(preferences.userDisplayName);
  const body: Record<string, unknown> = {
    pinnedJourneyIds: rest.pinnedJourneyIds,
    ...(activeJourneyId === undefined ? {} : { activeJourneyId }),
    recentJourneyIds: rest.recentJourneyIds,
    journeyListOrder: rest.journeyListOrder,
    sidebarCompact: rest.sidebarCompact,
    lastWorkedAtByJourneyId: rest.lastWorkedAtByJourneyId,
    applicationTheme: rest.applicationTheme,
    journeyAppearanceById: rest.journeyAppearanceById,
    voiceLanguage: rest.voiceLanguage,
    ...(voiceInputDeviceId === undefined ? {} : { voiceInputDeviceId }),
    expandedConversationJourneyIds: rest.expandedConversationJourneyIds,
    hiddenConversationIdsByJourneyId: rest.hiddenConversationIdsByJourneyId,
    lastConversationSelectionByJourneyId: rest.lastConversationSelectionByJourneyId,
    journeyViewById: rest.journeyViewById,
    hideOstrelHistory: rest.hideOstrelHistory,
    turnCompletionSound: rest.turnCompletionSound,
    turnCompletionToneId: rest.turnCompletionToneId,
    ...(userDisplayName === undefined ? {} : { userDisplayName }),
    extensions: rest.extensions,
    collapsedJourneyIds: rest.collapsedJourneyIds,
    hideInactiveJourneys: rest.hideInactiveJourneys,
    workedConversations: rest.workedConversations,
    journeyLanguageById: rest.journeyLanguageById,
    ...(newJourneyLanguage === undefined ? {} : { newJourneyLanguage }),
    ...(appLanguage === undefined ? {} : { appLanguage }),
    ...(rest.quitEndedTurns.length === 0 ? {} : { quitEndedTurns: rest.quitEndedTurns }),
  };
  return JSON.stringify(
    { schemaVersion: preferencesSchemaVersion, preferences: body, savedAt: savedAt.toISOString() },
    null,
    2,
  );
}
