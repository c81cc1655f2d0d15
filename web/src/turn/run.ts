// One Pi turn from the press of Send to its hand-over to settlement: the checks before
// anything is started, the start command, the run's events as they arrive, cancellation,
// and the end (a rollback when Pi refused before the agent started, an interrupted turn,
// or a completed one).
import { cutAtCharacter, errorText, invoke, isObject } from "../bridge";
import { rootStore, updateTurn } from "../store";
import {
  addTurnMessages,
  attachTerminalEvidence,
  buildRunAuthority,
  buildSettlementAuthority,
  buildTurnCorrelation,
  eventAuthoritiesEqual,
  failSide,
  inspectOccupancy,
  loadStoredConversation,
  makeTerminalEvidence,
  makeTurnIdentifiers,
  reserveWorkspace,
  updateLedger,
  type ConversationMessage,
  type DedicatedConversation as TurnConversation,
  type PiLeaseRecord,
  type ProviderConfig,
  type RunAuthority,
  type SettlementAuthority,
  type TurnIdentifiers,
  type TurnThread,
} from "../record";
import { bounded } from "./chains";
import { workspaceKey, type AgentEvent, type ContextUsage } from "./events";
import type { PiEventRouter } from "./router";
import { normalizeRawAnswer } from "./raw";
import { applyAgentEvent, changeEntry, entryOf, isBusy, registerEntry, removeEntry, appendWarning } from "./runtime";
import { listJournal, outcomeOf, recordOfRun, type JournalOutcome } from "./journalRecords";
import { messageContentOf, setMessageContent } from "./companionCopy";
import { Settlement, type SettlementPorts } from "./settlement";
import { omitKey, type RunIdentity } from "./state";
import { SettlementTimer, type TimingRecord } from "./timing";
import { startRunStream, streamSentences } from "./runStream";
import { joinFailure, shownError, shownText, t, type SimpleKey } from "../texts";

export const composerTextLimit = 51_200;

// What the composer hands over on Send.
export interface TurnSubmission<F extends PendingFile = PendingFile> {
  text: string;
  pendingFiles: readonly F[];
  attachmentProblem: string | null;
  preparingAttachments: boolean;
  fileLimit: number;
  // Set when the waiting queue is sent: its key and joined text.
  queue?: { key: string; text: string };
}

// A file of the next message, as far as the turn reads it; the rest travels as it is.
export interface PendingFile {
  readonly journeyId: string;
}

// The open conversation and what decides whether it may send, read at the moment of Send.
export interface SendContext {
  selectedJourneyId: string | null;
  conversation: TurnConversation;
  // The conversation's thread: its ready active generation gives the turn's identity.
  thread: TurnThread;
  threadReady: boolean;
  canSend: boolean;
  config: ProviderConfig;
  configProblems: string[];
  providerLabel: string;
  agentSettingsReady: boolean;
  // The availability message when the selected model cannot be used, else null.
  modelUnavailable: string | null;
}

export interface TurnIds extends TurnIdentifiers {
  at: string;
}

function identifiersNow(): TurnIds {
  const now = Date.now();
  return { ...makeTurnIdentifiers(() => now), at: new Date(now).toISOString() };
}

// A type, not an interface, so that it fits where a packet with any further keys is read.
export type PromptPacket = {
  schemaVersion: "0.1.0";
  operation: "extract_mission";
  safetyMode: "manual_handoff";
  conversation: ConversationMessage[];
  currentState: typeof currentState;
  journeyId: string;
  liveConversation: TurnConversation["liveIdentity"];
  fileAttachments?: readonly PendingFile[];
  instruction: string;
  constraints: string[];
};

// Fixed values of the packet the agent reads, not words for the person.
/* eslint-disable texts/from-tables */
const currentState = {
  identity: {
    name: "Tesselin",
    methodVersion: "0.1.0-experimental",
    protocolVersion: "0.1.0",
    schemaVersion: "0.1.0",
    grammarStatus: "experimental",
  },
  missionDraft: {
    id: "mission-001",
    title: "Formulate the first Tesselin mission",
    purpose: "Prove that Tesselin can name a directed intention before execution.",
    status: "formulated",
  },
} as const;
/* eslint-enable texts/from-tables */

