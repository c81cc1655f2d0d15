// The sidebar's own work: selecting, pinning, collapsing, reloading the tree, moving a
// Journey, the per-channel view settings and the Journey outcomes and images it reads.
import { errorText, invoke, isPngDataUrl, type Release } from "../bridge";
import { fitPreferences } from "../preferences";
import {
  checkRegistry,
  flattenRegistry,
  registryIds,
  rootStore,
  setSidebarView,
  updateJourneys,
  updatePreferences,
  type ChannelName,
  type FrameState,
  type JourneyRegistry,
} from "../store";
import { movePinned, movePlan, pinFirst, turnOutcome as outcomeOf, type DropSide } from "./model";
import { registryIndex, resetRegistryIndex } from "./registryIndex";
import { installAdministration, administrationPorts, stopAttention, type AdministrationPorts } from "./activity";
import { journeyWork } from "./runState";
import { forgetWorkspaceReads, readWorkspacePreview } from "./workspace";
import { initialJourneysState, type JourneysState, type TimedMessage } from "./state";
import { installConversationHooks, type ConversationHooks } from "./conversationHooks";
import {
  loadConversationList,
  readThreadForSelection,
  restoreRememberedSelection,
  openJourney,
  selectionKey,
  selectJourney,
} from "./conversations";
import { t, type SimpleKey } from "../texts";

export { openJourney, selectJourney };

export const emptyRegistryMessage: SimpleKey = "Ostrel returned an empty Journey registry.";
export const reloadingMessage: SimpleKey = "Reloading Journeys from Ostrel…";
export const reloadedMessage: SimpleKey = "Journey tree reloaded.";
export const treeChangedMessage: SimpleKey = "The Journey was not moved: the tree changed in Ostrel and was reloaded. Drag it again.";

const timers = new Map<string, number>();
function later(key: string, ms: number, run: () => void): void {
  window.clearTimeout(timers.get(key));
  timers.set(key, window.setTimeout(run, ms));
}

export function setStatusLine(text: string | null, clearAfterMs?: number, alert = false): void {
  const message: TimedMessage | null = text === null ? null : { text, alert };
  updateJourneys((slice) => ({ ...slice, statusLine: message }));
  window.clearTimeout(timers.get("status"));
  if (message !== null && clearAfterMs !== undefined) {
    later("status", clearAfterMs, () => {
      updateJourneys((slice) => (slice.statusLine === message ? { ...slice, statusLine: null } : slice));
    });
  }
}

export function setDragHint(text: string | null, clearAfterMs?: number, alert = false): void {
  const hint: TimedMessage | null = text === null ? null : { text, alert };
  updateJourneys((slice) => ({ ...slice, dragHint: hint }));
  window.clearTimeout(timers.get("drag"));
  if (hint !== null && clearAfterMs !== undefined) {
    later("drag", clearAfterMs, () => {
      updateJourneys((slice) => (slice.dragHint === hint ? { ...slice, dragHint: null } : slice));
    });
  }
}

export function togglePin(id: string): void {
  updatePreferences((preferences) => ({
    ...preferences,
    pinnedJourneyIds: preferences.pinnedJourneyIds.includes(id)
      ? preferences.pinnedJourneyIds.filter((other) => other !== id)
      : pinFirst(preferences.pinnedJourneyIds, id),
  }));
}

export function movePin(id: string, how: "up" | "down" | "top"): void {
  updatePreferences((preferences) => {
    const pinned =
      how === "top" ? pinFirst(preferences.pinnedJourneyIds, id) : movePinned(preferences.pinnedJourneyIds, id, how === "up" ? -1 : 1);
    return pinned === preferences.pinnedJourneyIds ? preferences : { ...preferences, pinnedJourneyIds: pinned };
  });
}

export function setPinned(pinned: string[]): void {
  updatePreferences((preferences) => ({ ...preferences, pinnedJourneyIds: pinned }));
}

export function toggleCollapsed(id: string): void {
  updatePreferences((preferences) => ({
    ...preferences,
    collapsedJourneyIds: preferences.collapsedJourneyIds.includes(id)
      ? preferences.collapsedJourneyIds.filter((other) => other !== id)
      : [...preferences.collapsedJourneyIds, id],
  }));
}

