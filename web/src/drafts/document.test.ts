import { describe, expect, it } from "vitest";

import {
  buildDocument,
  characterCount,
  cutText,
  DraftsDocumentError,
  invalidPayload,
  malformedJson,
  readDocument,
} from "./document";
import { draftKey, invalidConversationId, invalidJourneyId, keyBelongsToJourney } from "./keys";

const savedAt = "2026-03-01T10:00:00.000Z";
const doc = (fields: Record<string, unknown>) => JSON.stringify(fields);
const long = (n: number, unit = "a") => unit.repeat(n);

describe("the drafts document", () => {
  it("is written with two-space indentation, 1.0.0 without queued messages", () => {
    const text = buildDocument({ drafts: { j1: "hello" }, queued: {} }, new Date(savedAt));
    expect(text).toBe(
      ["{", '  "schemaVersion": "1.0.0",', '  "drafts": {', '    "j1": "hello"', "  },", `  "savedAt": "${savedAt}"`, "}"].join(
        "\n",
      ),
    );
  });

  it("is 1.1.0 with queued exactly while a queue holds messages, and reads back", () => {
    const text = buildDocument({ drafts: {}, queued: { j1: ["first", "second"], j2: [] } }, new Date(savedAt));
    const parsed = JSON.parse(text) as Record<string, unknown>;
    expect(parsed.schemaVersion).toBe("1.1.0");
    expect(parsed.queued).toEqual({ j1: ["first", "second"] });
    expect(readDocument(text)).toEqual({ drafts: {}, queued: { j1: ["first", "second"] } });
  });

  it("leaves out what the store would refuse rather than have it refuse the whole save", () => {
    const text = buildDocument(
      {
        drafts: { ok: "kept", empty: "", "bad key": "dropped", [long(641)]: "key too long" },
        queued: { blank: ["  "], many: Array.from({ length: 21 }, () => "m") },
      },
      new Date(savedAt),
    );
    expect(readDocument(text)).toEqual({ drafts: { ok: "kept" }, queued: {} });
    expect((JSON.parse(text) as { schemaVersion: string }).schemaVersion).toBe("1.0.0");
  });

  it("keeps the 256 most recently set drafts when more hold text", () => {
    const drafts = Object.fromEntries(Array.from({ length: 300 }, (_, i) => [`k${String(i)}`, "t"]));
    const { drafts: kept } = readDocument(buildDocument({ drafts, queued: {} }, new Date(savedAt)));
    expect(Object.keys(kept)).toHaveLength(256);
    expect(kept.k299).toBe("t");
    expect(kept.k43).toBeUndefined();
  });
});

describe("reading a stored document", () => {
  const valid = { schemaVersion: "1.0.0", drafts: { j1: "x" }, savedAt };
  const queued = { schemaVersion: "1.1.0", drafts: {}, queued: { j1: ["a"] }, savedAt };

  it.each<[string, string]>([
    ["a 1.0.0 document", doc(valid)],
    ["a 1.1.0 document", doc(queued)],
    ["Journey ids the back end admits", doc({ ...valid, drafts: { A_b: "x", "-lead": "y", _: "z" } })],
    ["a draft of 51,200 characters", doc({ ...valid, drafts: { j: long(51_200) } })],
    ["51,200 characters counted as characters, not UTF-16 units", doc({ ...valid, drafts: { j: long(51_200, "😀") } })],
    ["a queue of 20 messages joined at 51,200", doc({ ...queued, queued: { j: [long(51_200 - 19 - 19 * 2), ...Array.from({ length: 19 }, () => "b")] } })],
    ["a draft of white space", doc({ ...valid, drafts: { j: "   " } })],
  ])("accepts %s", (_, text) => {
    expect(() => readDocument(text)).not.toThrow();
  });

  it("keeps a Journey called __proto__ as a key", () => {
    const text = `{"schemaVersion":"1.0.0","drafts":{"__proto__":"kept"},"savedAt":"${savedAt}"}`;
    const { drafts } = readDocument(text);
    expect(Object.keys(drafts)).toEqual(["__proto__"]);
    expect(buildDocument({ drafts, queued: {} }, new Date(savedAt))).toContain('"__proto__": "kept"');
  });

  it.each<[string, string, string]>([
    ["text that is not JSON", "{ damaged", malformedJson],
    ["a truncated file", doc(valid).slice(0, 30), malformedJson],
    ["a foreign schema", doc({ ...valid, schemaVersion: "2.0.0" }), invalidPayload],
    ["no schema at all", doc({ drafts: {}, savedAt }), invalidPayload],
    ["1.1.0 without queued", doc({ schemaVersion: "1.1.0", drafts: {}, savedAt }), invalidPayload],
    ["1.0.0 with queued", doc({ ...valid, queued: { j1: ["a"] } }), invalidPayload],
    ["1.1.0 with an empty queued", doc({ ...queued, queued: {} }), invalidPayload],
    ["an unknown member", doc({ ...valid, extra: true }), invalidPayload],
    ["a savedAt that is no date", doc({ ...valid, savedAt: "yesterday" }), invalidPayload],
    ["no savedAt", doc({ schemaVersion: "1.0.0", drafts: {} }), invalidPayload],
    ["an empty draft", doc({ ...valid, drafts: { j: "" } }), invalidPayload],
    ["a draft over 51,200 characters", doc({ ...valid, drafts: { j: long(51_201) } }), invalidPayload],
    ["a key outside the alphabet", doc({ ...valid, drafts: { "j 1": "x" } }), invalidPayload],
    ["a key over 640 bytes", doc({ ...valid, drafts: { [long(641)]: "x" } }), invalidPayload],
    ["257 drafts", doc({ ...valid, drafts: Object.fromEntries(Array.from({ length: 257 }, (_, i) => [`k${String(i)}`, "x"])) }), invalidPayload],
    ["21 queued messages", doc({ ...queued, queued: { j: Array.from({ length: 21 }, () => "m") } }), invalidPayload],
    ["a queue joined over 51,200", doc({ ...queued, queued: { j: [long(25_600), long(25_599)] } }), invalidPayload],
    ["a blank queued message", doc({ ...queued, queued: { j: ["a", " \n"] } }), invalidPayload],
    ["an array", "[]", invalidPayload],
  ])("refuses %s whole", (_, text, sentence) => {
    expect(() => readDocument(text)).toThrow(new DraftsDocumentError(sentence));
  });
});

