// The stored conversation document: the checks a stored text must pass to be read back,
// in the order they run, and the text a conversation is saved as. Hand-written: each
// rule has its own outcome (refuse the whole document, or drop one part of it).
import { isObject } from "../bridge";
import { classify } from "./ledger";
import type {
  ConversationMessage,
  DedicatedConversation,
  Json,
  LiveIdentity,
  ReasonCode,
  ReconciliationLedger,
  ReconciliationTurn,
  SteeringRequest,
  StoredConversationDocument,
  StoredConversationRead,
  TerminalAgentActionEvidence,
} from "./types";

// Rebuilt from the Pi transcript on every load, so never stored.
export const presentationKeys = [
  "reconstructedAgentActions",
  "responseModels",
  "responsePersonas",
  "chapterDividers",
  "agentCommentRoles",
  "interruptedFragments",
  "correctionAnchors",
  "declinedPiEvidenceTurnIds",
] as const;

/* eslint-disable texts/from-tables -- why a stored record is set aside: kept with it for a report, never shown */
export const legacyAttachmentsRefused = "Legacy conversations cannot carry attachments.";
export const fileReferenceSchemaRefused = "File references require conversation schema 0.7.0 or newer.";
export const legacyProvenanceInvalid = "Legacy attachment provenance is invalid or belongs to another Journey.";
export const legacyProvenanceNotObject = "Legacy attachment provenance is invalid.";

// How a file reference (schema "0.2.0") is checked for a Journey: null when it passes,
// else the refusal. The composer owns these rules; `defaultFileReferenceCheck` follows them.
export type FileReferenceCheck = (attachment: unknown, journeyId: string) => string | null;

const schemas = ["0.5.0", "0.6.0", "0.7.0", "0.8.0", "0.9.0"] as const;
type Schema = (typeof schemas)[number];
const epochStart = new Date(0).toISOString();

class Refusal extends Error {}

function refuse(reason: string): never {
  throw new Refusal(reason);
}

function isText(value: unknown): value is string {
  return typeof value === "string";
}

function nonBlank(value: unknown): value is string {
  return typeof value === "string" && value.trim() !== "";
}

function isWhole(value: unknown, min = 0): value is number {
  return typeof value === "number" && Number.isInteger(value) && value >= min;
}

function isTime(value: unknown): value is string {
  return typeof value === "string" && !Number.isNaN(Date.parse(value));
}

function optional(value: unknown, check: (value: unknown) => boolean): boolean {
  return value === undefined || check(value);
}

function onlyKeys(value: Json, keys: readonly string[]): boolean {
  return Object.keys(value).every((key) => keys.includes(key));
}

function atLeast(schema: Schema, floor: Schema): boolean {
  return schemas.indexOf(schema) >= schemas.indexOf(floor);
}

// ---------------------------------------------------------------------------------------
// Attachments.

const fileReferenceKeys = [
  "schemaVersion",
  "attachmentId",
  "journeyId",
  "absolutePath",
  "displayName",
  "sizeBytes",
  "selectedAt",
  "kind",
  "thumbnail",
];
const absolutePath = /^(\/|\\\\|[A-Za-z]:[\\/])/;

export const defaultFileReferenceCheck: FileReferenceCheck = (attachment, journeyId) => {
  if (!isObject(attachment)) return "File attachment is invalid.";
  if (!onlyKeys(attachment, fileReferenceKeys)) return "File attachment contains unsupported fields.";
  const other = "File attachment is invalid or belongs to another Journey.";
  const { absolutePath: path, kind, thumbnail } = attachment;
  if (
    attachment.schemaVersion !== "0.2.0" ||
    !nonBlank(attachment.attachmentId) ||
    attachment.journeyId !== journeyId ||
    !isText(path) ||
    !absolutePath.test(path) ||
    path.includes("\u0000") ||
    !nonBlank(attachment.displayName) ||
    !isWhole(attachment.sizeBytes) ||
    !isTime(attachment.selectedAt) ||
    (kind !== "file" && kind !== "image")
  ) {
    return other;
  }
  if ((kind === "image") !== (thumbnail !== undefined)) return "File attachment image preview is inconsistent.";
  if (thumbnail === undefined) return null;
  if (!isObject(thumbnail)) return "File attachment thumbnail is invalid.";
  const thumbKeys = ["schemaVersion", "mediaType", "dataUrl", "width", "height"];
  if (!onlyKeys(thumbnail, thumbKeys)) return "File attachment thumbnail contains unsupported fields.";
  const { dataUrl, width, height } = thumbnail;
  const valid =
    thumbKeys.every((key) => key in thumbnail) &&
    thumbnail.schemaVersion === "0.1.0" &&
    thumbnail.mediaType === "image/png" &&
    isText(dataUrl) &&
    dataUrl.startsWith("data:image/png;base64,") &&
    new TextEncoder().encode(dataUrl).length <= 524_288 &&
    isWhole(width, 1) &&
    width <= 512 &&
    isWhole(height, 1) &&
    height <= 512;
  return valid ? null : "File attachment thumbnail is invalid.";
};

