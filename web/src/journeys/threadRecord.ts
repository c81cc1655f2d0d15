// Reading and classifying a Journey's thread record and the Desktop Conversation
// catalog. Hand-written readers: the rules name an order and a whole-document refusal.
import { isObject } from "../bridge";
import type { ConversationEntry, ThreadClassification, ThreadGeneration, ThreadRecord } from "./state";
import { t, type SimpleKey } from "../texts";

export const invalidThread: SimpleKey = "Stored Journey thread authority is invalid.";
export const invalidCatalog: SimpleKey = "Desktop Conversation Journey authority is invalid.";
export const invalidActiveGeneration: SimpleKey = "Desktop Conversation active generation is invalid.";

const coordinate = /^[A-Za-z0-9][A-Za-z0-9._:-]{0,255}$/;
const conversationCoordinate = /^[A-Za-z0-9][A-Za-z0-9._:-]{10,255}$/;
const ostrelCoordinate = /^[A-Za-z0-9][A-Za-z0-9._:-]{7,255}$/;
const rootThreadName = "journey-root-thread-authority";
const generationStatuses = new Set(["provisioning", "activating", "ready", "inactive", "failed"]);

function isDate(value: unknown): value is string {
  return typeof value === "string" && !Number.isNaN(Date.parse(value));
}

function isWhole(value: unknown, min: number, max = Number.MAX_SAFE_INTEGER): value is number {
  return typeof value === "number" && Number.isInteger(value) && value >= min && value <= max;
}

class Refusal extends Error {}

function refuse(message: SimpleKey): never {
  throw new Refusal(t(message));
}

function readThreadGeneration(value: unknown): ThreadGeneration {
  if (
    !isObject(value) ||
    !isWhole(value.generation, 1) ||
    typeof value.status !== "string" ||
    !generationStatuses.has(value.status) ||
    typeof value.piSessionId !== "string" ||
    !coordinate.test(value.piSessionId) ||
    typeof value.ostrelConversationId !== "string" ||
    !coordinate.test(value.ostrelConversationId) ||
    !isDate(value.createdAt) ||
    (value.activatedAt !== undefined && !isDate(value.activatedAt)) ||
    (value.closedAt !== undefined && !isDate(value.closedAt))
  ) {
    refuse(invalidThread);
  }
  return value as ThreadGeneration;
}

// The thread's own shape (schema, coordinates, dates, generations).
function readThreadShape(value: unknown): ThreadRecord {
  if (
    !isObject(value) ||
    value.schemaVersion !== "1.0.0" ||
    typeof value.threadId !== "string" ||
    !coordinate.test(value.threadId) ||
    typeof value.journeyId !== "string" ||
    !coordinate.test(value.journeyId) ||
    (value.runtimeChannel !== undefined && value.runtimeChannel !== "user" && value.runtimeChannel !== "development") ||
    !isDate(value.createdAt) ||
    !isWhole(value.activeGeneration, 1) ||
    !Array.isArray(value.generations) ||
    value.generations.length === 0
  ) {
    refuse(invalidThread);
  }
  return { ...(value as unknown as ThreadRecord), generations: value.generations.map(readThreadGeneration) };
}

function sequenceValid(thread: ThreadRecord): boolean {
  const numbers = thread.generations.map((generation) => generation.generation).sort((a, b) => a - b);
  return numbers.every((number, at) => number === at + 1);
}

function nativeIdsReused(thread: ThreadRecord): boolean {
  const sessions = new Set(thread.generations.map((generation) => generation.piSessionId));
  const conversations = new Set(thread.generations.map((generation) => generation.ostrelConversationId));
  return sessions.size !== thread.generations.length || conversations.size !== thread.generations.length;
}

// The envelope `load_journey_thread` answers, for the requested Journey.
export function readThreadEnvelope(text: string, journeyId: string): ThreadRecord {
  let document: unknown;
  try {
    document = JSON.parse(text);
  } catch {
    refuse(invalidThread);
  }
  if (!isObject(document) || document.schemaVersion !== "1.0.0" || typeof document.savedAt !== "string") {
    refuse(invalidThread);
  }
  const thread = readThreadShape(document.thread);
  if (
    thread.journeyId !== journeyId ||
    !sequenceValid(thread) ||
    !thread.generations.some((generation) => generation.generation === thread.activeGeneration) ||
    nativeIdsReused(thread)
  ) {
    refuse(invalidThread);
  }
  return thread;
}

