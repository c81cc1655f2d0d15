// The pure parts of the reading tools: the search's matches, the navigator's snippets and
// the chapter list built from a manifest and the loaded messages.
import { afterEach, describe, expect, it } from "vitest";

import { setLanguage } from "../texts";
import { findOccurrences, type ConversationMessage } from "../transcript";
import { chapterList } from "./chapters";
import { chapterMeta } from "./ChapterIndex";
import { searchMessages } from "./search";
import { searchWords } from "./SearchPanel";
import { messageSnippet } from "./snippet";
import type { KeptManifest, ManifestSegment } from "./state";
import { navigatorNotLoaded } from "./TurnNavigator";

function messages(...texts: string[]): ConversationMessage[] {
  return texts.map((content, at) => ({ id: `m${String(at + 1)}`, role: at % 2 === 0 ? "user" : "assistant", content, createdAt: "2026-01-01T00:00:00.000Z" }));
}

function all(found: ReturnType<typeof searchMessages>) {
  return Array.from({ length: found.count }, (_, at) => found.at(at)).map((match) => [match?.messageId, match?.start, match?.inMessage]);
}

describe("searching the loaded messages", () => {
  const texts = messages("aaaa", "Plant the Tomatoes", "(a+b)*[c] costs $5.", "tomato soup, TOMATO salad");

  it.each<[string, string, (string | number | undefined)[][]]>([
    ["an occurrence counts once, the next search starting after it", "aa", [["m1", 0, 0], ["m1", 2, 1]]],
    ["in any case, numbered in message order", "  TOMATO ", [["m2", 10, 0], ["m4", 0, 0], ["m4", 13, 1]]],
    ["regular-expression characters as plain text", "(a+b)*[c]", [["m3", 0, 0]]],
    ["a dollar and a dot as plain text", "$5.", [["m3", 16, 0]]],
    ["nothing for an empty query", "   ", []],
  ])("finds %s", (_, query, found) => {
    expect(all(searchMessages(texts, query))).toEqual(found);
  });

  it("numbers the matches from 1 and names each one's message and role", () => {
    expect(searchMessages(texts, "tomato").at(2)).toEqual({ messageId: "m4", role: "assistant", matchOrdinal: 3, start: 13, end: 19, inMessage: 1 });
  });

  // Typing narrows the search to the messages that held the query before: the answer must
  // be the one a search from scratch gives, also where non-overlapping matches shift.
  it("answers a query typed one character at a time as it answers the whole query", () => {
    const haystack = messages("aaab aab", "xaab", "aaaa", "ab", "baaab");
    for (const word of ["aab", "aaab", "aaaa", "abx", "baa"]) {
      for (let length = 1; length <= word.length; length++) searchMessages(haystack, word.slice(0, length));
      const typed = all(searchMessages(haystack, word));
      const fresh = all(searchMessages([...haystack], word));
      expect(typed).toEqual(fresh);
    }
  });

  it("takes a query of 10,000 characters as text, finding it inside a long message", () => {
    const long = "x".repeat(10_000);
    const found = searchMessages(messages(`start ${long}y end`, "short"), long);
    expect(found.count).toBe(1);
    expect(found.at(0)?.start).toBe(6);
  });

  it("highlights where lower-casing makes a character longer", () => {
    // "İ" lower-cases to two code units; the ranges are those of the drawn text.
    const text = "İstanbul and istanbul";
    expect(findOccurrences(text, "stanbul").map(([start, end]) => text.slice(start, end))).toEqual(["stanbul", "stanbul"]);
    expect(findOccurrences(text, "and")).toEqual([[9, 12]]);
  });
});

describe("a user turn's snippet", () => {
  it.each([
    ["a fenced code block alone", "```ts\nconst a = 1;\n```", "Empty message"],
    ["an unclosed fence to the end", "look:\n~~~\nrm -rf /", "look:"],
    ["inline code, image descriptions and link texts kept", "run `npm test`, see ![the chart](c.png) and [the docs](https://x.y)", "run npm test, see the chart and the docs"],
    ["tags dropped and entities decoded after", "<b>bold</b> &lt;i&gt; &amp; &quot;q&quot; &#39;s&nbsp;x", `bold <i> & "q" 's x`],
    ["heading, quote and list markers and emphasis dropped", "## Plan\n> quoted *word*\n- item _one_\n2. ~~two~~", "Plan quoted word item one two"],
    ["white space collapsed", "  a \n\n\t b  ", "a b"],
    ["long text cut to 159 and an ellipsis", "word ".repeat(50), `${"word ".repeat(32).slice(0, 159).trim()}…`],
  ])("keeps %s", (_, text, snippet) => {
    expect(messageSnippet(text)).toBe(snippet);
  });
});

