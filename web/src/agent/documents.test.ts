// The agent settings and model intents documents: the order their checks refuse in, what
// the page writes back, and the rules built on them.
import { describe, expect, test } from "vitest";

import { levelsOffered, modelOptions, readCatalog, readModelKey, type PiModelRow } from "./catalog";
import {
  activeIntent,
  emptyModelIntents,
  intentIdFromLabel,
  providerOrderInEffect,
  readModelIntents,
  withIntent,
  writeModelIntents,
  type ModelIntents,
} from "./intents";
import { profileText, setProviderRows } from "./names";
import {
  configForSend,
  configLabel,
  configProblems,
  defaultProviderConfig,
  displayName,
  labelDisplayName,
  typedProfileFlags,
} from "./providerConfig";
import {
  defaultAgentSettings,
  effectiveProfile,
  readAgentSettings,
  threadIdMaxBytes,
  withOverride,
  writeAgentSettings,
  type AgentSettings,
} from "./settings";

const global = { model: { provider: "fixture", model: "canned" }, thinkingLevel: "pi-default", invocationMode: "ostrel" };

function settingsText(change: Record<string, unknown> = {}): string {
  return JSON.stringify({ schemaVersion: "1.1.0", globalProfile: global, journeyOverrides: {}, conversationOverrides: {}, ...change });
}

function row(provider: string, model: string, extra: Partial<PiModelRow> = {}): PiModelRow {
  return { provider, model, contextWindow: 128000, maxOutput: 4096, thinking: true, images: false, available: true, ...extra };
}

