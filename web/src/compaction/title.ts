// The title a summary gives the chapter it closes: the goal it names, else its first
// line of text.

const goalHeading = /^#{1,6}\s*goal\b/i;
const heading = /^#{1,6}\s/;
const maxTitle = 120;

export function chapterTitle(summary: string): string {
  const lines = summary.split(/\r?\n/).map((line) => line.trim());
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
  if (title === "") return "Untitled chapter";
  return title.length > maxTitle ? `${title.slice(0, maxTitle - 1).trim()}…` : title;
}
