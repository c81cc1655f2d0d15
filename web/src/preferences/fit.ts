// Fitting the preferences to the Journeys the registry holds: ids of Journeys that are
// gone are dropped everywhere.
import type { JourneyView, Preferences } from "./document";

const expandedPathLimit = 200;

function keepKnown(ids: string[], known: ReadonlySet<string>): string[] {
  return [...new Set(ids)].filter((id) => known.has(id));
}

function keepKnownKeys<T>(map: Record<string, T>, known: ReadonlySet<string>): Record<string, T> {
  return Object.fromEntries(Object.entries(map).filter(([id]) => known.has(id)));
}

function trimView(view: JourneyView): JourneyView {
  if (view.field === undefined || view.field.expandedPaths.length <= expandedPathLimit) {
    return view;
  }
  return { ...view, field: { ...view.field, expandedPaths: view.field.expandedPaths.slice(0, expandedPathLimit) } };
}

export function fitPreferences(preferences: Preferences, known: ReadonlySet<string>): Preferences {
  const fitted: Preferences = {
    ...preferences,
    pinnedJourneyIds: keepKnown(preferences.pinnedJourneyIds, known),
    recentJourneyIds: keepKnown(preferences.recentJourneyIds, known),
    expandedConversationJourneyIds: keepKnown(preferences.expandedConversationJourneyIds, known),
    collapsedJourneyIds: keepKnown(preferences.collapsedJourneyIds, known),
    lastWorkedAtByJourneyId: keepKnownKeys(preferences.lastWorkedAtByJourneyId, known),
    journeyAppearanceById: keepKnownKeys(preferences.journeyAppearanceById, known),
    hiddenConversationIdsByJourneyId: keepKnownKeys(preferences.hiddenConversationIdsByJourneyId, known),
    lastConversationSelectionByJourneyId: keepKnownKeys(preferences.lastConversationSelectionByJourneyId, known),
    journeyViewById: Object.fromEntries(
      Object.entries(keepKnownKeys(preferences.journeyViewById, known)).map(([id, view]) => [id, trimView(view)]),
    ),
    journeyLanguageById: keepKnownKeys(preferences.journeyLanguageById, known),
    workedConversations: preferences.workedConversations.filter((worked) => known.has(worked.journeyId)),
  };
  if (fitted.activeJourneyId !== undefined && !known.has(fitted.activeJourneyId)) {
    delete fitted.activeJourneyId;
  }
  return fitted;
}
