// Settling a turn: the journal, the saved conversation, the published segments, the
// released lease and the companion's copy brought to agree, step by step, each step
// timed. A failed step deletes nothing: a repair starts again from what was written.
import { errorText, invoke } from "../bridge";
import {
  commitHarnessTurn,
  commitOstrel,
  commitPi,
  loadConversationSegments,
  loadStoredConversationMetadata,
  markOstrelPending,
  publishSegmentProjections,
  refreshConversationSegments,
  saveConversation,
  splitIntoSegmentProjections,
  updateLedger,
  type DedicatedConversation as TurnConversation,
  type ReconciliationTurn,
  type RunAuthority,
  type SaveMode,
  type SegmentProjection,
  type SettlementAuthority,
} from "../record";
import { updateTurn } from "../store";
import { FrontierChain, JourneyChain, OpenWork } from "./chains";
import type { JournalEntry } from "./state";
import { isObject, type Json } from "./events";
import { completedCompaction } from "./evidence";
import type { SettlementTimer } from "./timing";
import { t } from "../texts";

// ---- The turn journal ----

export interface JournalRecord {
  authority: Json;
  phase: string;
  terminalOutcome: string | null;
  terminalEvidence: { piExecution?: PiExecution | null; providerFailure?: { message: string; truncated: boolean } | null } | null;
  revision: number;
  createdAt: string;
  updatedAt: string;
}

export interface PiExecution {
  userEntryId: string;
  assistantEntryId: string;
  leafEntryId: string;
  entryCount: number;
  assistantText: string;
  assistantTextTruncated: boolean;
  startedAt: string;
  committedAt: string;
}

export async function listJournal(journeyId: string): Promise<JournalRecord[]> {
  const answer = await invoke("list_turn_journal", { journeyId });
  if (!isObject(answer) || !Array.isArray(answer.records)) throw new Error("turn_journal_invalid");
  const records = answer.records.filter(
    (record): record is JournalRecord =>
      isObject(record) && isObject(record.authority) && typeof record.phase === "string" && typeof record.revision === "number",
  );
  const entries: JournalEntry[] = records.map((record) => {
    const failure = record.terminalEvidence?.providerFailure;
    return {
      runId: String(record.authority.runId),
      threadId: String(record.authority.threadId),
      phase: record.phase,
      terminalOutcome: typeof record.terminalOutcome === "string" ? record.terminalOutcome : null,
      providerFailure: isObject(failure) && typeof failure.message === "string" ? { message: failure.message, truncated: failure.truncated } : null,
      updatedAt: typeof record.updatedAt === "string" ? record.updatedAt : "",
    };
  });
  updateTurn((state) => ({ ...state, journals: { ...state.journals, [journeyId]: entries } }));
  return records;
}

const recordFields = [
  "journeyId",
  "turnId",
  "threadId",
  "generation",
  "piSessionId",
  "ostrelConversationId",
  "harnessUserMessageId",
  "harnessAssistantMessageId",
] as const;

// The run's record, or undefined; one that names the run with another identity is refused.
export function recordOfRun(records: JournalRecord[], run: SettlementAuthority): JournalRecord | undefined {
  const record = records.find((candidate) => candidate.authority.runId === run.runId);
  if (record !== undefined && !recordFields.every((field) => record.authority[field] === run[field])) {
    throw new Error("turn_journal_authority_mismatch");
  }
  return record;
}

const durablePhases = ["terminal_durable", "projected", "outbox_enqueued", "settled", "interrupted"];

export type JournalOutcome = "completed" | "cancelled" | "failed";

export function outcomeOf(record: JournalRecord): JournalOutcome {
  if (!durablePhases.includes(record.phase) || (record.terminalOutcome as string | null | undefined) == null) {
    throw new Error("turn_journal_terminal_not_durable");
  }
  if (record.terminalOutcome === "completed") {
    if (!isObject(record.terminalEvidence?.piExecution)) throw new Error("turn_journal_completed_evidence_missing");
    return "completed";
  }
  return record.terminalOutcome === "cancelled" ? "cancelled" : "failed";
}

