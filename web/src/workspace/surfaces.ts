// What the workspace shows of the active Journey: its altitude and operational surface,
// remembered per Journey, and the long-lived work that keeps the views in step with the
// Journey shown (its field, its briefing, its folder line and its memory panel).
import { readSetting, writeSetting } from "../appearance";
import type { Release } from "../bridge";
import { registryIndex, setSetupOffer } from "../journeys";
import type { Altitude, Extensions, OperationalSurface } from "../preferences";
import { rootStore, updatePreferences, updateWorkspace, type RootState } from "../store";
import { readJourneyBriefing, setupOfferOf } from "./briefings";
import { leaveField, loadField, requestDocument } from "./field";
import { loadMemories } from "./memory";
import { DEFAULT_TREE_SHARE } from "./state";
import type { IconName } from "../icons";
import type { SimpleKey } from "../texts";

// Labels shown with t().
export const SURFACES: readonly { id: OperationalSurface; label: SimpleKey; icon: IconName }[] = [
  { id: "chat", label: "Conversation", icon: "dottedCircle" },
  { id: "artifacts", label: "Agentic Field", icon: "parallelogram" },
  { id: "canvas", label: "Agent Canvas", icon: "book" },
  { id: "velmor", label: "Velmor", icon: "triangle" },
];

export const ALTITUDES: readonly { id: Altitude; label: SimpleKey; icon: IconName; enabled: boolean }[] = [
  { id: "operational", label: "Operational", icon: "target", enabled: true },
  { id: "tactical", label: "Tactical", icon: "diamondOutline", enabled: false },
  { id: "strategic", label: "Strategic", icon: "spark", enabled: false },
];

const MAX_VIEWS = 256;

// The surfaces that are on: the Conversation always, the others with their extension and a
// view to show them with (`views`, the surfaces the frame draws).
export function availableSurfaces(extensions: Extensions, views: readonly OperationalSurface[]): OperationalSurface[] {
  return SURFACES.map((surface) => surface.id).filter((id) => {
    if (id === "chat") return true;
    if (id === "artifacts") return extensions.agentField && views.includes(id);
    if (id === "canvas") return extensions.agentCanvas && views.includes(id);
    return false;
  });
}

export function enabledAltitudes(): Altitude[] {
  return ALTITUDES.filter((altitude) => altitude.enabled).map((altitude) => altitude.id);
}

// The surfaces the frame draws; the switcher offers no surface without a view.
export function setDrawnSurfaces(views: readonly OperationalSurface[]): void {
  updateWorkspace((slice) =>
    slice.drawn.length === views.length && slice.drawn.every((view, index) => view === views[index]) ? slice : { ...slice, drawn: views },
  );
}

// The surface shown: one that is off reads as the Conversation.
export function shownSurface(state: RootState): OperationalSurface {
  const { surface, drawn } = state.workspace;
  return availableSurfaces(state.preferences.extensions, drawn).includes(surface) ? surface : "chat";
}

function rememberView(journeyId: string, altitude: Altitude, surface: OperationalSurface): void {
  updatePreferences((prefs) => {
    const held = prefs.journeyViewById[journeyId];
    if (held?.altitude === altitude && held.operationalSurface === surface) return prefs;
    if (held === undefined && Object.keys(prefs.journeyViewById).length >= MAX_VIEWS) return prefs;
    return {
      ...prefs,
      journeyViewById: { ...prefs.journeyViewById, [journeyId]: { ...held, altitude, operationalSurface: surface } },
    };
  });
}

export function setSurface(surface: OperationalSurface): void {
  const state = rootStore.get();
  if (!availableSurfaces(state.preferences.extensions, state.workspace.drawn).includes(surface)) return;
  updateWorkspace((slice) => (slice.surface === surface ? slice : { ...slice, surface }));
  const journeyId = state.frame.activeJourneyId;
  if (journeyId !== null) rememberView(journeyId, state.workspace.altitude, surface);
}

// Whether the Agentic Field is on, so a chat reference to a document of the Journey's folder
// is shown there; while it is off, the document opens with the system's opener.
export function fieldIsOn(state: RootState): boolean {
  return availableSurfaces(state.preferences.extensions, state.workspace.drawn).includes("artifacts");
}