const provenanceKeys = [
  "schemaVersion",
  "attachmentId",
  "journeyId",
  "relativePath",
  "displayName",
  "mediaType",
  "sizeBytes",
  "sha256",
  "capturedAt",
];

function checkLegacyProvenance(attachment: unknown, journeyId: string): void {
  if (!isObject(attachment)) refuse(legacyProvenanceNotObject);
  const valid =
    Object.keys(attachment).length === provenanceKeys.length &&
    onlyKeys(attachment, provenanceKeys) &&
    attachment.schemaVersion === "0.1.0" &&
    nonBlank(attachment.attachmentId) &&
    attachment.journeyId === journeyId &&
    nonBlank(attachment.relativePath) &&
    nonBlank(attachment.displayName) &&
    (attachment.mediaType === "text/markdown" || attachment.mediaType === "text/plain") &&
    isWhole(attachment.sizeBytes) &&
    isText(attachment.sha256) &&
    /^[0-9a-f]{64}$/.test(attachment.sha256) &&
    isTime(attachment.capturedAt);
  if (!valid) refuse(legacyProvenanceInvalid);
}

function readMessage(value: unknown, schema: Schema, journeyId: string, fileCheck: FileReferenceCheck): ConversationMessage {
  if (
    !isObject(value) ||
    !isText(value.id) ||
    (value.role !== "user" && value.role !== "assistant") ||
    !isText(value.content) ||
    !isText(value.createdAt) ||
    !optional(value.attachments, Array.isArray)
  ) {
    refuse("Conversation message is invalid.");
  }
  const message: ConversationMessage = { id: value.id, role: value.role, content: value.content, createdAt: value.createdAt };
  const attachments = value.attachments as unknown[] | undefined;
  if (attachments === undefined) return message;
  if (schema === "0.5.0" && attachments.length > 0) refuse(legacyAttachmentsRefused);
  for (const attachment of attachments) {
    if (isObject(attachment) && attachment.schemaVersion === "0.2.0") {
      if (!atLeast(schema, "0.7.0")) refuse(fileReferenceSchemaRefused);
      const refusal = fileCheck(attachment, journeyId);
      if (refusal !== null) refuse(refusal);
    } else {
      checkLegacyProvenance(attachment, journeyId);
    }
  }
  return { ...message, attachments: attachments as Json[] };
}

// ---------------------------------------------------------------------------------------
// The live identity and the ledger.

function readLiveIdentity(value: unknown, conversation: { id: string; journeyId: string }): LiveIdentity {
  if (
    !isObject(value) ||
    value.schemaVersion !== "0.1.0" ||
    value.journeyId !== conversation.journeyId ||
    value.harnessConversationId !== conversation.id ||
    !isText(value.piSessionId) ||
    !isWhole(value.generation, 1) ||
    value.origin !== "new" ||
    !isText(value.ostrelConversationId) ||
    !isText(value.activationReceiptActivatedAt) ||
    !optional(value.piSessionFile, isText)
  ) {
    refuse("Conversation live identity is invalid.");
  }
  return value as unknown as LiveIdentity;
}

const commitStates = ["unknown", "pending", "committed", "failed"];
const classifications = ["uninitialized", "commit_pending", "in_sync", "commit_failed", "conflicted"];
const reasonCodes: readonly ReasonCode[] = [
  "turn_identity_mismatch",
  "native_id_mismatch",
  "checkpoint_regression",
  "ostrel_conversation_mismatch",
];

function commitValid(value: unknown, committedIds: readonly string[], otherTexts: readonly string[]): boolean {
  if (!isObject(value) || !commitStates.includes(value.state as string)) return false;
  if (value.state === "failed" && !nonBlank(value.failureCode)) return false;
  if (value.state === "committed" && !committedIds.every((key) => nonBlank(value[key]))) return false;
  return [...committedIds, ...otherTexts, "committedAt", "failureCode"].every((key) => optional(value[key], isText));
}

