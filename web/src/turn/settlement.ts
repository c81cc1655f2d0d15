// Settling a turn: the journal, the saved conversation, the published segments, the
// released lease and the companion's copy brought to agree, step by step, each step
// timed. A failed step deletes nothing: a repair starts again from what was written.
import { errorText, invoke, isObject } from "../bridge";
import {
  commitHarnessTurn,
  commitPi,
  loadConversationSegments,
  loadStoredConversationMetadata,
  publishSegmentProjections,
  refreshConversationSegments,
  saveConversation,
  splitIntoSegmentProjections,
  updateLedger,
  type DedicatedConversation as TurnConversation,
  type OutboxSummary,
  type RunAuthority,
  type SaveMode,
  type SegmentProjection,
  type SettlementAuthority,
} from "../record";
import { FrontierChain, JourneyChain, OpenWork } from "./chains";
import { type Json } from "./events";
import { completedCompaction } from "./evidence";
import type { SettlementTimer } from "./timing";
import { t } from "../texts";
import { advanceJournal, listJournal, outcomeOf, recordOfRun } from "./journalRecords";
import {
  applyReceipt,
  buildOutboxItem,
  isRunsConversation,
  mergeOstrelCommits,
  readAcknowledgement,
  readReceipt,
  runsTurn,
  setMessageContent,
  settledAnswerText,
  summaryMatches,
} from "./companionCopy";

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
