// The answer of "compact_pi_session", checked field by field in a fixed order so that
// each fault has its own sentence.
import type { SimpleKey } from "../texts";

export interface CompactionResult {
  summary: string;
  firstKeptEntryId: string;
  tokensBefore: number | null;
  estimatedTokensAfter: number | null;
}

// Thrown, and shown as the compaction's failure through shownText().
export const resultSentences = {
  invalid: "Pi compaction result is invalid.",
  noSummary: "Pi compaction result has no summary.",
  noTail: "Pi compaction result has no retained-tail authority.",
  before: "Pi compaction before token estimate is invalid.",
  after: "Pi compaction after token estimate is invalid.",
} as const satisfies Record<string, SimpleKey>;

function tokenCount(value: unknown, sentence: string): number | null {
  if (value === undefined || value === null) return null;
  if (typeof value !== "number" || !Number.isFinite(value) || value < 0) throw new Error(sentence);
  return value;
}

export function readCompactionResult(value: unknown): CompactionResult {
  if (typeof value !== "object" || value === null || Array.isArray(value)) throw new Error(resultSentences.invalid);
  const answer = value as Record<string, unknown>;
  const summary = answer.summary;
  if (typeof summary !== "string" || summary.trim() === "") throw new Error(resultSentences.noSummary);
  const firstKeptEntryId = answer.firstKeptEntryId;
  if (typeof firstKeptEntryId !== "string" || firstKeptEntryId === "") throw new Error(resultSentences.noTail);
  return {
    summary,
    firstKeptEntryId,
    tokensBefore: tokenCount(answer.tokensBefore, resultSentences.before),
    estimatedTokensAfter: tokenCount(answer.estimatedTokensAfter, resultSentences.after),
  };
}