// The packet is read by the agent, in the one form it is asked in.
/* eslint-disable texts/from-tables */
export function promptPacket(conversation: TurnConversation, user: ConversationMessage, files: readonly PendingFile[]): PromptPacket {
  const constraints = [
    "Do not execute commands.",
    "Do not mutate files.",
    "Do not require Ostrel context.",
    "Do not invoke Pi automatically from Tesselin.",
    "Return a structured Mission draft and an assistant message.",
    "Preserve uncertainty with open questions when the Mission is underspecified.",
  ];
  if (files.length > 0) {
    constraints.push("Use the explicitly selected file paths as references; decide with available tools whether and how to read them.");
  }
  return {
    schemaVersion: "0.1.0",
    operation: "extract_mission",
    safetyMode: "manual_handoff",
    conversation: [...conversation.messages, user],
    currentState,
    journeyId: conversation.journeyId,
    liveConversation: conversation.liveIdentity,
    ...(files.length > 0 ? { fileAttachments: files } : {}),
    instruction: "Interpret the conversation and return a Tesselin Mission draft as structured data. Do not execute the Mission.",
    constraints,
  };
}
/* eslint-enable texts/from-tables */

// What the turn takes from the other areas; wired where the conversation surface is.
export interface TurnPorts<F extends PendingFile = PendingFile> extends SettlementPorts {
  sendContext(): SendContext | null;
  // Pi's transcript of the active generation merged into the conversation; throws its message.
  mergeTranscript(conversation: TurnConversation): Promise<TurnConversation>;
  promptText(packet: PromptPacket, mode: "ostrel" | "raw"): string;
  // The open conversation shows this one, while the same Journey, conversation and generation are open.
  showConversation(conversation: TurnConversation): void;
  // The composer: its text cleared after an accepted send, or given back.
  clearComposer(sentFromQueue: boolean): void;
  returnText(text: string, placement: "replace" | "before"): void;
  restoreFiles(files: readonly F[], onlyWhenNonePending: boolean): void;
  setAttachmentProblem(text: string): void;
  clearDraftIfEqual(text: string): void;
  holdQueue(key: string, reason: string): void;
  removeQueue(key: string): void;
  reportStarted(journeyId: string): void;
  reportWorked(journeyId: string, threadId: string, at: string): void;
  reportFinished(owner: { journeyId: string; threadId: string; generation: number; ostrelConversationId: string }, at: string): void;
  clearProviderFailure(journeyId: string, threadId: string): void;
  // The synchronization ledger: reset after a settled turn, a failure (or deferral) after a failed one.
  ledgerSettled(journeyId: string): void;
  ledgerFailed(journeyId: string, message: string, deferral: boolean): void;
  // The agent events of every run, for the areas that follow them (the steering queue,
  // the context reading's usage).
  onAgentEvent(authority: RunAuthority, event: AgentEvent): void;
  // Looks for the interrupted attempt and its provider failure after a failed turn:
  // inspects the transcript and reads it with interruptedAttempt, told with attemptNotice.
  afterFailure(authority: RunAuthority): void;
  // What other areas hold of the run apart from its conversation (the steering requests),
  // laid over each conversation the run saves: admitted, interrupted and settled.
  layOverRun(authority: RunAuthority, conversation: TurnConversation): TurnConversation;
  // Once the run's outcome is known and before the turn's last saves, the other areas
  // close their part of the run (the steering requests the session shows as received).
  onRunEnd(authority: RunAuthority, outcome: JournalOutcome): Promise<void>;
  // The short tone of a finished settlement, when the settings ask for one.
  settlementTone(outcome: "settled" | "failed"): void;
}

// The run's own sentences, in English as keys of the language tables: shown with t() (or,
// once kept in a record, with shownText()), and joined to a cause with joinFailure().
export const sentences = {
  ...streamSentences,
  authorityChanged: "The Journey's conversation changed or is still being read. Open the Journey again and try once more.",
  // Before a refusal's reason where it stands alone, in the conversation's warnings.
  notSent: "The message was not sent",
  metadataChanged: "The conversation's record or its Pi session changed.",
  transcript: "Pi's record of the conversation could not be read",
  filesChanged: "The files chosen no longer match this Journey, or there are too many.",
  authorityFailed: "The turn could not be prepared",
  notReady: "Not sent: the conversation was not ready to take them.",
  queueFilesChanged: "Not sent: the pending files no longer match this conversation.",
  rejectedBeforeStart: "Pi refused the message before the agent started.",
  returned: "Message returned to the composer.",
  returnedAfterRollback: "Message returned to the composer, though undoing the turn failed",
  cancelledEarly: "the turn was stopped before any answer.",
  admittedSave: "Could not save the conversation as the agent started",
  endedEarly: "Not sent: the turn ended before the agent took them.",
  cancelled: "You stopped this turn. What was answered is kept.",
  failed: "The turn failed.",
  mockCancel: "Only a live turn can be stopped.",
} satisfies Record<string, SimpleKey>;

