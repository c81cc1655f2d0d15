import { describe, expect, it } from "vitest";

import { readStoredConversation, storedDocumentText } from "./document";
import { conversation, storedJson, turnIds } from "./fixtures";
import type { Json } from "./types";

type Change = (document: Json & { conversation: Json & { messages: Json[]; liveIdentity: Json; reconciliation: Json } }) => void;

function read(change: Change, schemaVersion = "0.9.0") {
  const document = storedJson(conversation(1), schemaVersion) as Parameters<Change>[0];
  change(document);
  return readStoredConversation(JSON.stringify(document));
}

const provenance = {
  schemaVersion: "0.1.0",
  attachmentId: "att-1",
  journeyId: "garden",
  relativePath: "notes/plan.md",
  displayName: "plan.md",
  mediaType: "text/markdown",
  sizeBytes: 120,
  sha256: "a".repeat(64),
  capturedAt: "2026-03-01T09:00:00.000Z",
};

const fileReference = {
  schemaVersion: "0.2.0",
  attachmentId: "file-0123456789abcdef01234567",
  journeyId: "garden",
  absolutePath: "/home/u/plan.pdf",
  displayName: "plan.pdf",
  sizeBytes: 2048,
  selectedAt: "2026-03-01T09:00:00.000Z",
  kind: "file",
};

function attach(attachment: unknown): Change {
  return (document) => {
    const first = document.conversation.messages[0];
    if (first !== undefined) first.attachments = [attachment];
  };
}

