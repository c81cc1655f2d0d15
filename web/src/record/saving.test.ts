import { beforeEach, describe, expect, it, vi } from "vitest";

import { resetRootStore, updateRecord } from "../store";
import { FakeShell } from "../testing/fakeShell";
import { conversation, readyThread, runAuthority, storedJson } from "./fixtures";
import { foreignStoredRecord, openThreadConversation } from "./making";
import { readiness } from "./readiness";
import {
  isSetAside,
  lifecycleSavesIdle,
  loadStoredConversation,
  openThread,
  recordSetAside,
  saveConversation,
  saveLifecycle,
  sendWaitingLifecycleSaves,
  startLifecycleSaving,
  type SaveOptions,
} from "./saving";
import { initialOccupancyView } from "./state";
import type { OccupancyView } from "./types";

const thread = readyThread();
const request = { journeyId: "garden", generation: 2, threadId: thread.threadId };
const known: OccupancyView = { ...initialOccupancyView, status: "known", limit: 4, journeyWorkspaceShare: 2, processCapacityInUse: 0 };
const calm = { threadReady: true, anyRunBusy: false, occupancy: known };

let shell: FakeShell;
beforeEach(() => {
  resetRootStore();
  shell = new FakeShell().install();
  shell.resolves("save_dedicated_journey_conversation", null);
});

function saves() {
  return shell.calls.filter((call) => call.command === "save_dedicated_journey_conversation").map((call) => call.args as Record<string, unknown>);
}

// The length of each saved record's message list, in the order the saves were sent.
function messageCounts() {
  return saves().map((args) => (JSON.parse(String(args.payload)) as { conversation: { messages: unknown[] } }).conversation.messages.length);
}

describe("saving a conversation", () => {
  const run = runAuthority(1);

  it.each<[string, SaveOptions, Record<string, unknown>]>([
    ["lifecycle", { mode: "lifecycle" }, { mode: "lifecycle" }],
    ["admitted_pre_frontier", { mode: "admitted_pre_frontier", runAuthority: run }, { mode: "admitted_pre_frontier", runAuthority: run }],
    ["active_pre_frontier", { mode: "active_pre_frontier", runAuthority: run }, { mode: "active_pre_frontier", runAuthority: run }],
    [
      "generation_scoped_post_frontier",
      { mode: "generation_scoped_post_frontier", runAuthority: run, outboxItemId: run.turnId, outboxConversationId: run.ostrelConversationId },
      { mode: "generation_scoped_post_frontier", runAuthority: run, outboxItemId: run.turnId, outboxConversationId: run.ostrelConversationId },
    ],
  ])("sends mode %s with what it needs", async (_, options, expected) => {
    const made = { ...conversation(1), responsePersonas: { a: "p" } };
    await saveConversation(made, { ...options, savedAt: "2026-03-01T12:00:00.000Z" });
    const [args] = saves();
    expect(Object.keys(args ?? {}).sort()).toEqual(["generation", "journeyId", "payload", ...Object.keys(expected)].sort());
    expect(args).toMatchObject({ journeyId: "garden", generation: 2, ...expected });
    const payload = JSON.parse(String(args?.payload)) as { schemaVersion: string; savedAt: string; conversation: Record<string, unknown> };
    expect(payload.schemaVersion).toBe("0.9.0");
    expect(payload.savedAt).toBe("2026-03-01T12:00:00.000Z");
    expect("responsePersonas" in payload.conversation).toBe(false);
  });

  it.each<[string, SaveOptions]>([
    ["a lifecycle save with a run", { mode: "lifecycle", runAuthority: run }],
    ["a turn save without its run", { mode: "active_pre_frontier" }],
    ["a receipt save without its outbox item", { mode: "generation_scoped_post_frontier", runAuthority: run }],
  ])("refuses %s without calling the back end", async (_, options) => {
    await expect(saveConversation(conversation(1), options)).rejects.toThrow(`conversation_save_mode_invalid:${options.mode}`);
    expect(saves()).toEqual([]);
  });

  it("passes the back end's refusal on", async () => {
    shell.rejects("save_dedicated_journey_conversation", "dedicated_projection_current_turn_mismatch");
    await expect(saveConversation(conversation(1), { mode: "admitted_pre_frontier", runAuthority: run })).rejects.toThrow(
      "dedicated_projection_current_turn_mismatch",
    );
  });
});