// The conversation's context reading: merged with the one it holds for the same session,
// generation and model.
function withContextStats(conversation: TurnConversation, providerModel: string, usage: ContextUsage): TurnConversation {
  const live = conversation.liveIdentity;
  const held = conversation.authoritativeContextStats;
  const same =
    held !== undefined && held.piSessionId === live.piSessionId && held.generation === live.generation && held.providerModel === providerModel;
  const before = same && typeof held.usage === "object" && held.usage !== null ? (held.usage as Record<string, unknown>) : {};
  return {
    ...conversation,
    authoritativeContextStats: {
      piSessionId: live.piSessionId,
      generation: live.generation,
      providerModel,
      capturedAt: new Date().toISOString(),
      usage: { ...before, ...usage },
    },
  };
}

// Events the run acts on as they come, with everything before them in the store: a run's
// status, its failure, its cancellation and its end.
function actsAtOnce(event: AgentEvent): boolean {
  return event.type === "run_status" || event.type === "error" || event.type === "cancelled" || event.type === "done";
}

// A snapshot the runtime entry takes: the run's own conversation, holding its turn.
function snapshotOfRun(conversation: TurnConversation, run: RunAuthority): boolean {
  const live = conversation.liveIdentity;
  return (
    conversation.reconciliation.turns.some((turn) => turn.turnId === run.turnId && turn.runId === run.runId) &&
    live.journeyId === run.journeyId &&
    live.harnessConversationId === run.threadId &&
    live.generation === run.generation &&
    live.piSessionId === run.piSessionId &&
    live.piSessionFile === run.piSessionFile &&
    live.ostrelConversationId === run.ostrelConversationId
  );
}

// The Journey's "Message was not sent" notice (a waiting queue's refusals show here too).
export function notSent(journeyId: string, text: string): void {
  updateTurn((state) => ({ ...state, notSent: { ...state.notSent, [journeyId]: { text, shownAt: Date.now() } } }));
}

function clearNotSent(journeyId: string): void {
  updateTurn((state) => {
    const notSent = omitKey(state.notSent, journeyId);
    return notSent === state.notSent ? state : { ...state, notSent };
  });
}

function setStarting(starting: boolean): void {
  updateTurn((state) => (state.starting === starting ? state : { ...state, starting }));
}

class Stop extends Error {}

interface Prepared {
  conversation: TurnConversation;
  before: TurnConversation;
  runAuthority: RunAuthority;
  ids: TurnIds;
  packet: PromptPacket;
}

export class TurnRunner<F extends PendingFile = PendingFile> {
  readonly settlement: Settlement;
  // The live settlement of each Journey that is still finishing: its timing record, and
  // the run whose finishing the composer shows.
  private readonly finishingRuns = new Map<string, { timer: SettlementTimer; key: string; identity: RunIdentity }>();

  constructor(
    private readonly ports: TurnPorts<F>,
    readonly router: PiEventRouter,
    private readonly makeIds: () => TurnIds = identifiersNow,
    // The window's one settlement, shared with the repair of owed turns when it is given.
    settlement?: Settlement,
  ) {
    this.settlement = settlement ?? new Settlement(ports);
    const openWork = this.settlement.openWork;
    openWork.subscribe(() => {
      const settling = openWork.runIds();
      updateTurn((state) =>
        state.settling.length === settling.length && state.settling.every((runId, at) => runId === settling[at]) ? state : { ...state, settling },
      );
    });
  }

  // Send from the composer, or from the waiting queue. Answers once the turn has ended
  // (rolled back, interrupted or settled).
  async send(submission: TurnSubmission<F>): Promise<void> {
    const state = rootStore.get().turn;
    if (state.preparing) return;
    const queue = submission.queue;
    const text = queue !== undefined ? queue.text : submission.text.trim();
    const context = this.ports.sendContext();
    const blocked =
      context === null ||
      (text === "" && submission.pendingFiles.length === 0) ||
      submission.attachmentProblem !== null ||
      submission.preparingAttachments ||
      !context.threadReady ||
      !context.canSend ||
      state.starting ||
      context.configProblems.length > 0 ||
      !context.agentSettingsReady;
    if (blocked) {
      if (queue !== undefined) this.ports.holdQueue(queue.key, t(sentences.notReady));
      return;
    }
    // One send is prepared at a time; once its run is registered, the run's own
    // "being started" mark holds further sends until its first event.
    updateTurn((turn) => ({ ...turn, preparing: true }));
    let prepared: Prepared | null;
    try {
      prepared = await this.prepare(context, text, submission);
    } finally {
      updateTurn((turn) => ({ ...turn, preparing: false }));
    }
    if (prepared !== null) await this.run(context, text, submission, prepared);
  }

  private refuse(context: SendContext, text: string, queue: TurnSubmission<F>["queue"]): never {
    const { journeyId, id } = context.conversation;
    notSent(journeyId, text);
    appendWarning(workspaceKey(journeyId, id), journeyId, id, joinFailure(t(sentences.notSent), text));
    if (queue !== undefined) this.ports.holdQueue(queue.key, text);
    throw new Stop(text);
  }

