// Steering the active turn: when it is offered, staging and sending a correction, Pi's
// steering queue, and what the turn's end and a later opening make of the requests.
// Each run's list lives in the slice; the run's snapshots are read from the turn area's
// runtime entries and never changed here: what the open view shows goes through the
// ports, with the run's list laid over it.
import { z } from "zod";
import { decode, errorText, invoke } from "../bridge";
import type { DedicatedConversation, RunAuthority, SteeringRequest } from "../record";
import { rootStore, updateSteering } from "../store";
import { shownError, shownText, t, type SimpleKey } from "../texts";
import { readUserEntriesSince } from "../transcript";
import type { AgentEvent, RuntimeEntry } from "../turn";
import {
  applyQueue,
  applyUserEntries,
  changeStatus,
  closeUnconsumed,
  isLive,
  layOver,
  runRequests,
  stageRequest,
  type PiUserEntry,
  type RunRef,
  type TerminalReason,
} from "./requests";
import type { SteeringNotice } from "./state";

// The reasons a correction was rejected are kept in the conversation's record in English,
// and shown in the language of the day.
export const steeringTexts: {
  notReady: SimpleKey;
  attachments: SimpleKey;
  reconcile: string;
  answerInvalid: SimpleKey;
  entriesInvalid: string;
} = {
  notReady: "The Pi invocation was not ready to take the correction within 120 s.",
  attachments: "File attachments cannot be added to a Steering message yet.",
  // eslint-disable-next-line texts/from-tables -- a diagnostic, kept for the console
  reconcile: "Could not reconcile Steering evidence: ",
  answerInvalid: "The Pi invocation's answer to the correction could not be read.",
  entriesInvalid: "pi_surface_inspection_invalid",
};

export const waitingLimitMs = 120_000;
export const waitingPollMs = 250;

// What decides whether steering is offered in the open view.
export interface OpenView {
  journeyId: string;
  // The open conversation's thread: the Journey's own, or the Desktop Conversation's.
  threadId: string;
  config: { invocationMode: string; safeTestMode: boolean };
}

function key(journeyId: string, threadId: string): string {
  return `${journeyId}|${threadId}`;
}

function liveRun(entry: RuntimeEntry | undefined): RunAuthority | null {
  return entry !== undefined && entry.identity.mode === "live" ? entry.identity.authority : null;
}

function runOngoing(entry: RuntimeEntry | undefined): boolean {
  return entry !== undefined && entry.isStreaming && entry.agentRun.status === "running" && !entry.isFinalizingTurn;
}

// The run of the open conversation that takes a correction now, or null.
export function steerableRun(entries: Readonly<Record<string, RuntimeEntry>>, open: OpenView | null): RunAuthority | null {
  if (open === null) return null;
  const entry = entries[key(open.journeyId, open.threadId)];
  const run = liveRun(entry);
  if (run === null || !runOngoing(entry)) return null;
  if (run.journeyId !== open.journeyId || run.threadId !== open.threadId) return null;
  if (open.config.invocationMode !== "ostrel" || open.config.safeTestMode) return null;
  return run;
}

export function steeringOffered(entries: Readonly<Record<string, RuntimeEntry>>, open: OpenView | null): boolean {
  return steerableRun(entries, open) !== null;
}

function entryOfRun(runId: string): RuntimeEntry | undefined {
  return Object.values(rootStore.get().turn.entries).find((entry) => liveRun(entry)?.runId === runId);
}

// The run's current list: the slice's, else what its newest snapshot holds.
export function runList(runId: string, snapshot?: DedicatedConversation | null): SteeringRequest[] {
  const held = rootStore.get().steering.runs[runId];
  if (held !== undefined) return held;
  const conversation = snapshot ?? entryOfRun(runId)?.conversationSnapshot ?? null;
  return conversation === null ? [] : runRequests(conversation, runId);
}

// Lays the run's list over a snapshot it publishes (the turn's own, or the open view's).
export function withRunSteering(conversation: DedicatedConversation, runId: string): DedicatedConversation {
  return layOver(conversation, runId, rootStore.get().steering.runs[runId]);
}

