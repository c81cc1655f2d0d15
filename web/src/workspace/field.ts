// The Agentic Field browser: the Journey's documentation tree read one folder at a time,
// the selected place and its viewer, the history of places, reloading, the requests of
// other areas to show a document, and opening, revealing and copying. Every read is
// bounded by the back end; an answer for a view that moved on is dropped.
import { errorText, invoke, RequestSequence, writeClipboardText } from "../bridge";
import { registryIndex } from "../journeys";
import type { FieldView } from "../preferences";
import { rootStore, updatePreferences, updateWorkspace, type RootState } from "../store";
import { readDocument, readTree } from "./decoders";
import { ancestorsOf, findNode, fullPathOf, historyWith, samePlace, withChildren } from "./paths";
import { initialFieldState, type DocNode, type FieldMessages, type FieldState, type Place, type TreeState } from "./state";
import { type SimpleKey, t } from "../texts";

// Shown with t().
export const PLACE_GONE: SimpleKey = "That place is no longer in the Journey's folder.";
export const SELECTED_GONE: SimpleKey = "The chosen file or folder is no longer there.";
export const RELOAD_FAILED: SimpleKey = "The Journey's folder could not be read again. What was read before is still shown.";
export const FOLDER_UNREADABLE: SimpleKey = "This folder could not be read.";
export const DOCUMENT_UNREADABLE: SimpleKey = "This document could not be read.";
export const PLACE_UNREADABLE: SimpleKey = "This place could not be read.";
export const LINK_NOT_VISIBLE: SimpleKey = "The linked document is not among the Journey's files.";
export const LINK_UNREADABLE: SimpleKey = "The linked document could not be opened.";
export const NO_FOLDER: SimpleKey = "The Journey's folder is not known.";
export const COPY_FAILED: SimpleKey = "The path could not be copied.";
const MAX_REMEMBERED_PATHS = 200;
const MAX_VIEWS = 256;

// Every load of a Journey's tree starts a new generation: answers of an older one are
// dropped wherever they land.
const generations = new RequestSequence();
let generation = generations.begin();
const selections = new RequestSequence();
const folderReads = new Map<string, RequestSequence>();
let reveals = new RequestSequence();

const field = () => rootStore.get().workspace.field;

function setField(update: (field: FieldState) => FieldState): void {
  updateWorkspace((slice) => {
    const next = update(slice.field);
    return next === slice.field ? slice : { ...slice, field: next };
  });
}

function setMessage(slot: keyof FieldMessages, text: string | null): void {
  setField((state) => (state.messages[slot] === text ? state : { ...state, messages: { ...state.messages, [slot]: text } }));
}

function journeyOf(state: RootState, journeyId: string) {
  return registryIndex(state.frame.registry).byId.get(journeyId)?.journey;
}

async function listing(journeyId: string, relativePath: string) {
  const args = relativePath === "" ? { journeyId } : { journeyId, relativePath };
  return readTree(await invoke("list_journey_documentation", args));
}

async function listFolder(journeyId: string, relativePath: string): Promise<DocNode[]> {
  return (await listing(journeyId, relativePath)).items;
}

// What the view memory keeps of the field.
function fieldView(state: FieldState): FieldView {
  const place: FieldView["place"] =
    state.briefingSelected || state.selected === null ? { kind: "briefing" } : { kind: "node", relativePath: state.selected };
  return { expandedPaths: state.expanded.slice(0, MAX_REMEMBERED_PATHS), place, previewExpanded: state.previewExpanded };
}

const sameView = (a: FieldView | undefined, b: FieldView) =>
  a !== undefined &&
  a.previewExpanded === b.previewExpanded &&
  samePlace(a.place, b.place) &&
  a.expandedPaths.length === b.expandedPaths.length &&
  a.expandedPaths.every((path, index) => path === b.expandedPaths[index]);

