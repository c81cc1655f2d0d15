// For the page tests: a stand-in for the back end of a turn (the journal, the dedicated
// conversation store, the process registry and the outbox) behind the fake window shell,
// answering as the commands do, with Pi's events played on start.
import { FakeShell } from "../testing/fakeShell";
import type { TurnThread } from "../record";

type Json = Record<string, unknown>;
type Handler = (args: Json) => unknown;

export const thread: TurnThread = {
  ready: true,
  journeyId: "travel",
  threadId: "thread-1",
  active: {
    generation: 1,
    status: "ready",
    piSessionId: "session-1",
    piSessionFile: "/data/pi-sessions/session-1.jsonl",
    ostrelConversationId: "companion-1",
    activationReceiptActivatedAt: "2026-01-01T00:00:00.000Z",
  },
};

export const line = (value: unknown) => `${JSON.stringify(value)}\n`;

// Pi's output of a turn that answers `text`, as one stdout line per event.
export function answerLines(text: string): string[] {
  const usage = { input: 10, output: 2, cacheRead: 0, cacheWrite: 0, totalTokens: 12 };
  return [
    line({ type: "agent_start" }),
    line({ type: "message_start", message: { role: "assistant", content: [] } }),
    ...(text.match(/.{1,6}/gs) ?? []).map((delta) => line({ type: "message_update", usage, assistantMessageEvent: { type: "text_delta", delta } })),
    line({ type: "message_end", message: { role: "assistant", content: [{ type: "text", text }], usage } }),
    line({ type: "agent_end", messages: [] }),
    line({ type: "agent_settled", aborted: false }),
  ];
}

export interface Play {
  // stdout lines, stderr lines and error texts, in order, as [kind, content].
  events: [string, string][];
  outcome: "completed" | "cancelled" | "spawn_failed" | "process_died" | "provider_failed";
  assistantText?: string;
  // The journal kept only the start of the answer.
  assistantTextTruncated?: boolean;
  providerFailure?: string;
  // Pi never ends on its own (a cancel ends it).
  hang?: boolean;
  // Each event comes a frame after the one before, as lines Pi writes apart in time do;
  // otherwise all come in one task, as lines read together do.
  apart?: boolean;
}

// The turn journal's transition and the Pi invocations' inspection and lease release, as
// the back end answers them over a fake's own journal records and leases.
export function answerJournalAndLeases(on: (command: string, handler: Handler) => void, fake: { records: Json[]; leases: Json[] }): void {
  on("transition_turn_journal", (args) => {
    const request = args.request as Json;
    const record = fake.records.find((r) => (r.authority as Json).runId === (args.runAuthority as Json).runId);
    if (record === undefined) throw new Error("turn_journal_record_missing");
    if (record.revision !== request.expectedRevision || record.phase !== request.expectedPhase) throw new Error("turn_journal_stale_revision");
    record.phase = request.nextPhase;
    record.revision = (record.revision as number) + 1;
    return record;
  });
  on("inspect_pi_invocations", () => ({
    schemaVersion: "0.1.0",
    limit: 4,
    journeyWorkspaceShare: 3,
    processCapacityInUse: fake.leases.filter((l) => l.processCapacityState !== "released").length,
    entries: fake.leases,
  }));
  on("release_pi_invocation_lease", (args) => {
    const before = fake.leases.length;
    fake.leases = fake.leases.filter((l) => (l.authority as Json).runId !== args.runId);
    return { journeyId: args.journeyId, runId: args.runId, status: before === fake.leases.length ? "already_released" : "released" };
  });
}

export class TurnBackEnd extends FakeShell {
  readonly scripted = new Map<string, Handler>();
  records: Json[] = [];
  stored: string | null = null;
  saves: { mode: unknown; payload: Json }[] = [];
  outbox: Json[] = [];
  leases: Json[] = [];
  timings: Json[] = [];
  play: Play = { events: [], outcome: "completed", assistantText: "" };
  private running: Json | null = null;

