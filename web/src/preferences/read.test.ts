import { describe, expect, it } from "vitest";

import { defaultPreferences, fitPreferences, preferencesDocumentText, readPreferences, type Preferences } from ".";

// A document the reader accepts, with one value of every key that is not its default.
function storedPreferences(): Record<string, unknown> {
  return {
    pinnedJourneyIds: ["alpha", "beta"],
    activeJourneyId: "beta",
    recentJourneyIds: ["beta", "alpha"],
    journeyListOrder: "tree",
    sidebarCompact: true,
    lastWorkedAtByJourneyId: { alpha: "2025-03-01T10:00:00.000Z" },
    applicationTheme: "mist",
    journeyAppearanceById: { alpha: { kind: "system", icon: "leaf" }, beta: { kind: "custom" } },
    voiceLanguage: "pt",
    voiceInputDeviceId: "mic-1",
    expandedConversationJourneyIds: ["alpha"],
    hiddenConversationIdsByJourneyId: { alpha: ["c1", "c1", "c2"], beta: [] },
    lastConversationSelectionByJourneyId: { alpha: { kind: "ostrel_history", conversationId: "h1" } },
    journeyViewById: {
      alpha: { altitude: "operational", operationalSurface: "artifacts" },
      beta: { field: { expandedPaths: ["docs", "docs/a.md"], place: { kind: "node", relativePath: "docs/a.md" }, previewExpanded: true } },
    },
    hideOstrelHistory: true,
    turnCompletionSound: false,
    turnCompletionToneId: "bell",
    userDisplayName: "  Ada   Lovelace ",
    extensions: { agentField: true, agentCanvas: "yes" },
    collapsedJourneyIds: ["alpha"],
    hideInactiveJourneys: false,
    workedConversations: [{ journeyId: "alpha", threadId: "t1", title: "Plan", lastWorkedAt: "2025-03-01T10:00:00Z" }],
    journeyLanguageById: { alpha: "pt-BR", beta: "xx" },
    quitEndedTurns: [{ journeyId: "alpha", threadId: "t1", userMessageId: "user-1", text: "plan the beds" }],
    newJourneyLanguage: "de",
    somethingElse: 42,
  };
}

function documentText(preferences: Record<string, unknown>, top: Record<string, unknown> = {}): string {
  return JSON.stringify({ schemaVersion: "0.1.0", preferences, savedAt: "2025-03-01T10:00:00.000Z", ...top });
}

function read(text: string | null): Preferences {
  return readPreferences(text).preferences;
}

