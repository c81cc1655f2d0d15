// Markdown: one CommonMark reader for every text the page draws as Markdown (answers and
// messages in the transcript, documents, the briefing and the canvas), read into data and
// drawn as elements and text nodes only.
export { BlocksView, InlineView, MarkdownPieces, type MarkdownDrawing, type MarkdownTextProps } from "./Markdown";
export {
  MAX_PIECE_LENGTH,
  plainTextOf,
  readMarkdown,
  readPiece,
  readPieceKept,
  splitPieces,
  tableCells,
  type Alignment,
  type Block,
  type Inline,
  type ListItem,
  type ReadOptions,
} from "./parse";
