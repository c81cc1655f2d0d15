// The application preferences the back end keeps for the page, as the page holds them.
import { languages, type Language } from "../texts";

export { languages as appLanguages, type Language as AppLanguage };

export const themeIds = [
  "channel",
  "tide",
  "violet",
  "ember",
  "forest",
  "slate",
  "daylight",
  "mist",
  "parchment",
] as const;
export type ThemeId = (typeof themeIds)[number];

export const voiceLanguages = ["auto", "pt", "en", "es", "fr", "de", "it", "nl", "ru", "ja", "ko", "zh"] as const;
export type VoiceLanguage = (typeof voiceLanguages)[number];

export const journeyLanguages = ["en", "pt-BR", "es", "fr", "de", "it", "nl", "ru", "ja", "ko", "zh"] as const;
export type JourneyLanguage = (typeof journeyLanguages)[number];

export const journeyIconIds = [
  "orb",
  "compass",
  "spark",
  "book",
  "pen",
  "code",
  "leaf",
  "heart",
  "star",
  "mountain",
  "wave",
  "anchor",
] as const;
export type JourneyIconId = (typeof journeyIconIds)[number];

export const toneIds = ["chime", "rise", "bell"] as const;
export type ToneId = (typeof toneIds)[number];

export type JourneyAppearance = { kind: "custom" } | { kind: "system"; icon: JourneyIconId };

export interface ConversationSelection {
  kind: "desktop_conversation" | "ostrel_history";
  conversationId: string;
}

export type Altitude = "operational" | "tactical" | "strategic";
export type OperationalSurface = "chat" | "artifacts" | "canvas" | "velmor";

export interface FieldView {
  expandedPaths: string[];
  place: { kind: "briefing" } | { kind: "node"; relativePath: string };
  previewExpanded: boolean;
}

export interface JourneyView {
  altitude?: Altitude;
  operationalSurface?: OperationalSurface;
  field?: FieldView;
}

export interface WorkedConversation {
  journeyId: string;
  threadId: string;
  title?: string;
  lastWorkedAt: string;
}

export interface Extensions {
  agentField: boolean;
  agentCanvas: boolean;
}

export interface Preferences {
  pinnedJourneyIds: string[];
  activeJourneyId?: string;
  recentJourneyIds: string[];
  journeyListOrder: "recent" | "tree";
  sidebarCompact: boolean;
  lastWorkedAtByJourneyId: Record<string, string>;
  applicationTheme: ThemeId;
  journeyAppearanceById: Record<string, JourneyAppearance>;
  voiceLanguage: VoiceLanguage;
  voiceInputDeviceId?: string;
  expandedConversationJourneyIds: string[];
  hiddenConversationIdsByJourneyId: Record<string, string[]>;
  lastConversationSelectionByJourneyId: Record<string, ConversationSelection>;
  journeyViewById: Record<string, JourneyView>;
  hideOstrelHistory: boolean;
  turnCompletionSound: boolean;
  turnCompletionToneId: ToneId;
  userDisplayName?: string;
  extensions: Extensions;
  collapsedJourneyIds: string[];
  hideInactiveJourneys: boolean;
  workedConversations: WorkedConversation[];
  journeyLanguageById: Record<string, JourneyLanguage>;
  newJourneyLanguage?: JourneyLanguage;
  // The language of the app's own screens, when the person chose one; else the system's.
  appLanguage?: Language;
  // The turns that were working when a quit was asked, kept until the next start tells
  // each conversation what became of its turn.
  quitEndedTurns: QuitEndedTurn[];
}

// A turn a quit may have ended: its conversation and the message it answered, by its id
// and by its words (a message read back from Pi's session after a start has Pi's id).
export interface QuitEndedTurn {
  journeyId: string;
  threadId: string;
  userMessageId: string;
  text: string;
}

export function defaultPreferences(): Preferences {
  return {
    pinnedJourneyIds: [],
    recentJourneyIds: [],
    journeyListOrder: "recent",
    sidebarCompact: false,
    lastWorkedAtByJourneyId: {},
    applicationTheme: "channel",
    journeyAppearanceById: {},
    voiceLanguage: "auto",
    expandedConversationJourneyIds: [],
    hiddenConversationIdsByJourneyId: {},
    lastConversationSelectionByJourneyId: {},
    journeyViewById: {},
    hideOstrelHistory: false,
    turnCompletionSound: true,
    turnCompletionToneId: "chime",
    extensions: { agentField: false, agentCanvas: false },
    collapsedJourneyIds: [],
    hideInactiveJourneys: true,
    workedConversations: [],
    journeyLanguageById: {},
    quitEndedTurns: [],
  };
}
