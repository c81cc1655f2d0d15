import { describe, expect, it } from "vitest";

import { isRelativeDocumentPath, readCanvasAnswer } from "./canvas";
import { languageParagraph, redrawRequest, teachRequest } from "./requests";

const goldenFiles = import.meta.glob<string>("./golden/*.md", { query: "?raw", import: "default", eager: true });
// The files end with a line end; the requests do not.
const golden = (name: string): string => {
  const text = goldenFiles[`./golden/${name}`];
  if (text === undefined) throw new Error(`no golden file ${name}`);
  return text.replace(/\n$/, "");
};

describe("the canvas requests", () => {
  it("are the golden texts in English with the stored language named, and in Brazilian Portuguese", () => {
    expect(teachRequest({ name: "Ruta del Sol", description: "Un viaje.", language: "es", languageName: "Spanish" })).toBe(golden("teach-es.md"));
    expect(teachRequest({ name: "Rota do Sol", description: "", language: "pt-BR", languageName: "Brazilian Portuguese" })).toBe(
      golden("teach-pt-BR.md"),
    );
    // The Portuguese requests carry no language paragraph.
    expect(redrawRequest({ name: "Rota do Sol", description: "Uma viagem.", language: "pt-BR", languageName: "Brazilian Portuguese" })).toBe(
      golden("redraw-pt-BR.md"),
    );
  });

  it("end, without a stored language, with the description or the documents as the language to follow", () => {
    const description = `${"é".repeat(599)}ab`;
    expect(languageParagraph({ name: "N", description: `  ${description}  `, language: null, languageName: null })).toBe(
      [
        "Language. This Journey describes itself like this:",
        `> ${"é".repeat(599)}a…`,
        "Write everything in the language of that description and of this Journey's own documents, not in the language of this request. Do not translate anything into English.",
      ].join("\n"),
    );
    expect(languageParagraph({ name: "N", description: "x".repeat(600), language: null, languageName: null })).toContain(`> ${"x".repeat(600)}\n`);
    expect(languageParagraph({ name: "N", description: " ", language: null, languageName: null })).toMatch(
      /^Language\. Write everything in the language this Journey's own documents are written in/,
    );
    expect(languageParagraph({ name: "N", description: "", language: "en", languageName: "English" })).toBe(
      "Language. This Journey's language is English (`en`). Write everything in it, `canvas.md` and `canvas-instructions.md` included, whatever the language of this message.",
    );
    expect(redrawRequest({ name: "Trip", description: "", language: "fr", languageName: "French" }).split("\n\n")[0]).toBe(
      "Please redraw the canvas for this Journey, Trip.",
    );
  });
});

describe("the canvas answer", () => {
  const base = { relativePath: "canvas.md", instructionsRelativePath: "canvas-instructions.md", instructionsPresent: false };

  it("is taken only with relative paths and the fields its status needs", () => {
    const cases: [unknown, boolean][] = [
      [{ ...base, status: "undrawn" }, true],
      [{ ...base, status: "drawn", content: "# Hi", sizeBytes: 4, modifiedAt: 1_700_000_000_000 }, true],
      [{ ...base, status: "drawn", content: "" }, true],
      [{ ...base, status: "drawn", content: "x", sizeBytes: -1 }, false],
      [{ ...base, status: "drawn" }, false],
      [{ ...base, status: "unavailable", reason: "symlink" }, true],
      [{ ...base, status: "unavailable", reason: " " }, false],
      [{ ...base, status: "other" }, false],
      [{ ...base, relativePath: "/etc/canvas.md", status: "undrawn" }, false],
      [{ ...base, instructionsRelativePath: "C:\\canvas.md", status: "undrawn" }, false],
      [{ ...base, relativePath: "a/../canvas.md", status: "undrawn" }, false],
      [{ ...base, relativePath: "notes\\canvas.md", status: "undrawn" }, true],
      [{ ...base, instructionsPresent: "yes", status: "undrawn" }, false],
    ];
    for (const [answer, accepted] of cases) {
      let taken = true;
      try {
        readCanvasAnswer(answer);
      } catch (error) {
        taken = false;
        expect((error as Error).message).toBe("Journey canvas payload is invalid.");
      }
      expect([answer, taken]).toEqual([answer, accepted]);
    }
    expect([isRelativeDocumentPath(""), isRelativeDocumentPath("a//b"), isRelativeDocumentPath(".hidden/x")]).toEqual([false, false, false]);
  });
});
