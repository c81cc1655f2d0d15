import { describe, expect, it } from "vitest";

import { chapterTitle } from "./chapterTitle";

describe("a chapter's title", () => {
  it.each([
    ["the goal's list item, without its dash", "## Goal\n\n- Plant the tomatoes\n## Next\nother", "Plant the tomatoes"],
    ["the goal heading in any case, with a colon", "# goal:\n\nWater them daily", "Water them daily"],
    ["nothing under the goal up to the next heading", "# goal:\n\n## Progress\nlater", "Untitled chapter"],
    ["without a goal, the first line past the headings", "# Summary\n\n* Dug   the beds\nmore", "Dug the beds"],
    ["a heading without its blank is text", "#hashtag day", "#hashtag day"],
    ["nothing at all", "", "Untitled chapter"],
    ["no summary", null, "Untitled chapter"],
    ["a long line, cut to 119 and trimmed", "word ".repeat(40), `${"word ".repeat(24).slice(0, 119).trim()}…`],
    // 119 characters kept whole, never half of the pair after them.
    ["a cut beside a character outside the basic plane", `${"x".repeat(118)}🌱🌱🌱`, `${"x".repeat(118)}🌱…`],
  ])("is %s", (_, summary, title) => {
    expect(chapterTitle(summary)).toBe(title);
  });
});
