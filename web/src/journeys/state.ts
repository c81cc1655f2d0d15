// The Journeys slice of the root store: the sidebar's own view state, each Journey's
// conversation list, the selected conversation and its thread, and the lifecycle marks.

// What the sidebar knows of the work under way, as the turn, occupancy, compaction and
// record areas hand it over (`setRunInputs`).
// A tool operation of a live run's activity, oldest first.
export interface ToolOperation {
  name: string;
  status: string;
  args: Readonly<Record<string, unknown>>;
}

// One runtime entry of a live run (one per workspace).
export interface LiveRun {
  journeyId: string;
  threadId: string;
  runId: string | null;
  streaming: boolean;
  finalizing: boolean;
  // The agent run record's status is "running".
  running: boolean;
  // The agent run's start, milliseconds since the epoch.
  startedAt: number | null;
  operations: readonly ToolOperation[];
  // The messages of the conversation as the run last published it (its question and the
  // answer being written included); null before it published one.
  messages: number | null;
}

// One entry of the invocation occupancy snapshot.
export interface OccupancyEntry {
  journeyId: string;
  threadId: string;
  runId: string;
  leasePhase: string;
  processCapacityState: string;
  terminalState: string;
}

// A title is suggested from the conversation's last messages only.
export const TITLE_MESSAGES = 8;

export interface LoadedConversation {
  journeyId: string;
  threadId: string;
  // Its last `TITLE_MESSAGES` messages: a long conversation changes at every piece of a
  // streamed answer, and its thousands of others are not copied each time.
  messages: readonly { role: string; text: string }[];
  // How many messages it holds in all.
  count: number;
}

export interface RunInputs {
  runs: readonly LiveRun[];
  occupancy: { status: "unknown" | "reconciling" | "known"; entries: readonly OccupancyEntry[] };
  // Journeys with a compaction in flight.
  compacting: readonly string[];
  // A send waits to be admitted somewhere in the application.
  admissionWaiting: boolean;
  // A recovery inspection is running.
  recoveryInspecting: boolean;
  // Conversations ("journeyId|threadId") whose last turn is still running or holds a Pi
  // answer not yet written into the conversation.
  unsettledThreads: readonly string[];
  // The conversation the transcript has loaded, with its messages oldest first.
  loaded: LoadedConversation | null;
}

export const initialRunInputs: RunInputs = {
  runs: [],
  occupancy: { status: "unknown", entries: [] },
  compacting: [],
  admissionWaiting: false,
  recoveryInspecting: false,
  unsettledThreads: [],
  loaded: null,
};

export type TurnOutcome = "interrupted" | "failed" | null;

export interface FinishedAttention {
  finishedAt: number;
  acknowledgedAt?: number;
  owner?: { journeyId: string; threadId: string; generation?: number; conversationId?: string };
}

// What the readiness reading says of a Journey's briefing: read still, a setup to offer,
// or none.
export type SetupOffer = "waiting" | "offered" | "plain";

export interface ThreadGeneration {
  generation: number;
  status: string;
  piSessionId: string;
  ostrelConversationId: string;
  createdAt: string;
  activatedAt?: string;
  closedAt?: string;
  piSessionName?: string;
  ostrelConversationName?: string;
  activationReceipt?: unknown;
  [key: string]: unknown;
}

export interface ThreadRecord {
  schemaVersion: "1.0.0";
  threadId: string;
  journeyId: string;
  runtimeChannel?: "user" | "development";
  createdAt: string;
  activeGeneration: number;
  generations: ThreadGeneration[];
}

export type ThreadClassification =
  | { kind: "absent" }
  | { kind: "inconsistent"; reasons: string[] }
  | { kind: "ready"; thread: ThreadRecord; active: ThreadGeneration };

export type ThreadView =
  | { kind: "loading" }
  | { kind: "absent" }
  | { kind: "inconsistent"; reasons: string[] }
  | { kind: "unavailable"; reason: "other_build"; message: string }
  | { kind: "unavailable"; reason: "runtime_read_failed"; detail?: string }
  | { kind: "ready"; thread: ThreadRecord; active: ThreadGeneration };