  private async prepare(context: SendContext, text: string, submission: TurnSubmission<F>): Promise<Prepared | null> {
    const queue = submission.queue;
    const open = context.conversation;
    try {
      if (context.selectedJourneyId !== open.journeyId || !context.threadReady) this.refuse(context, t(sentences.authorityChanged), queue);
      if (context.modelUnavailable !== null) this.refuse(context, context.modelUnavailable, queue);
      const identity = open.liveIdentity;
      let stored: TurnConversation | null = null;
      try {
        const read = await loadStoredConversation({ journeyId: open.journeyId, threadId: open.id, generation: identity.generation });
        stored = read.kind === "accepted" ? read.document.conversation : null;
      } catch {
        stored = null;
      }
      const base = stored ?? open;
      if (
        base.id !== open.id ||
        base.journeyId !== open.journeyId ||
        base.liveIdentity.generation !== identity.generation ||
        (base.liveIdentity.piSessionFile ?? "") === ""
      ) {
        this.refuse(context, t(sentences.metadataChanged), queue);
      }
      let merged: TurnConversation;
      try {
        merged = await this.ports.mergeTranscript(base);
      } catch (error: unknown) {
        this.refuse(context, joinFailure(t(sentences.transcript), shownError(error)), queue);
      }
      const files = submission.pendingFiles;
      if (files.some((file) => file.journeyId !== open.journeyId) || files.length > submission.fileLimit) {
        if (queue !== undefined) {
          this.ports.holdQueue(queue.key, t(sentences.queueFilesChanged));
          throw new Stop(t(sentences.queueFilesChanged));
        }
        this.ports.setAttachmentProblem(t(sentences.filesChanged));
        throw new Stop(t(sentences.filesChanged));
      }
      const ids = this.makeIds();
      const user: ConversationMessage = {
        id: ids.userMessageId,
        role: "user",
        content: text,
        createdAt: ids.at,
        // The composer's file references are kept on the message as they are.
        ...(files.length > 0 ? { attachments: files.map((file) => ({ ...file }) as Record<string, unknown>) } : {}),
      };
      const packet = promptPacket(merged, user, files);
      const assistant: ConversationMessage = { id: ids.assistantMessageId, role: "assistant", content: "", createdAt: ids.at };
      const conversation = addTurnMessages(merged, { turnId: ids.turnId, runId: ids.runId, user, assistant });
      let runAuthority: RunAuthority;
      try {
        const correlation = buildTurnCorrelation(context.thread, ids);
        runAuthority = buildRunAuthority(correlation, conversation.liveIdentity, context.thread.ready ? context.thread.active : null);
      } catch (error: unknown) {
        this.refuse(context, joinFailure(t(sentences.authorityFailed), shownError(error)), queue);
      }
      return { conversation, before: merged, runAuthority, ids, packet };
    } catch (error: unknown) {
      if (error instanceof Stop) return null;
      throw error;
    }
  }

