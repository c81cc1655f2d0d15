// A raw-mode answer made into the turn's answer, its Mission draft and open questions.
import { describe, expect, it } from "vitest";

import { noProse, noReadableResponse, normalizeRawAnswer, tidy } from "./raw";

describe("a raw-mode answer", () => {
  const cases: [string, string, { answer: string; title?: string; status?: string; openQuestions?: string[] }][] = [
    ["plain prose", "  Here is the plan.  \n", { answer: "Here is the plan." }],
    ["progress lines only", "⏳ Thinking\n⚠️ slow\n", { answer: noReadableResponse }],
    [
      "a fenced block with prose",
      'Intro.\n```json\n{"missionDraft":{"id":"m1","title":"Trip","intention":"Go north","status":"formulated"},"openQuestions":["When?"," "],"assistantMessage":"Let us go."}\n```\n',
      { answer: "Let us go.", title: "Trip", status: "formulated", openQuestions: ["When?"] },
    ],
    ["an object without prose, the text around it kept", 'Before {"title":"T"} after', { answer: "Before\nafter", title: "T", status: "draft" }],
    ["an object and nothing else", '{"title":"T"}', { answer: noProse, title: "T" }],
    ["braces that do not parse", "{not json}", { answer: "{not json}" }],
  ];

  it.each(cases)("%s", (_name, raw, expected) => {
    const result = normalizeRawAnswer(raw);
    expect(result.answer).toBe(expected.answer);
    if (expected.title !== undefined) expect(result.missionDraft?.title).toBe(expected.title);
    if (expected.status !== undefined) expect(result.missionDraft?.status).toBe(expected.status);
    expect(result.openQuestions).toEqual(expected.openQuestions ?? []);
  });

  it("takes the intention for a missing purpose and keeps only the safety block's three fields", () => {
    const result = normalizeRawAnswer('{"mission":{"intention":"Go"},"safety":{"execution":"none","filesMutated":false,"ostrelInvoked":false,"extra":1}}');
    expect(result.missionDraft?.purpose).toBe("Go");
    expect(result.safety).toEqual({ execution: "none", filesMutated: false, ostrelInvoked: false });
  });

  it("breaks a one-line text before headings, bullets, numbered items and long lead-ins", () => {
    expect(tidy("Intro. ## Plan - one - two 1. first")).toBe("Intro.\n## Plan\n- one\n- two\n1. first");
    expect(tidy("Short. Here is what I would suggest for the trip: go")).toBe("Short.\nHere is what I would suggest for the trip: go");
    expect(tidy("\n\nA  \n\n\n\nB")).toBe("A\n\nB");
  });
});
