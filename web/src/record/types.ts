// The records of this area: the conversation record of one thread generation with its
// reconciliation ledger, the identity records of one turn (with the provider configuration
// it is sent with and the outbox item it leaves), the occupancy view and the readiness of
// the open conversation. Types only; the functions live beside them.

export type Json = Record<string, unknown>;

// ---------------------------------------------------------------------------------------
// The conversation record.

export interface LegacyProvenance {
  schemaVersion: "0.1.0";
  attachmentId: string;
  journeyId: string;
  relativePath: string;
  displayName: string;
  mediaType: "text/markdown" | "text/plain";
  sizeBytes: number;
  sha256: string;
  capturedAt: string;
}

// A file reference (schema "0.2.0") as the composer makes it, or a legacy provenance
// record; the file reference's own rules are the composer's.
export type MessageAttachment = Json;

export interface ConversationMessage {
  id: string;
  role: "user" | "assistant";
  content: string;
  createdAt: string;
  attachments?: MessageAttachment[];
}

export interface LiveIdentity {
  schemaVersion: "0.1.0";
  journeyId: string;
  harnessConversationId: string;
  piSessionId: string;
  piSessionFile?: string;
  ostrelConversationId?: string;
  activationReceiptActivatedAt?: string;
  generation: number;
  origin: "new";
}

export type CommitState = "unknown" | "pending" | "committed" | "failed";

export interface HarnessCommit {
  state: CommitState;
  userMessageId?: string;
  assistantMessageId?: string;
  committedAt?: string;
  failureCode?: string;
}

export interface PiCommit {
  state: CommitState;
  userEntryId?: string;
  assistantEntryId?: string;
  leafEntryId?: string;
  sessionFile?: string;
  committedAt?: string;
  failureCode?: string;
}

export interface OstrelCommit {
  state: CommitState;
  userMessageId?: string;
  assistantMessageId?: string;
  committedAt?: string;
  failureCode?: string;
}

export interface ReconciliationTurn {
  turnId: string;
  runId?: string;
  origin: "tesselin";
  startedAt: string;
  harness: HarnessCommit;
  pi: PiCommit;
  ostrel: OstrelCommit;
}

export interface HarnessCheckpoint {
  lastMessageId?: string;
  lastTurnId?: string;
  messageCount: number;
  committedTurnCount: number;
}

export interface PiCheckpoint {
  leafEntryId?: string;
  entryCount: number;
  sessionFile?: string;
}

export interface OstrelCheckpoint {
  conversationId?: string;
  lastMessageId?: string;
  messageCount: number;
  updatedAt?: string;
}

export type Classification = "uninitialized" | "commit_pending" | "in_sync" | "commit_failed" | "conflicted";

export type ReasonCode =
  | "turn_identity_mismatch"
  | "native_id_mismatch"
  | "checkpoint_regression"
  | "ostrel_conversation_mismatch";

export type LedgerSide = "harness" | "pi" | "ostrel";

export interface LedgerAuthority {
  journeyId: string;
  harnessConversationId: string;
  piSessionId: string;
  generation: number;
  ostrelConversationId?: string;
}

export interface ReconciliationLedger {
  schemaVersion: "0.1.0";
  authority: LedgerAuthority;
  checkpoints: { harness?: HarnessCheckpoint; pi?: PiCheckpoint; ostrel?: OstrelCheckpoint };
  turns: ReconciliationTurn[];
  classification: Classification;
  classifiedAt: string;
  reasonCodes: ReasonCode[];
}

export interface TerminalOperation {
  id: string;
  name: string;
  status: "completed" | "failed" | "interrupted";
  arguments?: unknown;
  output?: string;
  isError?: boolean;
  kind?: string;
}

export interface TerminalReasoningSummary {
  id: string;
  content: string;
  status: "completed" | "interrupted";
  truncated?: true;
  elided?: true;
}

export interface TerminalAgentActionEvidence {
  schemaVersion: "0.1.0";
  journeyId: string;
  generation: number;
  runId: string;
  turnId: string;
  assistantMessageId: string;
  projection: {
    status: "completed" | "cancelled" | "failed";
    operations: TerminalOperation[];
    reasoningSummaries: TerminalReasoningSummary[];
    activityOrder: { type: "operation" | "reasoning_summary"; id: string }[];
    terminalMessage?: string;
  };
  interruptedFragment?: string;
}

export type SteeringStatus = "pending" | "accepted" | "delivered" | "applied" | "rejected" | "terminally_unconsumed";

