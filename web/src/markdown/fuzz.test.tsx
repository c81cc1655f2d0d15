// Hostile Markdown, made from a seeded generator: runs of brackets, stars, backticks,
// fences, quotes, nested lists, table pipes, markup, escapes and entities, up to the
// largest text the back end answers. Reading never throws, its pieces give the text back,
// and what is drawn holds elements and text only. A hang fails the run at its time limit.
// MARKDOWN_FUZZ_CASES asks for more cases (and a random seed with MARKDOWN_FUZZ_SEED).
import { render, waitFor } from "@testing-library/react";
import { describe, expect, it } from "vitest";

import { MarkdownPieces, readMarkdown, splitPieces, type MarkdownDrawing } from "./index";

const ATOMS = [
  "[", "]", "(", ")", "![", "](", "*", "**", "_", "__", "`", "``", "```", "~~~", "\n```\n", ">", "> ", "\n> ",
  "- ", "\n- ", "\n  - ", "\n    - ", "1. ", "\n2) ", "|", " | ", "\n|---|---|\n", "\n", "\n\n", "    ", "\t", "\r\n",
  "<", ">", "<script>", "</div>", "<img src=x onerror=alert(1)>", "&#", "&amp;", "&#x0;", "\\", "\\|", "#", "## ", "---", "===",
  "[ ] ", "[x] ", "word", "more words ", "https://example.com/a(b)", "javascript:alert(1)", "docs/a.md", "é", "😀", "\u0000",
];

// A small, seeded generator, so every failure can be made again.
function generator(seed: number) {
  let state = seed >>> 0 || 1;
  const next = () => {
    state ^= state << 13;
    state ^= state >>> 17;
    state ^= state << 5;
    return (state >>> 0) / 0x1_0000_0000;
  };
  const pick = <T,>(list: readonly T[]): T => list[Math.floor(next() * list.length)] as T;
  return (maxLength: number): string => {
    const parts: string[] = [];
    let length = 0;
    while (length < maxLength) {
      // Now and then one atom many times over, the shape that makes a scanner quadratic.
      const atom = pick(ATOMS);
      const times = next() < 0.15 ? 1 + Math.floor(next() * 4000) : 1;
      const part = atom.repeat(times);
      parts.push(part);
      length += part.length;
      if (next() < 0.02) break;
    }
    return parts.join("").slice(0, maxLength);
  };
}

const DRAWING: MarkdownDrawing = {
  text: (text) => text,
  link: (href, label) => <span title={href}>{label}</span>,
  code: (code) => <code>{code}</code>,
  codeBlock: (_language, code) => (
    <pre>
      <code>{code}</code>
    </pre>
  ),
  quote: (_blocks, body) => <blockquote>{body}</blockquote>,
};

const ALLOWED = new Set(["DIV", "P", "H2", "H3", "UL", "OL", "LI", "INPUT", "PRE", "CODE", "BLOCKQUOTE", "TABLE", "THEAD", "TBODY", "TR", "TH", "TD", "STRONG", "EM", "SPAN", "BR", "HR"]);

// The page's types know no Node; the test runner does.
const environment = (globalThis as { process?: { env: Record<string, string | undefined> } }).process?.env ?? {};
const cases = Number(environment.MARKDOWN_FUZZ_CASES ?? 120);
const seed = Number(environment.MARKDOWN_FUZZ_SEED ?? 59);

describe("hostile Markdown", () => {
  it("reads and draws every generated text, as elements and text only", { timeout: 120_000 }, () => {
    const make = generator(seed);
    for (let at = 0; at < cases; at++) {
      // Mostly short texts, some of the largest size the back end answers.
      const text = make(at % 20 === 0 ? 1024 * 1024 : 4096);
      const context = `seed ${String(seed)}, case ${String(at)}`;
      expect(splitPieces(text).join(""), context).toBe(text);
      expect(() => readMarkdown(text), context).not.toThrow();
      if (text.length > 64 * 1024) continue;
      const { container, unmount } = render(<MarkdownPieces text={text} drawing={DRAWING} />);
      for (const element of container.querySelectorAll("*")) {
        expect(ALLOWED.has(element.tagName), `${context}: ${element.tagName}`).toBe(true);
        for (const attribute of element.attributes) expect(/^on|^href$|^src$/i.test(attribute.name), context).toBe(false);
      }
      unmount();
    }
  });
});

describe("a long text", () => {
  it("shows its first part at once, and the rest in parts the window lays out as they come into view", { timeout: 60_000 }, async () => {
    const text = Array.from({ length: 2000 }, (_, at) => `Paragraph ${String(at)} with **some** words.`).join("\n\n");
    const { container } = render(<MarkdownPieces text={text} drawing={DRAWING} />);
    const first = container.querySelectorAll(".markdown-far").length;
    expect(container.textContent).toContain("Paragraph 0 with some words.");
    expect(container.textContent).not.toContain("Paragraph 1999 with");
    await waitFor(
      () => {
        expect(container.textContent).toContain("Paragraph 1999 with some words.");
      },
      { timeout: 30_000 },
    );
    expect(container.querySelectorAll(".markdown-far").length).toBeGreaterThan(first);
  });

  it("lays a text too long to read as Markdown out in slices", () => {
    const { container } = render(<MarkdownPieces text={"[".repeat(200_000)} drawing={DRAWING} />);
    const slices = [...container.querySelectorAll(".markdown-plain > .markdown-far")];
    expect(slices.length).toBeGreaterThan(10);
    expect(slices.map((slice) => slice.textContent).join("")).toBe("[".repeat(200_000));
  });
});