describe("a damaged stored record", () => {
  it.each([
    ["text that is not JSON", () => shell.resolves("load_dedicated_journey_conversation", "{\"schemaVersion\":")],
    ["a record of another Pi session", () => {
      const document = storedJson();
      ((document.conversation as { reconciliation: { authority: Record<string, unknown> } }).reconciliation.authority).piSessionId = "pi-x";
      shell.resolves("load_dedicated_journey_conversation", JSON.stringify(document));
    }],
    ["a file the back end finds invalid", () => shell.rejects("load_dedicated_journey_conversation", "dedicated_projection_invalid")],
  ])("(%s) is set aside: the thread opens empty, Send waits, and nothing is saved over it", async (_, answer) => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    answer();
    const read = await loadStoredConversation(request);
    const opened = openThreadConversation(thread, read);
    expect(opened.conversation.messages).toEqual([]);
    expect(opened.damaged).not.toBeNull();
    expect(isSetAside("garden", thread.threadId, 2)).toBe(true);
    expect(warn).toHaveBeenCalled();

    expect(saveLifecycle(opened.conversation, calm)).toBe(false);
    await expect(saveConversation(opened.conversation, { mode: "lifecycle" })).rejects.toThrow(recordSetAside);
    await expect(saveConversation(opened.conversation, { mode: "admitted_pre_frontier", runAuthority: runAuthority(1) })).rejects.toThrow(recordSetAside);
    expect(saves()).toEqual([]);

    const answerReadiness = readiness({
      threadReady: true,
      recordDamaged: true,
      workspace: { journeyId: "garden", threadId: thread.threadId },
      liveTurn: false,
      runtimeBound: true,
      occupancy: known,
      recoveryInspection: false,
      compactionActive: false,
      syncPending: false,
    });
    expect(answerReadiness).toMatchObject({ send: false, condition: "conversation_authority_unavailable" });
    expect(answerReadiness.notice?.title).toBe("This conversation's saved record could not be read");
    warn.mockRestore();
  });

  it("is released once the stored record reads back again", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    shell.resolves("load_dedicated_journey_conversation", "[]");
    await loadStoredConversation(request);
    shell.resolves("load_dedicated_journey_conversation", JSON.stringify(storedJson()));
    const read = await loadStoredConversation(request);
    expect(read.kind).toBe("accepted");
    expect(isSetAside("garden", thread.threadId, 2)).toBe(false);
    expect(openThreadConversation(thread, read).conversation.messages).toHaveLength(2);
    warn.mockRestore();
  });

  it("of the thread's generation but another activation is kept as well", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    shell.resolves("load_dedicated_journey_conversation", JSON.stringify(storedJson()));
    const later = readyThread({ activationReceiptActivatedAt: "2026-03-01T08:00:00.000Z" });
    const opened = await openThread(later);
    expect(opened).toMatchObject({ damaged: foreignStoredRecord, conversation: { messages: [] } });
    expect(saveLifecycle(opened.conversation, calm)).toBe(false);
    expect(saves()).toEqual([]);
    warn.mockRestore();
  });

  it("is not in the way of a record that is exactly the generation's", async () => {
    shell.resolves("load_dedicated_journey_conversation", JSON.stringify(storedJson()));
    const opened = await openThread(thread, { journeyThread: true });
    expect(opened).toMatchObject({ damaged: null });
    expect(opened.conversation.messages).toHaveLength(2);
    expect(shell.calls[0]?.args).toEqual({ journeyId: "garden", generation: 2 });
    expect(saveLifecycle(opened.conversation, calm)).toBe(true);
    await lifecycleSavesIdle();
    expect(saves()).toHaveLength(1);
  });

  it("does not hide a failed read: it rejects with the back end's text", async () => {
    shell.rejects("load_dedicated_journey_conversation", "dedicated_projection_unavailable");
    await expect(loadStoredConversation(request)).rejects.toThrow("dedicated_projection_unavailable");
    expect(isSetAside("garden", thread.threadId, 2)).toBe(false);
  });
});

