// Which parts of a message text may be web addresses or local file paths. The shapes
// here only choose candidates: a local path becomes a link only once the back end says
// it names an existing file, and opening always goes through the back end.

export type Segment =
  | { kind: "text"; text: string }
  | { kind: "url"; text: string; href: string }
  | { kind: "candidate"; text: string };

// The folder the desktop shell's sources live in is "app" in this project.
const ROOT_FOLDERS = "docs|src|scripts|app|agentic-method|agentic-protocol|ostrel-extension|harness|artifacts";
const BARE_EXTENSIONS = "md|yml|yaml|html|json|ts|tsx|py|rs|toml|css";
const PART = "[^\\s<>()]";

const CANDIDATE = new RegExp(
  [
    `https?://${PART}+`,
    `[A-Za-z]:[\\\\/]${PART}*`,
    `~${PART}*`,
    `/${PART}+`,
    `(?:\\.{1,2}/)?(?:${ROOT_FOLDERS})/${PART}*`,
    `(?:[\\w.-]+/)+[\\w.-]+\\.[A-Za-z0-9]+`,
    `[\\w.-]+\\.(?:${BARE_EXTENSIONS})(?![\\w])`,
  ].join("|"),
  "g",
);

const TRAILING = /[.,;:!?\]]+$/;
const WORD_BEFORE = /[A-Za-z0-9_]/;
const ADDRESS = /^https?:\/\//i;
const DRIVE = /^[A-Za-z]:[\\/]/;

export function isWebAddress(text: string): boolean {
  return ADDRESS.test(text);
}

// Splits a text part into plain text, addresses and local path candidates.
export function referenceSegments(text: string): Segment[] {
  const segments: Segment[] = [];
  let plain = "";
  let last = 0;
  for (const match of text.matchAll(CANDIDATE)) {
    const start = match.index;
    let found = match[0];
    const before = start > 0 ? text[start - 1] : undefined;
    const startsRooted = found.startsWith("/") || DRIVE.test(found);
    if (startsRooted && before !== undefined && WORD_BEFORE.test(before)) continue;
    const trailing = TRAILING.exec(found);
    if (trailing !== null) found = found.slice(0, found.length - trailing[0].length);
    if (found === "" || (found.startsWith("~") && !found.startsWith("~/"))) continue;
    plain += text.slice(last, start);
    if (plain !== "") segments.push({ kind: "text", text: plain });
    plain = "";
    segments.push(isWebAddress(found) ? { kind: "url", text: found, href: found } : { kind: "candidate", text: found });
    last = start + found.length;
  }
  plain += text.slice(last);
  if (plain !== "") segments.push({ kind: "text", text: plain });
  return segments;
}

export type HrefKind = "external" | "plain" | "local";

// What a Markdown link's address is. Any scheme other than http and https (javascript:,
// data:, file: and the rest) stays plain text: a link never runs or loads anything.
export function hrefKind(href: string): HrefKind {
  if (isWebAddress(href)) return "external";
  if (href === "" || href.startsWith("#")) return "plain";
  if (DRIVE.test(href)) return "local";
  if (/^[A-Za-z][\w+.-]*:/.test(href)) return "plain";
  return "local";
}

// Inline code that looks like a path is offered as one when it is confirmed.
export function codeLooksLikePath(code: string): boolean {
  const text = code.trim();
  if (text === "" || text.length > 4096 || /[\n\r\t]/.test(text)) return false;
  if (/^[A-Za-z][\w+.-]*:\/\//.test(text)) return false;
  return text.includes("/") || text.includes("\\") || /\.[A-Za-z0-9]{1,8}$/.test(text);
}