export interface ConversationEntry {
  kind: "desktop_conversation";
  conversationId: string;
  threadId: string;
  title: string;
  updatedAt: string;
  messageCount: number;
  availability: "ready" | "preparing_handoff" | "needs_attention";
  authority: {
    activeGeneration: number;
    runtimeChannel: "user" | "development";
    generations: ThreadGeneration[];
  };
}

export interface ConversationList {
  entries: ConversationEntry[];
  status: "idle" | "loading" | "ready" | "error";
  error: string | null;
  // A note beside the listed entries: some of the catalog's could not be read.
  note?: string | null;
  rootThreadId: string | null;
  requestId: number;
  showAll: boolean;
  hiddenOpen: boolean;
}

export type ConversationSelection =
  | { kind: "journey_workspace"; journeyId: string }
  | { kind: "desktop_conversation"; journeyId: string; conversationId: string };

export type LifecycleDialog =
  | { kind: "create"; journeyId: string; title: string; error: string | null }
  | { kind: "rename"; journeyId: string; conversationId: string; title: string; error: string | null }
  | { kind: "delete"; journeyId: string; conversationId: string; error: string | null }
  | { kind: "reset"; journeyId: string; conversationId: string | null };

export interface TimedMessage {
  text: string;
  alert: boolean;
}

export interface JourneysState {
  query: string;
  layout: "tree" | "list";
  listOrder: "recent" | "name";
  statusLine: TimedMessage | null;
  reloading: boolean;
  dragHint: TimedMessage | null;
  moveRunning: boolean;
  // A Journey just made: its row is brought into view once it is drawn.
  revealJourneyId: string | null;
  // Newest turn-journal outcome per Journey, once read.
  turnOutcomes: Readonly<Record<string, TurnOutcome>>;
  finished: Readonly<Record<string, FinishedAttention>>;
  // Stored Journey images: a data URL, or null for "none" (also after a failed load).
  images: Readonly<Record<string, string | null>>;
  lists: Readonly<Record<string, ConversationList>>;
  selection: ConversationSelection | null;
  thread: ThreadView;
  starting: { journeyId: string; phase: string } | null;
  startError: string | null;
  lifecycleRunning: boolean;
  // The running lifecycle action is the title suggestion.
  suggesting: boolean;
  // The sidebar list's action message belongs to one Journey.
  actionMessage: { journeyId: string; text: string } | null;
  dialog: LifecycleDialog | null;
  // The work under way, handed over by the turn and occupancy areas.
  runInputs: RunInputs;
  // A selection in the activity or list view holds the rows where they were until this
  // time passes (milliseconds), or null.
  frozenUntil: number | null;
  // The reset of the agent context: its running mark and its status line, which belongs
  // to one Journey.
  resetRunning: boolean;
  resetStatus: { journeyId: string; text: string } | null;
  // The readiness reading's setup offer per Journey.
  setupOffers: Readonly<Record<string, SetupOffer>>;
  // The folder each Journey's agent works in, as the back end resolves it for a turn (its
  // project folder, else the default one), with the note when its own folder is refused.
  workspaces: Readonly<Record<string, WorkspacePreview>>;
}

export interface WorkspacePreview {
  path: string;
  note: string | null;
}

export const initialJourneysState: JourneysState = {
  query: "",
  layout: "tree",
  listOrder: "recent",
  statusLine: null,
  reloading: false,
  dragHint: null,
  moveRunning: false,
  revealJourneyId: null,
  turnOutcomes: {},
  finished: {},
  images: {},
  lists: {},
  selection: null,
  thread: { kind: "loading" },
  starting: null,
  startError: null,
  lifecycleRunning: false,
  suggesting: false,
  actionMessage: null,
  dialog: null,
  runInputs: initialRunInputs,
  frozenUntil: null,
  resetRunning: false,
  resetStatus: null,
  setupOffers: {},
  workspaces: {},
};
