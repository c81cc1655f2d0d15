// The identity records of one turn: its identifiers, the turn correlation, the run
// authority, the settlement authority and the run identity, and how they compare.
import type {
  ActiveGeneration,
  LiveIdentity,
  RunAuthority,
  RunIdentity,
  RunWorkspace,
  SettlementAuthority,
  TurnCorrelation,
  TurnIdentifiers,
  TurnJournalAuthority,
  TurnThread,
} from "./types";
import { t, type SimpleKey } from "../texts";

export const threadNotReady: SimpleKey = "The Journey's conversation is not ready to take a message yet.";

// The ids carry the time they were made (the back end reads it back out of them), so a
// clock that steps back or two sends in one millisecond would give a turn the ids of an
// earlier one; each reading is therefore kept after the one before it.
let lastReading = 0;

function nextReading(now: number): number {
  lastReading = now > lastReading ? now : lastReading + 1;
  return lastReading;
}

export function makeTurnIdentifiers(now: () => number = Date.now): TurnIdentifiers {
  const user = new Date(nextReading(now())).toISOString();
  const assistant = new Date(nextReading(now())).toISOString();
  const runId = `agent-run-${new Date(nextReading(now())).toISOString()}`;
  return {
    userMessageId: `user-${user}`,
    assistantMessageId: `assistant-${assistant}`,
    runId,
    turnId: `turn-${runId}`,
  };
}

export function buildTurnCorrelation(thread: TurnThread, ids: TurnIdentifiers): TurnCorrelation {
  if (!thread.ready || thread.active.status !== "ready") throw new Error(t(threadNotReady));
  const { active } = thread;
  const activatedAt = active.activationReceiptActivatedAt;
  if (activatedAt === undefined) throw new Error(t(threadNotReady));
  return {
    schemaVersion: "0.2.0",
    journeyId: thread.journeyId,
    threadId: thread.threadId,
    harnessConversationId: thread.threadId,
    piSessionId: active.piSessionId,
    ostrelConversationId: active.ostrelConversationId,
    generation: active.generation,
    activationReceiptActivatedAt: activatedAt,
    turnId: ids.turnId,
    runId: ids.runId,
    harnessUserMessageId: ids.userMessageId,
    harnessAssistantMessageId: ids.assistantMessageId,
  };
}

function present(value: string | undefined | null): value is string {
  return typeof value === "string" && value.length > 0;
}

function check(condition: boolean, code: string): void {
  if (!condition) throw new Error(code);
}

// The checks run in a fixed order; the first that fails names the error.
export function buildRunAuthority(
  correlation: TurnCorrelation,
  live: LiveIdentity,
  active?: ActiveGeneration | null,
): RunAuthority {
  check((correlation.schemaVersion as string) === "0.2.0", "run_authority_correlation_schema_unsupported");
  check(present(correlation.threadId), "run_authority_thread_missing");
  check(present(correlation.ostrelConversationId), "run_authority_ostrel_conversation_missing");
  check(present(correlation.activationReceiptActivatedAt), "run_authority_activation_receipt_missing");
  const sessionFile = present(active?.piSessionFile) ? active.piSessionFile : live.piSessionFile;
  if (!present(sessionFile)) throw new Error("run_authority_pi_session_file_missing");

  check(correlation.journeyId === live.journeyId, "run_authority_journey_mismatch");
  check(
    correlation.harnessConversationId === live.harnessConversationId && correlation.threadId === live.harnessConversationId,
    "run_authority_thread_mismatch",
  );
  check(correlation.generation === live.generation, "run_authority_generation_mismatch");
  check(correlation.piSessionId === live.piSessionId, "run_authority_pi_session_mismatch");
  check(correlation.ostrelConversationId === live.ostrelConversationId, "run_authority_ostrel_conversation_mismatch");
  check(
    correlation.activationReceiptActivatedAt === live.activationReceiptActivatedAt,
    "run_authority_activation_receipt_mismatch",
  );

  if (active !== undefined && active !== null) {
    check(active.status === "ready", "run_authority_generation_not_ready");
    check(active.generation === live.generation, "run_authority_generation_mismatch");
    check(active.piSessionId === live.piSessionId, "run_authority_pi_session_mismatch");
    check(active.piSessionFile === live.piSessionFile, "run_authority_pi_session_file_mismatch");
    check(active.ostrelConversationId === live.ostrelConversationId, "run_authority_ostrel_conversation_mismatch");
    check(
      active.activationReceiptActivatedAt === live.activationReceiptActivatedAt,
      "run_authority_activation_receipt_mismatch",
    );
  }

  const eventAuthority: TurnJournalAuthority = Object.freeze({
    schemaVersion: "0.1.0",
    journeyId: correlation.journeyId,
    runId: correlation.runId,
    turnId: correlation.turnId,
    threadId: correlation.threadId,
    generation: correlation.generation,
    piSessionId: correlation.piSessionId,
    ostrelConversationId: correlation.ostrelConversationId,
    harnessUserMessageId: correlation.harnessUserMessageId,
    harnessAssistantMessageId: correlation.harnessAssistantMessageId,
  });
  return Object.freeze({
    schemaVersion: "0.1.0",
    correlation: Object.freeze({ ...correlation }),
    journeyId: correlation.journeyId,
    runId: correlation.runId,
    turnId: correlation.turnId,
    threadId: correlation.threadId,
    harnessConversationId: correlation.harnessConversationId,
    generation: correlation.generation,
    piSessionId: correlation.piSessionId,
    piSessionFile: sessionFile,
    ostrelConversationId: correlation.ostrelConversationId,
    activationReceiptActivatedAt: correlation.activationReceiptActivatedAt,
    harnessUserMessageId: correlation.harnessUserMessageId,
    harnessAssistantMessageId: correlation.harnessAssistantMessageId,
    eventAuthority,
  });
}

