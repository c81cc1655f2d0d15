// A correction sent into a real turn run of the page: the turn's runtime entry offers it,
// Pi's queue lines reach it through the turn's agent events, and the turn's end applies
// it from the session. The stand-in back end is the turn area's.
import { beforeEach, expect, it, vi } from "vitest";

import { conversationForThread, readCapacitySnapshot, saveConversation, type DedicatedConversation } from "../record";
import { resetRootStore, rootStore } from "../store";
// The turn area's stand-in back end of a whole turn; a test reuses it rather than copy it.
// eslint-disable-next-line no-restricted-imports
import { line, thread, TurnBackEnd } from "../turn/fakeBackEnd";
import { PiEventRouter, TurnRunner, type TurnPorts } from "../turn";
import { Steering, steeringOffered, withHeldSteering, type OpenView } from "./steering";

vi.mock("../settings", () => ({ playTone: vi.fn() }));

type Json = Record<string, unknown>;
const config = { command: "pi", args: [], useStdin: false, safeTestMode: false, invocationMode: "ostrel" };
const open: OpenView = { journeyId: "travel", threadId: "thread-1", config };
const key = "travel|thread-1";

beforeEach(() => {
  resetRootStore();
});

it("steers a running turn once, follows Pi's queue and finds the correction in the session at the end", async () => {
  const shell = new TurnBackEnd().install();
  const shown: DedicatedConversation[] = [];
  let composer = "Hello Pi";
  const steering = new Steering({
    openView: () => open,
    pendingFileCount: () => 0,
    showConversation: (conversation) => shown.push(withHeldSteering(conversation)),
    clearComposer: () => {
      composer = "";
    },
    setAttachmentProblem: () => undefined,
    saveLifecycle: (conversation) => saveConversation(conversation, { mode: "lifecycle" }),
  });
  const ports: TurnPorts = {
    readThread: () => Promise.resolve({ ready: true, activeGeneration: 1 }),
    putCatalogEntry: () => undefined,
    acceptOccupancy: (snapshot) => readCapacitySnapshot(snapshot) !== null,
    markOccupancyUnknown: () => undefined,
    sendContext: () => ({
      selectedJourneyId: "travel",
      conversation: conversationForThread(thread, new Date("2026-01-01T00:00:00.000Z")),
      thread,
      threadReady: true,
      canSend: true,
      config,
      configProblems: [],
      providerLabel: "fixture/canned",
      agentSettingsReady: true,
      modelUnavailable: null,
    }),
    mergeTranscript: (conversation) => Promise.resolve(conversation),
    promptText: () => "User request: Hello Pi",
    showConversation: (conversation) => shown.push(withHeldSteering(conversation)),
    clearComposer: () => {
      composer = "";
    },
    returnText: () => undefined,
    restoreFiles: () => undefined,
    setAttachmentProblem: () => undefined,
    clearDraftIfEqual: () => undefined,
    holdQueue: () => undefined,
    removeQueue: () => undefined,
    reportStarted: () => undefined,
    reportWorked: () => undefined,
    reportFinished: () => undefined,
    clearProviderFailure: () => undefined,
    ledgerSettled: () => undefined,
    ledgerFailed: () => undefined,
    onAgentEvent: (authority, event) => {
      steering.onAgentEvent(authority, event);
    },
    afterFailure: () => undefined,
    layOverRun: (_authority, conversation) => conversation,
    onRunEnd: () => Promise.resolve(),
    settlementTone: () => undefined,
  };
  const steered: Json[] = [];
  shell.on("steer_pi_invocation", (args) => {
    const request = args.request as Json;
    steered.push(request);
    return { requestId: request.requestId, sequence: request.sequence, status: "accepted" };
  });
  shell.on("load_dedicated_pi_user_entries", () => ({ userEntries: [
    { userEntryId: "e0000004", userText: "Mention the harbour too.", recordedAt: new Date(Date.now() + 1000).toISOString() },
  ], earlierCursor: null }));
  shell.play = {
    events: [
      ["stdout", line({ type: "agent_start" })],
      ["stdout", line({ type: "message_update", assistantMessageEvent: { type: "text_delta", delta: "The har" } })],
    ],
    outcome: "completed",
    hang: true,
  };
  const runner = new TurnRunner(ports, new PiEventRouter());
  const sent = runner.send({ text: composer, pendingFiles: [], attachmentProblem: null, preparingAttachments: false, fileLimit: 32 });
  await vi.waitFor(() => {
    expect(steeringOffered(rootStore.get().turn.entries, open)).toBe(true);
  });

  composer = "Mention the harbour too.";
  await steering.steer(composer);
  expect(composer).toBe("");
  const start = shell.calls.find((call) => call.command === "start_pi_invocation")?.args as Json;
  expect(steered).toEqual([
    { schemaVersion: "0.1.0", requestId: expect.stringMatching(/^steer-agent-run-.+-1$/) as string, sequence: 1, text: "Mention the harbour too.", runAuthority: start.runAuthority },
  ]);

  const authority = (start.runAuthority as Json).eventAuthority;
  const stdout = (value: unknown) => {
    shell.emit("tesselin-pi-process", { kind: "stdout", content: line(value), authority });
  };
  stdout({ type: "queue_update", steering: ["Mention the harbour too."], followUp: [] });
  stdout({ type: "queue_update", steering: [], followUp: [] });
  const runId = (start.runAuthority as Json).runId as string;
  await vi.waitFor(() => {
    expect(rootStore.get().steering.runs[runId]?.[0]?.status).toBe("delivered");
  });

  await runner.cancel(key);
  await sent;
  await vi.waitFor(() => {
    expect(rootStore.get().steering.runs[runId]).toMatchObject([{ status: "applied", piUserEntryId: "e0000004" }]);
  });
  expect(withHeldSteering(shown.at(-1) as DedicatedConversation).steeringEvidence).toMatchObject([{ status: "applied" }]);
  // Once, and never again after the turn.
  expect(steered).toHaveLength(1);
  await steering.steer("Too late.");
  expect(steered).toHaveLength(1);
});