const dispositions: Record<string, string | null> = {
  projected: "resume_outbox",
  outbox_enqueued: "complete",
  settled: "complete",
  interrupted: "interrupted",
};

// Moves the run's record to the next phase from one of the accepted ones; a record
// already there is left alone and nothing is sent.
export async function advanceJournal(run: SettlementAuthority, nextPhase: string, accepted: string[]): Promise<void> {
  const record = recordOfRun(await listJournal(run.journeyId), run);
  if (record === undefined) throw new Error("turn_journal_authority_mismatch");
  if (record.phase === nextPhase) return;
  if (!accepted.includes(record.phase)) {
    throw new Error(`turn_journal_shadow_divergence:${record.phase}:${accepted.join("|")}`);
  }
  await invoke("transition_turn_journal", {
    runAuthority: run.runAuthority,
    request: {
      expectedRevision: record.revision,
      expectedPhase: record.phase,
      nextPhase,
      receiptId: `${nextPhase}-${run.runId}`,
      terminalOutcome: null,
      cancellationIntent: null,
      recoveryDisposition: dispositions[nextPhase] ?? null,
    },
  });
}

// ---- The companion's outbox ----

export interface OutboxSummary {
  schemaVersion: "1.0.0";
  itemId: string;
  journeyId: string;
  threadId: string;
  generation: number;
  conversationId: string;
  createdAt: string;
}

function isRunsConversation(conversation: TurnConversation, run: SettlementAuthority): boolean {
  const identity = conversation.liveIdentity;
  return (
    conversation.journeyId === run.journeyId &&
    conversation.id === run.threadId &&
    identity.journeyId === run.journeyId &&
    identity.harnessConversationId === run.threadId &&
    identity.generation === run.generation &&
    identity.piSessionId === run.piSessionId &&
    identity.piSessionFile === run.piSessionFile &&
    identity.ostrelConversationId === run.ostrelConversationId
  );
}

export function ledgerTurn(conversation: TurnConversation, turnId: string): ReconciliationTurn | undefined {
  return conversation.reconciliation.turns.find((turn) => turn.turnId === turnId);
}

// The answer the settled turn shows: the journal's, unless the journal kept only the
// start of a long answer and the streamed one is that answer whole (the page would
// otherwise show the answer cut until the transcript is read again, as a new reading of
// the conversation does).
function settledAnswerText(conversation: TurnConversation, messageId: string, evidence: Pick<PiExecution, "assistantText" | "assistantTextTruncated">): string {
  if (!evidence.assistantTextTruncated) return evidence.assistantText;
  const streamed = (messageContentOf(conversation, messageId) ?? "").trim();
  const kept = evidence.assistantText.trim();
  return streamed.length > kept.length && streamed.startsWith(kept) ? streamed : evidence.assistantText;
}

// A streamed answer changes its message at every piece, in a conversation that can hold
// thousands: the message is looked for from the end, where the answer is.
function lastIndexOfMessage(conversation: TurnConversation, messageId: string): number {
  let index = conversation.messages.length - 1;
  while (index >= 0 && conversation.messages[index]?.id !== messageId) index--;
  return index;
}

export function messageContentOf(conversation: TurnConversation, messageId: string): string | undefined {
  return conversation.messages[lastIndexOfMessage(conversation, messageId)]?.content;
}

export function setMessageContent(conversation: TurnConversation, messageId: string, content: string): TurnConversation {
  const messages = conversation.messages.slice();
  const index = lastIndexOfMessage(conversation, messageId);
  const message = messages[index];
  if (message !== undefined) messages[index] = { ...message, content };
  return { ...conversation, messages };
}

