// Checking a command result before it reaches the page's state. A failed check shows the
// caller's own sentence, never the schema library's message.
import type { z } from "zod";

export class DecodeError extends Error {
  override name = "DecodeError";
}

export function decode<S extends z.ZodType>(schema: S, value: unknown, failure: string): z.output<S> {
  const result = schema.safeParse(value);
  if (!result.success) {
    throw new DecodeError(failure);
  }
  return result.data;
}

// For payloads that are dropped, not refused: undefined when the check fails.
export function decodeOrDrop<S extends z.ZodType>(schema: S, value: unknown): z.output<S> | undefined {
  const result = schema.safeParse(value);
  return result.success ? result.data : undefined;
}

// Pictures travel as PNG data URLs: the prefix and standard Base64 text, at most
// 2,800,000 characters in all. Any other text is not a picture the page shows.
const pngDataUrl = /^data:image\/png;base64,[A-Za-z0-9+/]+={0,2}$/;
// A JSON object as a reader takes it apart: not null and not an array.
export function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

export const maxPngDataUrlLength = 2_800_000;
export function isPngDataUrl(value: unknown): value is string {
  return typeof value === "string" && value.length <= maxPngDataUrlLength && pngDataUrl.test(value);
}