function turnValid(value: unknown): value is ReconciliationTurn {
  return (
    isObject(value) &&
    nonBlank(value.turnId) &&
    isText(value.startedAt) &&
    optional(value.runId, nonBlank) &&
    value.origin === "tesselin" &&
    commitValid(value.harness, ["userMessageId", "assistantMessageId"], []) &&
    commitValid(value.pi, ["userEntryId", "assistantEntryId", "leafEntryId"], ["sessionFile"]) &&
    commitValid(value.ostrel, ["userMessageId", "assistantMessageId"], [])
  );
}

function checkpointValid(value: unknown, counts: readonly string[], texts: readonly string[]): boolean {
  return (
    value === undefined ||
    (isObject(value) && counts.every((key) => isWhole(value[key])) && texts.every((key) => optional(value[key], isText)))
  );
}

function readLedger(value: unknown, live: LiveIdentity): ReconciliationLedger {
  const invalid = "Conversation reconciliation is invalid.";
  if (!isObject(value) || value.schemaVersion !== "0.1.0") refuse(invalid);
  const { authority, checkpoints, turns } = value;
  if (
    !isObject(authority) ||
    !nonBlank(authority.journeyId) ||
    !nonBlank(authority.harnessConversationId) ||
    !nonBlank(authority.piSessionId) ||
    !isWhole(authority.generation) ||
    !optional(authority.ostrelConversationId, nonBlank) ||
    authority.journeyId !== live.journeyId ||
    authority.harnessConversationId !== live.harnessConversationId ||
    authority.piSessionId !== live.piSessionId ||
    authority.generation !== live.generation ||
    authority.ostrelConversationId !== live.ostrelConversationId
  ) {
    refuse("Conversation reconciliation authority is not this conversation's.");
  }
  if (
    !isObject(checkpoints) ||
    !checkpointValid(checkpoints.harness, ["messageCount", "committedTurnCount"], ["lastMessageId", "lastTurnId"]) ||
    !checkpointValid(checkpoints.pi, ["entryCount"], ["leafEntryId", "sessionFile"]) ||
    !checkpointValid(checkpoints.ostrel, ["messageCount"], ["conversationId", "lastMessageId", "updatedAt"]) ||
    (isObject(checkpoints.ostrel) && checkpoints.ostrel.conversationId !== live.ostrelConversationId)
  ) {
    refuse(invalid);
  }
  if (!Array.isArray(turns) || !turns.every(turnValid)) refuse(invalid);
  if (new Set(turns.map((turn) => turn.turnId)).size !== turns.length) refuse(invalid);
  if (
    !classifications.includes(value.classification as string) ||
    !isText(value.classifiedAt) ||
    !Array.isArray(value.reasonCodes) ||
    !value.reasonCodes.every((code) => reasonCodes.includes(code as ReasonCode))
  ) {
    refuse(invalid);
  }
  const ledger = value as unknown as ReconciliationLedger;
  return { ...ledger, classification: classify(ledger) };
}

// A turn whose answer reached Pi and whose two message ids are known is committed here too.
function healHarness(ledger: ReconciliationLedger): ReconciliationLedger {
  const turns = ledger.turns.map((turn) => {
    if (
      turn.harness.state !== "pending" ||
      turn.pi.state !== "committed" ||
      !nonBlank(turn.harness.userMessageId) ||
      !nonBlank(turn.harness.assistantMessageId)
    ) {
      return turn;
    }
    const committedAt = turn.harness.committedAt ?? turn.pi.committedAt;
    const harness = { ...turn.harness };
    Reflect.deleteProperty(harness, "failureCode");
    return {
      ...turn,
      harness: { ...harness, state: "committed" as const, ...(committedAt !== undefined ? { committedAt } : {}) },
    };
  });
  const healed = turns.some((turn, at) => turn !== ledger.turns[at]);
  const committed = turns.filter((turn) => turn.harness.state === "committed").length;
  const checkpoint = ledger.checkpoints.harness;
  if (!healed && (checkpoint === undefined || checkpoint.committedTurnCount >= committed)) return ledger;
  // Without a checkpoint there is no count to raise; none is made up.
  const checkpoints =
    checkpoint === undefined
      ? ledger.checkpoints
      : { ...ledger.checkpoints, harness: { ...checkpoint, committedTurnCount: Math.max(checkpoint.committedTurnCount, committed) } };
  const next = { ...ledger, turns, checkpoints };
  return { ...next, classification: classify(next) };
}

// ---------------------------------------------------------------------------------------
// The parts that are dropped, not refused.