describe("texts and keys", () => {
  it("cuts a text to 51,200 characters without splitting one", () => {
    expect(cutText(long(51_205))).toHaveLength(51_200);
    const emoji = cutText(long(51_201, "😀"));
    expect(characterCount(emoji)).toBe(51_200);
    expect(emoji.endsWith("😀")).toBe(true);
    expect(cutText("short")).toBe("short");
  });

  it("keys a conversation by its id's code points in hexadecimal", () => {
    expect(draftKey("journey-1")).toBe("journey-1");
    expect(draftKey("journey-1", "conv.A:1-xyz")).toBe("journey-1__conversation_636f6e762e413a312d78797a");
  });

  it.each(["A", "a_b", "-x", "_", "Journey_With_Capitals", long(700)])("takes the back end's Journey id %s", (id) => {
    expect(draftKey(id)).toBe(id);
  });

  it.each<[string, string | undefined, string]>([
    ["", undefined, invalidJourneyId],
    ["with space", undefined, invalidJourneyId],
    ["j.1", undefined, invalidJourneyId],
    ["j1", "short", invalidConversationId],
    ["j1", ".starts-with-dot", invalidConversationId],
  ])("refuses %j / %j", (journey, conversation, sentence) => {
    expect(() => draftKey(journey, conversation)).toThrow(sentence);
  });

  it("tells a Journey's keys from a neighbour's", () => {
    const own = draftKey("alpha", "conversation-0001");
    expect(keyBelongsToJourney("alpha", "alpha")).toBe(true);
    expect(keyBelongsToJourney(own, "alpha")).toBe(true);
    expect(keyBelongsToJourney("alpha-2", "alpha")).toBe(false);
    expect(keyBelongsToJourney("alpha__conversation_notes", "alpha")).toBe(false);
  });
});

describe("the store's size limit", () => {
  it("leaves out the least recently set drafts until the document fits in 1 MiB", () => {
    // Twenty-one full drafts of ASCII pass 1 MiB; of emoji, six do.
    const drafts = Object.fromEntries(Array.from({ length: 21 }, (_, i) => [`k${String(i)}`, long(51_200)]));
    const text = buildDocument({ drafts, queued: { q: ["waiting"] } }, new Date(savedAt));
    expect(new TextEncoder().encode(text).length).toBeLessThanOrEqual(1_048_576);
    const kept = readDocument(text);
    expect(Object.keys(kept.drafts)).toEqual(Array.from({ length: 20 }, (_, i) => `k${String(i + 1)}`));
    expect(kept.queued).toEqual({ q: ["waiting"] });
    const wide = Object.fromEntries(Array.from({ length: 6 }, (_, i) => [`e${String(i)}`, long(51_200, "😀")]));
    expect(Object.keys(readDocument(buildDocument({ drafts: wide, queued: {} }, new Date(savedAt))).drafts)).toEqual([
      "e1",
      "e2",
      "e3",
      "e4",
      "e5",
    ]);
  });
});
