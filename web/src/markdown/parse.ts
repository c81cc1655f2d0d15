// Markdown read by one CommonMark parser (markdown-it, with tables and task lists) into
// plain data: blocks and inline parts that the drawing turns into elements and text nodes
// only. Nothing in a text ever becomes markup: raw HTML is off and stays text, and a link
// is only data (its address is judged by whoever draws it).
//
// A text is cut into pieces at the points where CommonMark closes every open block (a
// blank line followed by a line that starts a new top-level block), and each piece is
// read on its own and kept: a growing answer reads again only its last piece, and a long
// document is drawn a piece at a time. A piece longer than any written Markdown (a run of
// "[" or "*" the size of a file) is shown as the text it is, so no text costs more than
// its length.
import markdownIt, { type MarkdownIt, type Token } from "markdown-it";

export type Alignment = "left" | "center" | "right";

export type Inline =
  | { kind: "text"; text: string }
  | { kind: "code"; text: string }
  | { kind: "strong"; children: Inline[] }
  | { kind: "emphasis"; children: Inline[] }
  | { kind: "link"; href: string; children: Inline[] }
  // A picture is never loaded from a text: it shows as its description.
  | { kind: "image"; alt: string; src: string }
  | { kind: "break"; hard: boolean };

export interface ListItem {
  // A task list item's mark: checked or not; null for an ordinary item.
  task: boolean | null;
  blocks: Block[];
}

export type Block =
  // `tight`: a paragraph of a tight list item, drawn without a paragraph around it.
  | { kind: "paragraph"; parts: Inline[]; tight?: boolean }
  | { kind: "heading"; level: 2 | 3; parts: Inline[] }
  | { kind: "code"; language: string | null; text: string }
  | { kind: "quote"; blocks: Block[] }
  | { kind: "list"; ordered: boolean; start: number; items: ListItem[] }
  | { kind: "table"; headers: Inline[][]; alignments: Alignment[]; rows: Inline[][][] }
  | { kind: "rule" }
  // Text shown as it is, its line breaks kept.
  | { kind: "plain"; text: string };

export interface ReadOptions {
  // User messages keep their line breaks inside a paragraph; answers and documents join
  // lines as Markdown does.
  preserveLineBreaks?: boolean;
}

// Table bounds: beyond them the lines are text, as written.
const MAX_TABLE_COLUMNS = 16;
const MAX_CELL_LENGTH = 2048;
const MAX_TABLE_ROWS = 100;

// A piece longer than this is not read as Markdown. Written Markdown's pieces are a few
// thousand characters; this bounds what one piece costs to read.
export const MAX_PIECE_LENGTH = 64 * 1024;

// The nesting markdown-it follows before it reads the rest as text.
const MAX_NESTING = 32;

function makeParser(): MarkdownIt {
  const md = markdownIt("commonmark", { html: false, linkify: false, typographer: false });
  md.enable("table");
  md.set({ maxNesting: MAX_NESTING });
  // Addresses stay as written: they are never put into the page as addresses, and a local
  // path with a space or an accent must reach the back end unchanged. Which ones open is
  // decided where they are drawn.
  md.normalizeLink = (url) => url;
  md.normalizeLinkText = (url) => url;
  md.validateLink = () => true;
  return md;
}

let parser: MarkdownIt | null = null;
function md(): MarkdownIt {
  parser ??= makeParser();
  return parser;
}

