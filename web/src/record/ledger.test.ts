import { describe, expect, it } from "vitest";

import { conversation, turnIds, withTurn } from "./fixtures";
import { beginTurn, commitHarnessTurn, commitOstrel, commitPi, failSide, markOstrelPending, type PiCommitInput } from "./ledger";
import { placeholderConversation } from "./making";
import type { ReconciliationLedger } from "./types";

const ids = turnIds(1);
const later = "2026-03-01T10:05:00.000Z";

function piCommit(change: Partial<PiCommitInput> = {}): PiCommitInput {
  return {
    turnId: ids.turnId,
    userEntryId: "entry-u1",
    assistantEntryId: "entry-a1",
    leafEntryId: "entry-a1",
    entryCount: 7,
    sessionFile: "/home/u/.pi/sessions/garden-2.jsonl",
    committedAt: later,
    ...change,
  };
}

function ledger(turns = 1): ReconciliationLedger {
  return conversation(turns).reconciliation;
}

describe("the ledger", () => {
  it("begins a turn with every side pending, once per run", () => {
    const begun = ledger(1);
    expect(begun.classification).toBe("commit_pending");
    expect(begun.turns[0]).toMatchObject({
      turnId: ids.turnId,
      runId: ids.runId,
      origin: "tesselin",
      harness: { state: "pending", userMessageId: ids.userMessageId, assistantMessageId: ids.assistantMessageId },
      pi: { state: "pending" },
      ostrel: { state: "pending" },
    });
    const again = { turnId: ids.turnId, runId: ids.runId, startedAt: later, userMessageId: "u", assistantMessageId: "a" };
    expect(beginTurn(begun, again)).toBe(begun);
    const other = beginTurn(begun, { ...again, runId: "agent-run-other" });
    expect(other.reasonCodes).toEqual(["turn_identity_mismatch"]);
    expect(other.classification).toBe("conflicted");
    expect(other.classifiedAt).toBe(later);
  });

  it("keeps an equal Pi commit and refuses a different one over it", () => {
    const once = commitPi(ledger(), piCommit());
    expect(once.turns[0]?.pi).toMatchObject({ state: "committed", leafEntryId: "entry-a1" });
    expect(once.checkpoints.pi).toEqual({ leafEntryId: "entry-a1", entryCount: 7, sessionFile: "/home/u/.pi/sessions/garden-2.jsonl" });
    expect(commitPi(once, piCommit())).toBe(once);
    const moved = commitPi(once, piCommit({ leafEntryId: "entry-a2", entryCount: 9 }));
    expect(moved.reasonCodes).toEqual(["native_id_mismatch"]);
    expect(moved.turns[0]?.pi.leafEntryId).toBe("entry-a1");
    expect(moved.checkpoints.pi?.entryCount).toBe(7);
  });

  it("keeps the checkpoint when a count would move it back", () => {
    const second = turnIds(2);
    const first = commitPi(ledger(2), piCommit());
    const regressed = commitPi(first, piCommit({ turnId: second.turnId, leafEntryId: "entry-a2", entryCount: 5 }));
    expect(regressed.turns[1]?.pi.state).toBe("committed");
    expect(regressed.checkpoints.pi).toMatchObject({ leafEntryId: "entry-a1", entryCount: 7 });
    expect(regressed.reasonCodes).toEqual(["checkpoint_regression"]);
    expect(commitPi(ledger(), piCommit({ entryCount: -1 })).reasonCodes).toEqual(["checkpoint_regression"]);
  });

  it.each([
    ["a Pi commit of an unknown turn", (l: ReconciliationLedger) => commitPi(l, piCommit({ turnId: "turn-x" })), "turn_identity_mismatch"],
    ["a side failed for an unknown turn", (l: ReconciliationLedger) => failSide(l, { turnId: "turn-x", side: "pi", failureCode: "x", at: later }), "turn_identity_mismatch"],
    ["a companion pending with a blank id", (l: ReconciliationLedger) => markOstrelPending(l, { turnId: ids.turnId, userMessageId: " ", at: later }), "turn_identity_mismatch"],
    [
      "a companion pending with another user id",
      (l: ReconciliationLedger) =>
        markOstrelPending(markOstrelPending(l, { turnId: ids.turnId, userMessageId: "u1", at: later }), { turnId: ids.turnId, userMessageId: "u2", at: later }),
      "native_id_mismatch",
    ],
  ])("records %s", (_, change, code) => {
    expect(change(ledger()).reasonCodes).toEqual([code]);
  });

  it("commits the companion side only where the ledger names a companion conversation", () => {
    const input = { turnId: ids.turnId, userMessageId: ids.userMessageId, assistantMessageId: ids.assistantMessageId, messageCount: 2, updatedAt: later, committedAt: later };
    const committed = commitOstrel(ledger(), input);
    expect(committed.checkpoints.ostrel).toEqual({ conversationId: "ostrel-conv-garden-2", lastMessageId: ids.assistantMessageId, messageCount: 2, updatedAt: later });
    const pendingAgain = markOstrelPending(committed, { turnId: ids.turnId, userMessageId: ids.userMessageId, at: later });
    expect(pendingAgain).toBe(committed);
    const placeholder = withTurn(placeholderConversation("garden"), 1).reconciliation;
    expect(commitOstrel(placeholder, input).reasonCodes).toEqual(["ostrel_conversation_mismatch"]);
  });

  it("classifies from the commits and the codes", () => {
    const both = { turnId: ids.turnId, userMessageId: ids.userMessageId, assistantMessageId: ids.assistantMessageId, messageCount: 2, committedAt: later };
    let current = commitPi(ledger(), piCommit());
    current = commitOstrel(current, { ...both, updatedAt: later });
    expect(current.classification).toBe("commit_pending");
    const whole = commitHarnessTurn({ ...conversation(1), reconciliation: current }, ids.turnId, later).reconciliation;
    expect(whole.classification).toBe("in_sync");
    expect(whole.checkpoints.harness).toEqual({ lastMessageId: ids.assistantMessageId, lastTurnId: ids.turnId, messageCount: 2, committedTurnCount: 1 });
    expect(failSide(whole, { turnId: ids.turnId, side: "ostrel", failureCode: "turn_journal_failed", at: later }).classification).toBe("commit_failed");
    expect(beginTurn(whole, { turnId: ids.turnId, runId: "other", startedAt: later, userMessageId: "u", assistantMessageId: "a" }).classification).toBe("conflicted");
    expect(ledger(0).classification).toBe("uninitialized");
  });

  it("commits the harness side only once the answer has text", () => {
    const blank = withTurn(conversation(), 1, "  ");
    expect(commitHarnessTurn(blank, ids.turnId, later)).toBe(blank);
    const answered = commitHarnessTurn(conversation(1), ids.turnId, later);
    expect(answered.reconciliation.turns[0]?.harness).toMatchObject({ state: "committed", committedAt: later });
  });
});
