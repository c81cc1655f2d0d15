// The language tables against the code that uses them, and the rules that fill and join texts.
import { afterEach, describe, expect, it } from "vitest";

import backEnd from "./back-end.pt-BR.json";
import english from "./en.json";
import portuguese from "./pt-BR.json";
import system from "./system.pt-BR.json";
import { shownText, joinFailure, quoted, setLanguage, systemAppLanguage, t } from ".";

const placeholders = (text: string) => [...text.matchAll(/\{([A-Za-z][A-Za-z0-9]*)\}/g)].map((found) => found[1]).sort();

// The page's own code, without its tests and their stand-ins.
const sources = Object.entries(
  import.meta.glob<string>("../**/*.{ts,tsx}", { query: "?raw", import: "default", eager: true }),
)
  .filter(([path]) => !/\.test\.tsx?$/.test(path) && !path.startsWith("../testing/"))
  .map(([, text]) => text);

afterEach(() => {
  setLanguage("en");
});

describe("the language tables", () => {
  const page: Record<string, unknown> = portuguese;
  const forms: Record<string, unknown> = english;

  it("give every text its translation with the same placeholders, and every counted text both forms", () => {
    const wrong: string[] = [];
    for (const [key, value] of Object.entries(page)) {
      if (typeof value === "string") {
        if (value.trim() === "" || placeholders(value).join() !== placeholders(key).join()) wrong.push(key);
        continue;
      }
      const counted = value as { one?: unknown; other?: unknown };
      const englishOne = (forms[key] as { one?: unknown } | undefined)?.one;
      for (const form of [counted.one, counted.other, englishOne]) {
        if (typeof form !== "string" || placeholders(form).join() !== placeholders(key).join()) wrong.push(key);
      }
      if (!placeholders(key).includes("count")) wrong.push(key);
    }
    expect(wrong).toEqual([]);
    expect(Object.keys(forms).filter((key) => typeof page[key] !== "object")).toEqual([]);
  });

  it("hold only texts the code still shows", () => {
    const code = sources.join("\n");
    const unused = Object.keys(page).filter((key) => !code.includes(JSON.stringify(key)) && !code.includes(`'${key}'`));
    expect(unused).toEqual([]);
  });

  it("give the back end's sentences and the system's words the placeholders they came with", () => {
    const wrong = Object.entries({ ...backEnd, ...system } as Record<string, string>)
      .filter(([key, value]) => value.trim() === "" || placeholders(value).join() !== placeholders(key).join())
      .map(([key]) => key);
    expect(wrong).toEqual([]);
  });
});

describe("texts in the chosen language", () => {
  it("reads the system's language by its first preferred language the app has", () => {
    const cases: [string[], string][] = [
      [["pt-BR"], "pt-BR"],
      [["pt-PT", "en"], "pt-BR"],
      [["de-DE", "en-GB"], "en"],
      [["fr"], "en"],
      [[], "en"],
    ];
    for (const [preferred, language] of cases) expect(systemAppLanguage(preferred)).toBe(language);
  });

  it("fills the placeholders and follows the language", () => {
    expect(t("Turn {name} on", { name: "Agentic Field" })).toBe("Turn Agentic Field on");
    setLanguage("pt-BR");
    expect(t("Turn {name} on", { name: t("Agentic Field") })).toBe("Ligar Campo Agêntico");
    expect(document.documentElement.lang).toBe("pt-BR");
  });
});

describe("joining a failure's lead and its cause", () => {
  it.each([
    ["Connection error.", "connect ECONNREFUSED 127.0.0.1:9", "Connection error. connect ECONNREFUSED 127.0.0.1:9"],
    ["Could not read the file", "Permission denied", "Could not read the file: Permission denied"],
    ["Could not read the file: ", "Permission denied", "Could not read the file: Permission denied"],
    ["The provider answered!", " ", "The provider answered!"],
    ["", "Permission denied", "Permission denied"],
  ])("%j and %j", (lead, cause, joined) => {
    expect(joinFailure(lead, cause)).toBe(joined);
  });

  it.each([
    ["Connection error.: connect ECONNREFUSED 127.0.0.1:9", "“Connection error: connect ECONNREFUSED 127.0.0.1:9”"],
    ["“Already quoted.”", "“Already quoted.”"],
    ['  "Quoted by the provider"  ', '"Quoted by the provider"'],
    ["401 Incorrect API key provided.", "“401 Incorrect API key provided.”"],
  ])("quote another program's words %j once", (words, shown) => {
    expect(quoted(words)).toBe(shown);
  });
});

describe("the back end's sentences", () => {
  it("come through unchanged in English", () => {
    expect(shownText("Could not inspect selected directory: No such file or directory")).toBe(
      "Could not inspect selected directory: No such file or directory",
    );
  });

  it("are given in Brazilian Portuguese with the system's words inside them, and stay as they came when unknown", () => {
    setLanguage("pt-BR");
    expect(shownText("No such file or directory")).toBe("Arquivo ou diretório inexistente");
    expect(shownText("A sentence no table has.")).toBe("A sentence no table has.");
  });
});
