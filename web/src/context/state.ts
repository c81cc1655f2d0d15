// The context reading's slice of the root store: how sure the reading of the loaded
// conversation is, what it is read from, and the cache receipts of this page's life.

export type ContextStateName =
  | "available"
  | "checking"
  | "waiting"
  | "estimated"
  | "updating"
  | "not_initialized"
  | "unknown_after_compaction"
  | "session_missing"
  | "model_mismatch"
  | "inspection_failed";

// A conversation's context statistics as its record holds them.
export interface ContextStats {
  piSessionId: string;
  generation: number;
  // The provider and model that reported, joined by "/".
  providerModel: string;
  capturedAt: string;
  usage: {
    tokens: number | null;
    contextWindow: number | null;
    percent: number | null;
    estimated?: boolean;
    cacheRead?: number;
    cacheWrite?: number;
  };
}

// The loaded conversation, as far as the reading needs it.
export interface ContextConversation {
  journeyId: string;
  // The conversation's id (its thread id).
  threadId: string;
  generation: number;
  piSessionId: string;
  piSessionFile: string | null;
  // Its record's statistics, whatever session they name (null when it has none).
  stats: ContextStats | null;
  // The `createdAt` of its last assistant message.
  lastAnswerAt: string | null;
}

// What other areas know, handed over whenever it changes (setContextInputs).
export interface ContextInputs {
  conversation: ContextConversation | null;
  // The conversation surface is ready (the thread is ready and its conversation loaded).
  surfaceReady: boolean;
  // A turn of the loaded conversation streams.
  streaming: boolean;
  // A run of the loaded conversation is in progress or finishing.
  runActive: boolean;
  compacting: boolean;
  // The readiness of the loaded conversation lets it send a message now.
  canSend: boolean;
  // The last entry of its Pi session is a compaction.
  leafIsCompaction: boolean;
  safeTestMode: boolean;
  // The selected model's label (provider and model joined by "/") and the context windows
  // the model catalog and the table of known windows give for it.
  selectedLabel: string | null;
  catalogWindow: number | null;
  knownWindow: number | null;
  // The catalog that gives the window is still to be read after a start.
  windowPending: boolean;
}

export interface CacheReceipt {
  conversationId: string;
  at: string;
  tokens: number;
  cacheRead: number;
  cacheWrite: number;
  // From the previous answer to this turn, when there was one.
  pauseMs: number | null;
}

export interface ContextState {
  state: ContextStateName;
  inputs: ContextInputs | null;
  // Raised to read the statistics again.
  refresh: number;
  receipts: Record<string, CacheReceipt>;
  // Conversations whose cache line the user put off, with the receipt time it was put off at.
  notNow: Record<string, string>;
}

export const initialContextState: ContextState = {
  state: "checking",
  inputs: null,
  refresh: 0,
  receipts: {},
  notNow: {},
};