describe("reading the preferences document", () => {
  it("takes every valid value, normalizes the name and drops what the rules drop", () => {
    const reading = readPreferences(documentText(storedPreferences()));
    expect(reading.outcome).toBe("accepted");
    expect(reading.preferences).toEqual({
      ...defaultPreferences(),
      pinnedJourneyIds: ["alpha", "beta"],
      activeJourneyId: "beta",
      recentJourneyIds: ["beta", "alpha"],
      journeyListOrder: "tree",
      sidebarCompact: true,
      lastWorkedAtByJourneyId: { alpha: "2025-03-01T10:00:00.000Z" },
      applicationTheme: "mist",
      journeyAppearanceById: { alpha: { kind: "system", icon: "leaf" }, beta: { kind: "custom" } },
      voiceLanguage: "pt",
      voiceInputDeviceId: "mic-1",
      expandedConversationJourneyIds: ["alpha"],
      hiddenConversationIdsByJourneyId: { alpha: ["c1", "c2"] },
      lastConversationSelectionByJourneyId: { alpha: { kind: "ostrel_history", conversationId: "h1" } },
      journeyViewById: {
        alpha: { altitude: "operational", operationalSurface: "artifacts" },
        beta: { field: { expandedPaths: ["docs", "docs/a.md"], place: { kind: "node", relativePath: "docs/a.md" }, previewExpanded: true } },
      },
      hideOstrelHistory: true,
      turnCompletionSound: false,
      turnCompletionToneId: "bell",
      userDisplayName: "Ada Lovelace",
      extensions: { agentField: true, agentCanvas: false },
      collapsedJourneyIds: ["alpha"],
      hideInactiveJourneys: false,
      workedConversations: [{ journeyId: "alpha", threadId: "t1", title: "Plan", lastWorkedAt: "2025-03-01T10:00:00Z" }],
      journeyLanguageById: { alpha: "pt-BR" },
      newJourneyLanguage: "de",
      quitEndedTurns: [{ journeyId: "alpha", threadId: "t1", userMessageId: "user-1", text: "plan the beds" }],
    });
  });

  it("reads no file as the defaults, accepted", () => {
    expect(readPreferences(null)).toEqual({ outcome: "accepted", preferences: defaultPreferences() });
  });

  // Each of these refuses the whole document: pins and everything else go back to the defaults.
  it.each<[string, (prefs: Record<string, unknown>) => void, Record<string, unknown>?]>([
    ["an unknown theme", (p) => { p.applicationTheme = "neon"; }],
    ["a missing journeyListOrder", (p) => { delete p.journeyListOrder; }],
    ["a missing pinnedJourneyIds", (p) => { delete p.pinnedJourneyIds; }],
    ["a missing recentJourneyIds", (p) => { delete p.recentJourneyIds; }],
    ["nine recent Journeys", (p) => { p.recentJourneyIds = ["a", "b", "c", "d", "e", "f", "g", "h", "i"]; }],
    ["a pin that is not a string", (p) => { p.pinnedJourneyIds = ["alpha", 3]; }],
    ["an active Journey that is not a string", (p) => { p.activeJourneyId = null; }],
    ["a compact flag that is not a boolean", (p) => { p.sidebarCompact = "true"; }],
    ["a last-worked time that is no date", (p) => { p.lastWorkedAtByJourneyId = { alpha: "yesterday" }; }],
    ["a blank last-worked id", (p) => { p.lastWorkedAtByJourneyId = { " ": "2025-03-01T10:00:00Z" }; }],
    ["an appearance key with a dot", (p) => { p.journeyAppearanceById = { "a.b": { kind: "custom" } }; }],
    ["an appearance with an extra key", (p) => { p.journeyAppearanceById = { alpha: { kind: "custom", icon: "leaf" } }; }],
    ["an unknown icon", (p) => { p.journeyAppearanceById = { alpha: { kind: "system", icon: "rocket" } }; }],
    ["an unknown voice language", (p) => { p.voiceLanguage = "pt-BR"; }],
    ["another schema version", () => undefined, { schemaVersion: "0.2.0" }],
    ["preferences that are an array", () => undefined, { preferences: [] }],
    ["a savedAt that is not a string", () => undefined, { savedAt: 0 }],
  ])("refuses %s", (_, change, top) => {
    const prefs = storedPreferences();
    change(prefs);
    const text = documentText(prefs, top);
    const reading = readPreferences(text);
    expect(reading.outcome).toBe("refused");
    expect(reading.preferences).toEqual(defaultPreferences());
  });

  it.each(["", "{", "null", "[]", '"text"'])("refuses the text %j", (text) => {
    expect(readPreferences(text)).toMatchObject({ outcome: "refused", preferences: defaultPreferences() });
  });

  // Each of these falls back alone: the other values, pins included, stay.
  it.each<[string, string, unknown, unknown]>([
    ["hiddenConversationIdsByJourneyId", "a blank conversation id", { alpha: ["c1", " "] }, {}],
    ["hiddenConversationIdsByJourneyId", "a map that is a list", [["c1"]], {}],
    ["lastConversationSelectionByJourneyId", "an unknown kind", { alpha: { kind: "other", conversationId: "x" } }, {}],
    ["lastConversationSelectionByJourneyId", "an extra key", { alpha: { kind: "ostrel_history", conversationId: "x", at: 1 } }, {}],
    ["voiceInputDeviceId", "an empty device", "", undefined],
    ["voiceInputDeviceId", "a device of 257 characters", "d".repeat(257), undefined],
    ["expandedConversationJourneyIds", "a list with a number", ["alpha", 1], []],
    ["turnCompletionSound", "a sound flag that is text", "on", true],
    ["turnCompletionToneId", "the failure tone", "failure", "chime"],
    ["hideInactiveJourneys", "a missing flag", undefined, true],
    ["workedConversations", "a title of 513 characters", [{ journeyId: "a", threadId: "t", title: "x".repeat(513), lastWorkedAt: "2025-01-01" }], []],
    ["workedConversations", "a blank thread", [{ journeyId: "a", threadId: "", lastWorkedAt: "2025-01-01" }], []],
    ["userDisplayName", "a name of spaces", "   ", undefined],
    ["newJourneyLanguage", "a voice language code", "pt", undefined],
    ["journeyViewById", "a map that is text", "alpha", {}],
    ["quitEndedTurns", "a turn without its message", [{ journeyId: "alpha", threadId: "t1" }], []],
    ["quitEndedTurns", "seventeen turns", Array.from({ length: 17 }, () => ({ journeyId: "alpha", threadId: "t1", userMessageId: "u1", text: "x" })), []],
  ])("lets %s with %s fall back alone", (key, _, value, expected) => {
    const prefs = Object.fromEntries(Object.entries(storedPreferences()).filter(([name]) => name !== key));
    if (value !== undefined) {
      prefs[key] = value;
    }
    const reading = readPreferences(documentText(prefs));
    expect(reading.outcome).toBe("accepted");
    expect((reading.preferences as unknown as Record<string, unknown>)[key]).toEqual(expected);
    expect(reading.preferences.pinnedJourneyIds).toEqual(["alpha", "beta"]);
    expect(reading.preferences.applicationTheme).toBe("mist");
  });

  it.each([
    ["name", "recent"],
    ["recent", "recent"],
    ["tree", "tree"],
  ])("reads the list order %s as %s", (stored, expected) => {
    expect(read(documentText({ ...storedPreferences(), journeyListOrder: stored })).journeyListOrder).toBe(expected);
  });

  it("keeps Journey views field by field and skips views with nothing valid", () => {
    const views = read(
      documentText({
        ...storedPreferences(),
        journeyViewById: {
          alpha: { altitude: "sideways", operationalSurface: "canvas" },
          beta: { altitude: "tactical", field: { expandedPaths: ["../up"], place: { kind: "briefing" }, previewExpanded: false } },
          gamma: { altitude: "nowhere" },
          delta: { field: { expandedPaths: [], place: { kind: "node", relativePath: "" }, previewExpanded: false } },
          eps: { field: { expandedPaths: ["/abs"], place: { kind: "briefing" }, previewExpanded: false } },
          zeta: { field: { expandedPaths: ["a//b"], place: { kind: "briefing" }, previewExpanded: false } },
          eta: "chat",
        },
      }),
    ).journeyViewById;
    expect(views).toEqual({
      alpha: { operationalSurface: "canvas" },
      beta: { altitude: "tactical" },
      delta: { field: { expandedPaths: [], place: { kind: "node", relativePath: "" }, previewExpanded: false } },
    });
  });

  it("keeps appearance and language entries of ids the back end accepts beyond the page's own pattern", () => {
    const prefs = read(
      documentText({
        ...storedPreferences(),
        journeyAppearanceById: { My_Journey: { kind: "custom" }, ["a".repeat(90)]: { kind: "custom" } },
        journeyLanguageById: { My_Journey: "en", "bad id": "en" },
      }),
    );
    expect(Object.keys(prefs.journeyAppearanceById)).toEqual(["My_Journey", "a".repeat(90)]);
    expect(prefs.journeyLanguageById).toEqual({ My_Journey: "en" });
  });

  it("writes what it reads back unchanged, with two-space indentation and the save time", () => {
    const prefs = read(documentText(storedPreferences()));
    const text = preferencesDocumentText(prefs, new Date("2025-04-02T08:09:10.000Z"));
    expect(text).toContain('\n  "schemaVersion": "0.1.0"');
    expect(JSON.parse(text)).toMatchObject({ schemaVersion: "0.1.0", savedAt: "2025-04-02T08:09:10.000Z" });
    expect(read(text)).toEqual(prefs);
    const bare = JSON.parse(preferencesDocumentText(defaultPreferences(), new Date(0))) as { preferences: object };
    for (const key of ["activeJourneyId", "voiceInputDeviceId", "userDisplayName", "newJourneyLanguage", "quitEndedTurns"]) {
      expect(bare.preferences).not.toHaveProperty(key);
    }
  });
});