export function collapseAll(): void {
  const { frame } = rootStore.get();
  const index = registryIndex();
  const keep = new Set<string>();
  let at = frame.activeJourneyId === null ? undefined : index.byId.get(frame.activeJourneyId);
  while (at?.parentId !== null && at !== undefined) {
    keep.add(at.parentId);
    at = index.byId.get(at.parentId);
  }
  const ids = index.entries
    .filter((entry) => entry.journey.children.length > 0 && !keep.has(entry.journey.id))
    .map((entry) => entry.journey.id);
  updatePreferences((preferences) => ({ ...preferences, collapsedJourneyIds: ids }));
}

export function expandAll(): void {
  updatePreferences((preferences) => ({ ...preferences, collapsedJourneyIds: [] }));
}

export function setHideInactive(hide: boolean): void {
  updatePreferences((preferences) => ({ ...preferences, hideInactiveJourneys: hide }));
}

export function setQuery(query: string): void {
  updateJourneys((slice) => (slice.query === query ? slice : { ...slice, query }));
}

// The per-channel view settings of the sidebar.
export const sidebarViewKey = "ostrel-desktop:sidebar-view:v1";
export const layoutKey = "ostrel-desktop:journeys-layout:v1";
export const listOrderKey = "ostrel-desktop:journey-list-sort:v1";

function storageKey(key: string, channel: ChannelName): string {
  return `${key}:${channel}`;
}

function readStored(key: string, channel: ChannelName): string | null {
  try {
    return window.localStorage.getItem(storageKey(key, channel));
  } catch {
    return null;
  }
}

function writeStored(key: string, value: string): void {
  try {
    window.localStorage.setItem(storageKey(key, rootStore.get().frame.runtimeChannel), value);
  } catch {
    // A failed write lasts until the page reloads.
  }
}

function applyStoredViews(channel: ChannelName): void {
  const view = readStored(sidebarViewKey, channel);
  const layout = readStored(layoutKey, channel);
  const order = readStored(listOrderKey, channel);
  rootStore.set((state) => ({
    ...state,
    frame: {
      ...state.frame,
      sidebarView: view === "journeys" || view === "personas" ? view : "activity",
    },
    journeys: { ...state.journeys, layout: layout === "list" ? "list" : "tree", listOrder: order === "name" ? "name" : "recent" },
  }));
}

export function chooseSidebarView(view: FrameState["sidebarView"]): void {
  writeStored(sidebarViewKey, view);
  setSidebarView(view);
}

export function setLayout(layout: JourneysState["layout"]): void {
  writeStored(layoutKey, layout);
  updateJourneys((slice) => ({ ...slice, layout }));
}

export function setListOrder(order: JourneysState["listOrder"]): void {
  writeStored(listOrderKey, order);
  updateJourneys((slice) => ({ ...slice, listOrder: order }));
}

// Replaces the registry after a reload or a mutation: the active Journey stays while it
// exists (else the first), and the per-Journey lists are cut to existing Journeys.
export function replaceRegistry(registry: JourneyRegistry): void {
  const ids = registryIds(registry);
  const first = flattenRegistry(registry)[0]?.journey.id ?? null;
  let changedActive = false;
  rootStore.set((state) => {
    const current = state.frame.activeJourneyId;
    const active = current !== null && ids.has(current) ? current : first;
    changedActive = active !== current;
    const preferences = fitPreferences(state.preferences, ids);
    return {
      ...state,
      frame: { ...state.frame, registry, activeJourneyId: active },
      preferences: active === null ? preferences : { ...preferences, activeJourneyId: active },
      journeys:
        changedActive && active !== null
          ? { ...state.journeys, selection: { kind: "journey_workspace", journeyId: active } }
          : state.journeys,
    };
  });
}

function readChecked(text: unknown): JourneyRegistry | null {
  if (typeof text !== "string") throw new Error(t("The refreshed Journey registry is invalid."));
  let document: unknown;
  try {
    document = JSON.parse(text);
  } catch {
    throw new Error(t("The refreshed Journey registry is invalid."));
  }
  const reading = checkRegistry(document);
  return reading.ok ? reading.registry : null;
}

// Reads the tree again from the companion and replaces the registry with it: the active
// Journey stays while it exists, and the per-Journey lists follow. A tree that fails the
// check is "Ostrel returned an empty Journey registry." and replaces nothing.
export async function refreshRegistry(): Promise<JourneyRegistry> {
  const registry = readChecked(await invoke("refresh_journey_registry"));
  if (registry === null) throw new Error(t(emptyRegistryMessage));
  replaceRegistry(registry);
  return registry;
}