  constructor() {
    super();
    const on = (command: string, handler: Handler) => this.scripted.set(command, handler);
    on("load_dedicated_journey_conversation", () => this.stored);
    on("load_dedicated_journey_conversation_metadata", () => {
      if (this.stored === null) return null;
      const document = JSON.parse(this.stored) as { conversation: Json };
      return JSON.stringify({ ...document, conversation: { ...document.conversation, messages: [] } });
    });
    on("save_dedicated_journey_conversation", (args) => {
      const payload = JSON.parse(args.payload as string) as Json;
      this.saves.push({ mode: args.mode, payload });
      if (this.stored !== null) {
        // As the store does: messages and their evidence a lagging document no longer
        // carries come forward from the stored file.
        const kept = (JSON.parse(this.stored) as { conversation: Json }).conversation;
        const incoming = payload.conversation as Json;
        // A receipt goes into the stored document, which keeps all the rest (the receipt's
        // document is built on the metadata view, which holds little else).
        if (args.mode === "generation_scoped_post_frontier") payload.conversation = { ...kept, reconciliation: incoming.reconciliation };
        const messages = incoming.messages as Json[];
        const before = kept.messages as Json[];
        const first = messages.length === 0 ? before.length : before.findIndex((m) => m.id === messages[0]?.id);
        if (first > 0) {
          incoming.messages = [...before.slice(0, first), ...messages];
          incoming.terminalAgentActionEvidence = {
            ...(kept.terminalAgentActionEvidence as Json | undefined),
            ...(incoming.terminalAgentActionEvidence as Json | undefined),
          };
        }
      }
      this.stored = JSON.stringify(payload);
      return null;
    });
    on("list_turn_journal", () => ({ schemaVersion: "0.1.0", records: this.records, savedAt: "2026-01-02T00:00:00.000Z" }));
    answerJournalAndLeases(on, this);
    on("load_conversation_segments", () => null);
    on("enqueue_ostrel_append_item", (args) => {
      this.outbox.push(JSON.parse(args.payload as string) as Json);
      return null;
    });
    on("append_ostrel_outbox_item", (args) => {
      const item = this.outbox.find((i) => i.itemId === args.itemId);
      if (item === undefined) throw new Error("ostrel_append_item_missing");
      return {
        schemaVersion: "1.0.0",
        status: "accepted",
        conversationId: item.conversationId,
        journeyId: item.journeyId,
        insertedCount: 2,
        existingCount: 0,
        messages: (item.messages as Json[]).map((m) => ({ id: m.id, state: "inserted" })),
      };
    });
    on("acknowledge_ostrel_append_item", (args) => {
      this.outbox = this.outbox.filter((i) => i.itemId !== args.itemId);
      return { status: "acknowledged" };
    });
    on("append_settlement_timing", (args) => {
      this.timings.push(args.record as Json);
      return null;
    });
    on("start_pi_invocation", (args) => {
      this.start(args.runAuthority as Json);
      return null;
    });
    on("cancel_pi_invocation", () => {
      const running = this.running;
      if (running === null) throw new Error("The targeted Pi invocation is not running.");
      this.play = { ...this.play, outcome: "cancelled", hang: false };
      setTimeout(() => {
        this.emitEvent(running, "cancelled", "Pi invocation cancelled.");
        this.end(running);
      }, 0);
      return null;
    });
  }

  // One stored record per thread, as the store keeps them, in place of the one record the
  // tests of a single conversation share: `stored` is the record of the call's thread while
  // the call runs. A call that names no thread is of the Journey's own one.
  keepRecordsPerThread(): this {
    const records = new Map<string, string | null>();
    const threadOf = (args: Json) => {
      if (typeof args.threadId === "string") return args.threadId;
      if (typeof args.payload === "string") return (JSON.parse(args.payload) as { conversation: { id: string } }).conversation.id;
      return `journey-thread-${String(args.journeyId)}`;
    };
    for (const command of ["save_dedicated_journey_conversation", "load_dedicated_journey_conversation", "load_dedicated_journey_conversation_metadata"]) {
      const handler = this.scripted.get(command);
      if (handler === undefined) throw new Error(`${command} has no handler to keep per thread`);
      this.scripted.set(command, (args) => {
        this.stored = records.get(threadOf(args)) ?? null;
        const answer = handler(args);
        records.set(threadOf(args), this.stored);
        return answer;
      });
    }
    return this;
  }