// Lays every held run list over a conversation whose ledger holds that run's turn: what
// the open view is shown, whichever area hands the conversation over.
export function withHeldSteering(conversation: DedicatedConversation): DedicatedConversation {
  const runs = rootStore.get().steering.runs;
  let laid = conversation;
  for (const turn of conversation.reconciliation.turns) {
    const list = turn.runId === undefined ? undefined : runs[turn.runId];
    if (turn.runId !== undefined && list !== undefined) laid = layOver(laid, turn.runId, list);
  }
  return laid;
}

function setList(runId: string, list: SteeringRequest[]): void {
  updateSteering((state) => (state.runs[runId] === list ? state : { ...state, runs: { ...state.runs, [runId]: list } }));
}

// A notice of the conversation's run control: a correction's, or a Stop's that failed.
export function addSteeringNotice(run: { journeyId: string; threadId: string }, notice: SteeringNotice): void {
  addNotice(run, notice);
}

function addNotice(run: { journeyId: string; threadId: string }, notice: SteeringNotice): void {
  const at = key(run.journeyId, run.threadId);
  updateSteering((state) => ({ ...state, notices: { ...state.notices, [at]: [...(state.notices[at] ?? []), notice].slice(-20) } }));
}

export function clearSteeringNotices(journeyId: string, threadId: string): void {
  const at = key(journeyId, threadId);
  updateSteering((state) => {
    if (!(at in state.notices)) return state;
    const notices = { ...state.notices };
    // eslint-disable-next-line @typescript-eslint/no-dynamic-delete
    delete notices[at];
    return { ...state, notices };
  });
}

const steerAnswer = z.object({
  requestId: z.string(),
  sequence: z.number(),
  status: z.string(),
});

export type TurnOutcome = "completed" | "cancelled" | "failed";

const terminalReasons: Record<TurnOutcome, TerminalReason> = {
  completed: "settled_without_application",
  cancelled: "cancelled",
  failed: "provider_failed",
};

// What steering needs of the other areas, wired where the conversation surface is.
export interface SteeringPorts {
  // The open view and the composer's pending file count at the moment of Steer.
  openView(): OpenView | null;
  pendingFileCount(): number;
  // The open conversation shows this snapshot of the run (while it is the one open).
  showConversation(conversation: DedicatedConversation): void;
  // The composer lets go of the text as Steer was pressed with it, once the request is
  // staged; what was typed since stays (the composer's clearDraftIfEqual).
  clearComposer(pressedText: string): void;
  setAttachmentProblem(text: string): void;
  // Mode "lifecycle"; rejects with the back end's text.
  saveLifecycle(conversation: DedicatedConversation): Promise<void>;
}

type Outcome = { kind: "admitted"; status: string } | { kind: "ended" } | { kind: "rejected"; reason: string };

export interface SteeringOptions {
  now?: () => number;
  sleep?: (ms: number) => Promise<void>;
}

export class Steering {
  private readonly now: () => number;
  private readonly sleep: (ms: number) => Promise<void>;
  // Runs with a correction being staged: a second press waits for none and stages nothing.
  private readonly staging = new Set<string>();

  constructor(
    private readonly ports: SteeringPorts,
    options: SteeringOptions = {},
  ) {
    this.now = options.now ?? Date.now;
    this.sleep = options.sleep ?? ((ms) => new Promise((resolve) => setTimeout(resolve, ms)));
  }

  private iso(): string {
    return new Date(this.now()).toISOString();
  }

  private save(conversation: DedicatedConversation): Promise<void> {
    return this.ports.saveLifecycle(conversation);
  }

