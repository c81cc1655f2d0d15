// Conversation segments: the manifest the back end keeps of a Pi session's segments
// (one per compaction), its check, and the per-segment projections of a conversation
// record that are published from it.
import { errorText, invoke, isObject } from "../bridge";
import { storedDocument } from "./document";
import { t, type SimpleKey } from "../texts";
import type {
  ConversationSegment,
  ConversationSegmentManifest,
  DedicatedConversation,
  SegmentCoordinates,
  SegmentManifestRead,
  SegmentProjection,
} from "./types";

// The chapters read back are refused as a whole; what failed is the error's cause.
export const chaptersUnfit: SimpleKey = "The chapters read back from the session do not fit this conversation.";
export const projectionAuthorityMismatch: SimpleKey = "The chapters belong to another session of this conversation.";
export const turnRangeInvalid: SimpleKey = "The chapters' turns are out of order.";

export interface ManifestAuthority {
  journeyId: string;
  threadId: string;
  generation: number;
  piSessionId: string;
}

class ManifestRejection extends Error {}

function reject(reason: string, segment?: number, detail?: string): never {
  const parts = [...(segment !== undefined ? [`segment ${String(segment)}`] : []), ...(detail !== undefined ? [detail] : [])];
  throw new ManifestRejection(parts.length > 0 ? `${reason} (${parts.join(", ")})` : reason);
}

function isWhole(value: unknown): value is number {
  return typeof value === "number" && Number.isInteger(value) && value >= 0;
}

function isTime(value: unknown): boolean {
  return typeof value === "string" && !Number.isNaN(Date.parse(value));
}

const coordinate = /^[A-Za-z0-9][A-Za-z0-9._:-]{0,255}$/;
const coordinateKeys = [
  "sourceFromEntryId",
  "sourceThroughEntryId",
  "retainedTailFromEntryId",
  "compactionEntryId",
  "firstTurnId",
  "lastTurnId",
] as const;

// Throws the rejection text: the reason, then the segment and the detail in parentheses.
export function acceptSegmentManifest(value: unknown, requested: ManifestAuthority): ConversationSegmentManifest {
  if (!isObject(value)) reject("not_an_object");
  if (value.schemaVersion !== "1.0.0") reject("schema_version");
  for (const key of ["journeyId", "threadId", "generation", "piSessionId"] as const) {
    if (value[key] !== requested[key]) reject("authority_mismatch", undefined, key);
  }
  if (!isWhole(value.sourceEntryCount)) reject("source_entry_count");
  const segments = value.segments;
  if (!Array.isArray(segments) || segments.length < 1 || segments.length > 256) reject("segment_count");
  segments.forEach((segment: unknown, at) => {
    const n = at + 1;
    if (!isObject(segment)) reject("segment_not_an_object", n);
    const status = n === segments.length ? "current" : "closed";
    if (segment.segment !== n || segment.segmentId !== `segment-${String(n)}` || segment.status !== status) {
      reject("segment_sequence", n);
    }
    for (const key of coordinateKeys) {
      const item = segment[key];
      if (item !== undefined && (typeof item !== "string" || !coordinate.test(item))) reject("coordinate_invalid", n, key);
    }
    if (status === "closed" && (segment.compactionEntryId === undefined || segment.retainedTailFromEntryId === undefined)) {
      reject("closed_checkpoint_missing", n);
    }
    if (segment.turnCount !== undefined && !isWhole(segment.turnCount)) reject("chapter_turn_count_invalid", n);
    if (segment.summaryHead !== undefined && (typeof segment.summaryHead !== "string" || segment.summaryHead.length > 400)) {
      reject("chapter_summary_invalid", n);
    }
    for (const key of ["openedAt", "closedAt"] as const) {
      if (segment[key] !== undefined && !isTime(segment[key])) reject("chapter_timestamp_invalid", n, key);
    }
  });
  return value as unknown as ConversationSegmentManifest;
}

function manifestAuthority(coordinates: SegmentCoordinates): ManifestAuthority {
  return {
    journeyId: coordinates.journeyId,
    threadId: coordinates.threadId,
    generation: coordinates.generation,
    piSessionId: coordinates.sessionId,
  };
}

function rejectionText(error: unknown): string {
  if (error instanceof ManifestRejection) return error.message;
  throw error;
}

// Rebuilds the manifest from the session file; a manifest that fails the check rejects.
export async function refreshConversationSegments(coordinates: SegmentCoordinates): Promise<ConversationSegmentManifest> {
  const answer = await invoke("refresh_conversation_segments", { ...coordinates });
  try {
    return acceptSegmentManifest(answer, manifestAuthority(coordinates));
  } catch (error) {
    if (!(error instanceof ManifestRejection)) throw error;
    throw new Error(t(chaptersUnfit), { cause: error });
  }
}

