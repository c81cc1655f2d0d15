// The lines one text gained and lost against another, in the order they stand: what the
// briefing's editor shows when the briefing changed under it.
export interface LineChange {
  kind: "added" | "removed";
  text: string;
}

// Past this many pairs of lines the longest common run is not searched for; the texts are
// shown as all of the one gone and all of the other come.
const MAX_PAIRS = 4_000_000;

export function lineChanges(before: string, after: string): LineChange[] {
  const old = before.replace(/\r\n/g, "\n").split("\n");
  const now = after.replace(/\r\n/g, "\n").split("\n");
  // The lines both share at their ends need no table.
  let start = 0;
  while (start < old.length && start < now.length && old[start] === now[start]) start += 1;
  let end = 0;
  while (end < old.length - start && end < now.length - start && old[old.length - 1 - end] === now[now.length - 1 - end]) end += 1;
  const a = old.slice(start, old.length - end);
  const b = now.slice(start, now.length - end);
  if (a.length * b.length > MAX_PAIRS) {
    return [...a.map((text) => ({ kind: "removed" as const, text })), ...b.map((text) => ({ kind: "added" as const, text }))];
  }
  // longest[i][j]: the longest common run of a[i..] and b[j..].
  const width = b.length + 1;
  const longest = new Uint32Array((a.length + 1) * width);
  for (let i = a.length - 1; i >= 0; i -= 1) {
    for (let j = b.length - 1; j >= 0; j -= 1) {
      longest[i * width + j] =
        a[i] === b[j] ? (longest[(i + 1) * width + j + 1] ?? 0) + 1 : Math.max(longest[(i + 1) * width + j] ?? 0, longest[i * width + j + 1] ?? 0);
    }
  }
  const changes: LineChange[] = [];
  let i = 0;
  let j = 0;
  while (i < a.length || j < b.length) {
    if (i < a.length && j < b.length && a[i] === b[j]) {
      i += 1;
      j += 1;
    } else if (i < a.length && (j === b.length || (longest[(i + 1) * width + j] ?? 0) >= (longest[i * width + j + 1] ?? 0))) {
      // A line replaced reads as the old one gone, then the new one come.
      changes.push({ kind: "removed", text: a[i] ?? "" });
      i += 1;
    } else {
      changes.push({ kind: "added", text: b[j] ?? "" });
      j += 1;
    }
  }
  return changes;
}