describe("agent settings document", () => {
  test.each([
    ["not JSON", "{", "Agent settings contain malformed JSON."],
    ["an array", "[]", "Agent settings root is invalid."],
    ["an unknown root key", settingsText({ theme: 1 }), "Agent settings root contains unsupported fields."],
    ["another schema", settingsText({ schemaVersion: "2.0.0" }), "Agent settings schema version is unsupported."],
    ["an unknown key before a bad schema", JSON.stringify({ schemaVersion: "9", extra: 1 }), "Agent settings root contains unsupported fields."],
    ["a global profile that is not an object", settingsText({ globalProfile: "x" }), "Agent settings global profile is invalid."],
    ["a global profile with an extra key", settingsText({ globalProfile: { ...global, extra: 1 } }), "Agent settings global profile contains unsupported fields."],
    ["a global profile without its mode", settingsText({ globalProfile: { model: global.model, thinkingLevel: "off" } }), "Agent settings global profile is invalid."],
    ["a global model with an extra key", settingsText({ globalProfile: { ...global, model: { ...global.model, x: 1 } } }), "Agent settings global model contains unsupported fields."],
    ["a provider with a slash", settingsText({ globalProfile: { ...global, model: { provider: "a/b", model: "m" } } }), "Agent settings provider is invalid."],
    ["a model of 161 characters", settingsText({ globalProfile: { ...global, model: { provider: "p", model: "m".repeat(161) } } }), "Agent settings model is invalid."],
    ["a model of \"~\" alone", settingsText({ globalProfile: { ...global, model: { provider: "p", model: "~" } } }), "Agent settings model is invalid."],
    ["an unknown level", settingsText({ globalProfile: { ...global, thinkingLevel: "huge" } }), "Agent settings thinking level is invalid."],
    ["an unknown mode", settingsText({ globalProfile: { ...global, invocationMode: "rpc" } }), "Agent settings invocation mode is invalid."],
    ["Journey overrides that are a list", settingsText({ journeyOverrides: [] }), "Agent settings Journey overrides is invalid."],
    ["a Journey id ending with -", settingsText({ journeyOverrides: { "alpha-": {} } }), "Agent settings Journey ID is invalid."],
    ["a one-character Journey id", settingsText({ journeyOverrides: { a: {} } }), "Agent settings Journey ID is invalid."],
    ["an override with an extra key", settingsText({ journeyOverrides: { alpha: { invocationMode: "raw" } } }), "Agent settings journeyOverrides.alpha contains unsupported fields."],
    ["an override's model that is not an object", settingsText({ journeyOverrides: { alpha: { model: "x" } } }), "Agent settings journeyOverrides.alpha.model is invalid."],
    ["a conversation key of three parts", settingsText({ conversationOverrides: { "alpha|b1|c2": {} } }), "Agent settings conversation key is invalid."],
    ["a conversation key without a bar", settingsText({ conversationOverrides: { alpha: {} } }), "Agent settings conversation key is invalid."],
    ["conversation overrides that are null", settingsText({ conversationOverrides: null }), "Agent settings conversation overrides is invalid."],
  ])("refuses %s", (_, text, message) => {
    expect(() => readAgentSettings(text)).toThrow(message);
  });

  test("a 1.0.0 document without conversation overrides reads, and is written back as 1.1.0 with them empty", () => {
    const text = JSON.stringify({ schemaVersion: "1.0.0", globalProfile: global, journeyOverrides: { alpha: { thinkingLevel: "high" } } });
    const read = readAgentSettings(text);
    expect(read.conversationOverrides).toEqual({});
    expect(JSON.parse(writeAgentSettings(read))).toEqual({
      schemaVersion: "1.1.0",
      globalProfile: global,
      journeyOverrides: { alpha: { thinkingLevel: "high" } },
      conversationOverrides: {},
    });
  });

  test("writes keys in the table's order with two-space indentation", () => {
    const settings: AgentSettings = {
      ...defaultAgentSettings(),
      conversationOverrides: { "alpha|": { thinkingLevel: "low", model: { model: "m", provider: "p" } } },
    };
    const text = writeAgentSettings(settings);
    expect(text).toContain('\n  "globalProfile": {\n    "model": {\n      "provider": "openai-codex",');
    expect(text.indexOf('"model": {\n        "provider": "p"')).toBeLessThan(text.indexOf('"thinkingLevel": "low"'));
  });

  test("the key of the Journey's own thread passes; a broken key is refused on write", () => {
    const settings = withOverride(defaultAgentSettings(), "conversation", "alpha|", { thinkingLevel: "off" });
    expect(readAgentSettings(writeAgentSettings(settings)).conversationOverrides).toEqual({ "alpha|": { thinkingLevel: "off" } });
    expect(() => withOverride(defaultAgentSettings(), "conversation", "alpha|b|c", { thinkingLevel: "off" })).toThrow(
      "Agent settings conversation key is invalid.",
    );
    expect(() => withOverride(defaultAgentSettings(), "journey", "Alpha", { thinkingLevel: "off" })).toThrow(
      "Agent settings Journey ID is invalid.",
    );
  });

  test("a conversation key holds any thread id the back end mints, up to its longest", () => {
    const journeyId = "j".repeat(78);
    const threadId = `desktop-thread-${journeyId.slice(0, 64)}-${"9".repeat(20)}`;
    const settings = withOverride(defaultAgentSettings(), "conversation", `${journeyId}|${threadId}`, { thinkingLevel: "low" });
    expect(Object.keys(readAgentSettings(writeAgentSettings(settings)).conversationOverrides)).toEqual([`${journeyId}|${threadId}`]);
    expect(() => withOverride(defaultAgentSettings(), "conversation", `alpha|${"t".repeat(threadIdMaxBytes + 1)}`, {})).toThrow(
      "Agent settings conversation key is invalid.",
    );
  });

  test("an override given no field is removed", () => {
    const set = withOverride(defaultAgentSettings(), "journey", "alpha", { thinkingLevel: "high" });
    expect(withOverride(set, "journey", "alpha", {}).journeyOverrides).toEqual({});
  });

  test("the effective profile takes each field from the nearest place that sets it", () => {
    let settings = withOverride(defaultAgentSettings(), "journey", "alpha", {
      model: { provider: "p", model: "journey-model" },
      thinkingLevel: "high",
    });
    settings = withOverride(settings, "conversation", "alpha|t1", { thinkingLevel: "low" });
    const profile = effectiveProfile(settings, "alpha", "t1");
    expect(profile).toMatchObject({
      model: { provider: "p", model: "journey-model" },
      thinkingLevel: "low",
      invocationMode: "ostrel",
      modelSource: "journey",
      thinkingSource: "conversation",
    });
    expect(profileText(profile)).toBe("p / journey-model · Low thinking — from this Journey's own choice");
    expect(profileText(effectiveProfile(settings, "beta", null))).toBe("openai-codex / gpt-5.4-mini — from the global defaults");
  });
});