describe("lifecycle saves", () => {
  it.each([
    ["the thread is not ready", { ...calm, threadReady: false }],
    ["a run is busy", { ...calm, anyRunBusy: true }],
    ["the occupancy is not known", { ...calm, occupancy: { ...known, status: "reconciling" as const } }],
  ])("wait while %s", (_, conditions) => {
    expect(saveLifecycle(conversation(1), conditions)).toBe(false);
  });

  it("wait while a lease is active, and go one at a time with only the newest waiting", async () => {
    const active = {
      ...known,
      entries: [
        {
          authority: runAuthority(1).eventAuthority,
          leasePhase: "running" as const,
          processCapacityState: "running" as const,
          cancellationState: "none" as const,
          terminalState: "open" as const,
        },
      ],
    };
    expect(saveLifecycle(conversation(1), { ...calm, occupancy: active })).toBe(false);

    const answers = shell.defers("save_dedicated_journey_conversation");
    expect(saveLifecycle(conversation(1), calm)).toBe(true);
    await vi.waitFor(() => {
      expect(saves()).toHaveLength(1);
    });
    expect(saveLifecycle(conversation(2), calm)).toBe(true);
    expect(saveLifecycle(conversation(3), calm)).toBe(true);
    await new Promise((resolve) => setTimeout(resolve, 300));
    expect(saves()).toHaveLength(1);
    answers[0]?.resolve(null);
    await vi.waitFor(() => {
      expect(saves()).toHaveLength(2);
    });
    answers[1]?.resolve(null);
    await lifecycleSavesIdle();
    expect(messageCounts()).toEqual([2, 6]);
  });

  it("are written out after the frame, and before any later save of the record", async () => {
    const run = runAuthority(1);
    const modes = () => saves().map((args) => args.mode);

    // Not in the task that asked: that one has its own drawing to do.
    expect(saveLifecycle(conversation(1), calm)).toBe(true);
    expect(saveLifecycle(conversation(2), calm)).toBe(true);
    expect(saves()).toEqual([]);
    await lifecycleSavesIdle();
    expect(modes()).toEqual(["lifecycle"]);
    expect(messageCounts()).toEqual([4]);

    // A turn's save while one still waits: the waiting one is sent first, and only once.
    expect(saveLifecycle(conversation(3), calm)).toBe(true);
    await saveConversation(conversation(1), { mode: "admitted_pre_frontier", runAuthority: run });
    expect(modes()).toEqual(["lifecycle", "lifecycle", "admitted_pre_frontier"]);
    expect(messageCounts()).toEqual([4, 6, 2]);
    await lifecycleSavesIdle();
    expect(saves()).toHaveLength(3);

    // The quit sends the waiting ones at once.
    expect(saveLifecycle(conversation(4), calm)).toBe(true);
    sendWaitingLifecycleSaves();
    expect(messageCounts()).toEqual([4, 6, 2, 8]);
    await lifecycleSavesIdle();
    expect(saves()).toHaveLength(4);
  });

  it("land before a later save of the record also when one is already on its way", async () => {
    const run = runAuthority(1);

    // One sent early by a turn's save, its frame not come yet, and a newer one asked for:
    // the next turn's save sends the newer one first, and does not wait for the frame.
    expect(saveLifecycle(conversation(1), calm)).toBe(true);
    await saveConversation(conversation(2), { mode: "admitted_pre_frontier", runAuthority: run });
    expect(saveLifecycle(conversation(3), calm)).toBe(true);
    await saveConversation(conversation(4), { mode: "active_pre_frontier", runAuthority: run });
    expect(messageCounts()).toEqual([2, 4, 6, 8]);

    // One still being stored and a newer one waiting behind it: the turn's save is handed
    // over only after both have landed.
    const answers = shell.defers("save_dedicated_journey_conversation");
    expect(saveLifecycle(conversation(5), calm)).toBe(true);
    await vi.waitFor(() => {
      expect(saves()).toHaveLength(5);
    });
    expect(saveLifecycle(conversation(6), calm)).toBe(true);
    const turnSave = saveConversation(conversation(7), { mode: "active_pre_frontier", runAuthority: run });
    await new Promise((resolve) => setTimeout(resolve, 20));
    expect(saves()).toHaveLength(5);
    answers[0]?.resolve(null);
    await vi.waitFor(() => {
      expect(saves()).toHaveLength(6);
    });
    answers[1]?.resolve(null);
    await vi.waitFor(() => {
      expect(saves()).toHaveLength(7);
    });
    answers[2]?.resolve(null);
    await turnSave;
    expect(messageCounts()).toEqual([2, 4, 6, 8, 10, 12, 14]);
    expect(saves().map((args) => args.mode).slice(4)).toEqual(["lifecycle", "lifecycle", "active_pre_frontier"]);
    await lifecycleSavesIdle();
    expect(saves()).toHaveLength(7);
  });

  it("tell a failure to the console only", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    shell.rejects("save_dedicated_journey_conversation", "dedicated_projection_unavailable");
    saveLifecycle(conversation(1), calm);
    await lifecycleSavesIdle();
    expect(warn).toHaveBeenCalledWith("Could not persist dedicated Journey projection.");
    warn.mockRestore();
  });
});

describe("the open conversation", () => {
  it("is saved in mode lifecycle when it changes, not when something else does", async () => {
    let open: ReturnType<typeof conversation> | null = null;
    updateRecord((slice) => ({ ...slice, occupancy: known }));
    const release = startLifecycleSaving(() => ({ conversation: open, threadReady: true, anyRunBusy: false }));
    open = conversation(1);
    updateRecord((slice) => ({ ...slice }));
    await lifecycleSavesIdle();
    updateRecord((slice) => ({ ...slice }));
    await lifecycleSavesIdle();
    expect(saves().map((args) => args.mode)).toEqual(["lifecycle"]);
    release();
    open = conversation(2);
    updateRecord((slice) => ({ ...slice }));
    await lifecycleSavesIdle();
    expect(saves()).toHaveLength(1);
  });
});