  // The composer's Enter or the "Steer active turn" button. Answers once the request's
  // outcome is recorded (or at once when nothing was staged).
  async steer(composerText: string): Promise<void> {
    const text = composerText.trim();
    if (text === "") return;
    const run = steerableRun(rootStore.get().turn.entries, this.ports.openView());
    if (run === null) return;
    if (this.ports.pendingFileCount() > 0) {
      this.ports.setAttachmentProblem(t(steeringTexts.attachments));
      return;
    }
    if (this.staging.has(run.runId)) return;
    this.staging.add(run.runId);
    let request: SteeringRequest;
    try {
      request = await this.stage(run, text);
      this.ports.clearComposer(composerText);
    } catch (error: unknown) {
      addNotice(run, { kind: "warning", text: t("Steering was not staged: {cause}", { cause: shownError(error) }) });
      return;
    } finally {
      this.staging.delete(run.runId);
    }
    const outcome = await this.send(run, request);
    this.record(run, request, outcome);
  }

  // The request is saved before it is sent and before the composer lets the text go: a
  // save that fails leaves no request behind, so pressing Steer again cannot make a
  // second one for the same words.
  private async stage(run: RunAuthority, text: string): Promise<SteeringRequest> {
    const snapshot = entryOfRun(run.runId)?.conversationSnapshot ?? null;
    if (snapshot === null) throw new Error("steering_authority_mismatch");
    const staged = stageRequest(runList(run.runId, snapshot), snapshot, run, text, this.iso());
    const conversation = layOver(snapshot, run.runId, staged.list);
    await this.save(conversation);
    // Pi's queue may have moved the list on while the save was away.
    setList(run.runId, [...runList(run.runId, snapshot), staged.request]);
    this.publish(run);
    return staged.request;
  }

  private async send(run: RunAuthority, request: SteeringRequest): Promise<Outcome> {
    const started = this.now();
    const argument = {
      request: { schemaVersion: "0.1.0", requestId: request.requestId, sequence: request.sequence, text: request.text, runAuthority: run },
    };
    for (;;) {
      let status: string;
      try {
        const answer = decode(steerAnswer, await invoke("steer_pi_invocation", argument), steeringTexts.answerInvalid);
        status = answer.status;
      } catch (error: unknown) {
        return { kind: "rejected", reason: errorText(error) };
      }
      if (status !== "waiting") return { kind: "admitted", status };
      if (!runOngoing(entryOfRun(run.runId))) return { kind: "ended" };
      if (this.now() - started >= waitingLimitMs) return { kind: "rejected", reason: steeringTexts.notReady };
      await this.sleep(waitingPollMs);
    }
  }

  private record(run: RunAuthority, request: SteeringRequest, outcome: Outcome): void {
    const list = runList(run.runId);
    const current = list.find((each) => each.requestId === request.requestId);
    if (outcome.kind === "rejected") addNotice(run, { kind: "warning", text: t("Steering was rejected: {reason}", { reason: shownText(outcome.reason) }) });
    if (current?.status !== "pending") return;
    let next: SteeringRequest[];
    try {
      if (outcome.kind === "rejected") {
        next = changeStatus(list, request.requestId, run, { to: "rejected", at: this.iso(), rejectionReason: outcome.reason });
      } else if (outcome.kind === "admitted" && outcome.status === "accepted") {
        next = changeStatus(list, request.requestId, run, { to: "accepted", at: this.iso() });
      } else {
        return;
      }
    } catch (error: unknown) {
      console.warn(`steering outcome not recorded for ${request.requestId}: ${errorText(error)}`);
      return;
    }
    setList(run.runId, next);
    const published = this.publish(run);
    if (published !== null) this.save(published).catch(() => undefined);
  }

  private publish(run: RunAuthority): DedicatedConversation | null {
    const snapshot = entryOfRun(run.runId)?.conversationSnapshot ?? null;
    if (snapshot === null) return null;
    const conversation = withRunSteering(snapshot, run.runId);
    this.ports.showConversation(conversation);
    return conversation;
  }

  // Pi's steering queue changed: the texts that left it reached the agent.
  queueUpdate(run: RunAuthority, queued: readonly string[]): void {
    try {
      setList(run.runId, applyQueue(runList(run.runId), run, queued, this.iso()));
    } catch {
      // A change the table refuses leaves the previous list.
      return;
    }
    this.publish(run);
  }