// Writes the field's view of the Journey into the preferences, once its remembered view was
// restored; an equal view is not written again, and a 257th Journey is not added.
function remember(): void {
  const state = field();
  if (!state.restored || state.journeyId === null) return;
  const journeyId = state.journeyId;
  const view = fieldView(state);
  updatePreferences((prefs) => {
    const held = prefs.journeyViewById[journeyId];
    if (sameView(held?.field, view)) return prefs;
    if (held === undefined && Object.keys(prefs.journeyViewById).length >= MAX_VIEWS) return prefs;
    return { ...prefs, journeyViewById: { ...prefs.journeyViewById, [journeyId]: { ...held, field: view } } };
  });
}

function changeField(update: (state: FieldState) => FieldState): void {
  setField(update);
  remember();
}

function readyItems(tree: TreeState): DocNode[] | null {
  return tree.kind === "ready" ? tree.items : null;
}

function putChildren(folder: string, children: DocNode[]): void {
  setField((state) => {
    const items = readyItems(state.tree);
    if (items === null || state.tree.kind !== "ready") return state;
    const next = withChildren(items, folder, children);
    return { ...state, tree: { ...state.tree, items: next, status: folder === "" ? (children.length > 0 ? "ready" : "empty") : state.tree.status } };
  });
}

// Lists the folders that are folders of the tree built so far, shortest first, putting
// their items in place. Answers false when the generation moved on.
async function listAll(journeyId: string, paths: readonly string[], ticket: { isCurrent(): boolean }): Promise<boolean> {
  const ordered = [...new Set(paths)].filter((path) => path !== "").sort((a, b) => a.split("/").length - b.split("/").length);
  for (const path of ordered) {
    const items = readyItems(field().tree);
    const node = items === null ? undefined : findNode(items, path);
    if (node?.kind !== "folder") continue;
    const children = await listFolder(journeyId, path);
    if (!ticket.isCurrent()) return false;
    putChildren(path, children);
  }
  return true;
}

// The field of the Journey, loaded afresh (on entering the surface and whenever the Journey
// or its name changes), its remembered view restored.
export async function loadField(journeyId: string): Promise<void> {
  generations.invalidate();
  generation = generations.begin();
  const ticket = generation;
  selections.invalidate();
  folderReads.clear();
  reveals.invalidate();
  const state = rootStore.get();
  const remembered = state.preferences.journeyViewById[journeyId]?.field;
  updateWorkspace((slice) => ({ ...slice, field: initialFieldState(journeyId, remembered?.previewExpanded ?? false) }));
  const name = journeyOf(state, journeyId)?.name ?? journeyId;
  try {
    const tree = await listing(journeyId, "");
    if (!ticket.isCurrent()) return;
    setField((current) => ({ ...current, tree }));
    if (remembered !== undefined) {
      const place = remembered.place.kind === "node" ? remembered.place.relativePath : "";
      if (!(await listAll(journeyId, [...remembered.expandedPaths, ...ancestorsOf(place)], ticket))) return;
    }
  } catch {
    if (!ticket.isCurrent()) return;
    setField((current) => ({ ...current, tree: { kind: "error", message: t("{name}'s folder could not be read.", { name }) }, restored: true }));
    const request = waiting;
    if (request?.journeyId === journeyId) {
      waiting = null;
      setMessage("routing", t(LINK_UNREADABLE));
      request.settled();
    }
    return;
  }
  const items = readyItems(field().tree) ?? [];
  const expanded = (remembered?.expandedPaths ?? []).filter((path) => findNode(items, path)?.kind === "folder");
  setField((current) => ({ ...current, expanded, restored: true }));
  if (remembered?.place.kind === "node") {
    const path = remembered.place.relativePath;
    if (path === "" || findNode(items, path) !== undefined) {
      await select(path);
    } else {
      setMessage("routing", t(PLACE_GONE));
    }
  }
  remember();
  if (ticket.isCurrent()) takeWaiting(journeyId);
}