  private async run(
    context: SendContext,
    text: string,
    submission: TurnSubmission<F>,
    prepared: Prepared,
  ): Promise<void> {
    const { runAuthority, ids } = prepared;
    const queue = submission.queue;
    const settlementAuthority = buildSettlementAuthority(runAuthority);
    const identity: RunIdentity = { mode: "live", authority: runAuthority };
    const journeyId = runAuthority.journeyId;
    const threadId = runAuthority.threadId;
    const key = workspaceKey(journeyId, threadId);

    // Registering the run.
    setStarting(true);
    reserveWorkspace(runAuthority.eventAuthority);
    clearNotSent(journeyId);
    this.ports.reportStarted(journeyId);
    if (
      !registerEntry({
        identity,
        workspace: { journeyId, threadId },
        assistantMessageId: ids.assistantMessageId,
        providerModel: context.providerLabel,
        content: text,
        startedAt: ids.at,
        snapshot: prepared.conversation,
      })
    ) {
      setStarting(false);
      return;
    }
    let conversation = prepared.conversation;
    this.ports.showConversation(conversation);
    if (queue === undefined) this.ports.clearComposer(false);

    const prompt = this.ports.promptText(prepared.packet, context.config.invocationMode === "raw" ? "raw" : "ostrel");
    const stream = startRunStream(this.router, prompt, context.config, context.configProblems, context.providerLabel, runAuthority);

    let first = true;
    let startedSeen = false;
    let agentStarted = false;
    let outcome: JournalOutcome | null = null;
    let lastError: string = t(sentences.rejectedBeforeStart);
    // Pi's own words for a turn it refused say more than a warning before them.
    let errorSaid = false;
    const startWarnings: string[] = [];
    let fragment = "";
    let raw = "";
    // Pi's events reach the store a frame at a time: the entry takes every event of the
    // frame in one change, the answer's text is written into the conversation once, and the
    // conversation is shown once. An event the run acts on at once (its status, an error, a
    // cancellation, its end) takes what is waiting with it, in order.
    let answer = messageContentOf(conversation, ids.assistantMessageId) ?? "";
    let answerChanged = false;
    const waiting: AgentEvent[] = [];
    let frame: ReturnType<typeof requestAnimationFrame> | null = null;
    let frameTimer: ReturnType<typeof setTimeout> | undefined = undefined;
    // The conversation with the answer's text as it stands.
    const withAnswer = () => {
      if (answerChanged) {
        answerChanged = false;
        conversation = setMessageContent(conversation, ids.assistantMessageId, answer);
      }
      return conversation;
    };
    const flush = () => {
      if (frame !== null) cancelAnimationFrame(frame);
      clearTimeout(frameTimer);
      frame = null;
      frameTimer = undefined;
      const textChanged = answerChanged;
      const events = waiting.splice(0);
      if (events.length === 0 && !textChanged) return;
      const current = withAnswer();
      const own = textChanged && snapshotOfRun(current, runAuthority);
      changeEntry(key, identity, (entry) => {
        let next = entry;
        for (const event of events) next = applyAgentEvent(next, event);
        return own ? { ...next, conversationSnapshot: current } : next;
      });
      if (own) this.ports.showConversation(current);
      for (const event of events) this.ports.onAgentEvent(runAuthority, event);
    };
    const dispatch = (event: AgentEvent) => {
      waiting.push(event);
      if (frame !== null) return;
      frame = requestAnimationFrame(flush);
      // A hidden window draws no frame; its store still follows the run.
      frameTimer = setTimeout(flush, 100);
    };
    const dispatchNow = (event: AgentEvent) => {
      waiting.push(event);
      flush();
    };
    const laidOver = (current: TurnConversation) => this.ports.layOverRun(runAuthority, current);
    const saveAdmitted = () => {
      this.settlement.saveAdmitted(settlementAuthority, laidOver(withAnswer())).catch((error: unknown) => {
        dispatchNow({ type: "diagnostic", message: joinFailure(t(sentences.admittedSave), shownError(error)) });
      });
    };
    const publish = () => {
      if (!snapshotOfRun(conversation, runAuthority)) return;
      changeEntry(key, identity, (entry) => ({ ...entry, conversationSnapshot: conversation }));
      this.ports.showConversation(conversation);
    };

    try {
      for (let event = await stream.next(); event !== null; event = await stream.next()) {
        if (first) {
          first = false;
          setStarting(false);
        }
        // A long answer streams in thousands of pieces: they wait for the frame.
        if (event.type === "message_delta" || event.type === "agent_comment_boundary") {
          if (event.type === "message_delta") {
            answer += event.content;
            fragment += event.content;
          } else {
            const trimmed = answer.replace(/\s+$/, "");
            answer = trimmed === "" ? "" : `${trimmed}\n\n`;
            fragment = "";
          }
          answerChanged = true;
          dispatch(event);
          continue;
        }
        withAnswer();
        if (actsAtOnce(event)) dispatchNow(event);
        else dispatch(event);
        switch (event.type) {
          case "run_status":
            if (event.status === "starting" && !startedSeen) {
              startedSeen = true;
              this.ports.reportWorked(journeyId, threadId, new Date().toISOString());
            }
            if (event.status === "working" && !agentStarted) {
              agentStarted = true;
              this.ports.clearProviderFailure(journeyId, threadId);
              if (queue !== undefined) this.ports.removeQueue(queue.key);
              else this.ports.clearDraftIfEqual(text);
              saveAdmitted();
            }
            break;
          case "warning":
            if (!agentStarted) startWarnings.push(event.message);
            break;
          case "raw_output":
            raw += event.content;
            break;
          case "context_usage":
            conversation = withContextStats(conversation, context.providerLabel, event.usage);
            break;
          case "error":
            lastError = event.message;
            errorSaid = true;
            break;
          case "done":
            outcome = await this.outcomeAtDone(settlementAuthority);
            if (outcome === "completed" && raw !== "") {
              const normalized = normalizeRawAnswer(raw);
              conversation = setMessageContent(conversation, ids.assistantMessageId, normalized.answer);
              changeEntry(key, identity, (entry) => ({
                ...entry,
                missionDraft: normalized.missionDraft,
                safety: normalized.safety,
                warnings: [...entry.warnings, ...normalized.openQuestions],
              }));
              publish();
            }
            // Plain output never says the agent started; a completed turn did, and its
            // admitted record is what settlement checks the turn against.
            if (outcome === "completed" && !agentStarted) {
              agentStarted = true;
              saveAdmitted();
            }
            break;
          default:
            break;
        }
      }
    } catch (error: unknown) {
      flush();
      const message = errorText(error);
      outcome ??= "failed";
      try {
        const record = recordOfRun(await listJournal(journeyId), settlementAuthority);
        if (record?.phase === "terminal_durable") {
          agentStarted = true;
          outcome = outcomeOf(record);
        }
      } catch {
        // The journal could not tell more; the failure stands.
      }
      lastError = message;
      errorSaid = true;
      dispatchNow({ type: "error", message });
    }
    flush();
    withAnswer();
    setStarting(false);
    outcome ??= "failed";

    // The end of the run.
    changeEntry(key, identity, (entry) => ({ ...entry, isStreaming: false }));
    const rejected = outcome !== "completed" && !agentStarted;
    if (!rejected) void inspectOccupancy();
    if (!rejected) {
      try {
        // Bounded as every settlement step is: a part that never answers cannot hold the turn.
        const ended = outcome;
        await bounded("close_run_parts", () => this.ports.onRunEnd(runAuthority, ended));
      } catch (error: unknown) {
        changeEntry(key, identity, (entry) => applyAgentEvent(entry, { type: "diagnostic", message: errorText(error) }));
      }
    }
    if (rejected) {
      await this.rollBack(prepared.before, runAuthority, text, submission, errorSaid ? lastError : (startWarnings.at(-1) ?? lastError));
    } else if (outcome === "completed") {
      await this.settleLive(settlementAuthority, laidOver(conversation), key, identity);
      this.ports.reportFinished(
        { journeyId, threadId, generation: runAuthority.generation, ostrelConversationId: runAuthority.ostrelConversationId },
        new Date().toISOString(),
      );
    } else {
      await this.interrupt(settlementAuthority, laidOver(conversation), key, identity, outcome, text, submission, fragment);
    }
    if (queue !== undefined) {
      if (agentStarted) this.ports.removeQueue(queue.key);
      else if (!rejected) this.ports.holdQueue(queue.key, t(sentences.endedEarly));
    }
    setStarting(false);
  }

