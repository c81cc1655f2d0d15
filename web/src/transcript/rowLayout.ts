// Where each row of the view starts, and the model of the answer before each run. While
// an answer streams only the rows at the end change (the live row grows, a row is added),
// yet both were worked out again over every row of the conversation at every frame. Each
// now starts from the one before it, at the first row that changed or was measured anew.
import { sharedLeadingCount, type Row } from "./rowModel";
import type { ResponseModel } from "./types";

export interface RowLayout {
  readonly rows: readonly Row[];
  // Where each row starts.
  readonly tops: readonly number[];
  readonly total: number;
  // Each row's index by its key, for the rows measured anew.
  readonly indexOf: ReadonlyMap<string, number>;
}

// `remeasured` names the rows whose height changed since `before` was made.
export function layoutRows(
  before: RowLayout | null,
  rows: readonly Row[],
  heightOf: (key: string) => number,
  remeasured: Iterable<string>,
): RowLayout {
  let from = before === null ? 0 : sharedLeadingCount(before.rows, rows);
  if (before !== null) {
    for (const key of remeasured) {
      const index = before.indexOf.get(key);
      if (index === undefined || index >= from) continue;
      // A key no longer at its index (a row that went, say) is not worth a search: the
      // whole pass is made again.
      from = before.rows[index]?.key === key ? index : 0;
    }
  }
  const tops = before === null ? [] : before.tops.slice(0, from);
  // The rows before `from` are as they were, so the last pass's start of row `from` holds.
  let total = before === null || from === 0 ? 0 : (before.tops[from] ?? before.total);
  // The rows before `from` keep their index; the map is the last pass's, brought up to
  // date from there (the pass before is never read again).
  const indexOf = before === null ? new Map<string, number>() : (before.indexOf as Map<string, number>);
  for (let index = from; index < rows.length; index++) {
    const row = rows[index] as Row;
    tops.push(total);
    indexOf.set(row.key, index);
    total += heightOf(row.key);
  }
  return { rows, tops, total, indexOf };
}

export interface ModelChanges {
  readonly rows: readonly Row[];
  readonly models: Readonly<Record<string, ResponseModel>> | undefined;
  // For each row, the model of the last answer before it ("provider/model") and the one
  // it leaves for the rows after it.
  readonly previous: readonly (string | null)[];
  readonly after: readonly (string | null)[];
}

export function modelChanges(
  before: ModelChanges | null,
  rows: readonly Row[],
  models: Readonly<Record<string, ResponseModel>> | undefined,
): ModelChanges {
  const from = before === null || before.models !== models ? 0 : sharedLeadingCount(before.rows, rows);
  const previous = before === null ? [] : before.previous.slice(0, from);
  const after = before === null ? [] : before.after.slice(0, from);
  let last = from === 0 ? null : (after[from - 1] ?? null);
  for (let index = from; index < rows.length; index++) {
    const row = rows[index] as Row;
    previous.push(last);
    if (row.kind === "agent") {
      const main = row.messages[row.messages.length - 1];
      const model = main === undefined ? undefined : models?.[main.id];
      if (model !== undefined) last = `${model.provider}/${model.model}`;
    }
    after.push(last);
  }
  return { rows, models, previous, after };
}

// A view's passes, each started from the one before; the view's observer tells it which
// rows it measured anew.
export class RowPasses {
  private lastLayout: RowLayout | null = null;
  private lastModels: ModelChanges | null = null;
  private readonly remeasured = new Set<string>();

  remeasuredRow(key: string): void {
    this.remeasured.add(key);
  }

  layout(rows: readonly Row[], heightOf: (key: string) => number): RowLayout {
    this.lastLayout = layoutRows(this.lastLayout, rows, heightOf, this.remeasured);
    this.remeasured.clear();
    return this.lastLayout;
  }

  previousModels(rows: readonly Row[], models: Readonly<Record<string, ResponseModel>> | undefined): readonly (string | null)[] {
    this.lastModels = modelChanges(this.lastModels, rows, models);
    return this.lastModels.previous;
  }
}
