// The rules of a turn's steering requests: which status changes are allowed, what Pi's
// queue and the session's user entries make of requests with the same text.
import { describe, expect, it } from "vitest";

import type { SteeringStatus } from "../record";
import { conversation, request, runOf } from "./fixtures";
import { applyQueue, applyUserEntries, changeStatus, closeUnconsumed, stageRequest, transitionAllowed } from "./requests";

const run = runOf(1);
const at = "2026-01-02T10:30:00.000Z";
const statuses: SteeringStatus[] = ["pending", "accepted", "delivered", "applied", "rejected", "terminally_unconsumed"];

describe("status changes", () => {
  it("allow exactly the table's moves", () => {
    const allowed = statuses.flatMap((from) => statuses.filter((to) => transitionAllowed(from, to)).map((to) => `${from}>${to}`));
    expect(allowed).toEqual([
      "pending>accepted",
      "pending>delivered",
      "pending>applied",
      "pending>rejected",
      "pending>terminally_unconsumed",
      "accepted>delivered",
      "accepted>applied",
      "accepted>rejected",
      "accepted>terminally_unconsumed",
      "delivered>applied",
      "delivered>terminally_unconsumed",
      "terminally_unconsumed>applied",
    ]);
  });

  it.each([
    ["a request of no list", [request(1)], "steer-none", { to: "accepted" as const, at }, "steering_request_missing"],
    ["a rejected one made applied", [request(1, { status: "rejected" })], undefined, { to: "applied" as const, at, piUserEntryId: "e" }, "steering_transition_invalid"],
    ["another turn's request", [request(1, {}, runOf(2))], `steer-${runOf(2).runId}-1`, { to: "accepted" as const, at }, "steering_transition_invalid"],
    ["applied without the entry", [request(1)], undefined, { to: "applied" as const, at }, "steering_application_evidence_required"],
  ])("refuse %s", (_name, list, requestId, change, code) => {
    expect(() => changeStatus(list, requestId ?? `steer-${run.runId}-1`, run, change)).toThrow(code);
  });

  it("apply a closed request and clear its terminal reason", () => {
    const closed = request(1, { status: "terminally_unconsumed", terminalReason: "cancelled" });
    const [applied] = changeStatus([closed], closed.requestId, run, { to: "applied", at, piUserEntryId: "entry-1" });
    expect(applied).toMatchObject({ status: "applied", piUserEntryId: "entry-1", updatedAt: at });
    expect(applied?.terminalReason).toBeUndefined();
  });
});

describe("staging", () => {
  it.each([
    ["an empty text", "", "steering_text_invalid"],
    ["a text over 16,384 characters", "x".repeat(16_385), "steering_text_invalid"],
  ])("refuses %s", (_name, text, code) => {
    expect(() => stageRequest([], conversation(1), run, text, at)).toThrow(code);
  });

  it("numbers after the turn's highest sequence, not its count, and counts only the turn's requests", () => {
    const list = [request(1, { status: "rejected" }), request(3), ...[1, 2, 3, 4, 5, 6, 7].map((n) => request(n, {}, runOf(2)))];
    const staged = stageRequest(list, conversation(1), run, "x".repeat(16_384), at);
    expect(staged.request).toMatchObject({ sequence: 4, requestId: `steer-${run.runId}-4`, status: "pending", createdAt: at });
  });
});

describe("Pi's queue", () => {
  it("keeps the newer of two same-text requests waiting and gives the older to the agent", () => {
    const list = [request(1, { text: "Go left." }), request(2, { text: "Go left.", status: "accepted" }), request(3, { text: "Stop." })];
    const next = applyQueue(list, run, ["Go left."], at);
    expect(next.map((each) => each.status)).toEqual(["delivered", "accepted", "delivered"]);
  });

  it("leaves requests that are no longer pending or accepted alone", () => {
    const list = [request(1, { status: "rejected" }), request(2, { status: "terminally_unconsumed" })];
    expect(applyQueue(list, run, [], at)).toEqual(list);
  });
});

describe("the session's user entries", () => {
  const entry = (id: string, recordedAt: string, userText = "Go left.") => ({ userEntryId: id, userText, recordedAt });
  const same = [request(1, { text: "Go left.", status: "delivered" }), request(2, { text: "Go left." })];

  it.each([
    ["two entries: each request its own", [entry("e1", "2026-01-02T10:05:00.000Z"), entry("e2", "2026-01-02T10:06:00.000Z")], [["applied", "e1"], ["applied", "e2"]]],
    ["one entry: only the earlier request", [entry("e1", "2026-01-02T10:05:00.000Z")], [["applied", "e1"], ["pending", undefined]]],
    ["an entry recorded before the requests: none", [entry("e0", "2026-01-02T09:00:00.000Z")], [["delivered", undefined], ["pending", undefined]]],
    ["an entry of another text: none", [entry("e1", "2026-01-02T10:05:00.000Z", "Go right.")], [["delivered", undefined], ["pending", undefined]]],
  ])("%s", (_name, entries, expected) => {
    const next = applyUserEntries(same, run, entries);
    expect(next.map((each) => [each.status, each.piUserEntryId])).toEqual(expected);
  });

  it("does not give an entry that a request already holds, and never applies a rejected one", () => {
    const list = [request(1, { status: "applied", piUserEntryId: "e1", text: "Go left." }), request(2, { status: "rejected", text: "Go left." }), request(3, { text: "Go left." })];
    const next = applyUserEntries(list, run, [entry("e1", "2026-01-02T10:05:00.000Z")], []);
    expect(next.map((each) => each.status)).toEqual(["applied", "rejected", "pending"]);
    expect(applyUserEntries([request(1, { text: "Go left." })], run, [entry("e1", "2026-01-02T10:05:00.000Z")], ["e1"])[0]?.status).toBe("pending");
  });
});

it("closes only the turn's requests the agent did not take", () => {
  const list = [request(1), request(2, { status: "accepted" }), request(3, { status: "delivered" }), request(4, { status: "applied", piUserEntryId: "e" }), request(1, {}, runOf(2))];
  const next = closeUnconsumed(list, run, "cancelled", at);
  expect(next.map((each) => [each.status, each.terminalReason])).toEqual([
    ["terminally_unconsumed", "cancelled"],
    ["terminally_unconsumed", "cancelled"],
    ["terminally_unconsumed", "cancelled"],
    ["applied", undefined],
    ["pending", undefined],
  ]);
});