  private async outcomeAtDone(run: SettlementAuthority): Promise<JournalOutcome> {
    const record = recordOfRun(await listJournal(run.journeyId), run);
    return record === undefined ? "failed" : outcomeOf(record);
  }

  private async rollBack(before: TurnConversation, run: RunAuthority, text: string, submission: TurnSubmission<F>, reason: string): Promise<void> {
    const key = workspaceKey(run.journeyId, run.threadId);
    this.ports.showConversation(before);
    let failure: string | null = null;
    try {
      const snapshot = await invoke("inspect_pi_invocations", {});
      if (!this.ports.acceptOccupancy(snapshot)) throw new Error("rejected_reservation_reinspection_invalid");
      const entries = isObject(snapshot) && Array.isArray(snapshot.entries) ? (snapshot.entries as unknown[]) : [];
      const finalizing = entries.some(
        (entry) => isObject(entry) && isObject(entry.authority) && entry.authority.runId === run.runId && entry.leasePhase === "finalizing",
      );
      if (finalizing) await this.settlement.releaseLease({ journeyId: run.journeyId, runId: run.runId });
    } catch (error: unknown) {
      failure = errorText(error);
    }
    const queue = submission.queue;
    if (queue !== undefined) {
      this.ports.holdQueue(queue.key, t("Not sent: {reason}", { reason }));
    } else {
      this.ports.returnText(cutAtCharacter(text, composerTextLimit), "replace");
    }
    this.ports.restoreFiles(submission.pendingFiles, false);
    changeEntry(key, { mode: "live", authority: run }, (entry) => ({
      ...entry,
      isStreaming: false,
      isFinalizingTurn: false,
      agentRun: entry.agentRun.status === "running" ? { ...entry.agentRun, status: "failed" } : entry.agentRun,
    }));
    removeEntry(key);
    const notice =
      failure === null
        ? joinFailure(t(sentences.returned), shownText(reason))
        : joinFailure(t(sentences.returnedAfterRollback), shownText(failure));
    if (queue === undefined) notSent(run.journeyId, notice);
    appendWarning(key, run.journeyId, run.threadId, notice);
  }

