import { describe, expect, it } from "vitest";

import {
  buildRunAuthority,
  buildSettlementAuthority,
  buildTurnCorrelation,
  eventAuthoritiesEqual,
  liveRunIdentity,
  makeTurnIdentifiers,
  mockRunIdentity,
  runWorkspace,
  sameRun,
  turnThreadOf,
  workspaceKey,
} from "./authority";
import { conversation, readyThread, runAuthority, turnIds } from "./fixtures";
import type { ActiveGeneration, LiveIdentity, TurnCorrelation } from "./types";

describe("a turn's identifiers", () => {
  it("carry one time each and stay distinct when the clock stands still or steps back", () => {
    const readings = [1_000, 1_000, 1_000, 500, 500, 500];
    const clock = () => readings.shift() ?? 0;
    const first = makeTurnIdentifiers(clock);
    const second = makeTurnIdentifiers(clock);
    expect(first.turnId).toBe(`turn-${first.runId}`);
    expect(first.userMessageId).toMatch(/^user-\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
    expect(first.runId).toMatch(/^agent-run-\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
    const all = [first, second].flatMap((ids) => [ids.userMessageId.slice(5), ids.assistantMessageId.slice(10), ids.runId.slice(10)]);
    expect(new Set(all).size).toBe(all.length);
    expect([...all].sort()).toEqual(all);
  });
});

describe("the turn correlation", () => {
  it("copies the ready generation and the identifiers", () => {
    const correlation = buildTurnCorrelation(readyThread(), turnIds(1));
    expect(correlation).toEqual({
      schemaVersion: "0.2.0",
      journeyId: "garden",
      threadId: "desktop-thread-garden-0001",
      harnessConversationId: "desktop-thread-garden-0001",
      piSessionId: "pi-session-garden-2",
      ostrelConversationId: "ostrel-conv-garden-2",
      generation: 2,
      activationReceiptActivatedAt: "2026-02-28T09:00:00.000Z",
      turnId: turnIds(1).turnId,
      runId: turnIds(1).runId,
      harnessUserMessageId: turnIds(1).userMessageId,
      harnessAssistantMessageId: turnIds(1).assistantMessageId,
    });
  });

  it("is made from the Journeys area's ready thread, the activation time being the receipt's", () => {
    const active = {
      generation: 2,
      status: "ready",
      piSessionId: "pi-session-garden-2",
      piSessionFile: "/home/u/.pi/sessions/garden-2.jsonl",
      ostrelConversationId: "ostrel-conv-garden-2",
      activatedAt: "2026-02-28T08:59:59.000Z",
      activationReceipt: { activatedAt: "2026-02-28T09:00:00.000Z" },
    };
    const view = { kind: "ready", thread: { threadId: "desktop-thread-garden-0001", journeyId: "garden" }, active };
    expect(turnThreadOf("garden", view)).toEqual(readyThread());
    expect(turnThreadOf("garden", { kind: "loading" })).toEqual({ ready: false, journeyId: "garden" });
  });

  it.each([
    ["a thread that is not ready", { ready: false as const, journeyId: "garden" }],
    ["a generation still activating", readyThread({ status: "activating" })],
  ])("is refused for %s", (_, thread) => {
    expect(() => buildTurnCorrelation(thread, turnIds(1))).toThrow("The Journey's conversation is not ready to take a message yet.");
  });
});

describe("the run authority", () => {
  const thread = readyThread();
  const correlation = buildTurnCorrelation(thread, turnIds(1));
  const live = conversation().liveIdentity;

  it("holds the fourteen fields in order, then the event authority", () => {
    const authority = buildRunAuthority(correlation, live, thread.active);
    expect(Object.keys(authority)).toEqual([
      "schemaVersion",
      "correlation",
      "journeyId",
      "runId",
      "turnId",
      "threadId",
      "harnessConversationId",
      "generation",
      "piSessionId",
      "piSessionFile",
      "ostrelConversationId",
      "activationReceiptActivatedAt",
      "harnessUserMessageId",
      "harnessAssistantMessageId",
      "eventAuthority",
    ]);
    expect(authority.piSessionFile).toBe("/home/u/.pi/sessions/garden-2.jsonl");
    expect(Object.keys(authority.eventAuthority)).toHaveLength(10);
    expect(Object.isFrozen(authority) && Object.isFrozen(authority.correlation)).toBe(true);
    const settlement = buildSettlementAuthority(authority);
    expect(settlement.runAuthority).toBe(authority);
    expect(settlement.piSessionFile).toBe(authority.piSessionFile);
  });

  it("takes the session file from the live identity when no generation is given", () => {
    expect(buildRunAuthority(correlation, live).piSessionFile).toBe(live.piSessionFile);
  });

  type Loose<T> = { [K in keyof T]?: T[K] | undefined };
  type Case = [string, Partial<TurnCorrelation>, Loose<LiveIdentity>, Loose<ActiveGeneration> | null, string];
  const cases: Case[] = [
    // Earlier checks win over later ones: each row also breaks a later rule.
    ["another correlation schema", { schemaVersion: "1.0.0" as "0.2.0", threadId: "" }, {}, {}, "run_authority_correlation_schema_unsupported"],
    ["no thread", { threadId: "", ostrelConversationId: "" }, {}, {}, "run_authority_thread_missing"],
    ["no companion conversation", { ostrelConversationId: "" }, {}, {}, "run_authority_ostrel_conversation_missing"],
    ["no activation time", { activationReceiptActivatedAt: "" }, {}, {}, "run_authority_activation_receipt_missing"],
    ["no session file anywhere", { journeyId: "travel" }, { piSessionFile: undefined }, { piSessionFile: undefined }, "run_authority_pi_session_file_missing"],
    ["another Journey", { journeyId: "travel" }, {}, { status: "inactive" }, "run_authority_journey_mismatch"],
    ["another thread", { threadId: "desktop-thread-other-0001" }, {}, {}, "run_authority_thread_mismatch"],
    ["another generation", { generation: 3 }, {}, {}, "run_authority_generation_mismatch"],
    ["another Pi session", { piSessionId: "pi-other" }, {}, {}, "run_authority_pi_session_mismatch"],
    ["another companion conversation", { ostrelConversationId: "ostrel-other" }, {}, {}, "run_authority_ostrel_conversation_mismatch"],
    ["another activation", { activationReceiptActivatedAt: "2026-01-01T00:00:00.000Z" }, {}, {}, "run_authority_activation_receipt_mismatch"],
    ["a generation no longer ready", {}, {}, { status: "inactive", generation: 9 }, "run_authority_generation_not_ready"],
    ["a newer generation", {}, {}, { generation: 3 }, "run_authority_generation_mismatch"],
    ["a generation's other session file", {}, {}, { piSessionFile: "/elsewhere.jsonl" }, "run_authority_pi_session_file_mismatch"],
    ["a generation's other activation", {}, {}, { activationReceiptActivatedAt: "2026-01-02T00:00:00.000Z" }, "run_authority_activation_receipt_mismatch"],
  ];

  it.each(cases)("is refused for %s", (_, correlationChange, liveChange, activeChange, code) => {
    const changedLive = { ...live, ...liveChange } as LiveIdentity;
    const active = activeChange === null ? null : ({ ...thread.active, ...activeChange } as ActiveGeneration);
    expect(() => buildRunAuthority({ ...correlation, ...correlationChange }, changedLive, active)).toThrow(new Error(code));
  });
});

describe("comparing runs", () => {
  const authority = runAuthority(1);
  const other = runAuthority(2);

  it("compares event authorities by their nine fields and the received schema", () => {
    expect(eventAuthoritiesEqual({ ...authority.eventAuthority }, authority.eventAuthority)).toBe(true);
    expect(eventAuthoritiesEqual({ ...authority.eventAuthority, schemaVersion: "0.2.0" }, authority.eventAuthority)).toBe(false);
    expect(eventAuthoritiesEqual({ ...authority.eventAuthority, generation: "2" }, authority.eventAuthority)).toBe(false);
    expect(eventAuthoritiesEqual(null, authority.eventAuthority)).toBe(false);
  });

  it.each([
    ["two live identities of one run", liveRunIdentity(authority), liveRunIdentity(runAuthority(1)), true],
    ["two live runs", liveRunIdentity(authority), liveRunIdentity(other), false],
    ["two mock identities of one run", mockRunIdentity("garden", "r1"), mockRunIdentity("garden", "r1"), true],
    ["mock runs of two Journeys", mockRunIdentity("garden", "r1"), mockRunIdentity("travel", "r1"), false],
    ["a live and a mock identity", liveRunIdentity(authority), mockRunIdentity("garden", authority.runId), false],
  ])("%s", (_, a, b, same) => {
    expect(sameRun(a, b)).toBe(same);
  });

  it("keys a run's workspace by Journey and thread", () => {
    expect(workspaceKey(runWorkspace(liveRunIdentity(authority)))).toBe("garden|desktop-thread-garden-0001");
    expect(workspaceKey(runWorkspace(mockRunIdentity("garden", "r1")))).toBe("garden|");
  });
});