export async function reloadTree(): Promise<void> {
  if (rootStore.get().journeys.reloading) return;
  updateJourneys((slice) => ({ ...slice, reloading: true }));
  setStatusLine(t(reloadingMessage));
  try {
    await refreshRegistry();
    setStatusLine(t(reloadedMessage), 3000);
  } catch (rejection) {
    setStatusLine(errorText(rejection), undefined, true);
  } finally {
    updateJourneys((slice) => ({ ...slice, reloading: false }));
  }
}

// A Journey made by the administration: its ancestors open, it is selected, and its row is
// brought into view once drawn.
export function selectCreatedJourney(id: string): void {
  const index = registryIndex();
  const ancestors = new Set<string>();
  let at = index.byId.get(id);
  while (at !== undefined && at.parentId !== null) {
    ancestors.add(at.parentId);
    at = index.byId.get(at.parentId);
  }
  updatePreferences((preferences) =>
    preferences.collapsedJourneyIds.some((collapsed) => ancestors.has(collapsed))
      ? { ...preferences, collapsedJourneyIds: preferences.collapsedJourneyIds.filter((collapsed) => !ancestors.has(collapsed)) }
      : preferences,
  );
  selectJourney(id, "pointer");
  updateJourneys((slice) => ({ ...slice, revealJourneyId: id }));
}

// The row brought into view is shown once.
export function journeyRevealed(id: string): void {
  updateJourneys((slice) => (slice.revealJourneyId === id ? { ...slice, revealJourneyId: null } : slice));
}

// A drop moves the Journey through the administration's mutation runner, without its dialog.
export async function dropJourney(draggedId: string, targetId: string | null, side: DropSide): Promise<void> {
  const state = rootStore.get();
  if (state.journeys.moveRunning) return;
  const plan = movePlan(registryIndex(), state.frame.registry.roots, draggedId, targetId, side);
  if (plan.kind === "unchanged") {
    setDragHint(null);
    return;
  }
  if (plan.kind === "refused") {
    setDragHint(plan.text, 12_000, true);
    return;
  }
  updateJourneys((slice) => ({ ...slice, moveRunning: true }));
  setDragHint(plan.progress);
  try {
    const outcome = await administrationPorts().move(draggedId, plan.parentId, plan.position);
    if (outcome.kind === "moved") {
      if (plan.parentId !== null) {
        const parent = plan.parentId;
        updatePreferences((preferences) => ({
          ...preferences,
          collapsedJourneyIds: preferences.collapsedJourneyIds.filter((id) => id !== parent),
        }));
      }
      setDragHint(plan.completion, 6000);
    } else {
      setDragHint(outcome.kind === "tree_changed" ? t(treeChangedMessage) : outcome.message, 12_000, true);
    }
  } finally {
    updateJourneys((slice) => ({ ...slice, moveRunning: false }));
  }
}

// The newest turn-journal record of each listed Journey, asked once per Journey until
// the registry changes; a journal that cannot be read gives no outcome.
const askedOutcomes = new Set<string>();
export function readTurnOutcomes(ids: string[]): void {
  for (const id of ids) {
    if (askedOutcomes.has(id)) continue;
    askedOutcomes.add(id);
    invoke("list_turn_journal", { journeyId: id }).then(
      (document) => {
        const records = (document as { records?: unknown } | null)?.records;
        const newest = Array.isArray(records) ? (records[records.length - 1] as Record<string, unknown> | undefined) : undefined;
        updateJourneys((slice) => ({ ...slice, turnOutcomes: { ...slice.turnOutcomes, [id]: outcomeOf(newest) } }));
      },
      () => undefined,
    );
  }
}

// Stored Journey images: at most 256 remembered, the oldest stored dropped first.
const imageOrder: string[] = [];
const askedImages = new Set<string>();

