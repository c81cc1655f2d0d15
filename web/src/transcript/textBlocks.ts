// Message text as the transcript draws it: a small set of blocks and inline marks read
// from plain text. The result is data only; drawing turns it into elements and text
// nodes, so nothing in a message can become markup the page runs.

export type Alignment = "left" | "center" | "right";

export type Block =
  | { kind: "paragraph"; text: string }
  | { kind: "heading"; level: 2 | 3; text: string }
  | { kind: "code"; language: string | null; text: string }
  | { kind: "table"; headers: string[]; alignments: Alignment[]; rows: string[][] }
  | { kind: "quote"; paragraphs: string[]; copyText: string }
  | { kind: "list"; ordered: boolean; items: string[] };

export type Inline =
  | { kind: "text"; text: string }
  | { kind: "link"; label: string; href: string }
  | { kind: "strong"; children: Inline[] }
  | { kind: "emphasis"; children: Inline[] }
  | { kind: "code"; text: string };

export interface BlockOptions {
  // User messages keep their line breaks inside a paragraph; answers join lines.
  preserveLineBreaks?: boolean;
}

const MAX_TABLE_CELLS = 16;
const MAX_CELL_LENGTH = 2048;
const MAX_TABLE_ROWS = 100;

const FENCE_OPEN = /^```([^`]*)$/;
const HEADING = /^(#{1,3}) (.*)$/;
const UNORDERED = /^[-*] (.*)$/;
const ORDERED = /^[\d.)]*\d[.)] (.*)$/;
const DIVIDER_CELL = /^:?-+:?$/;

// Cells of one table line: split at "|" that is not escaped, outer pipes dropped.
export function tableCells(line: string): string[] {
  let text = line.trim();
  if (text.startsWith("|")) text = text.slice(1);
  if (text.endsWith("|") && !text.endsWith("\\|")) text = text.slice(0, -1);
  const cells: string[] = [];
  let current = "";
  for (let at = 0; at < text.length; at++) {
    const char = text.charAt(at);
    if (char === "\\" && text[at + 1] === "|") {
      current += "|";
      at++;
    } else if (char === "|") {
      cells.push(current.trim());
      current = "";
    } else {
      current += char;
    }
  }
  cells.push(current.trim());
  return cells;
}

function alignmentOf(cell: string): Alignment {
  if (cell.startsWith(":") && cell.endsWith(":") && cell.length > 1) return "center";
  if (cell.endsWith(":")) return "right";
  return "left";
}

function cellsFit(cells: string[], count: number): boolean {
  return cells.length === count && cells.every((cell) => cell.length <= MAX_CELL_LENGTH);
}

function headerFits(cells: string[]): boolean {
  return (
    cells.length >= 2 &&
    cells.length <= MAX_TABLE_CELLS &&
    cells.every((cell) => cell.length <= MAX_CELL_LENGTH) &&
    cells.some((cell) => cell !== "")
  );
}

function isDivider(cells: string[], count: number): boolean {
  return cells.length === count && cells.every((cell) => DIVIDER_CELL.test(cell));
}

// A table at `at`: header, divider and 1 to 100 body rows. Answers the block and the
// index after it, or null when the lines there are not a table.
function readTable(lines: string[], at: number): { block: Block; next: number } | null {
  const headerLine = lines[at];
  const dividerLine = lines[at + 1];
  if (headerLine === undefined || dividerLine === undefined || !headerLine.includes("|")) return null;
  const headers = tableCells(headerLine);
  if (!headerFits(headers)) return null;
  const divider = tableCells(dividerLine);
  if (!isDivider(divider, headers.length)) return null;
  const rows: string[][] = [];
  let next = at + 2;
  while (next < lines.length && rows.length < MAX_TABLE_ROWS) {
    const line = lines[next] ?? "";
    if (line.trim() === "" || !line.includes("|")) break;
    const cells = tableCells(line);
    if (!cellsFit(cells, headers.length)) break;
    rows.push(cells);
    next++;
  }
  if (rows.length === 0) return null;
  return { block: { kind: "table", headers, alignments: divider.map(alignmentOf), rows }, next };
}

// A whole table written on one line, its rows separated by "| |".
function readOneLineTable(line: string): Block | null {
  if (!line.includes("| |")) return null;
  const parts = line.trim().split(/\|\s+\|/);
  if (parts.length < 3) return null;
  const rowsText = parts.map((part) => tableCells(part));
  const [headers, divider, ...rows] = rowsText;
  if (headers === undefined || divider === undefined) return null;
  if (!headerFits(headers) || headers.some((cell) => cell === "")) return null;
  if (!isDivider(divider, headers.length)) return null;
  if (rows.length < 1 || rows.length > MAX_TABLE_ROWS || !rows.every((row) => cellsFit(row, headers.length))) return null;
  return { kind: "table", headers, alignments: divider.map(alignmentOf), rows };
}

// The copy text of a quote: links as their text and address, marks as their text.
function plainText(parts: Inline[]): string {
  return parts
    .map((part) => {
      switch (part.kind) {
        case "text":
        case "code":
          return part.text;
        case "link":
          return `${part.label} (${part.href})`;
        case "strong":
        case "emphasis":
          return plainText(part.children);
      }
    })
    .join("");
}