describe("model catalog", () => {
  test.each([
    ["an object", {}, "Pi model catalog is invalid."],
    ["a row that is a string", ["x"], "Pi model catalog entry is invalid."],
    ["a row with an extra key", [{ ...row("p", "m"), cost: 1 }], "Pi model catalog entry contains unsupported fields."],
    ["a fractional count", [{ ...row("p", "m"), contextWindow: 1.5 }], "Pi model catalog entry is invalid."],
    ["a count past the exact range", [{ ...row("p", "m"), maxOutput: 2 ** 53 }], "Pi model catalog entry is invalid."],
    ["a missing flag", [{ provider: "p", model: "m", contextWindow: 1, maxOutput: 1, thinking: true, images: true }], "Pi model catalog entry is invalid."],
  ])("refuses %s", (_, value, message) => {
    expect(() => readCatalog(value)).toThrow(message);
  });

  test("levels offered: all eight with thinking; else pi-default, off and the level already chosen", () => {
    const catalog = [row("p", "plain", { thinking: false })];
    expect(levelsOffered(catalog, { provider: "p", model: "plain" }, "high")).toEqual(["pi-default", "off", "high"]);
    expect(levelsOffered(catalog, { provider: "p", model: "plain" }, "off")).toEqual(["pi-default", "off"]);
    expect(levelsOffered(catalog, { provider: "p", model: "unknown" })).toHaveLength(8);
  });

  test("a model key reads back only with the tab inside it", () => {
    expect(readModelKey("p\tm/x")).toEqual({ provider: "p", model: "m/x" });
    for (const key of ["\tm", "p\t", "pm", ""]) {
      expect(() => readModelKey(key)).toThrow("Select a valid Pi model.");
    }
  });

  test("options hold the catalog and every configured model once, sorted", () => {
    const settings = withOverride(defaultAgentSettings(), "journey", "alpha", { model: { provider: "b", model: "x" } });
    const options = modelOptions([row("b", "x"), row("a", "y")], settings, { provider: "a", model: "y" });
    expect(options.map((option) => `${option.provider}/${option.model}`)).toEqual(["a/y", "b/x", "openai-codex/gpt-5.4-mini"]);
  });
});

describe("provider configuration", () => {
  const profile = effectiveProfile(
    withOverride(defaultAgentSettings(), "journey", "alpha", { model: { provider: "fixture", model: "canned" }, thinkingLevel: "high" }),
    "alpha",
    null,
  );

  test("the typed profile arguments give way to the effective profile's", () => {
    const applied = { ...defaultProviderConfig(), args: ["--print", "--model=x", "--provider", "y", "--thinking"] };
    expect(configForSend(applied, profile).args).toEqual(["--print", "--provider", "fixture", "--model", "canned", "--thinking", "high"]);
    const plain = configForSend(defaultProviderConfig(), effectiveProfile(defaultAgentSettings(), "alpha", null));
    expect(plain.args).toEqual(["--print", "--provider", "openai-codex", "--model", "gpt-5.4-mini"]);
  });

  test("the test configuration is sent as it is", () => {
    const test = { command: "cat", args: [], useStdin: true, safeTestMode: true, invocationMode: "raw" };
    expect(configForSend(test, profile)).toBe(test);
    expect(configLabel(test, "high")).toBe("safe-test/cat");
  });

  test("labels and display names", () => {
    const config = configForSend(defaultProviderConfig(), profile);
    expect(configLabel(config, "high")).toBe("fixture/canned · high");
    expect(configLabel(defaultProviderConfig())).toBe("default-provider/default-model");
    expect(displayName(config, [row("fixture", "canned")])).toBe("canned");
    expect(displayName(config, [row("fixture", "canned"), row("other", "canned")])).toBe("fixture / canned");
  });

  test("a model and its provider are named as Pi's rows name them, the ids where they name nothing", () => {
    const config = configForSend(defaultProviderConfig(), profile);
    setProviderRows([{ id: "fixture", name: "Fixture Server", models: [{ id: "canned", name: "Canned Answers" }] }]);
    try {
      expect(displayName(config, [row("fixture", "canned")])).toBe("Canned Answers");
      expect(displayName(config, [row("fixture", "canned"), row("other", "canned")])).toBe("Fixture Server / Canned Answers");
      expect(profileText(profile)).toBe("Fixture Server / Canned Answers (canned) · High thinking — from this Journey's own choice");
      expect(labelDisplayName("other/deep", [row("other", "deep")])).toBe("deep");
    } finally {
      setProviderRows([]);
    }
  });

  test("problems", () => {
    expect(configProblems({ ...defaultProviderConfig(), command: " " })).toEqual(["Provider command is required."]);
    expect(configProblems({ ...defaultProviderConfig(), command: "../bin/pi" })).toEqual([
      "Provider command must not contain parent-directory traversal.",
    ]);
    expect(configProblems({ ...defaultProviderConfig(), command: "..pi" })).toEqual([]);
    expect(configProblems({ ...defaultProviderConfig(), args: ["a\0b"], invocationMode: "rpc" })).toEqual([
      "Provider arguments must not contain null bytes.",
      "Provider invocation mode is unsupported.",
    ]);
  });

  test("names the profile flags typed as words, in their fixed order", () => {
    expect(typedProfileFlags("--thinking high --model=x --provider p")).toEqual(["--provider", "--thinking"]);
  });
});