// Re-reads the tree (and the briefing when it is shown): the root, then every open folder
// and the folders above the selected node. A failure keeps the tree that was shown.
export async function reloadField(rereadBriefing: () => Promise<void>): Promise<void> {
  const state = field();
  const journeyId = state.journeyId;
  if (journeyId === null || state.reloading) return;
  const ticket = generation;
  setField((current) => ({ ...current, reloading: true, messages: { ...current.messages, tree: null } }));
  if (state.briefingSelected) void rereadBriefing();
  try {
    const tree = await listing(journeyId, "");
    if (!ticket.isCurrent()) return;
    setField((current) => ({ ...current, tree }));
    const selected = field().selected;
    const wanted = [...field().expanded, ...(selected === null ? [] : ancestorsOf(selected))];
    if (!(await listAll(journeyId, wanted, ticket))) return;
  } catch {
    if (ticket.isCurrent()) setField((current) => ({ ...current, reloading: false, messages: { ...current.messages, tree: t(RELOAD_FAILED) } }));
    return;
  }
  const items = readyItems(field().tree) ?? [];
  const after = field();
  changeField((current) => ({
    ...current,
    reloading: false,
    expanded: current.expanded.filter((path) => findNode(items, path)?.kind === "folder"),
  }));
  if (after.selected !== null && !after.briefingSelected) {
    if (after.selected === "" || findNode(items, after.selected) !== undefined) {
      await show(after.selected);
    } else {
      selections.invalidate();
      changeField((current) => ({ ...current, selected: null, viewer: { kind: "idle", message: t(SELECTED_GONE) } }));
    }
  }
}

// Opens a folder of the tree, listing it first when its children are not loaded.
export async function expandFolder(relativePath: string): Promise<void> {
  const state = field();
  const items = readyItems(state.tree);
  const node = items === null ? undefined : findNode(items, relativePath);
  if (node?.kind !== "folder" || state.journeyId === null) return;
  changeField((current) => (current.expanded.includes(relativePath) ? current : { ...current, expanded: [...current.expanded, relativePath] }));
  if (node.childrenLoaded) return;
  const sequence = folderReads.get(relativePath) ?? new RequestSequence();
  folderReads.set(relativePath, sequence);
  const ticket = sequence.begin();
  const journey = generation;
  setField((current) => ({ ...current, loadingFolders: [...new Set([...current.loadingFolders, relativePath])] }));
  const done = () => {
    setField((current) => ({ ...current, loadingFolders: current.loadingFolders.filter((path) => path !== relativePath) }));
  };
  try {
    const children = await listFolder(state.journeyId, relativePath);
    if (!ticket.isCurrent() || !journey.isCurrent()) return;
    putChildren(relativePath, children);
    setMessage("tree", null);
    done();
  } catch {
    if (!ticket.isCurrent() || !journey.isCurrent()) return;
    done();
    setMessage("tree", t("Could not read {path}. What was already read is still shown.", { path: relativePath }));
  }
}

export function collapseFolder(relativePath: string): void {
  changeField((current) => ({ ...current, expanded: current.expanded.filter((path) => path !== relativePath) }));
}

// Shows the node of the path (the root for "") in the viewer: a folder with loaded
// children at once, any other after its read. Only the newest selection's answer shows.
async function show(relativePath: string): Promise<void> {
  const state = field();
  const journeyId = state.journeyId;
  if (journeyId === null) return;
  const ticket = selections.begin();
  const items = readyItems(state.tree) ?? [];
  const root: DocNode = {
    relativePath: "",
    name: state.tree.kind === "ready" ? state.tree.rootLabel : "",
    kind: "folder",
    previewKind: "unavailable",
    children: items,
    childrenLoaded: true,
  };
  const node = relativePath === "" ? root : findNode(items, relativePath);
  if (node === undefined) return;
  if (node.kind === "folder" && node.childrenLoaded) {
    setField((current) => ({ ...current, viewer: { kind: "folder", node } }));
    return;
  }
  setField((current) => ({ ...current, viewer: { kind: "loading", relativePath } }));
  if (node.kind === "folder") {
    try {
      const children = await listFolder(journeyId, relativePath);
      if (!ticket.isCurrent()) return;
      putChildren(relativePath, children);
      setField((current) => ({ ...current, viewer: { kind: "folder", node: { ...node, children, childrenLoaded: true } } }));
    } catch {
      if (ticket.isCurrent()) setField((current) => ({ ...current, viewer: { kind: "error", message: t(FOLDER_UNREADABLE) } }));
    }
    return;
  }
  try {
    const document = readDocument(await invoke("read_journey_document", { journeyId, relativePath }));
    if (!ticket.isCurrent()) return;
    setField((current) => ({ ...current, viewer: { kind: "document", node, document } }));
  } catch {
    if (ticket.isCurrent()) setField((current) => ({ ...current, viewer: { kind: "error", message: t(DOCUMENT_UNREADABLE) } }));
  }
}

