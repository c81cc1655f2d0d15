import { beforeEach, describe, expect, it } from "vitest";

import { FakeShell } from "../testing/fakeShell";
import {
  checkBriefing,
  checkLines,
  languageSectionLines,
  mergeAppSections,
  readBriefing,
  rewriteAppSections,
  shownBody,
  systemLanguage,
  workingAgreementLines,
  writeAppSections,
  BRIEFING_INVALID,
} from ".";

// What the app writes, byte for byte, as files a reader can check against the texts.
const golden = import.meta.glob<string>("./golden/*.md", { query: "?raw", import: "default", eager: true });
const goldenText = (name: string): string => {
  const text = golden[`./golden/${name}`];
  if (text === undefined) throw new Error(`no golden file ${name}`);
  return text;
};

const J = "trip-7";
const language = languageSectionLines("en").join("\n");
const agreement = workingAgreementLines(J, "en").join("\n");

describe("the merge of the app's sections", () => {
  it("writes the golden texts", () => {
    expect(mergeAppSections("", J, "en")).toBe(goldenText("empty-en.md"));
    expect(mergeAppSections(" \n\t\n", J, "pt-BR")).toBe(goldenText("empty-pt-BR.md"));
    // Neither section there: both go before "Current focus", an empty line on each side; a
    // Journey in French gets the English agreement with French named for the agent.
    expect(mergeAppSections(goldenText("current-focus.input.md"), J, "fr")).toBe(goldenText("current-focus-fr.md"));
  });

  it.each([
    [
      "keeps the blank lines that end a replaced section",
      `# T\n\n## Language\n\nold line\nsecond\n\n\n## Trails\n\nx`,
      `# T\n\n${language}\n\n\n## Trails\n\nx\n\n${agreement}`,
    ],
    [
      "leaves a heading inside a fenced block alone, and appends after an empty line",
      "# T\n\n```\n## Language\n```",
      `# T\n\n\`\`\`\n## Language\n\`\`\`\n\n${language}\n\n${agreement}`,
    ],
    [
      "keeps the final line end when appending",
      "# T\n\nSome words.\n",
      `# T\n\nSome words.\n\n${language}\n\n${agreement}\n`,
    ],
    [
      "replaces only a heading of exactly its name: a lower-case one gets a section beside it",
      `## language\n\nmine\n\n${agreement}\n`,
      `## language\n\nmine\n\n${agreement}\n\n${language}\n`,
    ],
    [
      "a briefing already as the app writes it is unchanged",
      `# T\n\n${language}\n\n${agreement}\n`,
      `# T\n\n${language}\n\n${agreement}\n`,
    ],
  ])("%s", (_name, text, merged) => {
    expect(mergeAppSections(text, J, "en")).toBe(merged);
  });

  it("round-trips CRLF line ends", () => {
    const text = "# T\r\n\r\n## Current focus\r\n\r\nNow.\r\n";
    const merged = mergeAppSections(text, J, "en");
    expect(merged).toBe(mergeAppSections(text.replace(/\r\n/g, "\n"), J, "en").replace(/\n/g, "\r\n"));
    expect(merged.replace(/\r\n/g, "")).not.toContain("\n");
  });
});