describe("a stored conversation", () => {
  it("reads back what was saved, without the presentation maps", () => {
    const saved = {
      ...conversation(1),
      responseModels: { x: "model" },
      chapterDividers: [],
      importedActivity: { events: [] },
    };
    const read = readStoredConversation(storedDocumentText(saved, "2026-03-01T11:00:00.000Z"));
    expect(read.kind).toBe("accepted");
    if (read.kind !== "accepted") return;
    const back = read.document.conversation;
    expect(back.messages).toEqual(saved.messages);
    expect(back.liveIdentity).toEqual(saved.liveIdentity);
    expect(back.reconciliation).toEqual(saved.reconciliation);
    expect(back.importedActivity).toEqual({ events: [] });
    expect("responseModels" in back || "chapterDividers" in back).toBe(false);
    expect(read.document.savedAt).toBe("2026-03-01T11:00:00.000Z");
  });

  it("is read as absent when nothing is stored, and as damaged when what is stored cannot be read back", () => {
    expect(readStoredConversation(null)).toEqual({ kind: "absent" });
    expect(readStoredConversation("{")).toEqual({ kind: "damaged", reason: "The stored conversation is not JSON." });
  });

  it.each<[string, Change, string?]>([
    ["of an unknown schema", (d) => (d.schemaVersion = "1.0.0")],
    ["without a message list", (d) => (d.conversation.messages = {} as Json[])],
    ["with a message of another role", (d) => ((d.conversation.messages[0] as Json).role = "system")],
    ["whose reconciliation names another Pi session", (d) => (((d.conversation.reconciliation as { authority: Json }).authority).piSessionId = "pi-other")],
    ["whose live identity is another conversation's", (d) => (d.conversation.liveIdentity.harnessConversationId = "desktop-thread-other-0001")],
    ["of generation 0", (d) => (d.conversation.liveIdentity.generation = 0)],
    ["without a companion conversation", (d) => Reflect.deleteProperty(d.conversation.liveIdentity, "ostrelConversationId")],
    ["with a turn twice", (d) => {
      const ledger = d.conversation.reconciliation as { turns: Json[] };
      ledger.turns.push({ ...(ledger.turns[0] as Json) });
    }],
    ["with a failed commit without its code", (d) => {
      (((d.conversation.reconciliation as { turns: Json[] }).turns[0] as Json).pi as Json).state = "failed";
    }],
    ["with an unknown reason code", (d) => ((d.conversation.reconciliation).reasonCodes = ["gone_missing"])],
    ["with a companion checkpoint of another conversation", (d) => {
      ((d.conversation.reconciliation).checkpoints as Json).ostrel = { conversationId: "ostrel-other", messageCount: 0 };
    }],
    ["with a legacy attachment of another Journey", attach({ ...provenance, journeyId: "travel" }), "Legacy attachment provenance is invalid or belongs to another Journey."],
    ["with a legacy attachment that is not an object", attach("plan.md"), "Legacy attachment provenance is invalid."],
    ["with a file reference of another Journey", attach({ ...fileReference, journeyId: "travel" }), "File attachment is invalid or belongs to another Journey."],
  ])("is damaged when %s", (_, change, reason) => {
    const outcome = read(change);
    expect(outcome.kind).toBe("damaged");
    if (reason !== undefined) expect(outcome).toEqual({ kind: "damaged", reason });
  });

  it.each([
    ["0.5.0", provenance, "Legacy conversations cannot carry attachments."],
    ["0.6.0", provenance, null],
    ["0.6.0", fileReference, "File references require conversation schema 0.7.0 or newer."],
    ["0.7.0", fileReference, null],
    ["0.9.0", { ...fileReference, kind: "image" }, "File attachment image preview is inconsistent."],
  ])("of schema %s carries an attachment as its schema allows", (schema, attachment, refusal) => {
    const outcome = read(attach(attachment), schema);
    expect(outcome).toEqual(refusal === null ? expect.objectContaining({ kind: "accepted" }) : { kind: "damaged", reason: refusal });
  });

  it("commits the harness side of a turn Pi committed, and raises the checkpoint's count", () => {
    const outcome = read((d) => {
      const ledger = d.conversation.reconciliation as { turns: Json[]; checkpoints: Json };
      (ledger.turns[0] as Json).pi = { state: "committed", userEntryId: "e-u", assistantEntryId: "e-a", leafEntryId: "e-a", committedAt: "2026-03-01T10:02:00.000Z" };
      ledger.checkpoints.harness = { messageCount: 0, committedTurnCount: 0 };
    });
    expect(outcome.kind).toBe("accepted");
    if (outcome.kind !== "accepted") return;
    const ledger = outcome.document.conversation.reconciliation;
    expect(ledger.turns[0]?.harness).toMatchObject({ state: "committed", committedAt: "2026-03-01T10:02:00.000Z" });
    expect(ledger.checkpoints.harness?.committedTurnCount).toBe(1);
  });

  it("drops evidence and steering that do not belong to its turns, and a missing save time reads as the epoch", () => {
    const ids = turnIds(1);
    const evidence = (assistantMessageId: string, runId = ids.runId) => ({
      schemaVersion: "0.1.0",
      journeyId: "garden",
      generation: 2,
      runId,
      turnId: ids.turnId,
      assistantMessageId,
      projection: { status: "completed", operations: [{ id: "op1", name: "read", status: "completed" }], reasoningSummaries: [], activityOrder: [] },
    });
    const steering = (sequence: number, requestId = `steer-${ids.runId}-${String(sequence)}`) => ({
      schemaVersion: "0.1.0",
      requestId,
      sequence,
      journeyId: "garden",
      generation: 2,
      runId: ids.runId,
      turnId: ids.turnId,
      assistantMessageId: ids.assistantMessageId,
      text: "also check the tests",
      status: "applied",
      createdAt: "2026-03-01T10:00:02.000Z",
      updatedAt: "2026-03-01T10:00:03.000Z",
    });
    const change: Change = (d) => {
      Reflect.deleteProperty(d, "savedAt");
      d.conversation.terminalAgentActionEvidence = {
        [ids.assistantMessageId]: evidence(ids.assistantMessageId),
        "assistant-elsewhere": evidence("assistant-elsewhere"),
        [`${ids.assistantMessageId}-x`]: evidence(ids.assistantMessageId),
      };
      d.conversation.steeringEvidence = [steering(2), steering(1), steering(1, "steer-again"), { ...steering(3), generation: 1 }];
      d.conversation.authoritativeContextStats = { piSessionId: "pi", generation: 2, providerModel: "m", capturedAt: "t", usage: { tokens: "many" } };
    };
    const outcome = read(change);
    expect(outcome.kind).toBe("accepted");
    if (outcome.kind !== "accepted") return;
    const back = outcome.document.conversation;
    expect(Object.keys(back.terminalAgentActionEvidence ?? {})).toEqual([ids.assistantMessageId]);
    expect(back.steeringEvidence?.map((request) => request.requestId)).toEqual([`steer-${ids.runId}-1`, `steer-${ids.runId}-2`]);
    expect(back.authoritativeContextStats).toBeUndefined();
    expect(outcome.document.savedAt).toBe("1970-01-01T00:00:00.000Z");

    const older = read(change, "0.7.0");
    expect(older.kind === "accepted" && older.document.conversation.terminalAgentActionEvidence).toBeUndefined();
    expect(older.kind === "accepted" && older.document.schemaVersion).toBe("0.9.0");
  });
});