export function buildSettlementAuthority(run: RunAuthority): SettlementAuthority {
  return Object.freeze({
    schemaVersion: "0.1.0",
    runAuthority: run,
    journeyId: run.journeyId,
    runId: run.runId,
    turnId: run.turnId,
    threadId: run.threadId,
    generation: run.generation,
    piSessionId: run.piSessionId,
    piSessionFile: run.piSessionFile,
    ostrelConversationId: run.ostrelConversationId,
    harnessUserMessageId: run.harnessUserMessageId,
    harnessAssistantMessageId: run.harnessAssistantMessageId,
  });
}

// The ids that name one turn in a journal authority: every field but its schema version
// and its generation, each a text.
export const turnAuthorityIds = [
  "journeyId",
  "runId",
  "turnId",
  "threadId",
  "piSessionId",
  "ostrelConversationId",
  "harnessUserMessageId",
  "harnessAssistantMessageId",
] as const;

// The fields that name one turn in a journal authority (all but its schema version).
export const turnAuthorityFields = [...turnAuthorityIds, "generation"] as const;

// `received` comes from outside (an event, a lease), so it is checked as it stands.
export function eventAuthoritiesEqual(received: unknown, expected: TurnJournalAuthority): boolean {
  if (typeof received !== "object" || received === null) return false;
  const value = received as Record<string, unknown>;
  return value.schemaVersion === "0.1.0" && turnAuthorityFields.every((field) => value[field] === expected[field]);
}

export function liveRunIdentity(authority: RunAuthority): RunIdentity {
  return Object.freeze({ mode: "live", authority });
}

export function mockRunIdentity(journeyId: string, runId: string): RunIdentity {
  return Object.freeze({ mode: "mock", journeyId, runId });
}

export function sameRun(a: RunIdentity, b: RunIdentity): boolean {
  if (a.mode === "live" && b.mode === "live") return eventAuthoritiesEqual(a.authority.eventAuthority, b.authority.eventAuthority);
  if (a.mode === "mock" && b.mode === "mock") return a.journeyId === b.journeyId && a.runId === b.runId;
  return false;
}

export function runWorkspace(identity: RunIdentity): RunWorkspace {
  return identity.mode === "live"
    ? { journeyId: identity.authority.journeyId, threadId: identity.authority.threadId }
    : { journeyId: identity.journeyId, threadId: null };
}

export function workspaceKey(workspace: RunWorkspace): string {
  return `${workspace.journeyId}|${workspace.threadId ?? ""}`;
}

// The ready active generation of a thread record's generation, in the shape the run
// authority reads (the activation time is the receipt's).
export function activeGenerationOf(generation: {
  generation: number;
  status: string;
  piSessionId: string;
  ostrelConversationId: string;
  piSessionFile?: unknown;
  activationReceipt?: unknown;
}): ActiveGeneration {
  const receipt = generation.activationReceipt;
  const activatedAt =
    typeof receipt === "object" && receipt !== null ? (receipt as Record<string, unknown>).activatedAt : undefined;
  return {
    generation: generation.generation,
    status: generation.status,
    piSessionId: generation.piSessionId,
    ostrelConversationId: generation.ostrelConversationId,
    ...(typeof generation.piSessionFile === "string" && generation.piSessionFile.trim() !== ""
      ? { piSessionFile: generation.piSessionFile }
      : {}),
    ...(typeof activatedAt === "string" ? { activationReceiptActivatedAt: activatedAt } : {}),
  };
}

// The thread as the Journeys area classifies it ("ready" with its record and active
// generation, or any other state), in the shape a turn's identity is made from.
export function turnThreadOf(
  journeyId: string,
  view: {
    kind: string;
    thread?: { threadId: string; journeyId: string };
    active?: Parameters<typeof activeGenerationOf>[0];
  },
): TurnThread {
  if (view.kind !== "ready" || view.thread === undefined || view.active === undefined) return { ready: false, journeyId };
  return { ready: true, journeyId: view.thread.journeyId, threadId: view.thread.threadId, active: activeGenerationOf(view.active) };
}
