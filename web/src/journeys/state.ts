// The Journeys slice of the root store: the sidebar's own view state, each Journey's
// conversation list, the selected conversation and its thread, and the lifecycle marks.

export type TurnOutcome = "interrupted" | "failed" | null;

export interface FinishedAttention {
  finishedAt: number;
  acknowledgedAt?: number;
}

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
  | { kind: "delete"; journeyId: string; conversationId: string; error: string | null };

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
  // The sidebar list's action message belongs to one Journey.
  actionMessage: { journeyId: string; text: string } | null;
  dialog: LifecycleDialog | null;
}

export const initialJourneysState: JourneysState = {
  query: "",
  layout: "tree",
  listOrder: "recent",
  statusLine: null,
  reloading: false,
  dragHint: null,
  moveRunning: false,
  turnOutcomes: {},
  finished: {},
  images: {},
  lists: {},
  selection: null,
  thread: { kind: "loading" },
  starting: null,
  startError: null,
  lifecycleRunning: false,
  actionMessage: null,
  dialog: null,
};
