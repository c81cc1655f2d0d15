// The line a user turn is listed with in the turn navigator: the message's words without
// its markup, cut to 160 characters.
import { t, type SimpleKey } from "../texts";
import { cutText } from "../transcript";

const SNIPPET_LIMIT = 160;
export const EMPTY_MESSAGE: SimpleKey = "Empty message";

const entities: Record<string, string> = { "&nbsp;": " ", "&amp;": "&", "&lt;": "<", "&gt;": ">", "&quot;": '"', "&#39;": "'" };

// Fenced code blocks go whole, up to their closing fence or the end of the text.
function withoutFences(text: string): string {
  const kept: string[] = [];
  let fence: string | null = null;
  for (const line of text.split(/\r?\n/)) {
    const marker = /^\s{0,3}(`{3,}|~{3,})/.exec(line)?.[1];
    if (fence === null) {
      if (marker !== undefined) fence = marker;
      else kept.push(line);
    } else if (marker !== undefined && marker[0] === fence[0] && marker.length >= fence.length && line.trim() === marker) {
      fence = null;
    }
  }
  return kept.join("\n");
}

// A message with no words left is shown as EMPTY_MESSAGE, in the language of the moment.
export function messageSnippet(text: string): string {
  return plainSnippet(text) || t(EMPTY_MESSAGE);
}

// The snippet's words, none for a message that has none; kept as they are in any language.
export function plainSnippet(text: string): string {
  const lines = withoutFences(text)
    .replace(/!\[([^\]]*)\]\([^)]*\)/g, "$1")
    .replace(/\[([^\]]*)\]\([^)]*\)/g, "$1")
    .replace(/`+([^`]*)`+/g, "$1")
    .replace(/<[^<>]*>/g, "")
    .split("\n")
    .map((line) =>
      line
        .replace(/^\s*#{1,6}\s+/, "")
        .replace(/^\s*(?:>\s?)+/, "")
        .replace(/^\s*(?:[-*+]|\d+[.)])\s+/, ""),
    );
  const plain = lines
    .join(" ")
    .replace(/[*_~]/g, "")
    .replace(/&(?:nbsp|amp|lt|gt|quot|#39);/g, (entity) => entities[entity] ?? entity)
    .replace(/\s+/g, " ")
    .trim();
  return plain === "" ? "" : cutText(plain, SNIPPET_LIMIT);
}
