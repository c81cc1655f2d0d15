// The page's one root store: a slice per area. Components read it through useRoot;
// each area changes its own slice through the updaters below, from its own functions.
import { initialAgentState, type AgentState } from "../agent/state";
import { initialChaptersState, type ChaptersState } from "../chapters/state";
import { initialCompactionState, type CompactionState } from "../compaction/state";
import { initialComposerState, type ComposerState } from "../composer/state";
import { initialContextState, type ContextState } from "../context/state";
import { initialDraftsState, type DraftsState } from "../drafts/state";
import { initialFirstRunState, type FirstRunState, type RuntimeChannel } from "../first-run/state";
import { initialJourneysState, type JourneysState } from "../journeys/state";
import { defaultPreferences, type Preferences } from "../preferences/document";
import { fitPreferences } from "../preferences/fit";
import { initialPersonasState, type PersonasState } from "../personas/state";
import { initialProvidersState, type ProvidersState } from "../providers/state";
import { initialQuitState, type QuitState } from "../quit/state";
import { initialRecordState, type RecordState } from "../record/state";
import { initialSteeringState, type SteeringState } from "../steering/state";
import { initialRepairState, type RepairState } from "../repair/state";
import { initialTurnState, type TurnState } from "../turn/state";
import { initialTranscriptState, type TranscriptState } from "../transcript/state";
import { initialUpdatesState, type UpdatesState } from "../updates/state";
import { initialWorkspaceState, type WorkspaceState } from "../workspace/state";
import { createStore } from "./createStore";
import { emptyRegistry, registryIds, type JourneyRegistry } from "./registry";
import { useStore } from "./useStore";

export type { RuntimeChannel };
// The channel as the page's classes and local-storage keys name it.
export type ChannelName = RuntimeChannel | "checking";

export type SettingsSectionId =
  | "models"
  | "ostrel"
  | "you"
  | "voice"
  | "extensions"
  | "updates"
  | "advanced"
  | "diagnostics";

export interface FrameMarks {
  draftsLoaded: boolean;
  preferencesLoaded: boolean;
  frameReady: boolean;
}

export interface FrameState {
  marks: FrameMarks;
  registry: JourneyRegistry;
  activeJourneyId: string | null;
  runtimeChannel: ChannelName;
  appVersion: string | null;
  homeFolder: string | null;
  // Whether the joint load read the user's preferences file as it is; when it did not
  // (a failed load or a refused document), nothing is saved until a preference changes.
  preferencesTrusted: boolean;
  // Which view the sidebar shows (its views come with the Journeys sidebar).
  sidebarView: "activity" | "journeys" | "personas";
  // Per-channel page settings, read from local storage for the channel.
  layout: "classic" | "compact";
  promptCacheNotices: boolean;
  sidebarWidth: number;
  settings: { open: boolean; section: SettingsSectionId };
  // The clock the sidebar's relative times are shown against, moved every 60 seconds.
  now: number;
}

export interface RootState {
  frame: FrameState;
  preferences: Preferences;
  drafts: DraftsState;
  quit: QuitState;
  firstRun: FirstRunState;
  providers: ProvidersState;
  agent: AgentState;
  journeys: JourneysState;
  composer: ComposerState;
  record: RecordState;
  turn: TurnState;
  transcript: TranscriptState;
  compaction: CompactionState;
  context: ContextState;
  steering: SteeringState;
  repair: RepairState;
  personas: PersonasState;
  updates: UpdatesState;
  workspace: WorkspaceState;
  chapters: ChaptersState;
}

export function initialFrameState(): FrameState {
  return {
    marks: { draftsLoaded: false, preferencesLoaded: false, frameReady: false },
    registry: emptyRegistry(),
    activeJourneyId: null,
    runtimeChannel: "checking",
    appVersion: null,
    homeFolder: null,
    preferencesTrusted: false,
    sidebarView: "activity",
    layout: "classic",
    promptCacheNotices: false,
    sidebarWidth: 292,
    settings: { open: false, section: "models" },
    now: Date.now(),
  };
}

