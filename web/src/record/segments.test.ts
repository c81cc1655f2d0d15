import { beforeEach, describe, expect, it } from "vitest";

import { FakeShell } from "../testing/fakeShell";
import { readStoredConversation } from "./document";
import { conversation, readyThread } from "./fixtures";
import {
  acceptSegmentManifest,
  loadConversationSegments,
  refreshConversationSegments,
  splitIntoSegmentProjections,
} from "./segments";
import type { ConversationSegment, ConversationSegmentManifest, DedicatedConversation, Json } from "./types";

const thread = readyThread();
const authority = { journeyId: "garden", threadId: thread.threadId, generation: 2, piSessionId: "pi-session-garden-2" };
const coordinates = { journeyId: "garden", threadId: thread.threadId, generation: 2, sessionId: "pi-session-garden-2", sessionFile: "/s.jsonl" };

function closed(n: number, change: { [K in keyof ConversationSegment]?: ConversationSegment[K] | undefined } = {}): ConversationSegment {
  const segment = { segment: n, segmentId: `segment-${String(n)}`, status: "closed", compactionEntryId: `c${String(n)}`, retainedTailFromEntryId: `t${String(n)}`, ...change };
  // A key given as undefined is left out, as a stored manifest would lack it.
  return JSON.parse(JSON.stringify(segment)) as ConversationSegment;
}

function manifest(segments: ConversationSegment[]): ConversationSegmentManifest {
  const last = segments.length - 1;
  return {
    ...authority,
    schemaVersion: "1.0.0",
    sourceEntryCount: 40,
    segments: segments.map((segment, at) => (at === last ? { ...segment, status: "current" } : segment)),
  };
}

function turnId(made: DedicatedConversation, at: number): string {
  return made.reconciliation.turns[at]?.turnId ?? "missing";
}

describe("a segment manifest", () => {
  it.each<[string, unknown, string]>([
    ["a list", [], "not_an_object"],
    ["another schema", { ...manifest([closed(1)]), schemaVersion: "2.0.0" }, "schema_version"],
    ["another generation", { ...manifest([closed(1)]), generation: 3 }, "authority_mismatch (generation)"],
    ["no segments", { ...manifest([closed(1)]), segments: [] }, "segment_count"],
    ["a segment out of sequence", manifest([closed(1), closed(3)]), "segment_sequence (segment 2)"],
    ["a bad coordinate", manifest([closed(1, { firstTurnId: "-turn" })]), "coordinate_invalid (segment 1, firstTurnId)"],
    ["a closed segment without its compaction", manifest([closed(1), closed(2, { compactionEntryId: undefined }), closed(3)]), "closed_checkpoint_missing (segment 2)"],
    ["a long summary", manifest([closed(1, { summaryHead: "x".repeat(401) })]), "chapter_summary_invalid (segment 1)"],
    ["a bad time", manifest([closed(1, { closedAt: "yesterday" })]), "chapter_timestamp_invalid (segment 1, closedAt)"],
  ])("is rejected as %s", (_, value, rejection) => {
    expect(() => acceptSegmentManifest(JSON.parse(JSON.stringify(value)), authority)).toThrow(new Error(rejection));
  });

  describe("from the back end", () => {
    let shell: FakeShell;
    beforeEach(() => {
      shell = new FakeShell().install();
    });

    it("is absent, a manifest, or unreadable with its reason", async () => {
      shell.resolves("load_conversation_segments", null);
      expect(await loadConversationSegments(coordinates)).toEqual({ kind: "absent" });
      expect(shell.calls[0]?.args).toEqual({ journeyId: "garden", threadId: thread.threadId, generation: 2, sessionId: "pi-session-garden-2" });
      shell.resolves("load_conversation_segments", manifest([closed(1)]));
      expect((await loadConversationSegments(coordinates)).kind).toBe("manifest");
      shell.resolves("load_conversation_segments", { ...manifest([closed(1)]), sourceEntryCount: -1 });
      expect(await loadConversationSegments(coordinates)).toEqual({ kind: "unreadable", rejection: "source_entry_count" });
      shell.resolves("refresh_conversation_segments", { ...manifest([closed(1)]), piSessionId: "pi-x" });
      await expect(refreshConversationSegments(coordinates)).rejects.toThrow(
        "The chapters read back from the session do not fit this conversation.",
      );
    });
  });
});