export async function loadConversationSegments(coordinates: SegmentCoordinates): Promise<SegmentManifestRead> {
  const { journeyId, threadId, generation, sessionId } = coordinates;
  const answer = await invoke("load_conversation_segments", { journeyId, threadId, generation, sessionId });
  if (answer === null || answer === undefined) return { kind: "absent" };
  try {
    return { kind: "manifest", manifest: acceptSegmentManifest(answer, manifestAuthority(coordinates)) };
  } catch (error) {
    return { kind: "unreadable", rejection: rejectionText(error) };
  }
}

// Answers the conversation's message count as the back end counts it.
export async function publishSegmentProjections(
  coordinates: SegmentCoordinates,
  projections: SegmentProjection[],
): Promise<number> {
  const answer = await invoke("publish_conversation_segment_projections", { ...coordinates, projections });
  if (typeof answer !== "number" || !Number.isInteger(answer) || answer < 0) {
    throw new Error(t("Tesselin could not read what saving the chapters answered."), { cause: new Error(errorText(answer)) });
  }
  return answer;
}

// Where each projected segment starts among the ledger's turns, from the last segment
// back to the first projected one.
function segmentStarts(conversation: DedicatedConversation, segments: ConversationSegment[]): { first: number; starts: number[] } {
  const turns = conversation.reconciliation.turns;
  const positions = segments.map((segment) =>
    segment.firstTurnId === undefined ? null : turns.findIndex((turn) => turn.turnId === segment.firstTurnId),
  );
  // Projected from the segment after the last one whose first turn is not found.
  let first = 0;
  positions.forEach((position, at) => {
    if (position === -1) first = at + 1;
  });
  first = Math.min(first, segments.length - 1);
  const starts = new Array<number>(segments.length);
  for (let at = segments.length - 1; at >= first; at -= 1) {
    const position = positions[at];
    if (position !== null && position !== undefined && position >= 0) starts[at] = position;
    else if (segments.length === 1) starts[at] = 0;
    else starts[at] = at === segments.length - 1 ? turns.length : (starts[at + 1] ?? Number.NaN);
  }
  return { first, starts };
}

// One stored document per projected segment, each with the turns it holds (the
// presentation maps are left out of every stored document, these too).
export function splitIntoSegmentProjections(
  conversation: DedicatedConversation,
  manifest: ConversationSegmentManifest,
): SegmentProjection[] {
  const live = conversation.liveIdentity;
  if (
    conversation.journeyId !== manifest.journeyId ||
    live.harnessConversationId !== manifest.threadId ||
    conversation.id !== manifest.threadId ||
    live.generation !== manifest.generation ||
    live.piSessionId !== manifest.piSessionId
  ) {
    throw new Error(t(projectionAuthorityMismatch));
  }
  const segments = manifest.segments;
  const { first, starts } = segmentStarts(conversation, segments);
  for (let at = first; at < segments.length; at += 1) {
    const start = starts[at];
    const previous = at > first ? starts[at - 1] : undefined;
    if (start === undefined || Number.isNaN(start) || (previous !== undefined && start < previous)) {
      throw new Error(t(turnRangeInvalid));
    }
  }
  const turns = conversation.reconciliation.turns;
  const projections: SegmentProjection[] = [];
  for (let at = first; at < segments.length; at += 1) {
    const segment = segments[at] as ConversationSegment;
    const held = turns.slice(starts[at], at === segments.length - 1 ? turns.length : starts[at + 1]);
    const messageIds = new Set(
      held.flatMap((turn) => [turn.harness.userMessageId, turn.harness.assistantMessageId]).filter((id) => id !== undefined),
    );
    const runIds = new Set(held.map((turn) => turn.runId));
    const part: DedicatedConversation = {
      ...conversation,
      messages: conversation.messages.filter((message) => messageIds.has(message.id)),
      reconciliation: { ...conversation.reconciliation, turns: held },
    };
    const evidence = conversation.terminalAgentActionEvidence;
    if (evidence !== undefined) {
      part.terminalAgentActionEvidence = Object.fromEntries(
        Object.entries(evidence).filter(([key, entry]) => messageIds.has(key) && runIds.has(entry.runId)),
      );
    }
    if (conversation.steeringEvidence !== undefined) {
      part.steeringEvidence = conversation.steeringEvidence.filter((request) => runIds.has(request.runId));
    }
    // The publish checks the projection's identity at the document's top level, beside
    // the stored conversation (which a reader of the document takes as it is).
    const payload = JSON.stringify({ ...storedDocument(part, conversation.createdAt), liveIdentity: part.liveIdentity });
    projections.push({ segmentId: segment.segmentId, status: segment.status, payload });
  }
  return projections;
}