function contextStatsValid(value: unknown): boolean {
  if (!isObject(value) || !isText(value.piSessionId) || !isText(value.providerModel)) return false;
  if (!isWhole(value.generation) || !isText(value.capturedAt) || !isObject(value.usage)) return false;
  const usage = value.usage;
  const numberOrNull = (item: unknown) => item === null || (typeof item === "number" && Number.isFinite(item));
  return numberOrNull(usage.tokens) && numberOrNull(usage.contextWindow) && numberOrNull(usage.percent);
}

function certifiedModeValid(value: unknown): boolean {
  return (
    isObject(value) &&
    [null, "ostrel", "builder", "explorer", "soul"].includes(value.mode as string | null) &&
    isText(value.certifiedAt) &&
    isText(value.sourceId)
  );
}

function projectionValid(value: unknown): boolean {
  if (!isObject(value) || !["completed", "cancelled", "failed"].includes(value.status as string)) return false;
  const { operations, reasoningSummaries, activityOrder } = value;
  return (
    Array.isArray(operations) &&
    operations.every(
      (operation) =>
        isObject(operation) &&
        isText(operation.id) &&
        isText(operation.name) &&
        ["completed", "failed", "interrupted"].includes(operation.status as string) &&
        optional(operation.output, isText) &&
        optional(operation.isError, (item) => typeof item === "boolean") &&
        optional(operation.kind, isText),
    ) &&
    Array.isArray(reasoningSummaries) &&
    reasoningSummaries.every(
      (summary) =>
        isObject(summary) &&
        isText(summary.id) &&
        isText(summary.content) &&
        (summary.status === "completed" || summary.status === "interrupted") &&
        optional(summary.truncated, (item) => item === true) &&
        optional(summary.elided, (item) => item === true),
    ) &&
    Array.isArray(activityOrder) &&
    activityOrder.every(
      (item) => isObject(item) && (item.type === "operation" || item.type === "reasoning_summary") && isText(item.id),
    ) &&
    optional(value.terminalMessage, isText)
  );
}

function keptEvidence(
  value: unknown,
  conversation: { journeyId: string; messages: ConversationMessage[] },
  live: LiveIdentity,
  ledger: ReconciliationLedger,
): Record<string, TerminalAgentActionEvidence> | undefined {
  if (!isObject(value)) return undefined;
  const kept: Record<string, TerminalAgentActionEvidence> = {};
  for (const [key, entry] of Object.entries(value)) {
    if (
      !isObject(entry) ||
      entry.assistantMessageId !== key ||
      entry.schemaVersion !== "0.1.0" ||
      entry.journeyId !== conversation.journeyId ||
      entry.generation !== live.generation ||
      !isText(entry.runId) ||
      !isText(entry.turnId) ||
      !projectionValid(entry.projection) ||
      !optional(entry.interruptedFragment, isText)
    ) {
      continue;
    }
    const turn = ledger.turns.find(
      (candidate) =>
        candidate.turnId === entry.turnId && candidate.runId === entry.runId && candidate.harness.assistantMessageId === key,
    );
    if (turn === undefined) continue;
    const answered = conversation.messages.some((message) => message.id === key && message.role === "assistant");
    if (turn.pi.state !== "failed" && !answered) continue;
    kept[key] = entry as unknown as TerminalAgentActionEvidence;
  }
  return kept;
}

const steeringStatuses = ["pending", "accepted", "delivered", "applied", "rejected", "terminally_unconsumed"];
const terminalReasons = [
  "cancelled",
  "provider_failed",
  "process_died",
  "settled_without_application",
  "restart_without_process",
];

function keptSteering(
  value: unknown,
  conversation: { journeyId: string; messages: ConversationMessage[] },
  live: LiveIdentity,
  ledger: ReconciliationLedger,
): SteeringRequest[] | undefined {
  if (!Array.isArray(value) || value.length > 256) return undefined;
  const requestIds = new Set<string>();
  const sequences = new Set<string>();
  const kept: SteeringRequest[] = [];
  for (const request of value) {
    if (
      !isObject(request) ||
      request.schemaVersion !== "0.1.0" ||
      !nonBlank(request.requestId) ||
      request.requestId.length > 256 ||
      !isWhole(request.sequence, 1) ||
      request.sequence > 8 ||
      request.journeyId !== conversation.journeyId ||
      request.generation !== live.generation ||
      !isText(request.runId) ||
      !isText(request.turnId) ||
      !isText(request.assistantMessageId) ||
      !isText(request.text) ||
      request.text.length < 1 ||
      request.text.length > 16_384 ||
      !steeringStatuses.includes(request.status as string) ||
      !isText(request.createdAt) ||
      !isText(request.updatedAt) ||
      !optional(request.piUserEntryId, isText) ||
      !optional(request.terminalReason, (item) => terminalReasons.includes(item as string)) ||
      !optional(request.rejectionReason, (item) => isText(item) && item.length <= 2000)
    ) {
      continue;
    }
    const { runId, turnId, assistantMessageId } = request;
    const turnHeld = ledger.turns.some(
      (turn) => turn.turnId === turnId && turn.runId === runId && turn.harness.assistantMessageId === assistantMessageId,
    );
    const answered = conversation.messages.some((message) => message.id === assistantMessageId && message.role === "assistant");
    if (!turnHeld || !answered) continue;
    const sequenceKey = `${runId}\u0000${String(request.sequence)}`;
    if (requestIds.has(request.requestId) || sequences.has(sequenceKey)) continue;
    requestIds.add(request.requestId);
    sequences.add(sequenceKey);
    kept.push(request as unknown as SteeringRequest);
  }
  return kept.sort((a, b) => a.sequence - b.sequence);
}

