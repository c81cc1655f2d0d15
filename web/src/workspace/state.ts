// The Journey workspace's state: the surface the window shows, the Agentic Field browser,
// the briefings read, the memory panel and the briefing's editor.
// The root store holds this slice, and the preferences' index reaches the store, so the
// document's types come straight from it, as the root store takes them.
// eslint-disable-next-line no-restricted-imports
import type { Altitude, OperationalSurface } from "../preferences/document";
import type { LineChange } from "./lineChanges";

export type PreviewKind = "markdown" | "text" | "image" | "unavailable";

// One entry of a Journey's documentation tree, with the children listed so far.
export interface DocNode {
  relativePath: string;
  name: string;
  kind: "folder" | "file";
  previewKind: PreviewKind;
  sizeBytes?: number;
  modifiedAt?: number;
  children: DocNode[];
  childrenLoaded: boolean;
}

export interface DocumentContent {
  relativePath: string;
  status: "ready" | "unavailable";
  previewKind: PreviewKind;
  content?: string;
  reason?: string;
  sizeBytes?: number;
  modifiedAt?: number;
}

// A place of the workspace: the briefing, or a node by relative path ("" is the root).
export type Place = { kind: "briefing" } | { kind: "node"; relativePath: string };

export type TreeState =
  | { kind: "loading" }
  | { kind: "ready"; status: "ready" | "empty"; rootLabel: string; items: DocNode[] }
  | { kind: "error"; message: string };

export type ViewerState =
  | { kind: "idle"; message: string | null }
  | { kind: "loading"; relativePath: string }
  | { kind: "folder"; node: DocNode }
  | { kind: "document"; node: DocNode; document: DocumentContent }
  | { kind: "error"; message: string };

export interface FieldMessages {
  routing: string | null;
  open: string | null;
  artifact: string | null;
  tree: string | null;
}

export interface ItemMenu {
  relativePath: string;
  // Where it opens, in the page's pixels.
  x: number;
  y: number;
}

export interface FieldState {
  // The Journey whose tree this is; null before any was loaded.
  journeyId: string | null;
  tree: TreeState;
  expanded: string[];
  // The selected node's path ("" the root), or null.
  selected: string | null;
  briefingSelected: boolean;
  viewer: ViewerState;
  messages: FieldMessages;
  reloading: boolean;
  loadingFolders: string[];
  menu: ItemMenu | null;
  // The tree is hidden and the viewer has the whole width.
  previewExpanded: boolean;
  history: { places: Place[]; index: number };
  // The view memory is written only once the Journey's remembered view was restored.
  restored: boolean;
}

export interface BriefingRead {
  status: "loading" | "ready" | "failed";
  briefing: { id: string; name: string; content: string; updatedAt: string } | null;
  error: string | null;
}

export interface JourneyMemory {
  id: string;
  memoryType: string;
  layer: string;
  title: string;
  content: string;
  createdAt: string;
  persona: string | null;
  conversationId: string | null;
  readinessState: string | null;
}

export interface MemoryList {
  journeyId: string;
  memories: JourneyMemory[];
  truncated: boolean;
}

export interface MemoryPanelState {
  open: boolean;
  // The Journey whose list this is; any other reads as loading.
  journeyId: string | null;
  status: "loading" | "ready" | "failed";
  list: MemoryList | null;
  error: string | null;
  // The memories shown whole.
  expanded: string[];
}

export interface BriefingEditor {
  journeyId: string;
  text: string;
  // The token of the read the edit is based on, and that read's text.
  base: string;
  baseContent: string;
  saving: boolean;
  error: string | null;
  // After a save refused because the briefing changed meanwhile: what changed, between the
  // base the edit began on and the newer one it now stands on.
  changes: LineChange[] | null;
}

export interface WorkspaceState {
  // The Journey whose altitude and surface the window shows.
  viewJourneyId: string | null;
  altitude: Altitude;
  surface: OperationalSurface;
  field: FieldState;
  briefings: Readonly<Record<string, BriefingRead>>;
  memory: MemoryPanelState;
  editor: BriefingEditor | null;
  // The tree's share of the browser's width, for this channel.
  treeShare: number;
  // Resizing the divider.
  resizing: boolean;
  // The surfaces the frame draws a view for; the switcher offers no other.
  drawn: readonly OperationalSurface[];
}

export const DEFAULT_TREE_SHARE = 0.375;

export function initialFieldState(journeyId: string | null = null, previewExpanded = false): FieldState {
  return {
    journeyId,
    tree: { kind: "loading" },
    expanded: [],
    selected: null,
    briefingSelected: true,
    viewer: { kind: "idle", message: null },
    messages: { routing: null, open: null, artifact: null, tree: null },
    reloading: false,
    loadingFolders: [],
    menu: null,
    previewExpanded,
    history: { places: [{ kind: "briefing" }], index: 0 },
    restored: false,
  };
}

export const initialWorkspaceState: WorkspaceState = {
  viewJourneyId: null,
  altitude: "operational",
  surface: "chat",
  field: initialFieldState(),
  briefings: {},
  memory: { open: false, journeyId: null, status: "loading", list: null, error: null, expanded: [] },
  editor: null,
  treeShare: DEFAULT_TREE_SHARE,
  resizing: false,
  drawn: ["chat"],
};
