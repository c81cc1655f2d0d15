// What a settled turn hands the sidebar: the catalog entry its reconciliation answered,
// put into the Journey's list only when it is that turn's conversation at its generation.
import { beforeEach, describe, expect, it } from "vitest";

import { resetRootStore, rootStore, updateJourneys } from "../store";
import { emptyList, reconciledInvalid } from "./conversations";
import { catalog, conversationEntry } from "./fixtures";
import { readCatalog } from "./threadRecord";
import { sidebarTurnPorts } from "./turnPorts";

const older = conversationEntry("travel", 1, { updatedAt: "2026-02-01T12:00:00.000Z", messageCount: 0 });
const newer = conversationEntry("travel", 2, { updatedAt: "2026-02-02T12:00:00.000Z", messageCount: 0 });
const turn = { journeyId: "travel", threadId: older.threadId, generation: 1 };
const titles = () => rootStore.get().journeys.lists.travel?.entries.map((entry) => `${entry.title}: ${String(entry.messageCount)}`);

beforeEach(() => {
  resetRootStore();
  // The list as the catalog's load leaves it.
  const entries = readCatalog(catalog("travel", [newer, older]), "travel");
  updateJourneys((slice) => ({ ...slice, lists: { travel: { ...emptyList(), status: "ready", entries } } }));
});

describe("the reconciled catalog entry", () => {
  it("replaces the turn's conversation in the list, which is newest first again", () => {
    sidebarTurnPorts.putCatalogEntry(turn, { ...older, messageCount: 2, updatedAt: "2026-02-03T12:00:00.000Z" });
    expect(titles()).toEqual(["Conversation 1: 2", "Conversation 2: 0"]);
  });

  it.each([
    ["of another conversation", { ...newer, messageCount: 2 }],
    ["at another generation", { ...older, authority: { ...older.authority, activeGeneration: 2 } }],
    ["of another Journey", { ...older, authority: { ...older.authority, generations: [{ ...older.authority.generations[0], activationReceipt: { journeyId: "elsewhere" } }] } }],
    ["that is not an entry", { title: "Conversation 1" }],
  ])("is refused with the reconciliation's sentence when it is %s, and the list stays", (_, answer) => {
    expect(() => {
      sidebarTurnPorts.putCatalogEntry(turn, answer);
    }).toThrow(reconciledInvalid);
    expect(titles()).toEqual(["Conversation 2: 0", "Conversation 1: 0"]);
  });
});