  private async interrupt(
    run: SettlementAuthority,
    conversation: TurnConversation,
    key: string,
    identity: RunIdentity,
    outcome: JournalOutcome,
    text: string,
    submission: TurnSubmission<F>,
    fragment: string,
  ): Promise<void> {
    const cancelled = outcome === "cancelled";
    const entry = entryOf(key);
    const projection = entry?.runtimeProjection;
    const didWork = (projection?.operations.length ?? 0) > 0 || (projection?.reasoningSummaries.length ?? 0) > 0;
    const answer = messageContentOf(conversation, run.harnessAssistantMessageId) ?? "";
    const noAnswer = answer.replace(/^✦ Persona:[^\n]*\n?/, "").trim() === "";
    let current = conversation;
    if (noAnswer && !didWork) {
      current = { ...current, messages: current.messages.filter((message) => message.id !== run.harnessAssistantMessageId) };
    }
    const code = cancelled ? "turn_journal_cancelled" : "turn_journal_failed";
    const at = new Date().toISOString();
    current = updateLedger(current, (ledger) =>
      failSide(failSide(ledger, { turnId: run.turnId, side: "ostrel", failureCode: code, at }), {
        turnId: run.turnId,
        side: "pi",
        failureCode: code,
        at,
      }),
    );
    const terminal = cancelled ? sentences.cancelled : sentences.failed;
    // The closing words go to what the transcript shows of the run, not to its warnings:
    // the warning the notice repeats stays the one that said what went wrong.
    changeEntry(key, identity, (inner) => ({
      ...inner,
      runtimeProjection: { ...inner.runtimeProjection, status: cancelled ? "cancelled" : "failed", terminalMessage: terminal },
    }));
    const closed = entryOf(key)?.runtimeProjection;
    const status = cancelled ? "cancelled" : "failed";
    if (closed !== undefined) {
      try {
        const evidence = makeTerminalEvidence(closed, run.runAuthority.correlation, status, fragment);
        current = attachTerminalEvidence(current, evidence);
      } catch {
        // Evidence that does not fit the conversation is left out; the turn still ends.
      }
    }
    if (cancelled && noAnswer && !didWork && fragment.trim() === "") {
      const queue = submission.queue;
      if (queue !== undefined) {
        this.ports.holdQueue(queue.key, t("Not sent: {reason}", { reason: t(sentences.cancelledEarly) }));
      } else {
        this.ports.returnText(text, "before");
        this.ports.restoreFiles(submission.pendingFiles, true);
        notSent(run.journeyId, joinFailure(t(sentences.returned), t(sentences.cancelledEarly)));
      }
    }
    changeEntry(key, identity, (inner) => ({ ...inner, conversationSnapshot: current }));
    this.ports.showConversation(current);
    try {
      await this.settlement.finalizeInterrupted(run, current);
    } catch (error: unknown) {
      appendWarning(key, run.journeyId, run.threadId, errorText(error));
    }
    changeEntry(key, identity, (inner) => ({ ...inner, isFinalizingTurn: false }));
    // Pi took this message, so it is no "not sent": what ended the turn is told once, by the
    // conversation's interruption notices (a provider's refusal in the provider's own words).
    if (!cancelled) this.ports.afterFailure(run.runAuthority);
  }

  // The live settlement of a completed turn, timed, with the finishing state shown.
  async settleLive(run: SettlementAuthority, conversation: TurnConversation, key: string, identity: RunIdentity): Promise<void> {
    changeEntry(key, identity, (entry) => ({ ...entry, isFinalizingTurn: true, isStreaming: false }));
    const journeyId = run.journeyId;
    const started = Date.now();
    const setFinishing = (step: string | null) => {
      updateTurn((state) => ({
        ...state,
        finishing: { ...state.finishing, [journeyId]: { startedAt: started, step, stepStartedAt: step === null ? null : Date.now() } },
      }));
    };
    setFinishing(null);
    const timer = new SettlementTimer(
      { journeyId, runId: run.runId, turnId: run.turnId, generation: run.generation },
      Date.now,
      (step) => {
        setFinishing(step);
      },
    );
    const decorate = (current: TurnConversation) => {
      const projection = entryOf(key)?.runtimeProjection;
      if (projection === undefined) return current;
      return attachTerminalEvidence(current, makeTerminalEvidence(projection, run.runAuthority.correlation, "completed"));
    };
    let failure: string | null = null;
    this.finishingRuns.set(journeyId, { timer, key, identity });
    try {
      const settled = await this.settlement.finalizeCompleted(run, conversation, decorate, timer);
      changeEntry(key, identity, (entry) => ({ ...entry, conversationSnapshot: settled }));
      this.ports.showConversation(settled);
      updateTurn((state) => {
        const exactErrors = omitKey(state.exactErrors, run.turnId);
        return exactErrors === state.exactErrors ? state : { ...state, exactErrors };
      });
      this.ports.ledgerSettled(journeyId);
    } catch (error: unknown) {
      failure = errorText(error);
      const message = failure;
      updateTurn((state) => ({ ...state, exactErrors: { ...state.exactErrors, [run.turnId]: message } }));
      this.ports.ledgerFailed(journeyId, message, message.includes("ostrel_append_pi_recovery_active_lease"));
    }
    if (this.finishingRuns.get(journeyId)?.timer === timer) this.finishingRuns.delete(journeyId);
    await this.finishTiming(timer, failure);
    updateTurn((state) => {
      return { ...state, finishing: omitKey(state.finishing, journeyId) };
    });
    changeEntry(key, identity, (entry) => ({ ...entry, isFinalizingTurn: false }));
    try {
      await listJournal(journeyId);
    } catch {
      // The next settlement or repair reads it again.
    }
  }