export interface SteeringRequest {
  schemaVersion: "0.1.0";
  requestId: string;
  sequence: number;
  journeyId: string;
  generation: number;
  runId: string;
  turnId: string;
  assistantMessageId: string;
  text: string;
  status: SteeringStatus;
  createdAt: string;
  updatedAt: string;
  piUserEntryId?: string;
  terminalReason?:
    | "cancelled"
    | "provider_failed"
    | "process_died"
    | "settled_without_application"
    | "restart_without_process";
  rejectionReason?: string;
}

export interface DedicatedConversation {
  id: string;
  journeyId: string;
  createdAt: string;
  messages: ConversationMessage[];
  liveIdentity: LiveIdentity;
  reconciliation: ReconciliationLedger;
  authoritativeContextStats?: Json;
  certifiedOstrelMode?: Json;
  terminalAgentActionEvidence?: Record<string, TerminalAgentActionEvidence>;
  steeringEvidence?: SteeringRequest[];
  // Any other key of a stored conversation (presentation maps among them) travels through.
  [key: string]: unknown;
}

export interface StoredConversationDocument {
  schemaVersion: "0.9.0";
  conversation: DedicatedConversation;
  savedAt: string;
}

// What a load of the stored conversation found. "damaged" is a file that is there but
// did not pass the checks: it is kept as it is and never saved over (see saving.ts).
export type StoredConversationRead =
  | { kind: "absent" }
  | { kind: "accepted"; document: StoredConversationDocument }
  | { kind: "damaged"; reason: string };

export type SaveMode = "lifecycle" | "admitted_pre_frontier" | "active_pre_frontier" | "generation_scoped_post_frontier";

// ---------------------------------------------------------------------------------------
// Segments.

export interface ConversationSegment {
  segment: number;
  segmentId: string;
  status: "current" | "closed";
  sourceFromEntryId?: string;
  sourceThroughEntryId?: string;
  retainedTailFromEntryId?: string;
  compactionEntryId?: string;
  firstTurnId?: string;
  lastTurnId?: string;
  turnCount?: number;
  summaryHead?: string;
  openedAt?: string;
  closedAt?: string;
}

export interface ConversationSegmentManifest {
  schemaVersion: "1.0.0";
  journeyId: string;
  threadId: string;
  generation: number;
  piSessionId: string;
  sourceEntryCount: number;
  segments: ConversationSegment[];
}

export interface SegmentCoordinates {
  journeyId: string;
  threadId: string;
  generation: number;
  sessionId: string;
  sessionFile: string;
}

export type SegmentManifestRead =
  | { kind: "absent" }
  | { kind: "manifest"; manifest: ConversationSegmentManifest }
  | { kind: "unreadable"; rejection: string };

export interface SegmentProjection {
  segmentId: string;
  status: "current" | "closed";
  payload: string;
}

// ---------------------------------------------------------------------------------------
// The identity records of one turn.

export interface TurnIdentifiers {
  userMessageId: string;
  assistantMessageId: string;
  runId: string;
  turnId: string;
}

export interface TurnCorrelation {
  schemaVersion: "0.2.0";
  journeyId: string;
  threadId: string;
  harnessConversationId: string;
  piSessionId: string;
  ostrelConversationId: string;
  generation: number;
  activationReceiptActivatedAt: string;
  turnId: string;
  runId: string;
  harnessUserMessageId: string;
  harnessAssistantMessageId: string;
}

export interface TurnJournalAuthority {
  schemaVersion: "0.1.0";
  journeyId: string;
  runId: string;
  turnId: string;
  threadId: string;
  generation: number;
  piSessionId: string;
  ostrelConversationId: string;
  harnessUserMessageId: string;
  harnessAssistantMessageId: string;
}

// The provider command a turn runs Pi as, its arguments and mode flags, sent with the run.
export interface ProviderConfig {
  command: string;
  args: string[];
  useStdin: boolean;
  safeTestMode: boolean;
  invocationMode: string;
}

export interface RunAuthority {
  readonly schemaVersion: "0.1.0";
  readonly correlation: Readonly<TurnCorrelation>;
  readonly journeyId: string;
  readonly runId: string;
  readonly turnId: string;
  readonly threadId: string;
  readonly harnessConversationId: string;
  readonly generation: number;
  readonly piSessionId: string;
  readonly piSessionFile: string;
  readonly ostrelConversationId: string;
  readonly activationReceiptActivatedAt: string;
  readonly harnessUserMessageId: string;
  readonly harnessAssistantMessageId: string;
  readonly eventAuthority: Readonly<TurnJournalAuthority>;
}

