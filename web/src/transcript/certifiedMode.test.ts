import { describe, expect, it } from "vitest";

import { deriveCertifiedMode } from "./certifiedMode";
import { conversation } from "./fixtures";
import type { ConversationMessage } from "./types";

const message = (id: string, content: string, createdAt: string): ConversationMessage => ({ id, role: "assistant", content, createdAt });

describe("the certified mode", () => {
  it.each<[string, ConversationMessage[], unknown[], unknown]>([
    ["nothing without a mode change", [message("m1", "EXPLORER MODE ACTIVE without its icon", "2026-01-01T00:00:00Z")], [], null],
    [
      "the last change in time wins",
      [message("m1", "△ EXPLORER MODE ACTIVE", "2026-01-01T00:00:00Z"), message("m2", "■ BUILDER MODE ACTIVE", "2026-01-01T00:05:00Z")],
      [],
      { mode: "builder", certifiedAt: "2026-01-01T00:05:00Z", sourceId: "persisted-certified-surface" },
    ],
    [
      "an imported deactivation at the same time replaces the message",
      [message("m1", "☾ SOUL MODE ACTIVE", "2026-01-01T00:05:00Z")],
      [
        {
          id: "e1",
          kind: "ostrel_mode",
          timestamp: "2026-01-01T00:05:00Z",
          title: "Soul",
          source: { system: "ostrel", table: "modes", id: "1" },
          payload: { mode: "soul", transition: "deactivate" },
        },
      ],
      { mode: null, certifiedAt: "2026-01-01T00:05:00Z", sourceId: "persisted-certified-surface" },
    ],
  ])("%s", (_name, messages, events, expected) => {
    expect(deriveCertifiedMode(conversation({ messages, importedActivity: { events } }))).toEqual(expected);
  });
});