function runsTurn(conversation: TurnConversation, run: SettlementAuthority): ReconciliationTurn | undefined {
  const turn = ledgerTurn(conversation, run.turnId);
  return turn !== undefined &&
    turn.runId === run.runId &&
    turn.harness.userMessageId === run.harnessUserMessageId &&
    turn.harness.assistantMessageId === run.harnessAssistantMessageId
    ? turn
    : undefined;
}

export function buildOutboxItem(conversation: TurnConversation, run: SettlementAuthority): Json {
  const correlation = run.runAuthority.correlation;
  const turn = runsTurn(conversation, run);
  const user = conversation.messages.find((message) => message.id === run.harnessUserMessageId);
  const assistant = conversation.messages.find((message) => message.id === run.harnessAssistantMessageId);
  const valid =
    (correlation.schemaVersion as string) === "0.2.0" &&
    correlation.journeyId === run.journeyId &&
    correlation.runId === run.runId &&
    correlation.turnId === run.turnId &&
    isRunsConversation(conversation, run) &&
    turn !== undefined &&
    turn.pi.state === "committed" &&
    typeof turn.pi.committedAt === "string" &&
    turn.harness.state === "committed" &&
    (conversation.liveIdentity.ostrelConversationId ?? "") !== "" &&
    user?.role === "user" &&
    user.content !== "" &&
    assistant?.role === "assistant" &&
    assistant.content !== "";
  if (!valid) throw new Error("ostrel_append_item_authority_invalid");
  const metadata = { sourceTurnId: run.turnId, generation: run.generation };
  const message = (m: NonNullable<typeof user>) => ({ id: m.id, role: m.role, content: m.content, createdAt: m.createdAt, metadata });
  return {
    schemaVersion: "1.0.0",
    itemId: run.turnId,
    journeyId: run.journeyId,
    threadId: run.threadId,
    generation: run.generation,
    conversationId: run.ostrelConversationId,
    sourceInterface: "tesselin-harness",
    createdAt: turn.pi.committedAt,
    messages: [message(user), message(assistant)],
  };
}

function summaryMatches(summary: OutboxSummary, run: SettlementAuthority): boolean {
  return (
    summary.itemId === run.turnId &&
    summary.journeyId === run.journeyId &&
    summary.threadId === run.threadId &&
    summary.generation === run.generation &&
    summary.conversationId === run.ostrelConversationId
  );
}

export interface Receipt {
  schemaVersion: "1.0.0";
  status: "accepted";
  conversationId: string;
  journeyId: string;
  insertedCount: number;
  existingCount: number;
  messages: { id: string; state: "inserted" | "existing" }[];
}

const invalidReceipt = "ostrel_append_invalid_receipt";

function count(value: unknown): value is number {
  return typeof value === "number" && Number.isInteger(value) && value >= 0;
}

// The companion's answer to a delivery; for a live turn it names the run's conversation
// and lists the user's message before the answer.
export function readReceipt(value: unknown, expect: { journeyId: string; conversationId?: string; messageIds?: [string, string] }): Receipt {
  if (
    !isObject(value) ||
    value.schemaVersion !== "1.0.0" ||
    value.status !== "accepted" ||
    typeof value.conversationId !== "string" ||
    typeof value.journeyId !== "string" ||
    !count(value.insertedCount) ||
    !count(value.existingCount) ||
    value.insertedCount + value.existingCount !== 2 ||
    !Array.isArray(value.messages) ||
    value.messages.length !== 2
  ) {
    throw new Error(invalidReceipt);
  }
  const messages = value.messages as unknown[];
  if (!messages.every((m) => isObject(m) && typeof m.id === "string" && (m.state === "inserted" || m.state === "existing"))) {
    throw new Error(invalidReceipt);
  }
  const states = (messages as { state: string }[]).map((m) => m.state);
  if (states.filter((s) => s === "inserted").length !== value.insertedCount) throw new Error(invalidReceipt);
  if (value.journeyId !== expect.journeyId) throw new Error(invalidReceipt);
  if (expect.conversationId !== undefined && value.conversationId !== expect.conversationId) throw new Error(invalidReceipt);
  const ids = (messages as { id: string }[]).map((m) => m.id);
  if (expect.messageIds !== undefined && (ids[0] !== expect.messageIds[0] || ids[1] !== expect.messageIds[1])) {
    throw new Error(invalidReceipt);
  }
  return value as unknown as Receipt;
}