describe("the check of a briefing", () => {
  const full = (extra = "") =>
    [
      "# Trip",
      "## Descrição",
      "Texto.",
      language,
      agreement,
      "## Agentic Field",
      "- docs/",
      "## trails",
      "## Current focus",
      extra,
    ].join("\n\n");

  it("finds the sections, their headings, and the app's two as written", () => {
    const check = checkBriefing(full(), J, null);
    expect(check.missing).toEqual([]);
    expect(check.fixed).toEqual({ language: "as_written", workingAgreement: "as_written" });
    expect(check.language).toEqual({ code: "en", name: "English", known: true });
    expect(checkLines(check)).toEqual([
      "Sections: Descrição, Language, Working Agreement, Agentic Field, trails, Current focus.",
      "The Language and Working Agreement sections are as the app writes them.",
      "Language: English (en).",
    ]);
  });

  it("reads the language its section names, and a stored one over it", () => {
    const spanish = "## Language\n\nThis Journey's language is Spanish (`es`). Something else.";
    expect(checkBriefing(spanish, J, null).language).toEqual({ code: "es", name: "Spanish", known: true });
    expect(checkBriefing(spanish, J, null).fixed.language).toBe("changed");
    const klingon = "## Language\n\nThis Journey's language is Klingon (`tlh`).";
    expect(checkBriefing(klingon, J, null).language).toEqual({ code: "tlh", name: "Klingon", known: false });
    const pt = languageSectionLines("pt-BR").join("\n");
    expect(checkBriefing(pt, J, null).language?.code).toBe("pt-BR");
    expect(checkBriefing(pt, J, null).fixed.language).toBe("as_written");
    // The stored language decides: the same section is then not the app's text for it.
    expect(checkBriefing(pt, J, "en").fixed.language).toBe("changed");
    // Another Journey's agreement names another id.
    expect(checkBriefing(agreement, "other", null).fixed.workingAgreement).toBe("changed");
    expect(checkBriefing(workingAgreementLines(J, "pt-BR").join("\n"), J, null).fixed.workingAgreement).toBe("as_written");
  });

  it("says what is missing or changed, and when the briefing is long", () => {
    expect(checkLines(checkBriefing("Just words.", J, null))).toEqual([
      "No sections yet.",
      "Not written yet: Description, Agentic Field, Trails, Current focus.",
      "No Language or Working Agreement section from the app.",
    ]);
    const changed = checkBriefing(`${language}\n\n## Working Agreement\n\nMine.`, J, null);
    expect(checkLines(changed)).toContain("The Working Agreement section is not the text the app writes for this Journey.");
    expect(checkLines(checkBriefing(language, J, null))).toContain("No Working Agreement section from the app.");

    const at = (count: number) => checkBriefing("é".repeat(count), J, null);
    expect(at(12_000).long).toBe(false);
    expect(at(12_001).characters).toBe(12_001);
    expect(checkLines(at(12_001)).at(-1)).toBe(
      "This briefing is long: 12,001 characters, and every turn receives all of it.",
    );
  });

  it("shows the body without its title and status lines", () => {
    expect(shownBody("# Trip\n**Status:** active\n**Stage:** start\nIntro.\n\n## Current focus\n\n# kept\n**Status:** kept")).toBe(
      "Intro.\n\n## Current focus\n\n# kept\n**Status:** kept",
    );
  });
});

it("takes the system's language by its primary subtag", () => {
  expect(systemLanguage(["pt-PT", "en"])).toBe("pt-BR");
  expect(systemLanguage(["en_GB"])).toBe("en");
  expect(systemLanguage(["xx", "  DE-at"])).toBe("de");
  expect(systemLanguage(["xx"])).toBe("en");
  expect(systemLanguage([])).toBe("en");
});

describe("the app's sections through the back end", () => {
  let shell: FakeShell;
  beforeEach(() => {
    shell = new FakeShell().install();
  });
  const read = (content: string) => ({ id: J, name: "Trip", content, updatedAt: "t1" });

  it("writes a changed briefing on the base it read, and nothing when nothing changes", async () => {
    shell.resolves("read_journey_briefing", read("")).resolves("write_journey_briefing", { ...read("x"), written: true });
    await expect(writeAppSections(J)).resolves.toBe("written");
    expect(shell.calls.at(-1)).toEqual({
      command: "write_journey_briefing",
      args: { journeyId: J, content: goldenText("empty-en.md"), expectedUpdatedAt: "t1" },
    });
    shell.resolves("read_journey_briefing", read(goldenText("empty-en.md")));
    await expect(writeAppSections(J, "en")).resolves.toBe("unchanged");
    expect(shell.calls.at(-1)?.command).toBe("read_journey_briefing");
  });

  it("rewrites only a briefing the app wrote sections into", async () => {
    shell.resolves("read_journey_briefing", read("# Mine\n\nNo sections of the app."));
    await expect(rewriteAppSections(J, "pt-BR")).resolves.toBe("no_sections");
    shell.resolves("read_journey_briefing", read(goldenText("empty-en.md")));
    shell.rejects("write_journey_briefing", "The briefing changed after Tesselin read it, so nothing was written.");
    await expect(rewriteAppSections(J, "pt-BR")).rejects.toThrow("The briefing changed after Tesselin read it");
  });

  it("refuses an answer that is not this Journey's briefing", async () => {
    for (const answer of [{ ...read("x"), id: "other" }, { ...read("x"), id: "" }, { id: J, content: "x" }, null]) {
      shell.resolves("read_journey_briefing", answer);
      await expect(readBriefing(J)).rejects.toThrow(BRIEFING_INVALID);
    }
  });
});