export function receiptValid(thread: ThreadRecord, generation: ThreadGeneration): boolean {
  const receipt = generation.activationReceipt;
  return (
    isObject(receipt) &&
    receipt.schemaVersion === "1.0.0" &&
    receipt.mode === "ostrel" &&
    receipt.commandAuthority === "installed" &&
    receipt.journeyId === thread.journeyId &&
    receipt.threadId === thread.threadId &&
    receipt.generation === generation.generation &&
    receipt.piSessionId === generation.piSessionId &&
    receipt.ostrelConversationId === generation.ostrelConversationId &&
    isDate(receipt.activatedAt)
  );
}

// Classifies any thread (the Journey's own, or a conversation's thread view).
export function classifyThread(value: unknown, journeyId: string): ThreadClassification {
  if (value === null || value === undefined) {
    return { kind: "absent" };
  }
  let thread: ThreadRecord;
  try {
    thread = readThreadShape(value);
  } catch {
    return { kind: "inconsistent", reasons: ["invalid_record"] };
  }
  const reasons = new Set<string>();
  if (thread.journeyId !== journeyId) reasons.add("journey_mismatch");
  if (!sequenceValid(thread)) reasons.add("generation_sequence_invalid");
  const active = thread.generations.find((generation) => generation.generation === thread.activeGeneration);
  if (active === undefined) {
    reasons.add("active_generation_missing");
  } else {
    if (active.status !== "ready") reasons.add("active_generation_not_ready");
    if (!receiptValid(thread, active)) reasons.add("activation_receipt_invalid");
  }
  if (thread.generations.filter((generation) => generation.status === "ready").length > 1) {
    reasons.add("multiple_ready_generations");
  }
  if (nativeIdsReused(thread)) reasons.add("native_id_reused");
  if (reasons.size > 0 || active === undefined) {
    return { kind: "inconsistent", reasons: [...reasons] };
  }
  return { kind: "ready", thread, active };
}

function trimmed(value: unknown, min: number, max: number): string | null {
  if (typeof value !== "string") return null;
  const text = value.trim();
  return text.length >= min && text.length <= max ? text : null;
}

function trimmedDate(value: unknown): string | null {
  const text = trimmed(value, 1, 64);
  return text !== null && isDate(text) ? text : null;
}

function readEntryGeneration(
  value: unknown,
  at: number,
  context: { journeyId: string; threadId: string; runtimeChannel: string },
): ThreadGeneration {
  if (!isObject(value) || value.generation !== at || (value.status !== "ready" && value.status !== "inactive")) {
    refuse(invalidCatalog);
  }
  const piSessionId = trimmed(value.piSessionId, 1, 256);
  const ostrelConversationId = trimmed(value.ostrelConversationId, 1, 256);
  const piSessionFile = trimmed(value.piSessionFile, 1, 4096);
  const createdAt = trimmedDate(value.createdAt);
  const activatedAt = trimmedDate(value.activatedAt);
  const closedAt = value.closedAt === undefined ? undefined : trimmedDate(value.closedAt);
  const receipt = value.activationReceipt;
  if (
    piSessionId === null ||
    !conversationCoordinate.test(piSessionId) ||
    ostrelConversationId === null ||
    !ostrelCoordinate.test(ostrelConversationId) ||
    piSessionFile === null ||
    createdAt === null ||
    activatedAt === null ||
    closedAt === null ||
    !isObject(receipt) ||
    receipt.schemaVersion !== "1.0.0" ||
    receipt.journeyId !== context.journeyId ||
    receipt.threadId !== context.threadId ||
    receipt.generation !== at ||
    receipt.piSessionId !== piSessionId ||
    receipt.ostrelConversationId !== ostrelConversationId ||
    receipt.mode !== "ostrel" ||
    receipt.commandAuthority !== "installed" ||
    receipt.runtimeChannel !== context.runtimeChannel ||
    receipt.activatedAt !== activatedAt
  ) {
    refuse(invalidCatalog);
  }
  return {
    ...value,
    generation: at,
    status: value.status,
    piSessionId,
    ostrelConversationId,
    piSessionFile,
    createdAt,
    activatedAt,
    ...(closedAt === undefined ? {} : { closedAt }),
  };
}