// ---------------------------------------------------------------------------------------
// The whole document.

// Accepts a stored document, or throws the reason it cannot be read back.
export function acceptStoredDocument(
  value: unknown,
  fileCheck: FileReferenceCheck = defaultFileReferenceCheck,
): StoredConversationDocument {
  if (!isObject(value) || !schemas.includes(value.schemaVersion as Schema)) refuse("Conversation schema is not supported.");
  const schema = value.schemaVersion as Schema;
  const stored = value.conversation;
  if (
    !isObject(stored) ||
    !isText(stored.id) ||
    !isText(stored.journeyId) ||
    !isText(stored.createdAt) ||
    !Array.isArray(stored.messages)
  ) {
    refuse("Conversation is invalid.");
  }
  const { id, journeyId } = stored;
  const messages = stored.messages.map((message) => readMessage(message, schema, journeyId, fileCheck));
  const live = readLiveIdentity(stored.liveIdentity, { id, journeyId });
  const ledger = healHarness(readLedger(stored.reconciliation, live));

  const {
    authoritativeContextStats,
    certifiedOstrelMode,
    terminalAgentActionEvidence,
    steeringEvidence,
    ...rest
  } = stored;
  const conversation: DedicatedConversation = {
    ...rest,
    id,
    journeyId,
    createdAt: stored.createdAt,
    messages,
    liveIdentity: live,
    reconciliation: ledger,
  };
  if (contextStatsValid(authoritativeContextStats)) conversation.authoritativeContextStats = authoritativeContextStats as Json;
  if (certifiedModeValid(certifiedOstrelMode)) conversation.certifiedOstrelMode = certifiedOstrelMode as Json;
  if (atLeast(schema, "0.8.0")) {
    const evidence = keptEvidence(terminalAgentActionEvidence, { journeyId, messages }, live, ledger);
    if (evidence !== undefined) conversation.terminalAgentActionEvidence = evidence;
  }
  if (schema === "0.9.0") {
    const steering = keptSteering(steeringEvidence, { journeyId, messages }, live, ledger);
    if (steering !== undefined) conversation.steeringEvidence = steering;
  }
  return { schemaVersion: "0.9.0", conversation, savedAt: isText(value.savedAt) ? value.savedAt : epochStart };
}

// What a load answered: nothing stored, a document that reads back, or one that is there
// but does not (kept as it is by the caller, never saved over).
export function readStoredConversation(text: unknown, fileCheck?: FileReferenceCheck): StoredConversationRead {
  if (text === null || text === undefined) return { kind: "absent" };
  if (typeof text !== "string") return { kind: "damaged", reason: "The stored conversation is not text." };
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return { kind: "damaged", reason: "The stored conversation is not JSON." };
  }
  try {
    return { kind: "accepted", document: acceptStoredDocument(value, fileCheck) };
  } catch (error) {
    if (error instanceof Refusal) return { kind: "damaged", reason: error.message };
    throw error;
  }
}

export function withoutPresentation(conversation: DedicatedConversation): DedicatedConversation {
  const stripped: DedicatedConversation = { ...conversation };
  for (const key of presentationKeys) Reflect.deleteProperty(stripped, key);
  return stripped;
}

export function storedDocument(conversation: DedicatedConversation, savedAt: string): StoredConversationDocument {
  return { schemaVersion: "0.9.0", conversation: withoutPresentation(conversation), savedAt };
}

export function storedDocumentText(conversation: DedicatedConversation, savedAt: string): string {
  return JSON.stringify(storedDocument(conversation, savedAt));
}