// Selecting a node puts its place in the history and shows it.
export async function select(relativePath: string): Promise<void> {
  changeField((current) => ({
    ...current,
    selected: relativePath,
    briefingSelected: false,
    menu: null,
    history: historyWith(current.history, { kind: "node", relativePath }),
  }));
  await show(relativePath);
}

export function selectBriefing(): void {
  selections.invalidate();
  changeField((current) => ({
    ...current,
    briefingSelected: true,
    menu: null,
    history: historyWith(current.history, { kind: "briefing" }),
  }));
}

// Lists each ancestor of the path that is not loaded yet, in turn. Answers false when the
// field moved on meanwhile.
async function loadAncestors(relativePath: string): Promise<boolean> {
  const journeyId = field().journeyId;
  if (journeyId === null) return false;
  const ticket = generation;
  for (const folder of ancestorsOf(relativePath)) {
    const node = findNode(readyItems(field().tree) ?? [], folder);
    if (node === undefined) return ticket.isCurrent();
    if (node.kind === "folder" && !node.childrenLoaded) {
      const children = await listFolder(journeyId, folder);
      if (!ticket.isCurrent()) return false;
      putChildren(folder, children);
    }
  }
  return ticket.isCurrent();
}

async function go(step: -1 | 1): Promise<void> {
  const { history } = field();
  const index = history.index + step;
  const place: Place | undefined = history.places[index];
  if (place === undefined) return;
  selections.invalidate();
  if (place.kind === "briefing") {
    changeField((current) => ({ ...current, briefingSelected: true, history: { ...current.history, index } }));
    return;
  }
  const path = place.relativePath;
  changeField((current) => ({ ...current, history: { ...current.history, index } }));
  try {
    if (path !== "" && findNode(readyItems(field().tree) ?? [], path) === undefined && !(await loadAncestors(path))) return;
  } catch {
    setMessage("routing", t(PLACE_UNREADABLE));
    return;
  }
  if (path !== "" && findNode(readyItems(field().tree) ?? [], path) === undefined) {
    setMessage("routing", t(PLACE_GONE));
    return;
  }
  changeField((current) => ({
    ...current,
    selected: path,
    briefingSelected: false,
    expanded: [...new Set([...current.expanded, ...ancestorsOf(path)])],
    messages: { ...current.messages, routing: null },
  }));
  await show(path);
}

export const goBack = () => go(-1);
export const goForward = () => go(1);

// Another area's request to show a document of the Journey (a chat reference): the folders
// above it are listed in turn, and it must then be a file of the tree. `settled` is told
// when the request is done, whatever happened.
export async function navigateToDocument(relativePath: string, expandPreview: boolean, settled: () => void): Promise<void> {
  try {
    const ticket = generation;
    const reached = await loadAncestors(relativePath);
    if (!reached || !ticket.isCurrent()) return;
    const node = findNode(readyItems(field().tree) ?? [], relativePath);
    if (node?.kind !== "file") {
      setMessage("routing", t(LINK_NOT_VISIBLE));
      return;
    }
    changeField((current) => ({
      ...current,
      expanded: [...new Set([...current.expanded, ...ancestorsOf(relativePath)])],
      previewExpanded: expandPreview ? true : current.previewExpanded,
      messages: { ...current.messages, routing: null },
    }));
    await select(relativePath);
  } catch {
    setMessage("routing", t(LINK_UNREADABLE));
  } finally {
    settled();
  }
}