function readEntry(value: unknown, journeyId: string): ConversationEntry {
  if (!isObject(value) || value.kind !== "desktop_conversation") refuse(invalidCatalog);
  const conversationId = trimmed(value.conversationId, 1, 256);
  const threadId = trimmed(value.threadId, 1, 256);
  const title = trimmed(value.title, 1, 160);
  const updatedAt = trimmedDate(value.updatedAt);
  const authority = value.authority;
  if (
    conversationId === null ||
    !conversationCoordinate.test(conversationId) ||
    threadId === null ||
    !conversationCoordinate.test(threadId) ||
    threadId === rootThreadName ||
    title === null ||
    updatedAt === null ||
    !isWhole(value.messageCount, 0, 10_000_000) ||
    (value.availability !== "ready" && value.availability !== "preparing_handoff" && value.availability !== "needs_attention") ||
    !isObject(authority) ||
    !isWhole(authority.activeGeneration, 1) ||
    (authority.runtimeChannel !== "user" && authority.runtimeChannel !== "development") ||
    !Array.isArray(authority.generations) ||
    authority.generations.length < 1 ||
    authority.generations.length > 100
  ) {
    refuse(invalidCatalog);
  }
  const runtimeChannel = authority.runtimeChannel;
  const activeGeneration = authority.activeGeneration;
  const generations = authority.generations.map((generation, at) =>
    readEntryGeneration(generation, at + 1, { journeyId, threadId, runtimeChannel }),
  );
  const active = generations[activeGeneration - 1];
  if (
    active?.status !== "ready" ||
    generations.filter((generation) => generation.status === "ready").length !== 1 ||
    generations.slice(0, activeGeneration - 1).some((generation) => generation.status !== "inactive")
  ) {
    refuse(invalidCatalog);
  }
  return {
    kind: "desktop_conversation",
    conversationId,
    threadId,
    title,
    updatedAt,
    messageCount: value.messageCount,
    availability: value.availability,
    authority: { activeGeneration, runtimeChannel, generations },
  };
}

// A catalog for the requested Journey; one bad entry refuses it whole with `failure`.
export function readCatalog(value: unknown, journeyId: string, failure: string = t(invalidCatalog)): ConversationEntry[] {
  try {
    if (
      !isObject(value) ||
      value.schemaVersion !== "1.0.0" ||
      value.journeyId !== journeyId ||
      !Array.isArray(value.entries) ||
      value.entries.length > 100
    ) {
      refuse(invalidCatalog);
    }
    const entries = value.entries.map((entry) => readEntry(entry, journeyId));
    const conversations = new Set(entries.map((entry) => entry.conversationId));
    const threads = new Set(entries.map((entry) => entry.threadId));
    if (conversations.size !== entries.length || threads.size !== entries.length) refuse(invalidCatalog);
    return entries;
  } catch (error) {
    if (error instanceof Refusal) throw new Error(failure, { cause: error });
    throw error;
  }
}

// One entry answered by a lifecycle command, read as the only entry of a catalog.
export function readAnsweredEntry(value: unknown, journeyId: string, failure: string, conversationId?: string): ConversationEntry {
  const journeyOf = isObject(value) ? value.journeyId : undefined;
  if (journeyOf !== undefined && journeyOf !== journeyId) throw new Error(failure);
  const [entry] = readCatalog({ schemaVersion: "1.0.0", journeyId, entries: [value] }, journeyId, failure);
  if (entry === undefined || (conversationId !== undefined && entry.conversationId !== conversationId)) {
    throw new Error(failure);
  }
  return entry;
}

// The entry as a thread record, to load it like a Journey thread.
export function entryThread(entry: ConversationEntry, journeyId: string): ThreadRecord {
  for (const generation of entry.authority.generations) {
    const receipt = generation.activationReceipt;
    if (isObject(receipt) && receipt.journeyId !== journeyId) throw new Error(t(invalidCatalog));
  }
  const active = entry.authority.generations[entry.authority.activeGeneration - 1];
  if (active?.status !== "ready") throw new Error(t(invalidActiveGeneration));
  return {
    schemaVersion: "1.0.0",
    threadId: entry.threadId,
    journeyId,
    runtimeChannel: entry.authority.runtimeChannel,
    createdAt: entry.authority.generations[0]?.createdAt ?? active.createdAt,
    activeGeneration: entry.authority.activeGeneration,
    generations: entry.authority.generations.map((generation) => ({
      ...generation,
      ostrelConversationName: entry.title,
    })),
  };
}