export function readAcknowledgement(value: unknown): "acknowledged" | "already_acknowledged" {
  if (isObject(value) && (value.status === "acknowledged" || value.status === "already_acknowledged")) return value.status;
  throw new Error("ostrel_append_acknowledgement_invalid");
}

export function applyReceipt(conversation: TurnConversation, run: SettlementAuthority, receipt: Receipt, now: string): TurnConversation {
  if (
    !isRunsConversation(conversation, run) ||
    runsTurn(conversation, run) === undefined ||
    receipt.conversationId !== run.ostrelConversationId ||
    receipt.journeyId !== run.journeyId ||
    receipt.messages[0]?.id !== run.harnessUserMessageId ||
    receipt.messages[1]?.id !== run.harnessAssistantMessageId
  ) {
    throw new Error("ostrel_append_receipt_authority_mismatch");
  }
  const turn = ledgerTurn(conversation, run.turnId);
  if (
    turn?.ostrel.state === "committed" &&
    turn.ostrel.userMessageId === run.harnessUserMessageId &&
    turn.ostrel.assistantMessageId === run.harnessAssistantMessageId
  ) {
    return conversation;
  }
  return updateLedger(conversation, (ledger) => {
    const pending = markOstrelPending(ledger, { turnId: run.turnId, userMessageId: run.harnessUserMessageId, at: now });
    const previous = pending.checkpoints.ostrel?.messageCount ?? 0;
    return commitOstrel(pending, {
      turnId: run.turnId,
      userMessageId: run.harnessUserMessageId,
      assistantMessageId: run.harnessAssistantMessageId,
      messageCount: previous + 2,
      updatedAt: now,
      committedAt: now,
    });
  });
}

// Takes the companion's commits another copy of the same conversation already holds.
export function mergeOstrelCommits(into: TurnConversation, from: TurnConversation): TurnConversation {
  if (
    into.journeyId !== from.journeyId ||
    into.id !== from.id ||
    into.liveIdentity.generation !== from.liveIdentity.generation
  ) {
    return into;
  }
  const taken: string[] = [];
  const turns = into.reconciliation.turns.map((turn) => {
    if (turn.ostrel.state === "committed") return turn;
    const other = from.reconciliation.turns.find(
      (candidate) =>
        candidate.turnId === turn.turnId &&
        candidate.runId === turn.runId &&
        candidate.harness.userMessageId === turn.harness.userMessageId &&
        candidate.harness.assistantMessageId === turn.harness.assistantMessageId &&
        candidate.ostrel.state === "committed",
    );
    if (other === undefined) return turn;
    taken.push(turn.turnId);
    return { ...turn, ostrel: other.ostrel };
  });
  const held = into.reconciliation.checkpoints.ostrel;
  const offered = from.reconciliation.checkpoints.ostrel;
  const checkpoints =
    offered !== undefined && (held === undefined || offered.messageCount > held.messageCount)
      ? { ...into.reconciliation.checkpoints, ostrel: offered }
      : into.reconciliation.checkpoints;
  if (taken.length === 0 && checkpoints === into.reconciliation.checkpoints) return into;
  return { ...into, reconciliation: { ...into.reconciliation, turns, checkpoints } };
}

// ---- What settlement takes from the other areas ----

export interface ThreadReading {
  ready: boolean;
  activeGeneration: number;
}

export interface SettlementPorts {
  // The thread a conversation belongs to (the Journey's own, or a Desktop Conversation).
  readThread(journeyId: string, threadId: string): Promise<ThreadReading | null>;
  // The catalog entry the reconciliation answered, checked against the turn's thread and
  // generation and put into the Journey's list; throws when it does not check.
  putCatalogEntry(turn: { journeyId: string; threadId: string; generation: number }, entry: unknown): void;
  // Takes a snapshot of the Pi process registry as the occupancy view; false when invalid.
  acceptOccupancy(snapshot: unknown): boolean;
  markOccupancyUnknown(diagnostic: string): void;
}

