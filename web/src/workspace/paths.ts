// How the workspace names places: the full path of a place on the disk, the path as shown
// (the home folder as "~"), the mark of a file by its extension, sizes and the history of
// places.
import type { DocNode, Place } from "./state";
import { t } from "../texts";

// The place's full path: the Journey's project path (its own separator, "~" expanded with
// the home folder) and the relative path after it. Null without a project path.
export function fullPathOf(projectPath: string | undefined, relativePath: string, home: string | null): string | null {
  let base = (projectPath ?? "").trim();
  if (base === "") return null;
  const separator = base.includes("\\") && !base.includes("/") ? "\\" : "/";
  const trimEnd = (path: string) => {
    let end = path.length;
    while (end > 1 && (path[end - 1] === "/" || path[end - 1] === "\\")) end -= 1;
    return path.slice(0, end);
  };
  base = trimEnd(base);
  if ((base === "~" || base.startsWith(`~${separator}`)) && home !== null && home !== "") {
    base = trimEnd(home) + base.slice(1);
  }
  if (relativePath === "") return base;
  const joined = base.endsWith(separator) ? base : base + separator;
  return joined + relativePath.split("/").join(separator);
}

// A path as the page shows it: below the home folder as "~/...".
export function shownPath(path: string, home: string | null): string {
  if (home === null || home === "") return path;
  const base = home.replace(/[\\/]+$/, "");
  if (path === base) return "~";
  if (path.startsWith(`${base}/`) || path.startsWith(`${base}\\`)) {
    return `~/${path.slice(base.length + 1).replace(/\\/g, "/")}`;
  }
  return path;
}

export type MarkKind = "folder" | "folder-open" | "markdown" | "pdf" | "text" | "image" | "code" | "data" | "archive" | "document" | "file";

const markByExtension: Readonly<Record<string, MarkKind>> = {
  md: "markdown",
  markdown: "markdown",
  pdf: "pdf",
  txt: "text",
  log: "text",
  png: "image",
  jpg: "image",
  jpeg: "image",
  gif: "image",
  webp: "image",
  svg: "image",
  ts: "code",
  tsx: "code",
  js: "code",
  jsx: "code",
  py: "code",
  rs: "code",
  go: "code",
  java: "code",
  rb: "code",
  sh: "code",
  css: "code",
  html: "code",
  json: "data",
  yaml: "data",
  yml: "data",
  toml: "data",
  csv: "data",
  xml: "data",
  zip: "archive",
  tar: "archive",
  gz: "archive",
  tgz: "archive",
  rar: "archive",
  "7z": "archive",
  doc: "document",
  docx: "document",
  odt: "document",
  rtf: "document",
  xls: "document",
  xlsx: "document",
  ppt: "document",
  pptx: "document",
};

export function markOf(node: Pick<DocNode, "kind" | "name">, open = false): MarkKind {
  if (node.kind === "folder") return open ? "folder-open" : "folder";
  const name = node.name.toLowerCase();
  if (name.endsWith(".tar.gz")) return "archive";
  const dot = name.lastIndexOf(".");
  if (dot <= 0) return "file";
  return markByExtension[name.slice(dot + 1)] ?? "file";
}

// Under 1,024 bytes in bytes; under 1 MiB in whole kibibytes; else mebibytes with one decimal.
export function sizeText(bytes: number): string {
  if (bytes < 1024) return `${String(bytes)} B`;
  if (bytes < 1024 * 1024) return `${String(Math.round(bytes / 1024))} KB`;
  return `${(bytes / (1024 * 1024)).toFixed(1)} MB`;
}

export function kindText(node: DocNode): string {
  if (node.kind === "folder") return t("Folder");
  switch (node.previewKind) {
    case "markdown":
      return t("Markdown");
    case "text":
      return t("Text");
    case "image":
      return t("Image");
    default:
      return t("File");
  }
}

export const samePlace = (a: Place, b: Place) =>
  a.kind === "briefing" ? b.kind === "briefing" : b.kind === "node" && a.relativePath === b.relativePath;

export const MAX_HISTORY = 100;

// Going to a place: the same place as the current adds nothing; otherwise the places ahead
// are dropped, the new one appended and only the last 100 kept.
export function historyWith(history: { places: Place[]; index: number }, place: Place): { places: Place[]; index: number } {
  const current = history.places[history.index];
  if (current !== undefined && samePlace(current, place)) return history;
  const places = [...history.places.slice(0, history.index + 1), place].slice(-MAX_HISTORY);
  return { places, index: places.length - 1 };
}

// The folders above a relative path, shortest first.
export function ancestorsOf(relativePath: string): string[] {
  const parts = relativePath.split("/");
  return parts.slice(0, -1).map((_part, index) => parts.slice(0, index + 1).join("/"));
}

export function findNode(items: readonly DocNode[], relativePath: string): DocNode | undefined {
  for (const node of items) {
    if (node.relativePath === relativePath) return node;
    if (relativePath.startsWith(`${node.relativePath}/`)) {
      const below = findNode(node.children, relativePath);
      if (below !== undefined) return below;
    }
  }
  return undefined;
}

// The tree with the folder's children put in place (the root's for "").
export function withChildren(items: readonly DocNode[], folder: string, children: DocNode[]): DocNode[] {
  if (folder === "") return children;
  return items.map((node) => {
    if (node.relativePath === folder) return { ...node, children, childrenLoaded: true };
    if (folder.startsWith(`${node.relativePath}/`)) return { ...node, children: withChildren(node.children, folder, children) };
    return node;
  });
}