// Remembers a Journey's picture, or that it has none, as the newest entry.
export function cacheJourneyImage(id: string, value: string | null): void {
  askedImages.add(id);
  const at = imageOrder.indexOf(id);
  if (at >= 0) imageOrder.splice(at, 1);
  imageOrder.push(id);
  const dropped = imageOrder.length > 256 ? imageOrder.shift() : undefined;
  if (dropped !== undefined) askedImages.delete(dropped);
  updateJourneys((slice) => {
    const images = Object.fromEntries(Object.entries({ ...slice.images, [id]: value }).filter(([key]) => key !== dropped));
    return { ...slice, images };
  });
}

// Forgets a Journey's picture, so it is asked for again when it is drawn.
export function dropJourneyImage(id: string): void {
  askedImages.delete(id);
  const at = imageOrder.indexOf(id);
  if (at >= 0) imageOrder.splice(at, 1);
  updateJourneys((slice) => ({
    ...slice,
    images: Object.fromEntries(Object.entries(slice.images).filter(([key]) => key !== id)),
  }));
}

export function loadJourneyImage(id: string): void {
  if (askedImages.has(id)) return;
  askedImages.add(id);
  invoke("load_journey_custom_image", { journeyId: id }).then(
    (value) => {
      cacheJourneyImage(id, isPngDataUrl(value) ? value : null);
    },
    () => {
      cacheJourneyImage(id, null);
    },
  );
}

// The sidebar's long-lived work: the per-channel settings for each channel, and the
// remembered conversation once the preferences are loaded. The hooks are what the other
// areas do when a conversation's generation begins or a Journey is started; the
// administration is how its menus and tools change the tree.
export function startJourneys(hooks: ConversationHooks, administration: AdministrationPorts): Release {
  const releaseHooks = installConversationHooks(hooks);
  const releaseAdministration = installAdministration(administration);
  let channel = rootStore.get().frame.runtimeChannel;
  let restored = false;
  let threadKey = "";
  let inputsSeen = rootStore.get().journeys.runInputs;
  let phases = new Map<string, string>();
  let workspaceFor: { journeyId: string; registry: unknown } | null = null;
  applyStoredViews(channel);
  const unsubscribe = rootStore.subscribe(() => {
    const state = rootStore.get();
    // The selected Journey's workspace folder is read again whenever the selection or the
    // registry (its project folder) changes.
    const active = state.frame.activeJourneyId;
    if (active !== null && state.frame.marks.frameReady && (workspaceFor?.journeyId !== active || workspaceFor.registry !== state.frame.registry)) {
      workspaceFor = { journeyId: active, registry: state.frame.registry };
      void readWorkspacePreview(active);
    }
    // The selected conversation's thread is read again whenever the selection, the
    // binding or the preferences' load changes.
    const key = selectionKey(state);
    if (key !== threadKey) {
      threadKey = key;
      void readThreadForSelection();
    }
    // A Journey's last turn outcome is read again whenever its running phase changes.
    if (state.journeys.runInputs !== inputsSeen) {
      inputsSeen = state.journeys.runInputs;
      const next = new Map<string, string>();
      for (const run of inputsSeen.runs) next.set(run.journeyId, journeyWork(run.journeyId, inputsSeen, null).phase ?? "");
      for (const entry of inputsSeen.occupancy.entries) {
        if (!next.has(entry.journeyId)) next.set(entry.journeyId, journeyWork(entry.journeyId, inputsSeen, null).phase ?? "");
      }
      for (const id of new Set([...phases.keys(), ...next.keys()])) {
        if ((phases.get(id) ?? "") !== (next.get(id) ?? "") && askedOutcomes.delete(id)) readTurnOutcomes([id]);
      }
      phases = next;
    }
    if (state.frame.runtimeChannel !== channel) {
      channel = state.frame.runtimeChannel;
      applyStoredViews(channel);
    }
    if (!restored && state.frame.marks.preferencesLoaded) {
      restored = true;
      // The lists that were open when the preferences were saved open again.
      for (const id of state.preferences.expandedConversationJourneyIds) {
        if (id !== state.frame.activeJourneyId) void loadConversationList(id, { expand: false });
      }
      void restoreRememberedSelection();
    }
  });
  return () => {
    unsubscribe();
    releaseHooks();
    releaseAdministration();
    forgetWorkspaceReads();
    for (const timer of timers.values()) window.clearTimeout(timer);
    timers.clear();
    askedOutcomes.clear();
    askedImages.clear();
    imageOrder.length = 0;
    resetRegistryIndex();
    stopAttention();
    updateJourneys(() => initialJourneysState);
  };
}
