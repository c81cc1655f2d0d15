// The shapes the transcript reads. The conversation record belongs to the record area
// and the live run to the turn area; these are the fields the transcript uses of them,
// so that either can hand its own richer objects in.

export interface AttachmentRecord {
  schemaVersion: string;
  [key: string]: unknown;
}

export interface ConversationMessage {
  id: string;
  role: "user" | "assistant";
  content: string;
  createdAt: string;
  attachments?: AttachmentRecord[];
}

export interface LiveIdentity {
  journeyId: string;
  harnessConversationId: string;
  generation: number;
  piSessionId: string;
  piSessionFile: string;
  ostrelConversationId: string;
  activationReceiptActivatedAt: string;
  [key: string]: unknown;
}

export type CommitState = "unknown" | "pending" | "committed" | "failed";

export interface ReconciliationTurn {
  turnId: string;
  runId: string;
  origin?: string;
  startedAt?: string;
  harness: { state: CommitState; userMessageId?: string; assistantMessageId?: string; [key: string]: unknown };
  pi: {
    state: CommitState;
    userEntryId?: string;
    assistantEntryId?: string;
    failureCode?: string;
    [key: string]: unknown;
  };
  [key: string]: unknown;
}

export interface SteeringRequest {
  requestId: string;
  sequence: number;
  runId: string;
  turnId: string;
  assistantMessageId: string;
  text: string;
  status: string;
  createdAt: string;
  piUserEntryId?: string;
  [key: string]: unknown;
}

export type OperationStatus = "preparing" | "running" | "completed" | "failed" | "interrupted";
export type ProjectionStatus = "starting" | "working" | "completed" | "cancelled" | "failed";

export interface Operation {
  id: string;
  name: string;
  kind?: "tool" | "skill" | "compaction";
  status: OperationStatus;
  arguments?: unknown;
  output?: string;
  isError?: boolean;
}

export interface ReasoningSummary {
  id: string;
  content: string;
  status: "streaming" | "completed" | "interrupted";
  truncated?: boolean;
  elided?: boolean;
}

export interface ActivityOrderEntry {
  type: "reasoning_summary" | "operation";
  id: string;
}

export interface ContextUsage {
  tokens: number | null;
  contextWindow: number | null;
  percent: number | null;
  cacheRead?: number;
  cacheWrite?: number;
}

export interface ActivityProjection {
  status: ProjectionStatus;
  operations: Operation[];
  reasoningSummaries: ReasoningSummary[];
  activityOrder: ActivityOrderEntry[];
  agentComments?: string[];
  agentCommentBoundaryPending?: boolean;
  contextUsage?: ContextUsage;
  terminalMessage?: string;
}

export interface TerminalAgentActionEvidence {
  schemaVersion: string;
  journeyId: string;
  generation: number;
  runId: string;
  turnId: string;
  assistantMessageId: string;
  projection: ActivityProjection;
  interruptedFragment?: string;
}

export interface ChapterDivider {
  title: string;
  closedAt: string | null;
}

export interface ResponseModel {
  provider: string;
  model: string;
}

// The conversation record as the transcript reads and merges it. Keys it does not know
// travel through the merge unchanged.
export interface Conversation {
  id: string;
  journeyId: string;
  createdAt: string;
  messages: ConversationMessage[];
  liveIdentity: LiveIdentity;
  reconciliation: { turns: ReconciliationTurn[]; [key: string]: unknown };
  steeringEvidence?: SteeringRequest[];
  terminalAgentActionEvidence?: Record<string, TerminalAgentActionEvidence>;
  agentCommentRoles?: Record<string, "trail">;
  interruptedFragments?: Record<string, string>;
  correctionAnchors?: Record<string, string>;
  reconstructedAgentActions?: Record<string, ActivityProjection>;
  responseModels?: Record<string, ResponseModel>;
  // A persona id, or null where the answer was marked as the plain agent's.
  responsePersonas?: Record<string, string | null>;
  chapterDividers?: Record<string, ChapterDivider>;
  declinedPiEvidenceTurnIds?: string[];
  [key: string]: unknown;
}

// The agent events of a run, as the turn area translates Pi's output.
export type AgentEvent =
  | { type: "run_status"; status: "starting" | "working" | "completed" }
  | { type: "message_delta"; content: string }
  | { type: "agent_comment_boundary" }
  | { type: "reasoning_summary_start" }
  | { type: "reasoning_summary_delta"; content: string }
  | { type: "reasoning_summary_end" }
  | {
      type: "operation_update";
      operation: {
        id: string;
        kind?: "compaction" | "skill";
        name: string;
        status: OperationStatus;
        arguments?: unknown;
        output?: string;
        isError?: boolean;
      };
    }
  | {
      type: "context_usage";
      usage: {
        tokens: number | null;
        contextWindow?: number | null;
        percent: number | null;
        cacheRead?: number;
        cacheWrite?: number;
      };
    }
  | { type: "error" | "cancelled"; message: string }
  | { type: "done" }
  | { type: "other" };

// What the transcript needs of the selected conversation's live run (the runtime entry
// the turn area keeps).
export interface LiveRun {
  // The assistant message the run writes.
  messageId: string;
  projection: ActivityProjection;
  isStreaming: boolean;
  streamedContent: string;
}