  // The turn's agent events as the turn area hands them on (its `onAgentEvent`). At
  // "done" the run's entry has taken the event, so its agent run tells how the stream
  // ended: cancelled, failed with an error, or otherwise completed.
  onAgentEvent(run: RunAuthority, event: AgentEvent): void {
    if (event.type === "steering_queue") this.queueUpdate(run, event.queued);
    if (event.type === "done") {
      const status = entryOfRun(run.runId)?.agentRun.status;
      void this.settleRun(run, status === "cancelled" || status === "failed" ? status : "completed");
    }
  }

  // The turn ended with this outcome: the requests the session shows as received are
  // applied, the rest closed with the turn's reason. Answers the run's list.
  async settleRun(run: RunAuthority, outcome: TurnOutcome): Promise<SteeringRequest[]> {
    const list = runList(run.runId);
    if (!list.some(isLive)) return list;
    try {
      const entries = await this.readEntries(run, list);
      const applied = applyUserEntries(list, run, entries, this.heldElsewhere(run.runId));
      const closed = closeUnconsumed(applied, run, terminalReasons[outcome], this.iso());
      setList(run.runId, closed);
      this.publish(run);
      return closed;
    } catch (error: unknown) {
      addNotice(run, { kind: "diagnostic", text: `${steeringTexts.reconcile}${errorText(error)}` });
      return list;
    }
  }

  private heldElsewhere(runId: string): string[] {
    const snapshot = entryOfRun(runId)?.conversationSnapshot;
    return (snapshot?.steeringEvidence ?? []).flatMap((request) =>
      request.runId !== runId && request.piUserEntryId !== undefined ? [request.piUserEntryId] : [],
    );
  }

  // The session's user entries that the live requests among `requests` may have become,
  // page by page back to the oldest of them.
  private async readEntries(
    run: {
      journeyId: string;
      threadId: string;
      generation: number;
      piSessionId: string;
      piSessionFile: string;
    },
    requests: readonly SteeringRequest[],
  ): Promise<PiUserEntry[]> {
    const since = Math.min(...requests.filter(isLive).map((request) => Date.parse(request.createdAt)));
    return readUserEntriesSince(run, since, steeringTexts.entriesInvalid);
  }

  // A conversation opens: requests of earlier turns that the session now shows as
  // received become applied (a closed one too). Answers the changed conversation, saved
  // in mode "lifecycle", or null when nothing changed.
  async reapplyOnOpen(conversation: DedicatedConversation): Promise<DedicatedConversation | null> {
    const live = conversation.liveIdentity;
    const requests = conversation.steeringEvidence ?? [];
    const sessionFile = live.piSessionFile ?? "";
    if (requests.length === 0 || sessionFile === "" || (live.ostrelConversationId ?? "") === "" || (live.activationReceiptActivatedAt ?? "") === "") {
      return null;
    }
    const turns = conversation.reconciliation.turns.filter(
      (turn): turn is typeof turn & { runId: string } =>
        (turn.runId ?? "") !== "" &&
        (turn.harness.userMessageId ?? "") !== "" &&
        (turn.harness.assistantMessageId ?? "") !== "" &&
        requests.some((request) => request.runId === turn.runId && isLive(request)),
    );
    if (turns.length === 0) return null;
    const entries = await this.readEntries(
      {
        journeyId: conversation.journeyId,
        threadId: conversation.id,
        generation: live.generation,
        piSessionId: live.piSessionId,
        piSessionFile: sessionFile,
      },
      requests,
    );
    let list: SteeringRequest[] = requests;
    for (const turn of turns) {
      const ref: RunRef = { runId: turn.runId, turnId: turn.turnId };
      try {
        list = applyUserEntries(list, ref, entries);
      } catch {
        // A turn whose requests the table refuses keeps them as they are.
      }
    }
    if (list.every((request, at) => request === requests[at])) return null;
    const changed = { ...conversation, steeringEvidence: list };
    await this.save(changed);
    return changed;
  }
}
