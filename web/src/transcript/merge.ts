// Joining a conversation's stored messages with its Pi session: Pi's entries are what
// happened, the stored record says which of them are the harness's own messages (so ids,
// attachments and stored evidence survive), and turns Pi never answered are shown with
// the activity they got to.
import { chapterTitle } from "./chapterTitle";
import { INSPECTION_INVALID, type PiTranscript, type PiTranscriptEntry } from "./piTranscript";
import { nativeBlocks, reconstructProjection, type NativeBlock } from "./projection";
import type {
  ActivityProjection,
  ChapterDivider,
  Conversation,
  ConversationMessage,
  ReconciliationTurn,
  ResponseModel,
} from "./types";

export const METADATA_CONFLICT = "pi_surface_metadata_conflict";

// How an answer's text is read from Pi's visible text; the turn area owns the rule.
export type AssistantTextReader = (visibleText: string) => string;

const identity: AssistantTextReader = (visible) => visible;

function time(text: string | undefined): number {
  if (text === undefined) return Number.NaN;
  return Date.parse(text);
}

function hasToolCall(entry: PiTranscriptEntry): boolean {
  return nativeBlocks(entry.nativeContent).some((block) => block.kind === "toolCall");
}

// Pi user entries recorded on corrections: those are corrections, never user messages.
function correctionEntries(conversation: Conversation): Set<string> {
  const byEntry = new Map<string, string[]>();
  for (const correction of conversation.steeringEvidence ?? []) {
    const entry = correction.piUserEntryId;
    if (entry === undefined || entry === "") continue;
    byEntry.set(entry, [...(byEntry.get(entry) ?? []), correction.turnId]);
  }
  const result = new Set<string>();
  for (const [entry, turns] of byEntry) {
    if (turns.length !== 1) continue;
    const claimedElsewhere = conversation.reconciliation.turns.some(
      (turn) => turn.pi.userEntryId === entry && turn.turnId !== turns[0],
    );
    if (!claimedElsewhere) result.add(entry);
  }
  return result;
}

class Mapping {
  readonly entryToMessage = new Map<string, string>();
  readonly messageToEntry = new Map<string, string>();

  contradicts(entry: string, message: string): boolean {
    const mappedMessage = this.entryToMessage.get(entry);
    const mappedEntry = this.messageToEntry.get(message);
    return (mappedMessage !== undefined && mappedMessage !== message) || (mappedEntry !== undefined && mappedEntry !== entry);
  }

  isFree(entry: string, message: string): boolean {
    return !this.entryToMessage.has(entry) && !this.messageToEntry.has(message);
  }

  set(entry: string, message: string): void {
    this.entryToMessage.set(entry, message);
    this.messageToEntry.set(message, entry);
  }
}

interface Candidate {
  userEntry: PiTranscriptEntry;
  windowStart: number;
  answer: PiTranscriptEntry | null;
}