export function setPreviewExpanded(previewExpanded: boolean): void {
  changeField((current) => (current.previewExpanded === previewExpanded ? current : { ...current, previewExpanded }));
}

export function openMenu(relativePath: string, x: number, y: number): void {
  setField((current) => ({ ...current, menu: { relativePath, x, y } }));
}

export function closeMenu(): void {
  setField((current) => (current.menu === null ? current : { ...current, menu: null }));
}

// The full path of a place of the field's Journey, or null when the Journey has no folder.
export function fullPathOfPlace(relativePath: string): string | null {
  const state = rootStore.get();
  const journeyId = state.workspace.field.journeyId;
  if (journeyId === null) return null;
  return fullPathOf(journeyOf(state, journeyId)?.projectPath, relativePath, state.frame.homeFolder);
}

// Opening with the system: a failure is shown in its slot and cleared by the next attempt.
export async function openNode(node: Pick<DocNode, "kind" | "relativePath">): Promise<void> {
  const journeyId = field().journeyId;
  if (journeyId === null) return;
  setMessage("open", null);
  try {
    if (node.kind === "folder") {
      await invoke("open_journey_folder", { journeyId, relativePath: node.relativePath });
    } else {
      await invoke("open_journey_document", { journeyId, relativePath: node.relativePath });
    }
  } catch (failure) {
    setMessage("open", errorText(failure));
  }
}

// "Open containing folder": the parent's path, "" for the root.
export function parentOf(relativePath: string): string {
  const at = relativePath.lastIndexOf("/");
  return at < 0 ? "" : relativePath.slice(0, at);
}

// Only the newest attempt reports.
export async function revealNode(relativePath: string): Promise<void> {
  const journeyId = field().journeyId;
  if (journeyId === null) return;
  reveals.invalidate();
  reveals = new RequestSequence();
  const ticket = reveals.begin();
  setMessage("artifact", null);
  try {
    await invoke("reveal_journey_artifact", { journeyId, relativePath });
  } catch (failure) {
    if (ticket.isCurrent()) setMessage("artifact", errorText(failure));
  }
}

export async function copyFullPath(relativePath: string): Promise<void> {
  const path = fullPathOfPlace(relativePath);
  setMessage("artifact", null);
  if (path === null) {
    setMessage("artifact", t(NO_FOLDER));
    return;
  }
  try {
    await writeClipboardText(path);
  } catch {
    setMessage("artifact", t(COPY_FAILED));
  }
}

// A document another area asked to show, waiting for the field of its Journey to load.
let waiting: { journeyId: string; relativePath: string; expandPreview: boolean; settled: () => void } | null = null;

function takeWaiting(journeyId: string): void {
  const request = waiting;
  if (request?.journeyId !== journeyId) return;
  waiting = null;
  void navigateToDocument(request.relativePath, request.expandPreview, request.settled);
}

// Shows a document of the Journey in the field (a chat reference to a file of its folder):
// at once when the field of that Journey is loaded, else once it is.
export function requestDocument(journeyId: string, relativePath: string, expandPreview: boolean, settled: () => void): void {
  waiting?.settled();
  waiting = { journeyId, relativePath, expandPreview, settled };
  const state = field();
  if (state.journeyId === journeyId && state.restored) takeWaiting(journeyId);
}

// The field forgets its Journey (the surface was left or the Journey went away).
export function leaveField(): void {
  generations.invalidate();
  generation = generations.begin();
  selections.invalidate();
  folderReads.clear();
  updateWorkspace((slice) => ({ ...slice, field: initialFieldState() }));
}