function segment(n: number, count: number, change: Partial<ManifestSegment> = {}): ManifestSegment {
  return { segment: n, segmentId: `segment-${String(n)}`, status: n === count ? "current" : "closed", summaryHead: `## Goal\n- Goal ${String(n)}`, ...change };
}

function kept(count: number): KeptManifest {
  return { journeyId: "garden", threadId: "thread-1", generation: 1, segments: Array.from({ length: count }, (_, at) => segment(at + 1, count)) };
}

describe("the chapter list", () => {
  const divider = (title: string) => ({ title, closedAt: null });
  const whole = { messages: messages("one", "1", "two", "2", "three", "3"), chapterDividers: { m3: divider("Goal 1"), m5: divider("Goal 2") } };

  it("has no chapters for one segment", () => {
    expect(chapterList(kept(1), whole, 0)).toEqual([]);
  });

  it("names the current chapter and the closed ones by their goal, each at its opening message", () => {
    expect(chapterList(kept(3), whole, 0).map((chapter) => [chapter.number, chapter.title, chapter.openingMessageId])).toEqual([
      [1, "Goal 1", "m1"],
      [2, "Goal 2", "m3"],
      [3, "Current chapter", "m5"],
    ]);
  });

  it("points at no message when the openings do not match the segments", () => {
    const extra = { ...whole, chapterDividers: { ...whole.chapterDividers, m4: divider("stray") } };
    expect(chapterList(kept(3), extra, 0).map((chapter) => chapter.openingMessageId)).toEqual([null, null, null]);
  });

  it("reaches the chapters on screen while the earlier ones are not loaded", () => {
    const current = { messages: messages("three", "3"), chapterDividers: { m1: divider("Goal 2") } };
    expect(chapterList(kept(3), current, 2).map((chapter) => chapter.openingMessageId)).toEqual([null, null, "m1"]);
    expect(chapterList(kept(3), current, 1).map((chapter) => chapter.openingMessageId)).toEqual([null, null, null]);
  });

  it("gives each chapter its dates and turns", () => {
    const [first] = chapterList(kept(2), whole, 0);
    if (first === undefined) throw new Error("no chapter");
    const day = (iso: string) => new Intl.DateTimeFormat(undefined, { dateStyle: "medium" }).format(new Date(iso));
    expect(chapterMeta({ ...first, openedAt: "2026-01-01T10:00:00.000Z", closedAt: null, turnCount: 1 })).toBe(`Since ${day("2026-01-01T10:00:00.000Z")} · 1 turn`);
    expect(chapterMeta({ ...first, openedAt: null, closedAt: "2026-01-03T10:00:00.000Z", turnCount: 0 })).toBe(day("2026-01-03T10:00:00.000Z"));
    const range = chapterMeta({ ...first, openedAt: "2026-01-01T10:00:00.000Z", closedAt: "2026-01-03T10:00:00.000Z", turnCount: 4 });
    expect(range).toMatch(/ · 4 turns$/);
    expect(range).not.toBe(`${day("2026-01-01T10:00:00.000Z")} · 4 turns`);
  });
});

describe("the reading tools in Brazilian Portuguese", () => {
  afterEach(() => {
    setLanguage("en");
  });

  it("write dates, counts and the current chapter as the language does", () => {
    setLanguage("pt-BR");
    const [first, current] = chapterList(kept(2), { messages: messages("one", "1", "two", "2"), chapterDividers: { m3: { title: "Goal 1", closedAt: null } } }, 0);
    if (first === undefined || current === undefined) throw new Error("no chapter");
    const day = new Intl.DateTimeFormat("pt-BR", { dateStyle: "medium" }).format(new Date("2026-01-01T10:00:00.000Z"));
    const cases: [string, string][] = [
      [chapterMeta({ ...first, openedAt: "2026-01-01T10:00:00.000Z", closedAt: null, turnCount: 1 }), `Desde ${day} · 1 turno`],
      [current.title, "Capítulo atual"],
      [messageSnippet("```ts\nconst a = 1;\n```"), "Mensagem vazia"],
      [searchWords.match(2, 1200), "Resultado 2 de 1.200 no conteúdo carregado da Conversa."],
      [searchWords.notLoaded(1), "1 capítulo anterior não está carregado, então fica fora desta busca."],
      [navigatorNotLoaded(3), "3 capítulos anteriores não estão carregados, então seus turnos não aparecem aqui."],
    ];
    for (const [shown, expected] of cases) expect(shown).toBe(expected);
  });
});
