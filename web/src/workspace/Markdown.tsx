// Markdown of a workspace document, the briefing or the canvas, drawn as elements and text
// nodes only: nothing in a file can become markup the page runs, a link is only its text
// with its target as the title, and a picture only its description.
import { memo } from "react";

import { MarkdownPieces, type MarkdownDrawing } from "../markdown";
import { useLanguage } from "../texts";

const DOCUMENT_DRAWING: MarkdownDrawing = {
  text: (text) => text,
  link: (href, label) => (
    <span className="markdown-link" title={href}>
      {label}
    </span>
  ),
  code: (code) => <code>{code}</code>,
  codeBlock: (_language, code) => (
    <pre>
      <code>{code}</code>
    </pre>
  ),
  quote: (_blocks, body) => <blockquote>{body}</blockquote>,
};

export const Markdown = memo(function Markdown({ text }: { text: string }) {
  // Drawn again in the language the person chooses.
  useLanguage();
  return (
    <div className="markdown">
      <MarkdownPieces text={text} drawing={DOCUMENT_DRAWING} />
    </div>
  );
});
