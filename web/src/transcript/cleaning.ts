// The companion's conventions inside a message text: system surfaces (blocks the
// companion asks to be shown apart) and persona marks (which persona answered). The
// transcript lists the surfaces apart and shows the text without them or the marks.

export interface Surface {
  start: number;
  end: number;
  surfaceType: string;
  content: string;
}

const SURFACE_TYPE = /^[A-Z0-9][A-Z0-9._:-]*$/i;
const RESERVED_TYPES = new Set(["SURFACE_ID", "TYPE", "PLACEHOLDER"]);
const VELMOR = /<<<\s*VELMOR:\s*([^\s>]+)\s*>>>[\s\S]*?<<<\s*END:\s*\1\s*>>>/g;
const REQUIRED = /\[\[OSTREL_REQUIRED_SURFACE_BEGIN:([^\]]+)\]\]([\s\S]*?)\[\[OSTREL_REQUIRED_SURFACE_END:\1\]\]/gi;
const FENCE_BEFORE = /(?:^|\n)[ \t]*(?:>[ \t]*)?(`{3,}|~{3,})[^\n`]*\n[ \t]*$/;
const FENCE_AFTER = /^[ \t]*\n?[ \t]*(?:>[ \t]*)?(`{3,}|~{3,})[ \t]*(?=\n|$)/;

function validType(type: string): boolean {
  return SURFACE_TYPE.test(type) && !RESERVED_TYPES.has(type.toUpperCase());
}

// The surfaces of a text, sorted by start; a match overlapping an earlier one is skipped.
export function findSurfaces(text: string): Surface[] {
  const found: Surface[] = [];
  if (text.includes("<<<")) {
    for (const match of text.matchAll(VELMOR)) {
      const type = match[1] ?? "";
      if (validType(type)) {
        found.push({ start: match.index, end: match.index + match[0].length, surfaceType: type, content: match[0].trim() });
      }
    }
  }
  if (text.includes("[[OSTREL_REQUIRED_SURFACE_BEGIN:")) {
    for (const match of text.matchAll(REQUIRED)) {
      const type = (match[1] ?? "").toUpperCase();
      if (validType(type)) {
        found.push({
          start: match.index,
          end: match.index + match[0].length,
          surfaceType: type,
          content: (match[2] ?? "").trim(),
        });
      }
    }
  }
  found.sort((a, b) => a.start - b.start);
  const kept: Surface[] = [];
  for (const surface of found) {
    const previous = kept[kept.length - 1];
    if (previous === undefined || surface.start >= previous.end) kept.push(surface);
  }
  return kept;
}

// A surface inside a fenced block is cut with its fences, so no empty block remains.
function removalRange(text: string, surface: Surface): [number, number] {
  const beforeStart = Math.max(0, surface.start - 300);
  const before = text.slice(beforeStart, surface.start);
  const after = text.slice(surface.end, surface.end + 300);
  const open = FENCE_BEFORE.exec(before);
  const close = FENCE_AFTER.exec(after);
  const openFence = open?.[1];
  const closeFence = close?.[1];
  if (open === null || close === null || openFence === undefined || closeFence === undefined) {
    return [surface.start, surface.end];
  }
  if (openFence[0] !== closeFence[0] || closeFence.length < openFence.length) return [surface.start, surface.end];
  return [beforeStart + open.index, surface.end + close[0].length];
}

export function removeSurfaces(text: string, surfaces: Surface[] = findSurfaces(text)): string {
  let result = text;
  for (const surface of [...surfaces].reverse()) {
    const [start, end] = removalRange(text, surface);
    result = result.slice(0, start) + result.slice(end);
  }
  return result.replace(/\n{3,}/g, "\n\n").trim();
}

const BOX_CHARS = "\u2500-\u257F";
const LEADING_MARK = new RegExp(`^[\\s${BOX_CHARS}]*[◇✦][ \\t]*(?:Persona:[ \\t]*)?([^\\n]*\\S)[ \\t]*(?:\\n|$)`);
const INLINE_MARK = /✦[ \t]*Persona:[ \t]*([a-z0-9][a-z0-9-]*)/;
const LAST_LINE_MARK = /(?:^|\n)[ \t]*[◇✦][ \t]*(?:Persona:[ \t]*)?([a-z0-9][a-z0-9-]*)[ \t]*$/;
const AFTER_SENTENCE = /([.!?…)])[ \t]*◇[ \t]*[a-z0-9][a-z0-9-]*[ \t]*$/;
const MARK_ONLY_LINE = /^[ \t]*◇[ \t]*[a-z0-9][a-z0-9-]*[ \t]*$/;

// The persona a text names by its mark, or null for the plain agent.
export function personaFromText(text: string): string | null {
  const trimmed = text.trim();
  return (
    LEADING_MARK.exec(trimmed)?.[1] ?? INLINE_MARK.exec(trimmed)?.[1] ?? LAST_LINE_MARK.exec(trimmed)?.[1] ?? null
  );
}

export function removePersonaMarks(text: string): string {
  let result = text.trim().replace(LEADING_MARK, "").replace(INLINE_MARK, "").replace(LAST_LINE_MARK, "");
  result = result.replace(AFTER_SENTENCE, "$1");
  const lines = result.split("\n");
  const kept: string[] = [];
  let inFence = false;
  for (const line of lines) {
    if (line.trimStart().startsWith("```")) inFence = !inFence;
    if (!inFence && MARK_ONLY_LINE.test(line)) {
      if (kept.length > 0 && (kept[kept.length - 1] ?? "").trim() === "") kept.pop();
      continue;
    }
    kept.push(line);
  }
  return kept.join("\n").trim();
}

// What the transcript shows of a message text.
export function cleanMessageText(text: string): string {
  return removePersonaMarks(removeSurfaces(text));
}