export function initialRootState(): RootState {
  return {
    frame: initialFrameState(),
    preferences: defaultPreferences(),
    drafts: initialDraftsState,
    quit: initialQuitState,
    firstRun: initialFirstRunState,
    providers: initialProvidersState,
    agent: initialAgentState,
    journeys: initialJourneysState,
    composer: initialComposerState,
    record: initialRecordState,
    turn: initialTurnState,
    transcript: initialTranscriptState,
    compaction: initialCompactionState,
    context: initialContextState,
    steering: initialSteeringState,
    repair: initialRepairState,
    personas: initialPersonasState,
    updates: initialUpdatesState,
    workspace: initialWorkspaceState,
    chapters: initialChaptersState,
  };
}

export const rootStore = createStore<RootState>(initialRootState());

export function useRoot<T>(selector: (state: RootState) => T): T {
  return useStore(rootStore, selector);
}

// Slice updaters. An updater that answers the same slice object changes nothing.
function sliceUpdater<K extends keyof RootState>(key: K) {
  return (update: (slice: RootState[K]) => RootState[K]): void => {
    rootStore.set((state) => {
      const next = update(state[key]);
      return Object.is(next, state[key]) ? state : { ...state, [key]: next };
    });
  };
}

export const updateFrame = sliceUpdater("frame");
export const updatePreferences = sliceUpdater("preferences");
export const updateDrafts = sliceUpdater("drafts");
export const updateQuit = sliceUpdater("quit");
export const updateFirstRun = sliceUpdater("firstRun");
export const updateProviders = sliceUpdater("providers");
export const updateAgent = sliceUpdater("agent");
export const updateJourneys = sliceUpdater("journeys");
export const updateComposer = sliceUpdater("composer");
export const updateRecord = sliceUpdater("record");
export const updateTurn = sliceUpdater("turn");
export const updateTranscript = sliceUpdater("transcript");
export const updateCompaction = sliceUpdater("compaction");
export const updateContext = sliceUpdater("context");
export const updateSteering = sliceUpdater("steering");
export const updateRepair = sliceUpdater("repair");
export const updatePersonas = sliceUpdater("personas");
export const updateUpdates = sliceUpdater("updates");
export const updateWorkspace = sliceUpdater("workspace");
export const updateChapters = sliceUpdater("chapters");

// The channel moves from "checking" to its value once (the first-run area reads it).
// A build has one channel, so a later answer naming another changes nothing.
// Runs `react` on the root state now and after every change of the store, again until a
// reaction leaves the store as it found it; answers the unsubscription.
export function reactToRoot(react: (state: RootState) => void): () => void {
  let running = false;
  const check = () => {
    // A reaction changes the store, which calls back in; the outer call looks again.
    if (running) return;
    running = true;
    try {
      let before: RootState;
      do {
        before = rootStore.get();
        react(before);
      } while (rootStore.get() !== before);
    } finally {
      running = false;
    }
  };
  const unsubscribe = rootStore.subscribe(check);
  check();
  return unsubscribe;
}

export function setRuntimeChannel(channel: RuntimeChannel): void {
  updateFrame((frame) => (frame.runtimeChannel !== "checking" ? frame : { ...frame, runtimeChannel: channel }));
}

// Choosing any sidebar view uncompacts the sidebar.
export function setSidebarView(view: FrameState["sidebarView"]): void {
  rootStore.set((state) =>
    state.frame.sidebarView === view && !state.preferences.sidebarCompact
      ? state
      : {
          ...state,
          frame: { ...state.frame, sidebarView: view },
          preferences: state.preferences.sidebarCompact ? { ...state.preferences, sidebarCompact: false } : state.preferences,
        },
  );
}

// Takes over a registry (the first-run import refreshes it from the companion). Loaded
// preferences are fitted to it once it holds Journeys.
export function setRegistry(registry: JourneyRegistry): void {
  rootStore.set((state) => {
    const ids = registryIds(registry);
    const fit = state.frame.marks.preferencesLoaded && ids.size > 0;
    return {
      ...state,
      frame: { ...state.frame, registry },
      preferences: fit ? fitPreferences(state.preferences, ids) : state.preferences,
    };
  });
}

// Other areas open the settings window at their section.
export function openSettings(section: SettingsSectionId = "models"): void {
  updateFrame((frame) => ({ ...frame, settings: { open: true, section } }));
}

export function closeSettings(): void {
  updateFrame((frame) => (frame.settings.open ? { ...frame, settings: { ...frame.settings, open: false } } : frame));
}

// Tests start every case from a fresh page.
export function resetRootStore(): void {
  rootStore.set(() => initialRootState());
}
