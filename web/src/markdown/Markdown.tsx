// Drawing Markdown read by `parse.ts`: elements and text nodes only. Where a text part, a
// link, inline code, a code block or a quote is drawn is the caller's (`MarkdownDrawing`),
// so the transcript can link paths and highlight a search while a document shows links
// as their text. Each piece of the text is drawn by a component of its own that an
// unchanged piece does not draw again; a long text shows its first pieces at once and
// the rest a slice a task, so no frame waits for all of it.
import { Fragment, memo, useEffect, useMemo, useState, type ReactNode } from "react";

import { nextTask } from "../bridge";
import { t, useLanguage } from "../texts";
import "./markdown.css";
import { MAX_PIECE_LENGTH, readPieceKept, splitPieces, type Block, type Inline, type ListItem } from "./parse";

export interface MarkdownDrawing {
  text: (text: string) => ReactNode;
  link: (href: string, label: ReactNode, parts: Inline[]) => ReactNode;
  code: (code: string) => ReactNode;
  codeBlock: (language: string | null, code: string) => ReactNode;
  quote: (blocks: Block[], body: ReactNode) => ReactNode;
}

// Characters drawn at once, and then a task at a time.
const DRAWN_A_STEP = 48 * 1024;

export function InlineView({ parts, drawing }: { parts: Inline[]; drawing: MarkdownDrawing }): ReactNode {
  return parts.map((part, index) => {
    switch (part.kind) {
      case "text":
        return <Fragment key={index}>{drawing.text(part.text)}</Fragment>;
      case "code":
        return <Fragment key={index}>{drawing.code(part.text)}</Fragment>;
      case "strong":
        return (
          <strong key={index}>
            <InlineView parts={part.children} drawing={drawing} />
          </strong>
        );
      case "emphasis":
        return (
          <em key={index}>
            <InlineView parts={part.children} drawing={drawing} />
          </em>
        );
      case "link":
        return <Fragment key={index}>{drawing.link(part.href, <InlineView parts={part.children} drawing={drawing} />, part.children)}</Fragment>;
      case "image":
        // Never loaded: the description stands in its place.
        return (
          <span key={index} className="markdown-image" title={part.src}>
            {drawing.text(part.alt)}
          </span>
        );
      case "break":
        return part.hard ? <br key={index} /> : "\n";
    }
  });
}

function ItemView({ item, drawing }: { item: ListItem; drawing: MarkdownDrawing }) {
  const body = <BlocksView blocks={item.blocks} drawing={drawing} />;
  if (item.task === null) return <li>{body}</li>;
  // A task's mark is drawn as it is written; the page never changes the text it came from.
  return (
    <li className="task-item">
      <input type="checkbox" checked={item.task} disabled readOnly aria-label={item.task ? t("Done") : t("Not done")} />
      {body}
    </li>
  );
}

