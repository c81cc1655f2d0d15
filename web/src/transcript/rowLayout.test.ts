// The view's passes start from the one before: after any sequence of changes to the rows
// and their heights they must give what a pass over every row from nothing gives.
import { describe, expect, it } from "vitest";

import { RowPasses } from "./rowLayout";
import type { Row } from "./rowModel";
import { agentSpeaker } from "./rowModel";
import type { ResponseModel } from "./types";

const at = "2026-01-01T00:00:00.000Z";
const userRow = (key: string): Row => ({ kind: "user", key, message: { id: key, role: "user", content: key, createdAt: at } });
const agentRow = (key: string): Row => ({
  kind: "agent",
  key,
  messages: [{ id: key, role: "assistant", content: key, createdAt: at }],
  speaker: agentSpeaker(),
  previousSpeaker: null,
});

function fullLayout(rows: readonly Row[], heights: ReadonlyMap<string, number>) {
  const tops: number[] = [];
  let total = 0;
  for (const row of rows) {
    tops.push(total);
    total += heights.get(row.key) ?? 100;
  }
  return { tops, total };
}

function fullModels(rows: readonly Row[], models: Readonly<Record<string, ResponseModel>>) {
  let last: string | null = null;
  return rows.map((row) => {
    const previous = last;
    const model = row.kind === "agent" ? models[row.key] : undefined;
    if (model !== undefined) last = `${model.provider}/${model.model}`;
    return row.kind === "agent" ? previous : null;
  });
}

// A small deterministic generator, so a failing sequence can be run again.
function random(seed: number) {
  let state = seed;
  return (limit: number) => {
    state = (state * 1103515245 + 12345) % 2147483648;
    // The low bits of this generator repeat quickly; the high ones do not.
    return (state >>> 15) % limit;
  };
}

describe("the view's passes", () => {
  it.each([1, 2, 3, 4, 5, 6, 7, 8])("equal a pass from nothing after every change (sequence %i)", (seed) => {
    const next = random(seed);
    const passes = new RowPasses();
    const heights = new Map<string, number>();
    let models: Record<string, ResponseModel> = {};
    let rows: Row[] = [];
    let made = 0;
    const fresh = () => {
      made += 1;
      return made % 2 === 0 ? agentRow(`r${String(made)}`) : userRow(`r${String(made)}`);
    };
    for (let step = 0; step < 300; step++) {
      const change = next(8);
      const index = rows.length === 0 ? 0 : next(rows.length);
      const row = rows[index];
      if (change === 0 || rows.length < 3) rows = [...rows, fresh()];
      else if (change === 1) rows = rows.map((each, i) => (i === index ? { ...each } : each));
      else if (change === 2) rows = rows.filter((_, i) => i !== index);
      else if (change === 3) rows = [...rows.slice(0, index), fresh(), ...rows.slice(index)];
      else if (change === 4 && row !== undefined) {
        heights.set(row.key, 20 + next(300));
        passes.remeasuredRow(row.key);
      } else if (change === 5) {
        // A row that went is measured once more as it leaves.
        const gone = rows[index];
        rows = rows.filter((_, i) => i !== index);
        if (gone !== undefined) {
          heights.set(gone.key, 7);
          passes.remeasuredRow(gone.key);
        }
      } else if (change === 6 && row?.kind === "agent") {
        models = { ...models, [row.key]: { provider: "p", model: `m${String(next(3))}` } };
      } else {
        // The last row grows, as the live answer does.
        const last = rows[rows.length - 1];
        if (last !== undefined) {
          heights.set(last.key, (heights.get(last.key) ?? 100) + 18);
          passes.remeasuredRow(last.key);
        }
      }
      const layout = passes.layout(rows, (key) => heights.get(key) ?? 100);
      const expected = fullLayout(rows, heights);
      expect({ tops: layout.tops, total: layout.total }, `step ${String(step)}`).toEqual(expected);
      const marks = passes.previousModels(rows, models);
      expect(rows.map((each, i) => (each.kind === "agent" ? (marks[i] ?? null) : null)), `step ${String(step)}`).toEqual(fullModels(rows, models));
    }
  });
});