export interface SettlementAuthority {
  readonly schemaVersion: "0.1.0";
  readonly runAuthority: RunAuthority;
  readonly journeyId: string;
  readonly runId: string;
  readonly turnId: string;
  readonly threadId: string;
  readonly generation: number;
  readonly piSessionId: string;
  readonly piSessionFile: string;
  readonly ostrelConversationId: string;
  readonly harnessUserMessageId: string;
  readonly harnessAssistantMessageId: string;
}

// One item of the companion's outbox as the back end lists it and a settlement delivers it.
export interface OutboxSummary {
  schemaVersion: string;
  itemId: string;
  journeyId: string;
  threadId: string;
  generation: number;
  conversationId: string;
  createdAt: string;
}

export type RunIdentity =
  | { readonly mode: "live"; readonly authority: RunAuthority }
  | { readonly mode: "mock"; readonly journeyId: string; readonly runId: string };

export interface RunWorkspace {
  journeyId: string;
  threadId: string | null;
}

// The ready active generation of a thread as the run authority reads it.
export interface ActiveGeneration {
  generation: number;
  status: string;
  piSessionId: string;
  piSessionFile?: string;
  ostrelConversationId: string;
  activationReceiptActivatedAt?: string;
}

// The thread as a turn's identity is made from it: its thread id, Journey and, when it
// is ready, its active generation.
export type TurnThread =
  | { ready: true; journeyId: string; threadId: string; active: ActiveGeneration }
  | { ready: false; journeyId: string; threadId?: string };

// ---------------------------------------------------------------------------------------
// Occupancy.

export interface PiLeaseRecord {
  authority: TurnJournalAuthority;
  leasePhase: "reserved" | "running" | "finalizing";
  processCapacityState: "reserved" | "running" | "released";
  cancellationState: "none" | "requested";
  terminalState: "open" | "completed" | "cancelled" | "spawn_failed" | "process_died" | "provider_failed";
  childLiveness?: "running" | "exited" | "absent" | "unknown";
}

export interface PiCapacitySnapshot {
  schemaVersion: "0.1.0";
  limit: 1 | 2 | 4;
  journeyWorkspaceShare: number;
  processCapacityInUse: number;
  entries: PiLeaseRecord[];
}

export interface OccupancyView {
  status: "unknown" | "reconciling" | "known";
  requestId: number;
  limit: number | null;
  journeyWorkspaceShare: number | null;
  processCapacityInUse: number | null;
  entries: PiLeaseRecord[];
  diagnostic: string | null;
}

export type AdmissionReason =
  | "inspection_unknown"
  | "same_workspace_occupied"
  | "journey_share_exceeded"
  | "global_capacity_reached";

export type Admission = { allowed: true } | { allowed: false; reason: AdmissionReason };

export interface StatusNotice {
  title: string;
  text: string;
  // The text without its lead, where a notice has one.
  detail?: string;
}

// ---------------------------------------------------------------------------------------
// Readiness.

export type ReadinessCondition =
  | "conversation_authority_unavailable"
  | "live_turn"
  | "runtime_unbound"
  | "native_authority_unknown"
  | "journey_lease_occupied"
  | "native_capacity_full"
  | "recovery_inspection"
  | "compaction_active"
  | "sync_pending"
  | "ready";

export type RecoveryAction =
  | "inspect_conversation_authority"
  | "wait_for_live_turn"
  | "configure_runtime"
  | "inspect_native_authority"
  | "wait_for_journey_lease"
  | "wait_for_native_capacity"
  | "wait_for_recovery_inspection"
  | "wait_for_compaction"
  | "retry_ostrel_sync"
  | "none";

export interface Readiness {
  condition: ReadinessCondition;
  send: boolean;
  newConversation: boolean;
  resetAgentContext: boolean;
  recoveryAction: RecoveryAction;
  // The status notice the composer shows when Send is refused, or null.
  notice: StatusNotice | null;
}

// What readiness is read from; the other areas' facts come in as plain values so this
// area needs none of them.
export interface ReadinessInputs {
  threadReady: boolean;
  // The stored record of this generation was there but could not be read.
  recordDamaged?: boolean;
  workspace: RunWorkspace;
  // A run of this conversation is busy or being started.
  liveTurn: boolean;
  // The home binding is validated.
  runtimeBound: boolean;
  occupancy: OccupancyView;
  recoveryInspection: boolean;
  compactionActive: boolean;
  syncPending: boolean;
  // Names the occupants of a Journey's workspaces for the share sentence: the root
  // thread's id, and the Desktop Conversations' titles by thread id.
  rootThreadId?: string | null;
  conversationTitles?: Readonly<Record<string, string>>;
}