export type SettlementNotice =
  | {
      type: "presentation";
      authority: SettlementAuthority;
      conversation: TurnConversation;
      phase: "frontier" | "settled" | "failed" | "interrupted";
      error: string | null;
    }
  | { type: "settlement_recovered"; record: unknown }
  | { type: "durable_evidence_changed"; journeyId: string };

type Step = <T>(phase: string, work: () => Promise<T>) => Promise<T>;
const untimed: Step = (_phase, work) => work();

export class Settlement {
  // The runs with settlement work waiting or under way in either chain.
  readonly openWork = new OpenWork();
  readonly coordinator = new JourneyChain(this.openWork);
  readonly frontier = new FrontierChain(this.openWork);
  private readonly listeners = new Set<(notice: SettlementNotice) => void>();

  constructor(
    private readonly ports: SettlementPorts,
    private readonly clock: () => number = Date.now,
  ) {}

  subscribe(listener: (notice: SettlementNotice) => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  private notify(notice: SettlementNotice): void {
    for (const listener of [...this.listeners]) listener(notice);
  }

  private now(): string {
    return new Date(this.clock()).toISOString();
  }

  private write(run: SettlementAuthority, phase: "pre_frontier" | "post_frontier" | "interrupted", name: string, work: () => Promise<unknown>) {
    return this.frontier.run({ journeyId: run.journeyId, runId: run.runId, turnId: run.turnId, phase }, name, work);
  }

  // The admitted turn, saved once the agent started; ordered with the turn's later writes.
  saveAdmitted(run: SettlementAuthority, conversation: TurnConversation): Promise<unknown> {
    return this.write(run, "pre_frontier", "save_admitted_projection", () =>
      this.save(conversation, "admitted_pre_frontier", run.runAuthority),
    );
  }

  private save(conversation: TurnConversation, mode: SaveMode, runAuthority: RunAuthority, outbox?: { itemId: string; conversationId: string }) {
    return saveConversation(conversation, {
      mode,
      runAuthority,
      savedAt: this.now(),
      ...(outbox === undefined ? {} : { outboxItemId: outbox.itemId, outboxConversationId: outbox.conversationId }),
    });
  }

  // The stored record of the run's generation as the metadata view holds it.
  private async storedOf(run: SettlementAuthority): Promise<TurnConversation | null> {
    const read = await loadStoredConversationMetadata({ journeyId: run.journeyId, threadId: run.threadId, generation: run.generation });
    return read.kind === "accepted" ? read.document.conversation : null;
  }

  async checkPreFrontier(run: SettlementAuthority, conversation: TurnConversation): Promise<void> {
    const stale = new Error("settlement_pre_frontier_authority_stale");
    let stored: TurnConversation | null;
    let thread: ThreadReading | null;
    try {
      thread = await this.ports.readThread(run.journeyId, run.threadId);
      stored = await this.storedOf(run);
    } catch {
      throw stale;
    }
    const last = stored?.reconciliation.turns.at(-1);
    if (
      thread?.ready !== true ||
      thread.activeGeneration !== run.generation ||
      last?.runId !== run.runId ||
      last.turnId !== run.turnId ||
      !isRunsConversation(conversation, run) ||
      runsTurn(conversation, run) === undefined
    ) {
      throw stale;
    }
  }

  async releaseLease(lease: { journeyId: string; runId: string }, step: Step = untimed): Promise<void> {
    await step("cleanup_lease", async () => {
      try {
        const answer = await invoke("release_pi_invocation_lease", { journeyId: lease.journeyId, runId: lease.runId });
        if (
          !isObject(answer) ||
          Object.keys(answer).length !== 3 ||
          answer.journeyId !== lease.journeyId ||
          answer.runId !== lease.runId ||
          (answer.status !== "released" && answer.status !== "already_released")
        ) {
          throw new Error(t("The Pi that finished is not this turn's."));
        }
        if (!this.ports.acceptOccupancy(await invoke("inspect_pi_invocations", {}))) {
          throw new Error(t("Tesselin could not check again that Pi has finished."));
        }
      } catch (error: unknown) {
        const message = errorText(error);
        this.ports.markOccupancyUnknown(t("Tesselin could not confirm that Pi has finished: {message}", { message }));
        throw error instanceof Error ? error : new Error(message);
      }
    });
  }

  // Saves a settled turn's conversation, publishes its segments and brings a Desktop
  // Conversation's catalog entry up to date.
  async saveSettled(run: SettlementAuthority, conversation: TurnConversation, step: Step, timer?: SettlementTimer): Promise<void> {
    await step("save_durable_projection", () => this.save(conversation, "active_pre_frontier", run.runAuthority));
    let messageCount = conversation.messages.length;
    const identity = conversation.liveIdentity;
    if (identity.piSessionFile !== undefined && identity.piSessionFile !== "") {
      const coordinates = {
        journeyId: run.journeyId,
        threadId: run.threadId,
        generation: run.generation,
        sessionId: run.piSessionId,
        sessionFile: identity.piSessionFile,
      };
      let projections: SegmentProjection[] = [];
      if (completedCompaction(conversation, run.harnessAssistantMessageId)) {
        const manifest = await step("refresh_segments", () => refreshConversationSegments(coordinates));
        projections = splitIntoSegmentProjections(conversation, manifest);
      } else {
        const read = await step("load_segments", () => loadConversationSegments(coordinates));
        if (read.kind === "unreadable") {
          timer?.note("load_segments", `conversation_segment_manifest_unreadable: ${read.rejection}`);
        } else if (read.kind === "manifest") {
          projections = splitIntoSegmentProjections(conversation, read.manifest).slice(-1);
        }
      }
      if (projections.length > 0) {
        messageCount = await step("publish_segments", () => publishSegmentProjections(coordinates, projections));
      }
    }
    if (run.threadId.startsWith("desktop-thread-")) {
      await step("reconcile_catalog", async () => {
        const entry = await invoke("reconcile_desktop_conversation_catalog_entry", {
          journeyId: run.journeyId,
          threadId: run.threadId,
          generation: run.generation,
          updatedAt: conversation.messages.at(-1)?.createdAt ?? this.now(),
          messageCount,
        });
        this.ports.putCatalogEntry({ journeyId: run.journeyId, threadId: run.threadId, generation: run.generation }, entry);
      });
    }
  }

  async enqueue(run: SettlementAuthority, conversation: TurnConversation, step: Step): Promise<OutboxSummary> {
    const item = await step("create_outbox_item", () => Promise.resolve(buildOutboxItem(conversation, run)));
    const matches =
      item.itemId === run.turnId &&
      item.journeyId === run.journeyId &&
      item.threadId === run.threadId &&
      item.generation === run.generation &&
      item.conversationId === run.ostrelConversationId &&
      Array.isArray(item.messages) &&
      (item.messages[0] as Json).id === run.harnessUserMessageId &&
      (item.messages[1] as Json).id === run.harnessAssistantMessageId;
    if (!matches) throw new Error("ostrel_append_item_authority_mismatch");
    await this.write(run, "pre_frontier", "enqueue_outbox_item", () =>
      step("enqueue_outbox_item", () =>
        invoke("enqueue_ostrel_append_item", { payload: JSON.stringify(item), runAuthority: run.runAuthority }),
      ),
    );
    await step("advance_journal", async () => {
      const record = recordOfRun(await listJournal(run.journeyId), run);
      if (record?.phase === "terminal_durable" || record?.phase === "projected") {
        await advanceJournal(run, "outbox_enqueued", ["terminal_durable", "projected"]);
      }
    });
    return {
      schemaVersion: "1.0.0",
      itemId: item.itemId as string,
      journeyId: run.journeyId,
      threadId: run.threadId,
      generation: run.generation,
      conversationId: run.ostrelConversationId,
      createdAt: item.createdAt as string,
    };
  }

  async appendAndAcknowledge(
    run: SettlementAuthority,
    summary: OutboxSummary,
    conversation: TurnConversation,
    step: Step,
  ): Promise<TurnConversation> {
    const matches = (candidate: TurnConversation) =>
      summary.itemId === run.turnId &&
      summaryMatches(summary, run) &&
      candidate.journeyId === run.journeyId &&
      candidate.id === run.threadId &&
      candidate.liveIdentity.generation === run.generation &&
      candidate.liveIdentity.ostrelConversationId === run.ostrelConversationId;
    if (!matches(conversation)) throw new Error("ostrel_append_outbox_authority_mismatch");
    const answer = await step("deliver_outbox_item", () =>
      invoke("append_ostrel_outbox_item", { itemId: summary.itemId, runAuthority: run.runAuthority }),
    );
    const receipt = readReceipt(answer, {
      journeyId: run.journeyId,
      conversationId: run.ostrelConversationId,
      messageIds: [run.harnessUserMessageId, run.harnessAssistantMessageId],
    });
    const saved = (await this.write(run, "post_frontier", "save_post_frontier_projection", async () => {
      const stored = await step("load_persisted_projection", () => this.storedOf(run));
      if (stored === null) throw new Error("ostrel_append_projection_missing");
      if (!matches(stored)) throw new Error("ostrel_append_outbox_authority_mismatch");
      const received = applyReceipt(stored, run, receipt, this.now());
      await step("save_post_frontier_projection", () =>
        this.save(received, "generation_scoped_post_frontier", run.runAuthority, {
          itemId: summary.itemId,
          conversationId: run.ostrelConversationId,
        }),
      );
      await step("advance_journal", async () => {
        if (recordOfRun(await listJournal(run.journeyId), run) !== undefined) {
          await advanceJournal(run, "settled", ["outbox_enqueued"]);
        }
      });
      if (summary.itemId !== run.turnId) throw new Error("ostrel_append_acknowledgement_authority_mismatch");
      const acknowledged = await step("acknowledge_outbox_item", () =>
        invoke("acknowledge_ostrel_append_item", {
          itemId: summary.itemId,
          conversationId: run.ostrelConversationId,
          runAuthority: run.runAuthority,
        }),
      );
      readAcknowledgement(acknowledged);
      return received;
    })) as TurnConversation;
    return mergeOstrelCommits(conversation, saved);
  }

  // Save, release, enqueue, deliver: the order in which a turn crosses the frontier.
  async exactSettlement(
    run: SettlementAuthority,
    conversation: TurnConversation,
    lease: { journeyId: string; runId: string },
    step: Step,
    options: { summary?: OutboxSummary; durable?: boolean; onLeaseReleased?: () => Promise<void>; timer?: SettlementTimer | undefined } = {},
  ): Promise<TurnConversation> {
    if (lease.journeyId !== run.journeyId || lease.runId !== run.runId) {
      throw new Error("exact_settlement_cleanup_authority_mismatch");
    }
    let summary = options.summary;
    if (summary === undefined) {
      if (options.durable !== true) {
        // The check waits in the chain too, behind the turn's admitted save.
        await this.write(run, "pre_frontier", "save_durable_projection", async () => {
          await step("load_active_evidence", () => this.checkPreFrontier(run, conversation));
          await this.saveSettled(run, conversation, step, options.timer);
          await step("load_active_evidence", () => this.checkPreFrontier(run, conversation));
        });
      }
      await this.releaseLease(lease, step);
      await options.onLeaseReleased?.();
      summary = await this.enqueue(run, conversation, step);
    } else {
      await this.releaseLease(lease, step);
      await options.onLeaseReleased?.();
    }
    if (!summaryMatches(summary, run)) throw new Error("settlement_post_frontier_authority_mismatch");
    return this.appendAndAcknowledge(run, summary, conversation, step);
  }

  // The completed turn from its journal evidence to the companion's receipt.
  finalizeCompleted(
    run: SettlementAuthority,
    conversation: TurnConversation,
    decorate: (conversation: TurnConversation) => TurnConversation,
    timer?: SettlementTimer,
  ): Promise<TurnConversation> {
    const step: Step = timer === undefined ? untimed : (phase, work) => timer.step(phase, work);
    return this.coordinator.run(run, "finalize_completed", async () => {
      let current = conversation;
      try {
        const record = await step("load_journal", async () => recordOfRun(await listJournal(run.journeyId), run));
        if (record === undefined) throw new Error("turn_journal_authority_mismatch");
        if (outcomeOf(record) !== "completed") throw new Error("turn_journal_completed_outcome_required");
        const evidence = record.terminalEvidence?.piExecution;
        if (!isObject(evidence)) throw new Error("turn_journal_completed_evidence_missing");
        // The journal's answer is what the turn settles and delivers; the page shows it
        // whole where the journal kept only its start.
        const whole = settledAnswerText(current, run.harnessAssistantMessageId, evidence);
        current = setMessageContent(current, run.harnessAssistantMessageId, evidence.assistantText);
        current = updateLedger(current, (ledger) =>
          commitPi(ledger, {
            turnId: run.turnId,
            userEntryId: evidence.userEntryId,
            assistantEntryId: evidence.assistantEntryId,
            leafEntryId: evidence.leafEntryId,
            entryCount: evidence.entryCount,
            sessionFile: run.piSessionFile,
            committedAt: evidence.committedAt,
          }),
        );
        current = commitHarnessTurn(current, run.turnId, this.now());
        current = decorate(current);
        const frontier = current;
        const settled = await this.exactSettlement(run, current, { journeyId: run.journeyId, runId: run.runId }, step, {
          timer,
          onLeaseReleased: () =>
            step("notify_lease_released", () => {
              this.notify({ type: "presentation", authority: run, conversation: frontier, phase: "frontier", error: null });
              return Promise.resolve();
            }),
        });
        current = mergeOstrelCommits(current, settled);
        if (whole !== evidence.assistantText) current = setMessageContent(current, run.harnessAssistantMessageId, whole);
        this.notify({ type: "presentation", authority: run, conversation: current, phase: "settled", error: null });
        this.notify({ type: "durable_evidence_changed", journeyId: run.journeyId });
        return current;
      } catch (error: unknown) {
        const message = errorText(error);
        this.notify({ type: "presentation", authority: run, conversation: current, phase: "failed", error: message });
        this.notify({ type: "durable_evidence_changed", journeyId: run.journeyId });
        throw error instanceof Error ? error : new Error(message);
      }
    });
  }

  // A cancelled or failed turn: kept as it stood, its journal record closed, its lease let go.
  finalizeInterrupted(run: SettlementAuthority, conversation: TurnConversation): Promise<void> {
    return this.coordinator.run(run, "finalize_interrupted", () =>
      this.write(run, "interrupted", "finalize_interrupted", async () => {
        await this.checkPreFrontier(run, conversation);
        await this.save(conversation, "active_pre_frontier", run.runAuthority);
        if (recordOfRun(await listJournal(run.journeyId), run) !== undefined) {
          await advanceJournal(run, "interrupted", ["admitted", "running", "terminal_durable"]);
        }
        await this.checkPreFrontier(run, conversation);
        await this.releaseLease({ journeyId: run.journeyId, runId: run.runId });
        this.notify({ type: "presentation", authority: run, conversation, phase: "interrupted", error: null });
        this.notify({ type: "durable_evidence_changed", journeyId: run.journeyId });
      }),
    ) as Promise<void>;
  }
}