export function mergePiTranscript(
  conversation: Conversation,
  transcript: PiTranscript,
  readAssistantText: AssistantTextReader = identity,
): Conversation {
  const corrections = correctionEntries(conversation);
  const turns = conversation.reconciliation.turns;
  const mapping = new Mapping();
  const declined: string[] = [];

  // Known mappings from the ledger; an older turn that contradicts them is declined.
  turns.forEach((turn, index) => {
    const pairs: [string, string][] = [];
    const { userEntryId, assistantEntryId } = turn.pi;
    const { userMessageId, assistantMessageId } = turn.harness;
    if (userEntryId && userMessageId && !corrections.has(userEntryId)) pairs.push([userEntryId, userMessageId]);
    if (assistantEntryId && assistantMessageId) pairs.push([assistantEntryId, assistantMessageId]);
    if (pairs.some(([entry, message]) => mapping.contradicts(entry, message))) {
      if (index === turns.length - 1) throw new Error(METADATA_CONFLICT);
      declined.push(turn.turnId);
      return;
    }
    for (const [entry, message] of pairs) mapping.set(entry, message);
  });
  const usable = turns.filter((turn) => !declined.includes(turn.turnId));
  const entries = transcript.entries;

  // A turn whose own user entry is a correction: its message is the user entry before
  // its answer.
  for (const turn of usable) {
    const { userEntryId, assistantEntryId } = turn.pi;
    const message = turn.harness.userMessageId;
    if (!userEntryId || !corrections.has(userEntryId) || !assistantEntryId || !message) continue;
    const answerAt = entries.findIndex((entry) => entry.entryId === assistantEntryId);
    for (let at = answerAt - 1; at >= 0; at--) {
      const entry = entries[at];
      if (entry?.role === "user" && !corrections.has(entry.entryId)) {
        if (mapping.isFree(entry.entryId, message)) mapping.set(entry.entryId, message);
        break;
      }
    }
  }

  // Turns the ledger has not tied to entries yet, found by time: a failed one for an
  // unanswered request, a pending one for an answered request.
  const failedMatch = new Map<string, ReconciliationTurn>();
  const matchedTurns = new Set<string>();
  const inWindow = (turn: ReconciliationTurn, candidate: Candidate) => {
    const started = time(turn.startedAt);
    return started > candidate.windowStart && started <= time(candidate.userEntry.timestamp);
  };
  const closeCandidate = (candidate: Candidate) => {
    if (candidate.answer === null) {
      const turn = usable.find(
        (each) => each.pi.state === "failed" && each.startedAt !== undefined && !matchedTurns.has(each.turnId) && inWindow(each, candidate),
      );
      if (turn === undefined) return;
      matchedTurns.add(turn.turnId);
      failedMatch.set(candidate.userEntry.entryId, turn);
      const message = turn.harness.userMessageId;
      if (message && mapping.isFree(candidate.userEntry.entryId, message)) mapping.set(candidate.userEntry.entryId, message);
      return;
    }
    const turn = usable.find(
      (each) =>
        each.pi.state === "pending" &&
        each.startedAt !== undefined &&
        each.harness.userMessageId &&
        each.harness.assistantMessageId &&
        !matchedTurns.has(each.turnId) &&
        inWindow(each, candidate),
    );
    if (turn === undefined) return;
    matchedTurns.add(turn.turnId);
    const userMessage = turn.harness.userMessageId ?? "";
    const answerMessage = turn.harness.assistantMessageId ?? "";
    if (mapping.isFree(candidate.userEntry.entryId, userMessage)) mapping.set(candidate.userEntry.entryId, userMessage);
    if (mapping.isFree(candidate.answer.entryId, answerMessage)) mapping.set(candidate.answer.entryId, answerMessage);
  };
  let candidate: Candidate | null = null;
  const toolErrors = new Map<string, boolean>();
  for (const [at, entry] of entries.entries()) {
    if (entry.role === "user" && !corrections.has(entry.entryId)) {
      if (candidate !== null) closeCandidate(candidate);
      const before = entries[at - 1];
      candidate = { userEntry: entry, windowStart: before === undefined ? Number.NEGATIVE_INFINITY : time(before.timestamp), answer: null };
    } else if (entry.role === "assistant" && entry.visibleText.trim() !== "" && !hasToolCall(entry)) {
      if (candidate !== null) candidate.answer = entry;
    } else if (entry.role === "toolResult") {
      if (candidate !== null) candidate.answer = null;
      if (entry.toolCallId !== null) toolErrors.set(entry.toolCallId, entry.isError);
    }
  }
  if (candidate !== null) closeCandidate(candidate);

  return buildMessages(conversation, transcript, {
    mapping,
    corrections,
    failedMatch,
    toolErrors,
    declined,
    readAssistantText,
  });
}

interface BuildContext {
  mapping: Mapping;
  corrections: Set<string>;
  failedMatch: Map<string, ReconciliationTurn>;
  toolErrors: Map<string, boolean>;
  declined: string[];
  readAssistantText: AssistantTextReader;
}

