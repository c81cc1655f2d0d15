// The companion's conventions inside a message text: system surfaces (blocks the
// companion asks to be shown apart) and persona marks (which persona answered). The
// transcript lists the surfaces apart and shows the text without them or the marks.
import { t } from "../texts";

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
  if (text.includes("╭")) found.push(...boxSurfaces(text));
  found.sort((a, b) => a.start - b.start);
  const kept: Surface[] = [];
  for (const surface of found) {
    const previous = kept[kept.length - 1];
    if (previous === undefined || surface.start >= previous.end) kept.push(surface);
  }
  return kept;
}

const BOX_OPEN = /^[ \t]*╭[─━═]+╮[ \t]*$/;
const BOX_CLOSE = /^[ \t]*╰[─━═]+╯[ \t]*$/;
const BOX_TITLE = /^[ \t]*[│|][ \t]*△[ \t]*([A-Z](?:[A-Z ]*[A-Z])?)[ \t]*[│|][ \t]*$/;
const MODE_WORDS = /\bMODE (?:ACTIVE|DEACTIVATED)\b/;

// Boxes drawn with rounded corners and a titled line; a mode box is a banner, not one.
function boxSurfaces(text: string): Surface[] {
  const lines = text.split("\n");
  const starts: number[] = [];
  let offset = 0;
  for (const line of lines) {
    starts.push(offset);
    offset += line.length + 1;
  }
  const found: Surface[] = [];
  for (let at = 0; at < lines.length; at++) {
    if (!BOX_OPEN.test(lines[at] ?? "")) continue;
    let close = at + 1;
    while (close < lines.length && !BOX_CLOSE.test(lines[close] ?? "")) close++;
    if (close >= lines.length) break;
    const title = lines
      .slice(at + 1, close)
      .map((line) => BOX_TITLE.exec(line)?.[1])
      .find((each) => each !== undefined);
    if (title !== undefined && !MODE_WORDS.test(title)) {
      const from = at > 0 && (lines[at - 1] ?? "").trim() === "Ostrel" ? at - 1 : at;
      const start = starts[from] ?? 0;
      const end = (starts[close] ?? 0) + (lines[close] ?? "").length;
      const type = title.replace(/ +/g, "_");
      if (validType(type)) found.push({ start, end, surfaceType: type, content: text.slice(starts[at] ?? 0, end).trim() });
    }
    at = close;
  }
  return found;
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

// Every persona mark holds one of its two signs.
function hasPersonaSign(text: string): boolean {
  return text.includes("◇") || text.includes("✦");
}

// The persona a text names by its mark, or null for the plain agent.
export function personaFromText(text: string): string | null {
  const trimmed = text.trim();
  return (
    LEADING_MARK.exec(trimmed)?.[1] ?? INLINE_MARK.exec(trimmed)?.[1] ?? LAST_LINE_MARK.exec(trimmed)?.[1] ?? null
  );
}

export function removePersonaMarks(text: string): string {
  // As for reading the persona: no sign, no mark. A streaming answer is cleaned at every
  // frame, and this spares its lines being split and joined again each time.
  if (!hasPersonaSign(text)) return text.trim();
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

export type Mode = "ostrel" | "builder" | "explorer" | "soul";

export interface ModeBanner {
  start: number;
  end: number;
  mode: Mode;
  transition: "activate" | "deactivate";
  content: string;
}

const BANNER_LINE = /\b(OSTREL|BUILDER|EXPLORER|SOUL) MODE (ACTIVE|DEACTIVATED)\b/i;
const BOX_LINE = new RegExp(`^[\\s${BOX_CHARS}]*$`);
const PERSONA_LINE = /^[ \t]*[◇✦]/;

function bannerEdge(line: string): boolean {
  return line.trim() === "" || BOX_LINE.test(line) || line.trim() === "Ostrel";
}

// The last mode banner of a text (with the box and "Ostrel" lines around it).
export function findModeBanner(text: string): ModeBanner | null {
  const lines = text.split("\n");
  let index = -1;
  let match: RegExpExecArray | null = null;
  lines.forEach((line, at) => {
    const found = BANNER_LINE.exec(line);
    if (found !== null) {
      index = at;
      match = found;
    }
  });
  const found = match as RegExpExecArray | null;
  if (found === null || index === -1) return null;
  let first = index;
  while (first > 0 && bannerEdge(lines[first - 1] ?? "")) first--;
  let last = index;
  while (last + 1 < lines.length) {
    const next = lines[last + 1] ?? "";
    if (PERSONA_LINE.test(next) || next.trimStart().startsWith("```") || next.trim() === "") break;
    last++;
  }
  while (last + 1 < lines.length && bannerEdge(lines[last + 1] ?? "") && !PERSONA_LINE.test(lines[last + 1] ?? "")) last++;
  const start = lines.slice(0, first).reduce((sum, line) => sum + line.length + 1, 0);
  const end = start + lines.slice(first, last + 1).join("\n").length;
  return {
    start,
    end,
    mode: (found[1] ?? "ostrel").toLowerCase() as Mode,
    transition: (found[2] ?? "").toUpperCase() === "ACTIVE" ? "activate" : "deactivate",
    content: text.slice(start, end).trim(),
  };
}

export function removeModeBanner(text: string, banner: ModeBanner | null = findModeBanner(text)): string {
  if (banner === null) return text.trim();
  const [start, end] = removalRange(text, { start: banner.start, end: banner.end, surfaceType: "MODE", content: banner.content });
  const before = text.slice(0, start).trimEnd();
  const after = text.slice(end).trimStart();
  let result = before !== "" && after !== "" ? `${before}\n\n${after}` : before + after;
  result = result.replace(/^[ \t]*Ostrel[ \t]*(?:\n|$)/, "");
  return result.trim();
}

// The persona a message names, read past its surfaces and mode banner.
export function personaOfMessage(text: string): string | null {
  // Taking surfaces and banners out adds no sign: the thousands of answers of a long
  // conversation without one are not cut apart first.
  if (!hasPersonaSign(text)) return null;
  return personaFromText(removeModeBanner(removeSurfaces(text)));
}

// What the transcript shows of a message text.
export function cleanMessageText(text: string): string {
  return removePersonaMarks(removeModeBanner(removeSurfaces(text)));
}

// An event of the companion's activity, imported with the conversation or found in a text.
export interface ActivityEvent {
  id: string;
  kind: string;
  timestamp: string;
  title: string;
  source: { system: string; table: string; id: string };
  content?: string;
  payload?: unknown;
  status?: string;
  severity?: string;
  related?: { messageId: string };
}

// Ostrel's names of its modes, the same in every language.
// eslint-disable-next-line texts/from-tables -- names
const MODE_TITLES: Record<Mode, string> = { ostrel: "Ostrel", builder: "Builder", explorer: "Explorer", soul: "Soul" };

// The surfaces and the mode banner of a message, as activity events.
export function textEvents(messageId: string, timestamp: string, text: string): ActivityEvent[] {
  const source = { system: "ostrel", table: "messages", id: messageId.replace(/^ostrel-/, "") };
  const surfaces = findSurfaces(text);
  const events: ActivityEvent[] = surfaces.map((surface, index) => ({
    id: `${messageId}-inline-surface-${String(index + 1)}`,
    kind: "velmor_surface",
    timestamp,
    title: t("Velmor surface: {surfaceType}", { surfaceType: surface.surfaceType }),
    source,
    content: surface.content,
    payload: { surfaceType: surface.surfaceType, detectedAtRenderTime: true },
    related: { messageId },
  }));
  const banner = findModeBanner(removeSurfaces(text, surfaces));
  if (banner !== null) {
    events.push({
      id: `${messageId}-inline-mode`,
      kind: "ostrel_mode",
      timestamp,
      title: banner.transition === "activate" ? t("{mode} Mode active", { mode: MODE_TITLES[banner.mode] }) : t("{mode} Mode deactivated", { mode: MODE_TITLES[banner.mode] }),
      source,
      content: banner.content,
      payload: { mode: banner.mode, transition: banner.transition, detectedAtRenderTime: true },
      related: { messageId },
    });
  }
  return events;
}

// Two events are the same when kind, title and content agree.
export function sameEvent(a: ActivityEvent, b: ActivityEvent): boolean {
  const norm = (text: string | undefined) => (text ?? "").replace(/\r\n/g, "\n").trim();
  return a.kind === b.kind && a.title === b.title && norm(a.content) === norm(b.content);
}

// The imported events of a conversation record, those that are not events left out.
export function readImportedEvents(value: unknown): ActivityEvent[] {
  if (typeof value !== "object" || value === null) return [];
  const events = (value as { events?: unknown }).events;
  if (!Array.isArray(events)) return [];
  return (events as unknown[]).filter((raw): raw is ActivityEvent => {
    if (typeof raw !== "object" || raw === null) return false;
    const event = raw as Record<string, unknown>;
    const source = event.source as Record<string, unknown> | null | undefined;
    return (
      typeof event.id === "string" &&
      typeof event.kind === "string" &&
      typeof event.title === "string" &&
      typeof event.timestamp === "string" &&
      typeof source === "object" &&
      source !== null &&
      typeof source.table === "string" &&
      typeof source.id === "string" &&
      (event.content === undefined || typeof event.content === "string")
    );
  });
}
