// The workspace's answers from the back end, checked field by field before they reach the
// page's state; an answer that fails is a failure of the read that asked for it.
import { isObject } from "../bridge";
import type { DocNode, DocumentContent, JourneyMemory, MemoryList, PreviewKind, TreeState } from "./state";
import { type SimpleKey, t } from "../texts";

export const NODE_INVALID: SimpleKey = "Journey documentation node is invalid.";
export const PAYLOAD_INVALID: SimpleKey = "Journey documentation payload is invalid.";
export const TREE_INVALID: SimpleKey = "Journey documentation tree is invalid.";
export const DOCUMENT_INVALID: SimpleKey = "Journey document content is invalid.";
export const MEMORIES_INVALID: SimpleKey = "Ostrel answered without this Journey's memories.";

const previewKinds: readonly PreviewKind[] = ["markdown", "text", "image", "unavailable"];
const MAX_MEMORIES = 2000;

// A path inside the workspace: not absolute, not a drive path, and every segment (split at
// "/" or "\") neither empty, "." nor "..".
export function isDocumentPath(value: unknown): value is string {
  if (typeof value !== "string" || value === "") return false;
  if (value.startsWith("/") || value.startsWith("\\") || /^[A-Za-z]:[\\/]/.test(value)) return false;
  return value.split(/[/\\]/).every((segment) => segment !== "" && segment !== "." && segment !== "..");
}

function count(value: unknown): number | undefined {
  if (value === undefined) return undefined;
  if (typeof value !== "number" || !Number.isFinite(value) || value < 0) throw new Error(t(PAYLOAD_INVALID));
  return value;
}

// The folders before the files, each group by name without regard to case.
export function sortNodes(nodes: DocNode[]): DocNode[] {
  return [...nodes].sort((a, b) => {
    if (a.kind !== b.kind) return a.kind === "folder" ? -1 : 1;
    const byName = a.name.toLowerCase().localeCompare(b.name.toLowerCase());
    return byName !== 0 ? byName : a.name < b.name ? -1 : a.name > b.name ? 1 : 0;
  });
}

export function readNode(value: unknown): DocNode {
  if (!isObject(value)) throw new Error(t(NODE_INVALID));
  const { relativePath, name, kind, previewKind, children, childrenLoaded } = value;
  if (!isDocumentPath(relativePath) || typeof name !== "string" || name.trim() === "") throw new Error(t(NODE_INVALID));
  if (kind !== "folder" && kind !== "file") throw new Error(t(NODE_INVALID));
  if (typeof previewKind !== "string" || !previewKinds.includes(previewKind as PreviewKind)) throw new Error(t(NODE_INVALID));
  if (!Array.isArray(children) || (childrenLoaded !== undefined && typeof childrenLoaded !== "boolean")) {
    throw new Error(t(NODE_INVALID));
  }
  const sizeBytes = count(value.sizeBytes);
  const modifiedAt = count(value.modifiedAt);
  const nested = children.map(readNode);
  if (kind === "file" && (nested.length > 0 || childrenLoaded === false)) throw new Error(t(NODE_INVALID));
  if (kind === "folder" && childrenLoaded === false && nested.length > 0) throw new Error(t(NODE_INVALID));
  const node: DocNode = {
    relativePath,
    name,
    kind,
    previewKind: previewKind as PreviewKind,
    children: sortNodes(nested),
    childrenLoaded: kind === "file" ? true : childrenLoaded === true,
  };
  if (sizeBytes !== undefined) node.sizeBytes = sizeBytes;
  if (modifiedAt !== undefined) node.modifiedAt = modifiedAt;
  return node;
}

// The answer of list_journey_documentation as the tree shows it.
export function readTree(value: unknown): Extract<TreeState, { kind: "ready" }> {
  if (!isObject(value)) throw new Error(t(TREE_INVALID));
  const { status, rootLabel, items } = value;
  if ((status !== "ready" && status !== "empty") || typeof rootLabel !== "string" || !Array.isArray(items)) {
    throw new Error(t(TREE_INVALID));
  }
  return { kind: "ready", status, rootLabel, items: sortNodes(items.map(readNode)) };
}

const IMAGE_DATA = /^data:image\/(png|jpeg|gif|webp|svg\+xml);base64,/;

export function readDocument(value: unknown): DocumentContent {
  if (!isObject(value)) throw new Error(t(DOCUMENT_INVALID));
  const { relativePath, status, previewKind, content, reason } = value;
  if (!isDocumentPath(relativePath)) throw new Error(t(DOCUMENT_INVALID));
  let sizeBytes: number | undefined;
  let modifiedAt: number | undefined;
  try {
    sizeBytes = count(value.sizeBytes);
    modifiedAt = count(value.modifiedAt);
  } catch {
    throw new Error(t(DOCUMENT_INVALID));
  }
  const document: DocumentContent = { relativePath, status: "ready", previewKind: "unavailable" };
  if (status === "ready") {
    if ((previewKind !== "markdown" && previewKind !== "text" && previewKind !== "image") || typeof content !== "string") {
      throw new Error(t(DOCUMENT_INVALID));
    }
    if (previewKind === "image" && !IMAGE_DATA.test(content)) throw new Error(t(DOCUMENT_INVALID));
    document.previewKind = previewKind;
    document.content = content;
  } else if (status === "unavailable") {
    if (previewKind !== "unavailable" || typeof reason !== "string" || reason === "") throw new Error(t(DOCUMENT_INVALID));
    document.status = "unavailable";
    document.reason = reason;
  } else {
    throw new Error(t(DOCUMENT_INVALID));
  }
  if (sizeBytes !== undefined) document.sizeBytes = sizeBytes;
  if (modifiedAt !== undefined) document.modifiedAt = modifiedAt;
  return document;
}

const text = (value: unknown): value is string => typeof value === "string";
const nonEmptyOrNull = (value: unknown): string | null => (typeof value === "string" && value !== "" ? value : null);

// The answer of list_journey_memories: the first 2,000 memories read, each kept only when
// it has a non-empty id not seen before and its texts.
export function readMemoryList(value: unknown, journeyId: string): MemoryList {
  if (!isObject(value) || typeof value.journeyId !== "string" || value.journeyId === "" || !Array.isArray(value.memories)) {
    throw new Error(t(MEMORIES_INVALID));
  }
  if (value.journeyId !== journeyId) throw new Error(t(MEMORIES_INVALID));
  const seen = new Set<string>();
  const memories: JourneyMemory[] = [];
  for (const item of value.memories.slice(0, MAX_MEMORIES)) {
    if (!isObject(item)) continue;
    const { id, memoryType, title, content, createdAt, layer } = item;
    if (!text(id) || id === "" || seen.has(id) || !text(memoryType) || !text(title) || !text(content) || !text(createdAt)) {
      continue;
    }
    seen.add(id);
    memories.push({
      id,
      memoryType,
      title,
      content,
      createdAt,
      layer: text(layer) ? layer : "",
      persona: nonEmptyOrNull(item.persona),
      conversationId: nonEmptyOrNull(item.conversationId),
      readinessState: nonEmptyOrNull(item.readinessState),
    });
  }
  return { journeyId: value.journeyId, memories, truncated: value.truncated === true };
}
