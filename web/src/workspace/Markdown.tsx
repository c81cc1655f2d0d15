// Markdown of a workspace document or the briefing, drawn as elements and text nodes only:
// nothing in a file can become markup the page runs, and a link is only its text, its
// target shown as the title, until the user opens it another way.
import { Fragment, memo, useMemo } from "react";

import { parseBlocks, parseInline, type Block, type Inline } from "../transcript";

function Inlines({ text }: { text: string }) {
  const parts = useMemo(() => parseInline(text), [text]);
  return <InlineParts parts={parts} />;
}

function InlineParts({ parts }: { parts: Inline[] }) {
  return (
    <>
      {parts.map((part, index) => {
        switch (part.kind) {
          case "text":
            return <Fragment key={index}>{part.text}</Fragment>;
          case "code":
            return <code key={index}>{part.text}</code>;
          case "strong":
            return (
              <strong key={index}>
                <InlineParts parts={part.children} />
              </strong>
            );
          case "emphasis":
            return (
              <em key={index}>
                <InlineParts parts={part.children} />
              </em>
            );
          case "link":
            return (
              <span key={index} className="markdown-link" title={part.href}>
                {part.label}
              </span>
            );
        }
      })}
    </>
  );
}

function BlockView({ block }: { block: Block }) {
  switch (block.kind) {
    case "paragraph":
      return (
        <p>
          <Inlines text={block.text} />
        </p>
      );
    case "heading":
      return block.level === 2 ? (
        <h2>
          <Inlines text={block.text} />
        </h2>
      ) : (
        <h3>
          <Inlines text={block.text} />
        </h3>
      );
    case "code":
      return (
        <pre>
          <code>{block.text}</code>
        </pre>
      );
    case "quote":
      return (
        <blockquote>
          {block.paragraphs.map((paragraph, index) => (
            <p key={index}>
              <Inlines text={paragraph} />
            </p>
          ))}
        </blockquote>
      );
    case "list": {
      const items = block.items.map((item, index) => (
        <li key={index}>
          <Inlines text={item} />
        </li>
      ));
      return block.ordered ? <ol>{items}</ol> : <ul>{items}</ul>;
    }
    case "table":
      return (
        <table>
          <thead>
            <tr>
              {block.headers.map((header, index) => (
                <th key={index} style={{ textAlign: block.alignments[index] ?? "left" }}>
                  <Inlines text={header} />
                </th>
              ))}
            </tr>
          </thead>
          <tbody>
            {block.rows.map((row, rowIndex) => (
              <tr key={rowIndex}>
                {row.map((cell, index) => (
                  <td key={index} style={{ textAlign: block.alignments[index] ?? "left" }}>
                    <Inlines text={cell} />
                  </td>
                ))}
              </tr>
            ))}
          </tbody>
        </table>
      );
  }
}

export const Markdown = memo(function Markdown({ text }: { text: string }) {
  const blocks = useMemo(() => parseBlocks(text), [text]);
  return (
    <div className="markdown">
      {blocks.map((block, index) => (
        <BlockView key={index} block={block} />
      ))}
    </div>
  );
});