const FENCE = /^ {0,3}(`{3,}|~{3,})/;
const CONTINUES = /^(?:[ \t]|[-+*][ \t]|[-+*]$|\d{1,9}[.)](?:[ \t]|$)|>)/;

// Pieces shorter than this take the next one in: reading a piece has a cost of its own, and
// a growing answer's last piece stays short enough to read again each frame.
const MIN_PIECE_LENGTH = 2048;

// The pieces of a text: cut after a blank line (outside fenced code) when the next line
// starts at the margin and begins no list item or quote, where CommonMark has closed every
// block, once a piece is `minLength` long. Pieces are the text's own slices; joined they
// give the text back.
export function splitPieces(text: string, minLength = MIN_PIECE_LENGTH): string[] {
  const pieces: string[] = [];
  let start = 0;
  let fence: string | null = null;
  let blank = false;
  let at = 0;
  while (at <= text.length) {
    let end = text.indexOf("\n", at);
    if (end === -1) end = text.length;
    const line = text.slice(at, end);
    if (fence !== null) {
      const close = FENCE.exec(line);
      if (close !== null && close[1] !== undefined && close[1][0] === fence[0] && close[1].length >= fence.length && line.slice(close[0].length).trim() === "") {
        fence = null;
      }
      blank = false;
    } else if (line.trim() === "") {
      blank = true;
    } else {
      if (blank && at - start >= minLength && at > start && !CONTINUES.test(line)) {
        pieces.push(text.slice(start, at));
        start = at;
      }
      blank = false;
      const open = FENCE.exec(line);
      if (open !== null && open[1] !== undefined && !(open[1][0] === "`" && line.slice(open[0].length).includes("`"))) fence = open[1];
    }
    if (end === text.length) break;
    at = end + 1;
  }
  if (start < text.length || pieces.length === 0) pieces.push(text.slice(start));
  return pieces;
}

// --- tokens into blocks ---

function attr(token: Token, name: string): string | null {
  const value = token.attrGet(name);
  return value === null ? null : String(value);
}

function alignmentOf(token: Token): Alignment {
  const style = attr(token, "style") ?? "";
  if (style.includes("center")) return "center";
  if (style.includes("right")) return "right";
  return "left";
}

function readInline(tokens: Token[], preserveLineBreaks: boolean): Inline[] {
  const root: Inline[] = [];
  const stack: Inline[][] = [root];
  const open: Inline[] = [];
  const top = () => stack[stack.length - 1] ?? root;
  const pushText = (text: string) => {
    if (text === "") return;
    const list = top();
    const last = list[list.length - 1];
    if (last?.kind === "text") list[list.length - 1] = { kind: "text", text: last.text + text };
    else list.push({ kind: "text", text });
  };
  for (const token of tokens) {
    switch (token.type) {
      case "text":
      case "text_special":
        pushText(token.content);
        break;
      case "code_inline":
        top().push({ kind: "code", text: token.content });
        break;
      case "softbreak":
        if (preserveLineBreaks) top().push({ kind: "break", hard: false });
        else pushText(" ");
        break;
      case "hardbreak":
        top().push({ kind: "break", hard: true });
        break;
      case "strong_open":
      case "em_open":
      case "link_open": {
        const children: Inline[] = [];
        const part: Inline =
          token.type === "strong_open"
            ? { kind: "strong", children }
            : token.type === "em_open"
              ? { kind: "emphasis", children }
              : { kind: "link", href: attr(token, "href") ?? "", children };
        top().push(part);
        open.push(part);
        stack.push(children);
        break;
      }
      case "strong_close":
      case "em_close":
      case "link_close":
        if (stack.length > 1) {
          stack.pop();
          open.pop();
        }
        break;
      case "image":
        top().push({ kind: "image", alt: token.content, src: attr(token, "src") ?? "" });
        break;
      default:
        // Raw HTML is off, so nothing else carries text; anything new shows its text.
        if (token.content !== "") pushText(token.content);
        break;
    }
  }
  return root;
}

// The source lines of a block, for a table the bounds refuse.
function sourceOf(lines: string[], token: Token): string {
  const map = token.map;
  if (map === null) return "";
  return lines.slice(map[0], map[1]).join("\n").trimEnd();
}

interface Reader {
  tokens: Token[];
  at: number;
  lines: string[];
  preserveLineBreaks: boolean;
}

function inlineOf(reader: Reader): Inline[] {
  const token = reader.tokens[reader.at];
  if (token?.type !== "inline") return [];
  reader.at++;
  return readInline(token.children ?? [], reader.preserveLineBreaks);
}

function skipTo(reader: Reader, type: string): void {
  while (reader.at < reader.tokens.length && reader.tokens[reader.at]?.type !== type) reader.at++;
  reader.at++;
}

const TASK = /^\[([ xX])\][ \t]/;

// A list item whose first paragraph begins "[ ] " or "[x] " is a task.
function taskOf(blocks: Block[]): boolean | null {
  const first = blocks[0];
  if (first?.kind !== "paragraph") return null;
  const lead = first.parts[0];
  if (lead?.kind !== "text") return null;
  const mark = TASK.exec(lead.text);
  if (mark === null) return null;
  const rest = lead.text.slice(mark[0].length);
  first.parts = rest === "" ? first.parts.slice(1) : [{ kind: "text", text: rest }, ...first.parts.slice(1)];
  return mark[1] !== " ";
}

function readTable(reader: Reader, tableOpen: Token): Block {
  const headers: Inline[][] = [];
  const alignments: Alignment[] = [];
  const rows: Inline[][][] = [];
  let row: Inline[][] | null = null;
  let cellTooLong = false;
  let inHead = false;
  reader.at++;
  while (reader.at < reader.tokens.length) {
    const token = reader.tokens[reader.at] as Token;
    if (token.type === "table_close") {
      reader.at++;
      break;
    }
    switch (token.type) {
      case "thead_open":
        inHead = true;
        break;
      case "thead_close":
        inHead = false;
        break;
      case "tr_open":
        row = [];
        break;
      case "tr_close":
        if (row !== null && !inHead) rows.push(row);
        row = null;
        break;
      case "th_open":
      case "td_open": {
        if (inHead) alignments.push(alignmentOf(token));
        reader.at++;
        const inline = reader.tokens[reader.at];
        let parts: Inline[] = [];
        if (inline?.type === "inline") {
          if (inline.content.length > MAX_CELL_LENGTH) cellTooLong = true;
          parts = readInline(inline.children ?? [], false);
        } else {
          reader.at--;
        }
        if (inHead) headers.push(parts);
        else row?.push(parts);
        break;
      }
      default:
        break;
    }
    reader.at++;
  }
  if (headers.length < 2 || headers.length > MAX_TABLE_COLUMNS || cellTooLong) {
    return { kind: "plain", text: sourceOf(reader.lines, tableOpen) };
  }
  return { kind: "table", headers, alignments, rows };
}

// The blocks from `reader.at` up to the token of type `until` (taken too), or the end.
function readBlocks(reader: Reader, until: string | null): Block[] {
  const blocks: Block[] = [];
  while (reader.at < reader.tokens.length) {
    const token = reader.tokens[reader.at] as Token;
    if (until !== null && token.type === until) {
      reader.at++;
      return blocks;
    }
    switch (token.type) {
      case "paragraph_open": {
        reader.at++;
        const parts = inlineOf(reader);
        skipTo(reader, "paragraph_close");
        blocks.push(token.hidden ? { kind: "paragraph", parts, tight: true } : { kind: "paragraph", parts });
        break;
      }
      case "heading_open": {
        reader.at++;
        const parts = inlineOf(reader);
        skipTo(reader, "heading_close");
        blocks.push({ kind: "heading", level: token.tag === "h1" ? 2 : 3, parts });
        break;
      }
      case "fence":
      case "code_block": {
        reader.at++;
        const language = token.type === "fence" ? (token.info.trim().split(/\s+/)[0] ?? "") : "";
        blocks.push({ kind: "code", language: language === "" ? null : language, text: token.content.replace(/\n$/, "") });
        break;
      }
      case "blockquote_open": {
        reader.at++;
        blocks.push({ kind: "quote", blocks: readBlocks(reader, "blockquote_close") });
        break;
      }
      case "bullet_list_open":
      case "ordered_list_open": {
        const ordered = token.type === "ordered_list_open";
        const close = ordered ? "ordered_list_close" : "bullet_list_close";
        const start = Number(attr(token, "start") ?? "1");
        reader.at++;
        const items: ListItem[] = [];
        while (reader.at < reader.tokens.length) {
          const inner = reader.tokens[reader.at] as Token;
          if (inner.type === close) {
            reader.at++;
            break;
          }
          if (inner.type === "list_item_open") {
            reader.at++;
            const itemBlocks = readBlocks(reader, "list_item_close");
            items.push({ task: taskOf(itemBlocks), blocks: itemBlocks });
          } else {
            reader.at++;
          }
        }
        blocks.push({ kind: "list", ordered, start: Number.isFinite(start) ? start : 1, items });
        break;
      }
      case "table_open":
        blocks.push(readTable(reader, token));
        break;
      case "hr":
        reader.at++;
        blocks.push({ kind: "rule" });
        break;
      case "inline":
        // Text that reached markdown-it's nesting bound comes as a bare inline.
        reader.at++;
        if (token.content !== "") blocks.push({ kind: "paragraph", parts: [{ kind: "text", text: token.content }] });
        break;
      default:
        reader.at++;
        break;
    }
  }
  return blocks;
}

// A table's body rows beyond the bound end the table; the lines after it are text. Tables
// are cut here, in the source, so that markdown-it never reads more of them than is drawn.
function boundTables(text: string): string {
  if (!text.includes("|")) return text;
  const lines = text.split("\n");
  let run = 0;
  let changed = false;
  for (let at = 0; at < lines.length; at++) {
    const line = lines[at] ?? "";
    if (line.includes("|") && line.trim() !== "") {
      run++;
      // Header and divider, then the rows the bound allows.
      if (run === MAX_TABLE_ROWS + 3) {
        lines.splice(at, 0, "");
        changed = true;
        run = 0;
      }
    } else {
      run = 0;
    }
  }
  return changed ? lines.join("\n") : text;
}

const ONE_LINE_ROWS = /\|\s+\|/;

// A whole table written on one line, its rows separated by "| |".
function oneLineTable(parts: Inline[], source: string): Block | null {
  if (parts.length !== 1 || parts[0]?.kind !== "text" || !source.includes("| |")) return null;
  const rowsText = source.trim().split(ONE_LINE_ROWS).map(tableCells);
  const [headers, divider, ...rows] = rowsText;
  if (headers === undefined || divider === undefined) return null;
  const count = headers.length;
  const fits = (cells: string[]) => cells.length === count && cells.every((cell) => cell.length <= MAX_CELL_LENGTH);
  if (count < 2 || count > MAX_TABLE_COLUMNS || headers.some((cell) => cell === "") || !fits(headers)) return null;
  if (!divider.every((cell) => /^:?-+:?$/.test(cell)) || divider.length !== count) return null;
  if (rows.length < 1 || rows.length > MAX_TABLE_ROWS || !rows.every(fits)) return null;
  const inline = (cell: string) => readInline(md().parseInline(cell, {})[0]?.children ?? [], false);
  return {
    kind: "table",
    headers: headers.map(inline),
    alignments: divider.map((cell) => (cell.startsWith(":") && cell.endsWith(":") && cell.length > 1 ? "center" : cell.endsWith(":") ? "right" : "left")),
    rows: rows.map((row) => row.map(inline)),
  };
}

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

// Reads one piece into blocks.
export function readPiece(piece: string, options: ReadOptions = {}): Block[] {
  const text = piece.replace(/\r\n?/g, "\n");
  if (text.length > MAX_PIECE_LENGTH) return text.trim() === "" ? [] : [{ kind: "plain", text: text.replace(/\n+$/, "") }];
  const bounded = boundTables(text);
  const lines = bounded.split("\n");
  const tokens = md().parse(bounded, {});
  const reader: Reader = { tokens, at: 0, lines, preserveLineBreaks: options.preserveLineBreaks === true };
  const blocks = readBlocks(reader, null);
  return blocks.map((block) => {
    if (block.kind !== "paragraph") return block;
    const source = block.parts[0]?.kind === "text" ? block.parts[0].text : "";
    return oneLineTable(block.parts, source) ?? block;
  });
}

// Pieces read before, by their text: the pieces a growing answer has finished, and those
// of the texts drawn lately, are not read again. Bounded by the pieces' characters, so a
// long conversation keeps as much as a short one once the bound is reached.
const KEPT_CHARACTERS = 2 * 1024 * 1024;
const kept = new Map<string, Block[]>();
let keptCharacters = 0;

export function readPieceKept(piece: string, options: ReadOptions = {}): Block[] {
  const key = `${options.preserveLineBreaks === true ? "1" : "0"}${piece}`;
  const found = kept.get(key);
  if (found !== undefined) {
    kept.delete(key);
    kept.set(key, found);
    return found;
  }
  const blocks = readPiece(piece, options);
  if (key.length > KEPT_CHARACTERS / 4) return blocks;
  kept.set(key, blocks);
  keptCharacters += key.length;
  for (const oldest of kept.keys()) {
    if (keptCharacters <= KEPT_CHARACTERS) break;
    kept.delete(oldest);
    keptCharacters -= oldest.length;
  }
  return blocks;
}

// A whole text's blocks (for what needs them at once rather than piece by piece).
export function readMarkdown(text: string, options: ReadOptions = {}): Block[] {
  return splitPieces(text).flatMap((piece) => readPieceKept(piece, options));
}

// The text of inline parts as a reader would copy it: marks as their text, a link as its
// text followed by its address in parentheses, a picture as its description.
export function plainTextOf(parts: Inline[]): string {
  return parts
    .map((part) => {
      switch (part.kind) {
        case "text":
        case "code":
          return part.text;
        case "link":
          return `${plainTextOf(part.children)} (${part.href})`;
        case "strong":
        case "emphasis":
          return plainTextOf(part.children);
        case "image":
          return part.alt;
        case "break":
          return "\n";
      }
    })
    .join("");
}