export function parseBlocks(text: string, options: BlockOptions = {}): Block[] {
  const lines = text.replace(/\r\n/g, "\n").split("\n");
  const joiner = options.preserveLineBreaks === true ? "\n" : " ";
  const blocks: Block[] = [];
  let paragraph: string[] = [];
  const endParagraph = () => {
    if (paragraph.length > 0) blocks.push({ kind: "paragraph", text: paragraph.join(joiner) });
    paragraph = [];
  };

  let at = 0;
  while (at < lines.length) {
    const line = lines[at] ?? "";
    if (line.trim() === "") {
      endParagraph();
      at++;
      continue;
    }
    const fence = FENCE_OPEN.exec(line);
    if (fence !== null) {
      endParagraph();
      const body: string[] = [];
      at++;
      while (at < lines.length && !(lines[at] ?? "").startsWith("```")) {
        body.push(lines[at] ?? "");
        at++;
      }
      at++;
      const language = (fence[1] ?? "").trim();
      blocks.push({ kind: "code", language: language === "" ? null : language, text: body.join("\n") });
      continue;
    }
    const heading = HEADING.exec(line);
    if (heading !== null) {
      endParagraph();
      blocks.push({ kind: "heading", level: heading[1] === "#" ? 2 : 3, text: (heading[2] ?? "").trim() });
      at++;
      continue;
    }
    const table = readTable(lines, at);
    if (table !== null) {
      endParagraph();
      blocks.push(table.block);
      at = table.next;
      continue;
    }
    const oneLine = readOneLineTable(line);
    if (oneLine !== null) {
      endParagraph();
      blocks.push(oneLine);
      at++;
      continue;
    }
    if (line.startsWith(">")) {
      endParagraph();
      const raw: string[] = [];
      while (at < lines.length && (lines[at] ?? "").startsWith(">")) {
        raw.push(lines[at] ?? "");
        at++;
      }
      blocks.push(...readQuote(raw));
      continue;
    }
    const listKind = UNORDERED.test(line) ? "unordered" : ORDERED.test(line) ? "ordered" : null;
    if (listKind !== null) {
      endParagraph();
      const pattern = listKind === "unordered" ? UNORDERED : ORDERED;
      const items: string[] = [];
      while (at < lines.length) {
        const item = pattern.exec(lines[at] ?? "");
        if (item === null) break;
        items.push((item[1] ?? "").trim());
        at++;
      }
      blocks.push({ kind: "list", ordered: listKind === "ordered", items });
      continue;
    }
    paragraph.push(line);
    at++;
  }
  endParagraph();
  if (blocks.length === 0) return [{ kind: "paragraph", text }];
  return blocks;
}

function readQuote(raw: string[]): Block[] {
  const paragraphs: string[] = [];
  let current: string[] = [];
  const end = () => {
    if (current.length > 0) paragraphs.push(current.join(" "));
    current = [];
  };
  for (const line of raw) {
    const inner = line.replace(/^> ?/, "");
    if (inner.trim() === "") {
      end();
      continue;
    }
    const pieces = inner.split(/\s>>\s/);
    pieces.forEach((piece, index) => {
      if (index > 0) end();
      if (piece.trim() !== "") current.push(piece.trim());
    });
  }
  end();
  if (paragraphs.length === 0) return [{ kind: "paragraph", text: raw.join("\n") }];
  const copyText = paragraphs.map((paragraph) => plainText(parseInline(paragraph))).join("\n\n");
  return [{ kind: "quote", paragraphs, copyText }];
}

const LINK = /^\[([^\]\n]*)\]\((?:<([^>\n]*)>|([^)\s]*))\)/;

// Inline marks: links, bold, emphasis and code; bold and emphasis may hold more marks.
export function parseInline(text: string): Inline[] {
  const parts: Inline[] = [];
  let plain = "";
  const flush = () => {
    if (plain !== "") parts.push({ kind: "text", text: plain });
    plain = "";
  };
  let at = 0;
  while (at < text.length) {
    const char = text.charAt(at);
    if (char === "[") {
      const link = LINK.exec(text.slice(at));
      if (link !== null) {
        flush();
        parts.push({ kind: "link", label: link[1] ?? "", href: link[2] ?? link[3] ?? "" });
        at += link[0].length;
        continue;
      }
    } else if (char === "`") {
      const close = text.indexOf("`", at + 1);
      if (close > at + 1) {
        flush();
        parts.push({ kind: "code", text: text.slice(at + 1, close) });
        at = close + 1;
        continue;
      }
    } else if (char === "*" && text[at + 1] === "*") {
      const close = text.indexOf("**", at + 2);
      if (close > at + 2) {
        flush();
        parts.push({ kind: "strong", children: parseInline(text.slice(at + 2, close)) });
        at = close + 2;
        continue;
      }
    } else if (char === "*" && text[at + 1] !== " " && text[at + 1] !== undefined) {
      const close = findSingleStar(text, at + 1);
      if (close !== -1) {
        flush();
        parts.push({ kind: "emphasis", children: parseInline(text.slice(at + 1, close)) });
        at = close + 1;
        continue;
      }
    }
    plain += char;
    at++;
  }
  flush();
  return parts;
}

// The closing "*" of an emphasis: a single star, skipping bold pairs inside.
function findSingleStar(text: string, from: number): number {
  let at = from;
  while (at < text.length) {
    if (text[at] === "*") {
      if (text[at + 1] === "*") {
        const close = text.indexOf("**", at + 2);
        if (close === -1) return -1;
        at = close + 2;
        continue;
      }
      return at > from ? at : -1;
    }
    at++;
  }
  return -1;
}