function buildMessages(conversation: Conversation, transcript: PiTranscript, context: BuildContext): Conversation {
  const stored = new Map(conversation.messages.map((message) => [message.id, message]));
  const evidence = conversation.terminalAgentActionEvidence ?? {};
  const closures = new Map<string, ChapterDivider>();
  for (const closure of transcript.chapterClosures) {
    if (closure.firstKeptEntryId !== null) {
      closures.set(closure.firstKeptEntryId, { title: chapterTitle(closure.summaryHead), closedAt: closure.closedAt });
    }
  }

  const messages: ConversationMessage[] = [];
  const taken = new Set<string>();
  const reconstructed: Record<string, ActivityProjection> = {};
  const responseModels: Record<string, ResponseModel> = {};
  const responsePersonas: Record<string, string | null> = {};
  const dividers: Record<string, ChapterDivider> = {};
  const interrupted: Record<string, string> = {};
  const anchors: Record<string, string> = {};
  const trailMarked = new Set<string>();

  let pendingDivider: ChapterDivider | null = null;
  let pendingBlocks: NativeBlock[] = [];
  let firstBlocked: PiTranscriptEntry | null = null;
  let currentUser: PiTranscriptEntry | null = null;
  let personaMark: string | null | undefined;
  let recorded: { id: string; blocks: NativeBlock[] }[] = [];

  const attachDivider = (id: string) => {
    if (pendingDivider !== null) {
      dividers[id] = pendingDivider;
      pendingDivider = null;
    }
  };

  const closeAttempt = () => {
    const turn = currentUser === null ? undefined : context.failedMatch.get(currentUser.entryId);
    if (turn === undefined) {
      for (const record of recorded) {
        if (record.blocks.length > 0) {
          reconstructed[record.id] = reconstructProjection(record.id, record.blocks, context.toolErrors, "completed");
        }
      }
    } else {
      const outcome = (turn.pi.failureCode ?? "").includes("cancelled") ? "cancelled" : "failed";
      for (const record of recorded) {
        const projection = reconstructProjection(record.id, record.blocks, context.toolErrors, outcome);
        if (projection.operations.length > 0 || projection.reasoningSummaries.length > 0) reconstructed[record.id] = projection;
        trailMarked.add(record.id);
      }
      const answerId = turn.harness.assistantMessageId;
      const fragment = answerId === undefined ? undefined : evidence[answerId]?.interruptedFragment;
      const corrected =
        answerId !== undefined && (conversation.steeringEvidence ?? []).some((request) => request.assistantMessageId === answerId);
      if (pendingBlocks.length > 0 || (fragment !== undefined && fragment.trim() !== "") || corrected) {
        const base =
          pendingBlocks.length > 0 && firstBlocked !== null
            ? `pi-${firstBlocked.entryId}`
            : `pi-interrupted-${currentUser?.entryId ?? turn.turnId}`;
        if (!taken.has(base)) {
          taken.add(base);
          reconstructed[base] = reconstructProjection(base, pendingBlocks, context.toolErrors, outcome);
          if (fragment !== undefined && fragment.trim() !== "") interrupted[base] = fragment;
          if (answerId !== undefined) anchors[answerId] = base;
          attachDivider(base);
          messages.push({
            id: base,
            role: "assistant",
            content: "",
            createdAt: firstBlocked?.timestamp ?? currentUser?.timestamp ?? conversation.createdAt,
          });
        }
      }
    }
    recorded = [];
    pendingBlocks = [];
    firstBlocked = null;
  };

  for (const entry of transcript.entries) {
    const closure = closures.get(entry.entryId);
    if (closure !== undefined) pendingDivider = closure;
    const isUser = entry.role === "user" && !context.corrections.has(entry.entryId);
    const isAssistant = entry.role === "assistant";
    if (isAssistant) {
      const blocks = nativeBlocks(entry.nativeContent);
      if (blocks.length > 0) {
        if (firstBlocked === null) firstBlocked = entry;
        pendingBlocks = [...pendingBlocks, ...blocks];
      }
    }
    if (isUser) {
      closeAttempt();
      currentUser = entry;
      personaMark = entry.ostrelPersona ?? (entry.ostrelPersonaNone ? null : undefined);
    }
    if (!isUser && !isAssistant) continue;
    const mapped = context.mapping.entryToMessage.get(entry.entryId);
    const storedMessage = mapped === undefined ? undefined : stored.get(mapped);
    const hasAttachments = (storedMessage?.attachments ?? []).length > 0;
    if (entry.visibleText.trim() === "" && !(isUser && hasAttachments)) continue;

    let id = mapped ?? `pi-${entry.entryId}`;
    if (taken.has(id)) id = `pi-${entry.entryId}`;
    if (taken.has(id)) throw new Error(INSPECTION_INVALID);
    taken.add(id);

    if (isAssistant) {
      if (evidence[id] === undefined) recorded.push({ id, blocks: pendingBlocks });
      pendingBlocks = [];
      firstBlocked = null;
      if (entry.provider !== null && entry.model !== null) responseModels[id] = { provider: entry.provider, model: entry.model };
      if (personaMark !== undefined) responsePersonas[id] = personaMark;
    }
    attachDivider(id);
    const message: ConversationMessage = {
      id,
      role: isUser ? "user" : "assistant",
      content: isUser ? entry.visibleText : context.readAssistantText(entry.visibleText),
      createdAt: entry.timestamp || storedMessage?.createdAt || conversation.createdAt,
    };
    if (isUser && hasAttachments && storedMessage?.attachments !== undefined) message.attachments = storedMessage.attachments;
    messages.push(message);
  }
  closeAttempt();

  const roles: Record<string, "trail"> = {};
  messages.forEach((message, at) => {
    const next = messages[at + 1];
    if (message.role === "assistant" && next?.role === "assistant" && dividers[next.id] === undefined) roles[message.id] = "trail";
    if (trailMarked.has(message.id) && message.content.trim() !== "") roles[message.id] = "trail";
  });

  const next: Conversation = { ...conversation, messages };
  const replaceWhenFound = <K extends "agentCommentRoles" | "reconstructedAgentActions" | "responseModels" | "chapterDividers">(
    key: K,
    value: NonNullable<Conversation[K]>,
  ) => {
    if (Object.keys(value).length > 0) next[key] = value;
  };
  replaceWhenFound("agentCommentRoles", roles);
  replaceWhenFound("reconstructedAgentActions", reconstructed);
  replaceWhenFound("responseModels", responseModels);
  replaceWhenFound("chapterDividers", dividers);
  const replaceAlways = <K extends "interruptedFragments" | "correctionAnchors" | "responsePersonas">(
    key: K,
    value: NonNullable<Conversation[K]>,
  ) => {
    if (Object.keys(value).length > 0) next[key] = value;
    // eslint-disable-next-line @typescript-eslint/no-dynamic-delete -- the key is one of three names
    else delete next[key];
  };
  replaceAlways("interruptedFragments", interrupted);
  replaceAlways("correctionAnchors", anchors);
  replaceAlways("responsePersonas", responsePersonas);
  if (context.declined.length > 0) next.declinedPiEvidenceTurnIds = context.declined;
  else delete next.declinedPiEvidenceTurnIds;
  return next;
}