describe("fitting the preferences to the registry", () => {
  it("keeps only Journeys the registry holds, first occurrence first, and 200 expanded paths", () => {
    const prefs = read(documentText(storedPreferences()));
    prefs.pinnedJourneyIds = ["gone", "alpha", "alpha"];
    prefs.journeyViewById = {
      alpha: { field: { expandedPaths: Array.from({ length: 250 }, (_, i) => `p${String(i)}`), place: { kind: "briefing" }, previewExpanded: false } },
      gone: { altitude: "operational" },
    };
    const fitted = fitPreferences(prefs, new Set(["alpha"]));
    expect(fitted.pinnedJourneyIds).toEqual(["alpha"]);
    expect(fitted.recentJourneyIds).toEqual(["alpha"]);
    expect(fitted.activeJourneyId).toBeUndefined();
    expect(Object.keys(fitted.journeyAppearanceById)).toEqual(["alpha"]);
    expect(Object.keys(fitted.journeyViewById)).toEqual(["alpha"]);
    expect(fitted.journeyViewById.alpha?.field?.expandedPaths).toHaveLength(200);
    expect(fitted.journeyLanguageById).toEqual({ alpha: "pt-BR" });
    expect(fitted.workedConversations).toHaveLength(1);
    expect(fitPreferences(prefs, new Set(["beta"])).workedConversations).toEqual([]);
    expect(fitPreferences(prefs, new Set(["beta"])).activeJourneyId).toBe("beta");
  });
});