  // A handler answers with its value, or rejects with what it throws.
  on(command: string, handler: Handler): this {
    this.scripted.set(command, handler);
    return this;
  }

  override invoke(command: string, args?: Record<string, unknown> | Uint8Array): Promise<unknown> {
    const handler = this.scripted.get(command);
    if (handler === undefined) return super.invoke(command, args);
    this.calls.push({ command, args });
    try {
      return Promise.resolve(handler((args ?? {}) as Json));
    } catch (error: unknown) {
      return Promise.reject(error instanceof Error ? error : new Error(String(error)));
    }
  }

  // Pi ends the running turn on its own, with this outcome (the play's by default).
  finishRun(outcome: Play["outcome"] = this.play.outcome): void {
    const running = this.running;
    if (running === null) throw new Error("no turn is running");
    this.play = { ...this.play, outcome, hang: false };
    this.end(running);
  }

  commands(): string[] {
    return this.calls.map((call) => call.command);
  }

  private eventAuthority(run: Json): Json {
    return run.eventAuthority as Json;
  }

  private emitEvent(run: Json, kind: string, content: string): void {
    this.emit("tesselin-pi-process", { kind, content, authority: this.eventAuthority(run) });
  }

  private start(run: Json): void {
    const authority = this.eventAuthority(run);
    this.records.push({
      authority,
      phase: "admitted",
      terminalOutcome: null,
      terminalEvidence: null,
      revision: 1,
      createdAt: "2026-01-02T00:00:00.000Z",
      updatedAt: "2026-01-02T00:00:00.000Z",
    });
    this.leases.push({ authority, leasePhase: "running", processCapacityState: "running", cancellationState: "none", terminalState: "open" });
    this.running = run;
    const play = this.play;
    const finish = () => {
      if (play.hang !== true) this.end(run);
    };
    setTimeout(() => {
      this.emitEvent(run, "started", "Starting Pi");
      if (play.apart !== true) {
        for (const [kind, content] of play.events) this.emitEvent(run, kind, content);
        finish();
        return;
      }
      const next = (at: number) => {
        const event = play.events[at];
        if (event === undefined) {
          finish();
          return;
        }
        this.emitEvent(run, event[0], event[1]);
        requestAnimationFrame(() => {
          next(at + 1);
        });
      };
      next(0);
    }, 0);
  }

  private end(run: Json): void {
    const authority = this.eventAuthority(run);
    const record = this.records.find((r) => (r.authority as Json).runId === authority.runId);
    const play = this.play;
    if (record !== undefined) {
      record.phase = "terminal_durable";
      record.terminalOutcome = play.outcome;
      record.revision = (record.revision as number) + 1;
      record.terminalEvidence = {
        piExecution:
          play.outcome === "completed"
            ? {
                userEntryId: "e0000002",
                assistantEntryId: "e0000003",
                leafEntryId: "e0000003",
                entryCount: 3,
                assistantText: play.assistantText ?? "",
                assistantTextTruncated: play.assistantTextTruncated ?? false,
                startedAt: "2026-01-02T00:00:01.000Z",
                committedAt: "2026-01-02T00:00:02.000Z",
              }
            : null,
        providerFailure: play.providerFailure === undefined ? null : { message: play.providerFailure, truncated: false },
      };
    }
    for (const lease of this.leases) {
      if ((lease.authority as Json).runId === authority.runId) {
        lease.leasePhase = "finalizing";
        lease.processCapacityState = "released";
        lease.terminalState = play.outcome;
        if (play.outcome === "cancelled") lease.cancellationState = "requested";
      }
    }
    this.running = null;
    this.emitEvent(run, "done", "Pi invocation finished.");
  }
}