// Shows the Agentic Field and goes to the document there, its preview expanded.
export function openDocumentInField(journeyId: string, relativePath: string): void {
  setSurface("artifacts");
  requestDocument(journeyId, relativePath, true, () => undefined);
}

// "Take to the Composer" and the canvas requests show the Conversation.
export function showConversation(): void {
  setSurface("chat");
}

// The tree's share of the browser, in local storage for the channel, to three decimals.
export const TREE_SHARE_KEY = "ostrel-desktop:agentic-field-tree-share:v1";

export function readTreeShare(channel: RootState["frame"]["runtimeChannel"]): number {
  const value = Number(readSetting(TREE_SHARE_KEY, channel) ?? Number.NaN);
  return Number.isFinite(value) && value > 0 && value < 1 ? value : DEFAULT_TREE_SHARE;
}

export function setTreeShare(share: number): void {
  const value = Number.isFinite(share) ? share : DEFAULT_TREE_SHARE;
  writeSetting(TREE_SHARE_KEY, rootStore.get().frame.runtimeChannel, value.toFixed(3));
  updateWorkspace((slice) => (slice.treeShare === value ? slice : { ...slice, treeShare: value }));
}

// While the divider is dragged, the page is marked as resizing.
export function setResizing(resizing: boolean): void {
  updateWorkspace((slice) => (slice.resizing === resizing ? slice : { ...slice, resizing }));
}

// Keeps the workspace's views in step with the active Journey.
export function startWorkspace(): Release {
  let journeyId: string | null = null;
  let name: string | null = null;
  let fieldFor: string | null = null;
  let channel = rootStore.get().frame.runtimeChannel;
  let memoryOpen = false;
  updateWorkspace((slice) => ({ ...slice, treeShare: readTreeShare(channel) }));
  const step = () => {
    const state = rootStore.get();
    if (state.frame.runtimeChannel !== channel) {
      channel = state.frame.runtimeChannel;
      updateWorkspace((slice) => ({ ...slice, treeShare: readTreeShare(channel) }));
    }
    if (!state.frame.marks.preferencesLoaded) return;
    const active = state.frame.activeJourneyId;
    if (active !== journeyId) {
      // The Journey being left keeps its altitude and surface; the new one's come back.
      if (journeyId !== null) rememberView(journeyId, state.workspace.altitude, state.workspace.surface);
      journeyId = active;
      const view = active === null ? undefined : state.preferences.journeyViewById[active];
      const altitude = view?.altitude !== undefined && enabledAltitudes().includes(view.altitude) ? view.altitude : "operational";
      updateWorkspace((slice) => ({ ...slice, viewJourneyId: active, altitude, surface: view?.operationalSurface ?? "chat", editor: null }));
      if (active !== null) void readJourneyBriefing(active);
      if (active !== null && state.workspace.memory.open) void loadMemories(active);
    }
    if (active === null) {
      if (fieldFor !== null) leaveField();
      fieldFor = null;
      return;
    }
    const current = rootStore.get();
    // The field is read on entering its surface, and again whenever the Journey or its name
    // changes.
    const journeyName = registryIndex(current.frame.registry).byId.get(active)?.journey.name ?? null;
    // What the loads below change runs this again at once, so the field's Journey and name
    // are taken before they start.
    const renamed = journeyName !== name;
    name = journeyName;
    if (shownSurface(current) === "artifacts") {
      if (fieldFor !== active || renamed) {
        fieldFor = active;
        void loadField(active);
        void readJourneyBriefing(active);
      }
    } else if (fieldFor !== null) {
      fieldFor = null;
      leaveField();
    }
    // The start panel's offer follows the readiness, which the folder and the description
    // change as well as the briefing.
    setSetupOffer(active, setupOfferOf(rootStore.get(), active));
    // The read below changes the state, which runs this again at once: what was seen is
    // taken first. Neither the folder nor the briefing is read again as a stream ends: the
    // folder's read may ask the companion under the command lock (a Journey on the default
    // folder refreshes the registry), just when the turn's delivery needs the companion, and
    // the sidebar reads it again whenever the registry changes; the briefing's readers are the
    // Agentic Field, which reloads it on request, and the panels of an empty conversation.
    const opened = current.workspace.memory.open && !memoryOpen;
    memoryOpen = current.workspace.memory.open;
    if (opened && current.workspace.memory.journeyId !== active) void loadMemories(active);
  };
  step();
  return rootStore.subscribe(step);
}
