// The title a compaction's summary gives the chapter it closes: the goal it names, else
// its first line of text. The chapter index and the divider in the transcript both show
// it, and the compaction's notice names the chapter it closed with it.

import { t, type SimpleKey } from "../texts";

const goalHeading = /^#{1,6}\s*goal\b/i;
const heading = /^#{1,6}\s/;
const maxTitle = 120;

export const UNTITLED_CHAPTER: SimpleKey = "Untitled chapter";

// Cut to `limit` characters (code points, never half of a pair), trimmed, with "…".
export function cutText(text: string, limit: number): string {
  const characters = Array.from(text);
  if (characters.length <= limit) return text;
  return `${characters.slice(0, limit - 1).join("").trim()}…`;
}

export function chapterTitle(summary: string | null): string {
  const lines = (summary ?? "").split(/\r?\n/).map((line) => line.trim());
  const goal = lines.findIndex((line) => goalHeading.test(line));
  let candidates: string[];
  if (goal >= 0) {
    const after = lines.slice(goal + 1);
    const end = after.findIndex((line) => heading.test(line));
    candidates = end < 0 ? after : after.slice(0, end);
  } else {
    candidates = lines.filter((line) => !heading.test(line) && !/^#{1,6}$/.test(line));
  }
  const first = candidates.find((line) => line !== "") ?? "";
  const title = first.replace(/^[-*] /, "").replace(/\s+/g, " ").trim();
  if (title === "") return t(UNTITLED_CHAPTER);
  return cutText(title, maxTitle);
}