function BlockView({ block, drawing }: { block: Block; drawing: MarkdownDrawing }): ReactNode {
  switch (block.kind) {
    case "paragraph":
      // A tight list's items hold their text without a paragraph around it.
      return block.tight === true ? (
        <InlineView parts={block.parts} drawing={drawing} />
      ) : (
        <p>
          <InlineView parts={block.parts} drawing={drawing} />
        </p>
      );
    case "heading":
      return block.level === 2 ? (
        <h2>
          <InlineView parts={block.parts} drawing={drawing} />
        </h2>
      ) : (
        <h3>
          <InlineView parts={block.parts} drawing={drawing} />
        </h3>
      );
    case "code":
      return drawing.codeBlock(block.language, block.text);
    case "quote":
      return drawing.quote(block.blocks, <BlocksView blocks={block.blocks} drawing={drawing} />);
    case "list": {
      const items = block.items.map((item, index) => <ItemView key={index} item={item} drawing={drawing} />);
      if (!block.ordered) return <ul className={block.items.some((item) => item.task !== null) ? "task-list" : undefined}>{items}</ul>;
      return block.start === 1 ? <ol>{items}</ol> : <ol start={block.start}>{items}</ol>;
    }
    case "table":
      return (
        <div className="table-scroll">
          <table>
            <thead>
              <tr>
                {block.headers.map((header, index) => (
                  <th key={index} className={`align-${block.alignments[index] ?? "left"}`}>
                    <InlineView parts={header} drawing={drawing} />
                  </th>
                ))}
              </tr>
            </thead>
            <tbody>
              {block.rows.map((row, rowIndex) => (
                <tr key={rowIndex}>
                  {row.map((cell, index) => (
                    <td key={index} className={`align-${block.alignments[index] ?? "left"}`}>
                      <InlineView parts={cell} drawing={drawing} />
                    </td>
                  ))}
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      );
    case "rule":
      return <hr />;
    case "plain":
      return <PlainView text={block.text} drawing={drawing} />;
  }
}

// A text shown as it is, in slices the window lays out only when they come into view: a
// megabyte of text in one element costs the window seconds of layout.
const PLAIN_SLICE = 4096;

function slicesOf(text: string): string[] {
  if (text.length <= PLAIN_SLICE) return [text];
  const slices: string[] = [];
  let at = 0;
  while (at < text.length) {
    let end = Math.min(text.length, at + PLAIN_SLICE);
    // At a line's end where one is near, else where the slice is full.
    const lineEnd = text.lastIndexOf("\n", end);
    if (end < text.length && lineEnd > at + PLAIN_SLICE / 2) end = lineEnd + 1;
    slices.push(text.slice(at, end));
    at = end;
  }
  return slices;
}

function PlainView({ text, drawing }: { text: string; drawing: MarkdownDrawing }) {
  const slices = slicesOf(text);
  if (slices.length === 1) return <p className="markdown-plain">{drawing.text(text)}</p>;
  return (
    <div className="markdown-plain">
      {slices.map((slice, index) => (
        <div key={index} className="markdown-far" style={farSize(slice)}>
          {drawing.text(slice)}
        </div>
      ))}
    </div>
  );
}

// The height a slice of text is taken to have until it is laid out: about its lines.
function farSize(text: string): { containIntrinsicBlockSize: string } {
  let lines = 1;
  for (let at = text.indexOf("\n"); at !== -1; at = text.indexOf("\n", at + 1)) lines++;
  const height = String(Math.max(lines, Math.ceil(text.length / 100)) * 1.5);
  // "auto": once laid out, the height last seen.
  return { containIntrinsicBlockSize: ["auto", `${height}em`].join(" ") };
}

export function BlocksView({ blocks, drawing }: { blocks: Block[]; drawing: MarkdownDrawing }): ReactNode {
  return blocks.map((block, index) => <BlockView key={index} block={block} drawing={drawing} />);
}

const PieceView = memo(function PieceView({ piece, preserveLineBreaks, drawing }: { piece: string; preserveLineBreaks: boolean; drawing: MarkdownDrawing }) {
  // Drawn again in the language the person chooses.
  useLanguage();
  const blocks = readPieceKept(piece, { preserveLineBreaks });
  return <BlocksView blocks={blocks} drawing={drawing} />;
});

// How many characters of a text are drawn: everything for a text that fits one step; a
// longer one grows by a step a task until it is all drawn. A text that grows (an answer
// streaming) keeps what it had drawn; another text starts again from one step.
function useDrawnLength(text: string): number {
  const [drawn, setDrawn] = useState({ length: DRAWN_A_STEP, head: text.slice(0, 1024) });
  const head = text.slice(0, 1024);
  const same = text.startsWith(drawn.head) || head.startsWith(drawn.head);
  const length = same ? drawn.length : DRAWN_A_STEP;
  if (!same) setDrawn({ length, head });
  const whole = text.length <= length;
  useEffect(() => {
    if (whole) return undefined;
    let gone = false;
    void nextTask().then(() => {
      if (!gone) setDrawn((before) => ({ length: before.length + DRAWN_A_STEP, head: before.head }));
    });
    return () => {
      gone = true;
    };
  }, [whole, length]);
  return length;
}

export interface MarkdownTextProps {
  text: string;
  drawing: MarkdownDrawing;
  preserveLineBreaks?: boolean;
}

// A text's pieces, each drawn once; the pieces past what is drawn yet follow a task later.
// A long text's pieces are laid out by the window only as they come into view.
export function MarkdownPieces({ text, drawing, preserveLineBreaks = false }: MarkdownTextProps): ReactNode {
  const drawnLength = useDrawnLength(text);
  const pieces = useMemo(() => splitPieces(text), [text]);
  const long = text.length > DRAWN_A_STEP;
  const shown: ReactNode[] = [];
  let offset = 0;
  for (const [index, piece] of pieces.entries()) {
    if (offset >= drawnLength) break;
    const view = <PieceView key={index} piece={piece} preserveLineBreaks={preserveLineBreaks} drawing={drawing} />;
    shown.push(
      long ? (
        <div key={index} className="markdown-far" style={farSize(piece)}>
          {view}
        </div>
      ) : (
        view
      ),
    );
    // A piece shown as its text costs little to draw: the window lays it out as it comes
    // into view.
    offset += piece.length > MAX_PIECE_LENGTH ? PLAIN_SLICE : piece.length;
  }
  return shown;
}
