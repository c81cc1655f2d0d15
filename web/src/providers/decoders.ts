// The checks every answer and event of these screens passes before it reaches the slice.
import { z } from "zod";

import { t, type SimpleKey } from "../texts";
import { decode, decodeOrDrop } from "../bridge";
import type { DialogPrompt, KeyStatus, LearningStatus, ProviderRow, SignInReady } from "./state";

const text = (min: number, max: number) => z.string().min(min).max(max);
const count = z.number().int().min(0);

const readySchema = z.object({
  type: z.enum(["oauth", "api_key"]),
  source: text(1, 200).optional(),
});

const rowSchema = z.object({
  id: text(1, 64),
  name: text(1, 120),
  apiKey: z.boolean(),
  oauth: z.boolean(),
  stored: z.boolean(),
  oauthName: text(1, 120).optional(),
  ready: readySchema.nullable().optional(),
  keySource: z.enum(["models_json", "environment"]).optional(),
  models: z.array(z.object({ id: text(1, 200), name: text(1, 120) })).max(256).optional(),
});

const statusSchema = z.object({
  providers: z.array(rowSchema),
  problem: z.string().min(1).max(4000).nullable(),
});

export const providersUnreadable: SimpleKey = "Pi's provider status could not be read.";

export interface ProviderStatus {
  rows: ProviderRow[];
  // Pi's own words on what it could not use, such as a models.json it cannot read.
  problem: string | null;
}

export function decodeProviderStatus(value: unknown): ProviderStatus {
  const status = decode(statusSchema, value, t(providersUnreadable));
  const rows = status.providers.map((row) => {
    const { ready, oauthName, keySource, models, ...rest } = row;
    const decoded: ProviderRow = { ...rest, ready: ready === undefined || ready === null ? null : withSource(ready) };
    if (oauthName !== undefined) decoded.oauthName = oauthName;
    if (keySource !== undefined) decoded.keySource = keySource;
    if (models !== undefined) decoded.models = models;
    return decoded;
  });
  return { rows, problem: status.problem };
}

function withSource(ready: z.output<typeof readySchema>): SignInReady {
  return ready.source === undefined ? { type: ready.type } : { type: ready.type, source: ready.source };
}

export function decodeReady(value: unknown): SignInReady | null {
  const ready = decode(readySchema.nullable(), value, t("Pi did not say whether the provider is still connected."));
  return ready === null ? null : withSource(ready);
}

export function decodeSession(value: unknown): number {
  return decode(count, value, t("The sign-in did not start. Try again."));
}

export function decodeClaudeSignedIn(value: unknown): boolean {
  return decode(z.object({ signedIn: z.boolean() }), value, t("Claude Code did not say whether it is signed in.")).signedIn;
}

const keyStatusSchema = z.object({
  configured: z.boolean(),
  lastCheck: z.object({ atMs: count, outcome: z.enum(["worked", "refused", "unreachable"]) }).nullable(),
  declined: z.boolean(),
});

export function decodeKeyStatus(value: unknown): KeyStatus {
  return decode(keyStatusSchema, value, t("The OpenRouter key's status could not be read."));
}

const learningSchema = z
  .object({
    at: z.string().min(1),
    outcome: z.enum(["learned", "no_key", "failed"]),
    pieces: count,
    memories: count,
    failed: count,
    skipped: count,
    waiting: count,
    message: z.string().nullable().optional(),
  })
  .nullable();

// A status that does not pass reads as none.
export function decodeLearning(value: unknown): LearningStatus | null {
  const status = decodeOrDrop(learningSchema, value);
  if (status === undefined || status === null) {
    return null;
  }
  const { message, ...counts } = status;
  return message === null || message === undefined ? counts : { ...counts, message };
}

const session = count;
const optionSchema = z.object({ id: text(1, 64), label: text(1, 200) });
const eventSchema = z.discriminatedUnion("kind", [
  z.object({ kind: z.literal("select"), session, id: z.string().min(1), message: z.string(), options: z.array(optionSchema) }),
  z.object({
    kind: z.literal("prompt"),
    session,
    id: z.string().min(1),
    prompt: z.enum(["text", "secret", "manual_code"]),
    message: z.string(),
    // The back end writes null where a prompt has none.
    placeholder: z.string().nullable().optional(),
  }),
  z.object({ kind: z.literal("promptClosed"), session, id: z.string() }),
  z.object({ kind: z.literal("authUrl"), session, url: z.url({ protocol: /^https$/ }), instructions: z.string().nullable().optional() }),
  z.object({ kind: z.literal("deviceCode"), session, userCode: z.string().min(1), verificationUri: z.string().min(1) }),
  z.object({ kind: z.literal("note"), session, message: z.string() }),
  z.object({ kind: z.literal("done"), session, provider: z.string(), ready: readySchema.nullable() }),
  z.object({ kind: z.literal("failed"), session, message: z.string() }),
]);

export type SignInEvent =
  | { kind: "prompt"; session: number; prompt: DialogPrompt }
  | { kind: "promptClosed"; session: number; id: string }
  | { kind: "authUrl"; session: number; url: string; instructions?: string }
  | { kind: "deviceCode"; session: number; userCode: string; verificationUri: string }
  | { kind: "note"; session: number; message: string }
  | { kind: "done"; session: number; ready: SignInReady | null }
  | { kind: "failed"; session: number; message: string };

// Undefined for a payload of another shape or kind: it changes nothing.
export function decodeSignInEvent(payload: unknown): SignInEvent | undefined {
  const event = decodeOrDrop(eventSchema, payload);
  switch (event?.kind) {
    case undefined:
      return undefined;
    case "select":
      return {
        kind: "prompt",
        session: event.session,
        prompt: { id: event.id, kind: "select", message: event.message, options: event.options },
      };
    case "prompt": {
      const prompt: DialogPrompt = { id: event.id, kind: event.prompt, message: event.message };
      if (typeof event.placeholder === "string") prompt.placeholder = event.placeholder;
      return { kind: "prompt", session: event.session, prompt };
    }
    case "done":
      return { kind: "done", session: event.session, ready: event.ready === null ? null : withSource(event.ready) };
    case "authUrl":
      return typeof event.instructions !== "string"
        ? { kind: "authUrl", session: event.session, url: event.url }
        : { kind: "authUrl", session: event.session, url: event.url, instructions: event.instructions };
    default:
      return event;
  }
}
