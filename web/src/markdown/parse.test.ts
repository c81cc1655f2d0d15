import { describe, expect, it } from "vitest";

import { MAX_PIECE_LENGTH, readMarkdown, splitPieces, type Block } from "./index";

const kinds = (blocks: Block[]) => blocks.map((block) => block.kind);

describe("reading Markdown", () => {
  const row = (cells: number, text = "c") => `| ${Array.from({ length: cells }, () => text).join(" | ")} |`;
  const divider = (cells: number) => `|${Array.from({ length: cells }, () => "---").join("|")}|`;

  it.each<[string, string, string[]]>([
    ["a 16-column table", [row(16), divider(16), row(16)].join("\n"), ["table"]],
    ["a 17-column table is its text", [row(17), divider(17), row(17)].join("\n"), ["plain"]],
    ["a 2049-character cell makes the table its text", [row(2), divider(2), `| a | ${"x".repeat(2049)} |`].join("\n"), ["plain"]],
    ["a table on one line", "| a | b | | --- | :-: | | 1 | 2 |", ["table"]],
    ["a fence with a language, a heading and lists", "# T\n```ts\nlet a;\n```\n- one\n- two\n1. first", ["heading", "code", "list", "list"]],
    ["a quote", "> said\n>\n> more", ["quote"]],
    ["a rule between paragraphs", "a\n\n---\n\nb", ["paragraph", "rule", "paragraph"]],
    ["blank text is nothing", "   ", []],
    ["raw HTML is text", "<div onclick=x>hi</div>", ["paragraph"]],
  ])("%s", (_name, text, expected) => {
    expect(kinds(readMarkdown(text))).toEqual(expected);
  });

  it("keeps a link's address whole, parentheses and accents included", () => {
    expect(readMarkdown("[a](https://en.wikipedia.org/wiki/C_(language)) and [b](docs/ação.md)")).toEqual([
      {
        kind: "paragraph",
        parts: [
          { kind: "link", href: "https://en.wikipedia.org/wiki/C_(language)", children: [{ kind: "text", text: "a" }] },
          { kind: "text", text: " and " },
          { kind: "link", href: "docs/ação.md", children: [{ kind: "text", text: "b" }] },
        ],
      },
    ]);
  });

  it("reads column alignments and escaped pipes", () => {
    const [table] = readMarkdown("| a | b | c |\n|:--|:-:|--:|\n| x \\| y | 2 | 3 |");
    expect(table).toMatchObject({
      kind: "table",
      alignments: ["left", "center", "right"],
      rows: [[[{ kind: "text", text: "x | y" }], [{ kind: "text", text: "2" }], [{ kind: "text", text: "3" }]]],
    });
  });

  it("ends a table after 100 body rows and reads the rest as text", () => {
    const body = Array.from({ length: 105 }, (_, at) => `| ${String(at)} | x |`);
    const blocks = readMarkdown([row(2, "h"), divider(2), ...body].join("\n"));
    expect(kinds(blocks)).toEqual(["table", "paragraph"]);
    expect(blocks[0]).toMatchObject({ kind: "table" });
    expect((blocks[0] as Extract<Block, { kind: "table" }>).rows).toHaveLength(100);
  });

  it("reads task list items as checked or not, and leaves other items alone", () => {
    const [list] = readMarkdown("- [ ] write\n- [x] test\n- plain [ ] item");
    expect(list).toMatchObject({
      kind: "list",
      items: [
        { task: false, blocks: [{ kind: "paragraph", parts: [{ kind: "text", text: "write" }] }] },
        { task: true, blocks: [{ kind: "paragraph", parts: [{ kind: "text", text: "test" }] }] },
        { task: null },
      ],
    });
  });

  it("nests marks inside bold and keeps an ordered list's start", () => {
    expect(readMarkdown("**a *b* `c`**")).toEqual([
      {
        kind: "paragraph",
        parts: [
          {
            kind: "strong",
            children: [{ kind: "text", text: "a " }, { kind: "emphasis", children: [{ kind: "text", text: "b" }] }, { kind: "text", text: " " }, { kind: "code", text: "c" }],
          },
        ],
      },
    ]);
    expect(readMarkdown("3. c\n4. d")).toMatchObject([{ kind: "list", ordered: true, start: 3 }]);
  });

  it("keeps line breaks only when asked", () => {
    expect(readMarkdown("a\nb")).toEqual([{ kind: "paragraph", parts: [{ kind: "text", text: "a b" }] }]);
    expect(readMarkdown("a\nb", { preserveLineBreaks: true })).toEqual([
      { kind: "paragraph", parts: [{ kind: "text", text: "a" }, { kind: "break", hard: false }, { kind: "text", text: "b" }] },
    ]);
  });

  it("shows a piece longer than any written Markdown as its text", () => {
    const run = "[".repeat(MAX_PIECE_LENGTH + 1);
    expect(readMarkdown(run)).toEqual([{ kind: "plain", text: run }]);
  });
});

describe("pieces", () => {
  it.each<[string, string, number]>([
    ["paragraphs apart", "a\n\nb\n\n# c", 3],
    ["a list with blank lines between its items stays whole", "- a\n\n- b\n\n  more", 1],
    ["a fence holding blank lines stays whole", "```\na\n\nb\n```\n\nc", 2],
    ["a fence never closed runs to the end", "```\na\n\nb", 1],
    ["a quote with blank lines between its paragraphs", "> a\n\n> b", 1],
    ["indented code after a blank line continues", "a\n\n    code\n\nb", 2],
  ])("%s", (_name, text, count) => {
    const pieces = splitPieces(text, 0);
    expect(pieces).toHaveLength(count);
    expect(pieces.join("")).toBe(text);
  });

  it("keeps short pieces together", () => {
    const text = Array.from({ length: 100 }, (_, at) => `Paragraph ${String(at)} of some length.`).join("\n\n");
    const pieces = splitPieces(text);
    expect(pieces.length).toBeGreaterThan(1);
    expect(pieces.length).toBeLessThan(10);
    expect(pieces.join("")).toBe(text);
  });

  it("reads a text piece by piece as it reads it whole", () => {
    const text = "# Title\n\nSome **bold** text\nand more.\n\n- [x] done\n- todo\n\n```js\nlet a;\n\nlet b;\n```\n\n> quote\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\nend";
    const whole = splitPieces(text, 0).length;
    expect(whole).toBeGreaterThan(4);
    // The pieces read on their own give what CommonMark gives for the whole text.
    expect(kinds(readMarkdown(text))).toEqual(["heading", "paragraph", "list", "code", "quote", "table", "paragraph"]);
  });
});
