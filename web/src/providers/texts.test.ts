import { describe, expect, it } from "vitest";

import type { LearningStatus, ProviderRow } from "./state";
import { disconnectQuestion, keyStatusLine, learningLine, providerFailure, shownDate, sortRows } from "./texts";

const row = (id: string, ready: ProviderRow["ready"], stored = true): ProviderRow => ({
  id,
  name: id,
  apiKey: true,
  oauth: false,
  stored,
  ready,
});

const at = "2026-03-04T10:20:00Z";
const learned = (counts: Partial<LearningStatus>): LearningStatus => ({
  at,
  outcome: "learned",
  pieces: 0,
  memories: 0,
  failed: 0,
  skipped: 0,
  waiting: 0,
  ...counts,
});

describe("the learning line", () => {
  const date = shownDate(at);
  it.each<[string, LearningStatus | null, string]>([
    [
      "no pass yet",
      null,
      "Ostrel learns from a Conversation once it has been quiet for 30 minutes. It has not checked yet since Tesselin opened.",
    ],
    [
      "no key",
      learned({ outcome: "no_key", waiting: 3 }),
      `On ${date}, Conversations were ready to learn from, but no OpenRouter key is kept. Ostrel learns once one is.`,
    ],
    [
      "a failure with its reason",
      learned({ outcome: "failed", message: "OpenRouter answered 500." }),
      `Learning did not finish on ${date}: OpenRouter answered 500. It tries again in ten minutes.`,
    ],
    [
      "a failure without one",
      learned({ outcome: "failed" }),
      `Learning did not finish on ${date}: no reason was given. It tries again in ten minutes.`,
    ],
    ["nothing to learn", learned({ memories: 4 }), `Checked on ${date}: nothing new to learn.`],
    [
      "one stretch, two memories, one set aside",
      learned({ pieces: 1, memories: 2, skipped: 1 }),
      `On ${date}, Ostrel learned from 1 stretch of your Conversations: 2 new memories. 1 stretch was set aside after three failures.`,
    ],
    [
      "every count above one",
      learned({ pieces: 3, memories: 1, failed: 2, skipped: 2, waiting: 2 }),
      `On ${date}, Ostrel learned from 3 stretches of your Conversations: 1 new memory. 2 stretches could not be learned and will be tried again. 2 stretches were set aside after three failures. 2 Conversations wait for the next run.`,
    ],
    [
      "only waiting",
      learned({ waiting: 1 }),
      `On ${date}, Ostrel learned from 0 stretches of your Conversations: 0 new memories. 1 Conversation waits for the next run.`,
    ],
  ])("%s", (_, status, line) => {
    expect(learningLine(status)).toBe(line);
  });
});

describe("the key's status line", () => {
  const atMs = Date.parse(at);
  it.each([
    [null, "A key is kept on this computer, readable only by you; it has not been checked yet."],
    [{ atMs, outcome: "worked" as const }, `A key is kept on this computer. It worked on ${shownDate(atMs)}.`],
    [
      { atMs, outcome: "refused" as const },
      `A key is kept on this computer, but OpenRouter refused it on ${shownDate(atMs)}. Replace it.`,
    ],
    [
      { atMs, outcome: "unreachable" as const },
      `A key is kept on this computer. OpenRouter could not be reached on ${shownDate(atMs)}.`,
    ],
  ])("%j", (lastCheck, line) => {
    expect(keyStatusLine({ configured: true, lastCheck, declined: false })).toBe(line);
  });
});

describe("disconnecting", () => {
  const warning = " It is your only connected provider, so Tesselin will ask you to connect one.";
  const openai = row("openai", { type: "api_key" });
  it.each<[string, ProviderRow[], boolean, Parameters<typeof disconnectQuestion>[3], boolean]>([
    ["the only ready row", [openai, row("groq", null)], false, "unasked", true],
    ["another row ready, even from the environment", [openai, row("fixture", { type: "api_key" }, false)], false, "unasked", false],
    ["Claude models installed and signed in", [openai], true, "signedIn", false],
    ["Claude models installed, status not asked yet", [openai], true, "unasked", false],
    ["Claude models installed but signed out", [openai], true, "signedOut", true],
  ])("%s", (_, rows, claudeInstalled, claude, warned) => {
    const question = disconnectQuestion(openai, rows, claudeInstalled, claude);
    expect(question.startsWith("Disconnect openai? Pi forgets this sign-in, in Tesselin and in Pi in a terminal.")).toBe(true);
    expect(question.endsWith(warning)).toBe(warned);
  });
});

describe("rows and failures", () => {
  it("shows ready rows first, then by name", () => {
    const rows = [row("zeta", null), row("beta", null), row("omega", { type: "oauth" }), row("alpha", { type: "api_key" })];
    expect(sortRows(rows).map((item) => item.id)).toEqual(["alpha", "omega", "beta", "zeta"]);
  });

  it.each([
    ["Claude Code: Please run /login to continue.", true, "Claude is signed out, so this turn could not run."],
    ["PLEASE RUN /LOGIN", true, "Claude is signed out, so this turn could not run."],
    ["rate limited (429)", false, "The provider reported: “rate limited (429)”"],
    ["please run login", false, "The provider reported: “please run login”"],
    ["“Already quoted.”", false, "The provider reported: “Already quoted.”"],
    // Pi passes the status and the provider's error body on: the person reads its message.
    ['401 {"message":"Incorrect API key provided: the key was revoked.","type":"invalid_request_error","code":null}', false,
      "The provider reported: “Incorrect API key provided: the key was revoked.”"],
    ['429: {"error":{"message":"Rate limit reached","type":"requests"}}', false, "The provider reported: “Rate limit reached”"],
    ['{"error":"overloaded"}', false, "The provider reported: “overloaded”"],
    // A body cut short keeps a message that came whole; one without a message stays as it came.
    ['400 {"message":"Context too long","type":"invalid_req', false, "The provider reported: “Context too long”"],
    ['500 {"code":13}', false, 'The provider reported: “500 {"code":13}”'],
  ])("%s", (failure, signedOut, text) => {
    expect(providerFailure(failure)).toEqual({ signedOut, text });
  });
});
