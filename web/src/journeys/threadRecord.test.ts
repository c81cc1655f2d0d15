import { describe, expect, it } from "vitest";

import { catalog, conversationEntry, generation, threadRecord, threadText, defined } from "./fixtures";
import { classifyThread, entryThread, invalidCatalog, readAnsweredEntry, readCatalog, readThreadEnvelope } from "./threadRecord";

describe("a Journey's thread", () => {
  it("reads the stored envelope of the requested Journey", () => {
    expect(readThreadEnvelope(threadText("garden", 2), "garden").activeGeneration).toBe(2);
  });

  it.each([
    ["another Journey's record", threadText("garden"), "travel"],
    ["text that is not JSON", "{", "garden"],
    ["an envelope of another schema", threadText("garden").replace('"schemaVersion":"1.0.0","savedAt"', '"schemaVersion":"2.0.0","savedAt"'), "garden"],
  ])("refuses %s", (_, text, journeyId) => {
    expect(() => readThreadEnvelope(text, journeyId)).toThrow("Stored Journey thread authority is invalid.");
  });

  const changed = (change: (thread: ReturnType<typeof threadRecord>) => void) => {
    const thread = threadRecord("garden", 2);
    change(thread);
    return thread;
  };

  it.each([
    ["nothing stored", null, { kind: "absent" }],
    ["a record of another Journey", threadRecord("travel"), { kind: "inconsistent", reasons: ["journey_mismatch"] }],
    ["a bad shape", { ...threadRecord("garden"), generations: [] }, { kind: "inconsistent", reasons: ["invalid_record"] }],
    [
      "generations 1 and 3",
      changed((thread) => {
        defined(thread.generations[1]).generation = 3;
        thread.activeGeneration = 3;
      }),
      { kind: "inconsistent", reasons: ["generation_sequence_invalid", "activation_receipt_invalid"] },
    ],
    [
      "an active generation still provisioning, next to a ready one",
      changed((thread) => {
        defined(thread.generations[0]).status = "ready";
        defined(thread.generations[1]).status = "provisioning";
      }),
      { kind: "inconsistent", reasons: ["active_generation_not_ready"] },
    ],
    [
      "two ready generations",
      changed((thread) => {
        defined(thread.generations[0]).status = "ready";
      }),
      { kind: "inconsistent", reasons: ["multiple_ready_generations"] },
    ],
    [
      "a Pi session used twice",
      changed((thread) => {
        defined(thread.generations[0]).piSessionId = defined(thread.generations[1]).piSessionId;
      }),
      { kind: "inconsistent", reasons: ["native_id_reused"] },
    ],
    [
      "a missing active generation",
      changed((thread) => {
        thread.activeGeneration = 5;
      }),
      { kind: "inconsistent", reasons: ["active_generation_missing"] },
    ],
  ])("classifies %s", (_, value, expected) => {
    const classification = classifyThread(value, "garden");
    expect(classification.kind === "ready" ? { kind: "ready" } : classification).toEqual(expected);
  });

  it("classifies a sound thread as ready with its active generation", () => {
    const classification = classifyThread(threadRecord("garden", 2), "garden");
    expect(classification.kind).toBe("ready");
    expect(classification.kind === "ready" && classification.active.generation).toBe(2);
  });
});

describe("the Desktop Conversation catalog", () => {
  it("accepts a catalog and trims its strings", () => {
    const [entry] = readCatalog(catalog("garden", [conversationEntry("garden", 1, { title: "  Beds  " })]), "garden");
    expect(entry?.title).toBe("Beds");
  });

  const threadId = "desktop-thread-garden-0001";
  it.each([
    ["101 entries", Array.from({ length: 101 }, (_, at) => conversationEntry("garden", at + 1))],
    [
      "generation 2 ready while generation 3 is active",
      [
        conversationEntry("garden", 1, {
          authority: {
            activeGeneration: 3,
            runtimeChannel: "user",
            generations: [
              generation("garden", threadId, 1, "inactive"),
              generation("garden", threadId, 2, "ready"),
              generation("garden", threadId, 3, "ready"),
            ],
          },
        }),
      ],
    ],
    ["a title of 161 characters", [conversationEntry("garden", 1, { title: "t".repeat(161) })]],
    ["the root thread's reserved name", [conversationEntry("garden", 1, { threadId: "journey-root-thread-authority" })]],
    ["a conversation listed twice", [conversationEntry("garden", 1), conversationEntry("garden", 1)]],
    [
      "a receipt of another Journey",
      [
        conversationEntry("garden", 1, {
          authority: { activeGeneration: 1, runtimeChannel: "user", generations: [generation("travel", threadId, 1, "ready")] },
        }),
      ],
    ],
  ])("refuses, as a whole, a catalog with %s", (_, entries) => {
    expect(() => readCatalog(catalog("garden", [conversationEntry("garden", 50), ...entries]), "garden")).toThrow(invalidCatalog);
  });

  it("refuses an answered entry of another conversation with the caller's words", () => {
    expect(() => readAnsweredEntry(conversationEntry("garden", 1), "garden", "Renamed Desktop Conversation authority is invalid.", "other-conversation-id")).toThrow(
      "Renamed Desktop Conversation authority is invalid.",
    );
  });

  it("turns an entry into a thread that classifies as ready", () => {
    const [entry] = readCatalog(catalog("garden", [conversationEntry("garden", 1)]), "garden");
    const thread = entryThread(defined(entry), "garden");
    expect(thread.generations[0]?.ostrelConversationName).toBe("Conversation 1");
    expect(classifyThread(thread, "garden").kind).toBe("ready");
  });
});