describe("splitting a conversation into segment projections", () => {
  const made = conversation(5);

  function payloads(value: ConversationSegmentManifest, from: DedicatedConversation = made) {
    return splitIntoSegmentProjections(from, value).map((projection) => {
      const read = readStoredConversation(projection.payload);
      if (read.kind !== "accepted") throw new Error("a projection did not read back");
      return { id: projection.segmentId, status: projection.status, document: read.document };
    });
  }

  it("projects from the segment after the last whose first turn is unknown", () => {
    const value = manifest([closed(1, { firstTurnId: "turn-from-before" }), closed(2, { firstTurnId: turnId(made, 3) })]);
    const [only, ...rest] = payloads(value);
    expect(rest).toEqual([]);
    expect(only?.id).toBe("segment-2");
    expect(only?.document.conversation.reconciliation.turns.map((turn) => turn.turnId)).toEqual([turnId(made, 3), turnId(made, 4)]);
    expect(only?.document.conversation.messages).toHaveLength(4);
    expect(only?.document.savedAt).toBe(made.createdAt);
  });

  it("splits at each segment's first turn; a segment without one starts where the next does", () => {
    const value = manifest([closed(1, { firstTurnId: turnId(made, 0) }), closed(2), closed(3, { firstTurnId: turnId(made, 2) })]);
    const counts = payloads(value).map((part) => [part.id, part.status, part.document.conversation.reconciliation.turns.length]);
    expect(counts).toEqual([
      ["segment-1", "closed", 2],
      ["segment-2", "closed", 0],
      ["segment-3", "current", 3],
    ]);
    expect(payloads(manifest([closed(1)]))[0]?.document.conversation.messages).toHaveLength(10);
  });

  it("carries the conversation's identity where the publish checks it, at the document's top level", () => {
    const [only] = splitIntoSegmentProjections(made, manifest([closed(1)]));
    const document = JSON.parse(only?.payload ?? "null") as { liveIdentity?: Record<string, unknown>; conversation: { id: string; journeyId: string } };
    // The publish's pointers: /liveIdentity/journeyId, harnessConversationId, generation, piSessionId.
    expect(document.liveIdentity).toEqual(made.liveIdentity);
    expect(document.liveIdentity?.harnessConversationId).toBe(document.conversation.id);
  });

  it("refuses starts that go back, and another conversation's manifest", () => {
    const backwards = manifest([closed(1, { firstTurnId: turnId(made, 3) }), closed(2, { firstTurnId: turnId(made, 1) })]);
    expect(() => splitIntoSegmentProjections(made, backwards)).toThrow("The chapters' turns are out of order.");
    expect(() => splitIntoSegmentProjections(made, { ...manifest([closed(1)]), piSessionId: "pi-x" })).toThrow(
      "The chapters belong to another session of this conversation.",
    );
  });

  it("keeps each segment's own evidence", () => {
    const evidence = (n: number): Json => {
      const turn = made.reconciliation.turns[n];
      return {
        schemaVersion: "0.1.0",
        journeyId: "garden",
        generation: 2,
        runId: turn?.runId,
        turnId: turn?.turnId,
        assistantMessageId: turn?.harness.assistantMessageId,
        projection: { status: "completed", operations: [{ id: "op", name: "read", status: "completed" }], reasoningSummaries: [], activityOrder: [] },
      };
    };
    const withEvidence = {
      ...made,
      terminalAgentActionEvidence: Object.fromEntries([0, 4].map((n) => [String(evidence(n).assistantMessageId), evidence(n)])),
    } as unknown as DedicatedConversation;
    const value = manifest([closed(1, { firstTurnId: turnId(made, 0) }), closed(2, { firstTurnId: turnId(made, 3) })]);
    const kept = payloads(value, withEvidence).map((part) => Object.keys(part.document.conversation.terminalAgentActionEvidence ?? {}));
    expect(kept).toEqual([[evidence(0).assistantMessageId], [evidence(4).assistantMessageId]]);
  });
});