function intentsText(document: Record<string, unknown>): string {
  return JSON.stringify(document);
}

const binding = (provider: string, model = "m", thinkingLevel = "pi-default") => ({ model: { provider, model }, thinkingLevel });
const intent = (id: string, extra: Record<string, unknown> = {}) => ({ id, label: id, bindings: [binding("p")], ...extra });

describe("model intents document", () => {
  test.each([
    ["not JSON", "x", "Model intents contain malformed JSON."],
    ["an array", "[]", "Model intents root is invalid."],
    ["an unknown schema", intentsText({ schemaVersion: "3.0.0", intents: [] }), "Model intents schema version is unsupported."],
    ["a 2.0.0 root without its order", intentsText({ schemaVersion: "2.0.0", intents: [] }), "Model intents root is missing a required field."],
    ["a 1.0.0 root with an order", intentsText({ schemaVersion: "1.0.0", providerOrder: [], intents: [] }), "Model intents root contains an unsupported field."],
    ["an order naming a provider twice", intentsText({ schemaVersion: "2.0.0", providerOrder: ["a", "a"], intents: [] }), "Model intents provider order is invalid."],
    ["an order with a slash", intentsText({ schemaVersion: "2.0.0", providerOrder: ["a/b"], intents: [] }), "Model intents provider order is invalid."],
    ["intents that are an object", intentsText({ schemaVersion: "2.0.0", providerOrder: [], intents: {} }), "Model intents collection is invalid."],
    ["thirteen intents", intentsText({ schemaVersion: "2.0.0", providerOrder: [], intents: Array.from({ length: 13 }, (_, i) => intent(`i${String(i)}x`)) }), "Model intents reached their limit."],
    ["an intent that is a string", intentsText({ schemaVersion: "2.0.0", providerOrder: [], intents: ["x"] }), "Model intent is invalid."],
    ["whenToUse in 2.0.0", intentsText({ schemaVersion: "2.0.0", providerOrder: [], intents: [intent("ab", { whenToUse: "x" })] }), "Model intent contains an unsupported field."],
    ["an intent without bindings", intentsText({ schemaVersion: "2.0.0", providerOrder: [], intents: [{ id: "ab", label: "x" }] }), "Model intent is missing a required field."],
    ["an id ending with -", intentsText({ schemaVersion: "2.0.0", providerOrder: [], intents: [intent("ab-")] }), "Model intent identity is invalid."],
    ["a blank label", intentsText({ schemaVersion: "2.0.0", providerOrder: [], intents: [intent("ab", { label: "  " })] }), "Model intent label is invalid."],
    ["a label with a line separator", intentsText({ schemaVersion: "2.0.0", providerOrder: [], intents: [intent("ab", { label: "a\u2028b" })] }), "Model intent label is invalid."],
    ["no binding", intentsText({ schemaVersion: "2.0.0", providerOrder: [], intents: [intent("ab", { bindings: [] })] }), "Model intent needs a model."],
    ["five bindings", intentsText({ schemaVersion: "2.0.0", providerOrder: [], intents: [intent("ab", { bindings: ["a", "b", "c", "d", "e"].map((p) => binding(p)) })] }), "Model intent has too many models."],
    ["a binding with an extra key", intentsText({ schemaVersion: "2.0.0", providerOrder: [], intents: [intent("ab", { bindings: [{ ...binding("p"), x: 1 }] })] }), "Model intent binding contains an unsupported field."],
    ["a model without its provider", intentsText({ schemaVersion: "2.0.0", providerOrder: [], intents: [intent("ab", { bindings: [{ model: { model: "m" }, thinkingLevel: "off" }] })] }), "Model intent model is missing a required field."],
    ["a bad provider", intentsText({ schemaVersion: "2.0.0", providerOrder: [], intents: [intent("ab", { bindings: [binding("-p")] })] }), "Model intent provider is invalid."],
    ["a bad model", intentsText({ schemaVersion: "2.0.0", providerOrder: [], intents: [intent("ab", { bindings: [binding("p", "-m")] })] }), "Model intent model is invalid."],
    ["a bad level", intentsText({ schemaVersion: "2.0.0", providerOrder: [], intents: [intent("ab", { bindings: [binding("p", "m", "top")] })] }), "Model intent thinking level is invalid."],
    ["a provider twice", intentsText({ schemaVersion: "2.0.0", providerOrder: [], intents: [intent("ab", { bindings: [binding("p", "a"), binding("p", "b")] })] }), "Model intent uses a provider twice."],
    ["a use of 161 characters", intentsText({ schemaVersion: "2.1.0", providerOrder: [], intents: [intent("ab", { whenToUse: "u".repeat(161) })] }), "Model intent use is invalid."],
    ["an id used twice", intentsText({ schemaVersion: "2.0.0", providerOrder: [], intents: [intent("ab"), intent("ab")] }), "Model intent identity is already used."],
  ])("refuses %s", (_, text, message) => {
    expect(() => readModelIntents(text)).toThrow(message);
  });

  test("a 1.0.0 document reads with an empty order and is written as 2.0.0", () => {
    const read = readModelIntents(
      intentsText({ schemaVersion: "1.0.0", intents: [{ id: "fast", label: " Fast   one ", model: { provider: "p", model: "m" }, thinkingLevel: "low" }] }),
    );
    expect(read).toEqual({
      schemaVersion: "1.0.0",
      providerOrder: [],
      intents: [{ id: "fast", label: "Fast one", bindings: [binding("p", "m", "low")] }],
    });
    expect(JSON.parse(writeModelIntents(read))).toMatchObject({ schemaVersion: "2.0.0", providerOrder: [] });
  });

  test("a use is written as 2.1.0; an empty one is left out", () => {
    const withUse = withIntent(emptyModelIntents(), { label: "Deep", whenToUse: " long  reviews ", bindings: [binding("p") as never] }, null);
    expect(JSON.parse(writeModelIntents(withUse))).toMatchObject({ schemaVersion: "2.1.0", intents: [{ whenToUse: "long reviews" }] });
    const without = withIntent(emptyModelIntents(), { label: "Deep", whenToUse: "  ", bindings: [binding("p") as never] }, null);
    expect(readModelIntents(writeModelIntents(without)).intents[0]).not.toHaveProperty("whenToUse");
  });

  test("ids from labels", () => {
    expect(intentIdFromLabel("Café Rápido", [])).toBe("cafe-rapido");
    expect(intentIdFromLabel("Café Rápido", ["cafe-rapido"])).toBe("cafe-rapido-2");
    expect(intentIdFromLabel("Café Rápido", ["cafe-rapido", "cafe-rapido-2"])).toBe("cafe-rapido-3");
    expect(intentIdFromLabel("★ ✓ !", [])).toBe("intent");
    expect(intentIdFromLabel("x", ["intent"])).toBe("intent-2");
    expect(intentIdFromLabel(`${"a".repeat(59)} b`, [])).toBe("a".repeat(59));
  });

  test("the order in effect: the stored providers still used, then the others by first use", () => {
    const document: ModelIntents = {
      schemaVersion: "2.0.0",
      providerOrder: ["b", "c"],
      intents: [{ id: "one", label: "One", bindings: [binding("a"), binding("b")] as never }],
    };
    expect(providerOrderInEffect(document)).toEqual(["b", "a"]);
  });

  test("the active intent is the first whose binding matches the whole effective profile", () => {
    const document = readModelIntents(
      intentsText({
        schemaVersion: "2.0.0",
        providerOrder: [],
        intents: [intent("low1", { bindings: [binding("fixture", "canned", "low")] }), intent("plain", { bindings: [binding("fixture", "canned")] })],
      }),
    );
    const settings = withOverride(defaultAgentSettings(), "journey", "alpha", { model: { provider: "fixture", model: "canned" } });
    expect(activeIntent(document, effectiveProfile(settings, "alpha", null))?.intent.id).toBe("plain");
    expect(activeIntent(document, effectiveProfile(settings, "beta", null))).toBeNull();
  });

  test("editing an intent that was removed meanwhile is refused", () => {
    expect(() => withIntent(emptyModelIntents(), { label: "X", whenToUse: "", bindings: [binding("p") as never] }, "gone")).toThrow(
      "Model intent does not exist.",
    );
  });
});