  // The user stopped waiting for the Journey's slow settlement: its timing record is
  // finished as failed with `reason` (and stored, with its tone), the step is no longer
  // shown and the run stops finishing, so the composer is free. The settlement itself goes
  // on in its chain. Answers false when nothing of the Journey was finishing.
  stopWaiting(journeyId: string, reason: string): boolean {
    const finishing = this.finishingRuns.get(journeyId);
    if (finishing === undefined) return false;
    this.finishingRuns.delete(journeyId);
    void this.finishTiming(finishing.timer, reason);
    updateTurn((state) => ({ ...state, finishing: omitKey(state.finishing, journeyId) }));
    changeEntry(finishing.key, finishing.identity, (entry) => ({ ...entry, isFinalizingTurn: false }));
    return true;
  }

  private async finishTiming(timer: SettlementTimer, failure: string | null): Promise<TimingRecord | null> {
    if (timer.isFinished) return null;
    const record = timer.finish(failure === null ? "settled" : "failed", failure ?? undefined);
    try {
      await invoke("append_settlement_timing", { journeyId: record.journeyId, record });
    } catch (error: unknown) {
      console.warn(`settlement timing not recorded for ${record.journeyId}: ${errorText(error)}`);
    }
    this.ports.settlementTone(record.outcome === "failed" ? "failed" : "settled");
    return record;
  }

  // A run that outlived a reload of the page: its route is taken up again so its end is
  // heard, from the lease the registry still holds for the open conversation.
  async rehydrate(conversation: TurnConversation, thread: TurnThread, lease: PiLeaseRecord): Promise<boolean> {
    const { authority } = lease;
    const key = workspaceKey(authority.journeyId, authority.threadId);
    const turn = conversation.reconciliation.turns.find(
      (candidate) =>
        candidate.turnId === authority.turnId &&
        candidate.runId === authority.runId &&
        candidate.harness.userMessageId === authority.harnessUserMessageId &&
        candidate.harness.assistantMessageId === authority.harnessAssistantMessageId,
    );
    if (isBusy(entryOf(key)) || !thread.ready || authority.generation !== conversation.liveIdentity.generation || turn === undefined) {
      return false;
    }
    let runAuthority: RunAuthority;
    try {
      const ids = {
        userMessageId: authority.harnessUserMessageId,
        assistantMessageId: authority.harnessAssistantMessageId,
        runId: authority.runId,
        turnId: authority.turnId,
      };
      runAuthority = buildRunAuthority(buildTurnCorrelation(thread, ids), conversation.liveIdentity, thread.active);
      if (!eventAuthoritiesEqual(authority, runAuthority.eventAuthority)) throw new Error("settlement_authority_mismatch");
    } catch {
      appendWarning(key, authority.journeyId, authority.threadId, "settlement_authority_mismatch");
      return false;
    }
    try {
      await this.router.rehydrate(runAuthority.eventAuthority, (event) => {
        if (event.kind === "done") void inspectOccupancy();
      });
      return true;
    } catch {
      appendWarning(key, authority.journeyId, authority.threadId, "settlement_route_rehydration_failed");
      return false;
    }
  }

  // The "Cancel run" button. Answers the failure's words, or null.
  async cancel(key: string): Promise<string | null> {
    const entry = entryOf(key);
    if (entry === undefined || entry.agentRun.status !== "running") return null;
    const identity = entry.identity;
    if (identity.mode === "mock") {
      changeEntry(key, identity, (inner) => applyAgentEvent(inner, { type: "error", message: t(sentences.mockCancel) }));
      return t(sentences.mockCancel);
    }
    try {
      await invoke("cancel_pi_invocation", { journeyId: identity.authority.journeyId, runId: identity.authority.runId });
      changeEntry(key, identity, (inner) => {
        const cancelled = { ...inner, agentRun: { ...inner.agentRun, status: "cancelled" as const, completedAt: new Date().toISOString() } };
        return { ...cancelled, runtimeProjection: { ...cancelled.runtimeProjection, status: "cancelled", terminalMessage: sentences.cancelled } };
      });
      return null;
    } catch (error: unknown) {
      const message = errorText(error);
      changeEntry(key, identity, (inner) => applyAgentEvent(inner, { type: "error", message }));
      return message;
    }
  }
}
