// Keeping the segment manifest of the open conversation: read again whenever the thread,
// its loaded generation, the compaction count, the context refresh counter or whether a
// turn works changes, and rebuilt from Pi's session at most once per thread generation
// and compaction count, never while Pi writes that session (a turn working or a
// compaction running, whose last line may be half written).
import { RequestSequence, type Release } from "../bridge";
import { loadConversationSegments, refreshConversationSegments, type ConversationSegmentManifest } from "../record";
import { rootStore, updateChapters, type RootState } from "../store";
import type { KeptManifest } from "./state";

// The open conversation's thread generation, while its thread is ready.
export interface ChapterConversation {
  journeyId: string;
  threadId: string;
  generation: number;
  piSessionId: string;
  piSessionFile: string | null;
}

export interface ChapterInputs {
  // The conversation shown (its Journey, thread and generation), whether or not its
  // transcript is loaded yet; null while none is.
  shown: string | null;
  conversation: ChapterConversation | null;
  // The chapters Pi's session closed, as the transcript last read them.
  compactionCount: number;
  // The context reading's refresh counter.
  contextRefresh: number;
  // A turn of this conversation streams, finishes or runs.
  turnWorking: boolean;
  compacting: boolean;
}

// What the other areas know, read from the root state at each change.
export interface ChaptersPorts {
  inputsOf: (state: RootState) => ChapterInputs;
}

// A log line for developers: the chapter index simply stays as it was.
function warnUnusable(cause: string): void {
  console.warn(`The conversation's chapters could not be read: ${cause}`);
}

// Refresh keys are remembered for the page's life.
const refreshed = new Set<string>();
const reads = new RequestSequence();

function refreshKey(conversation: ChapterConversation, compactionCount: number): string {
  return [conversation.journeyId, conversation.threadId, String(conversation.generation), String(compactionCount)].join(":");
}

function kept(conversation: ChapterConversation, manifest: ConversationSegmentManifest | null): KeptManifest | null {
  if (manifest === null) return null;
  return { journeyId: conversation.journeyId, threadId: conversation.threadId, generation: conversation.generation, segments: manifest.segments };
}

function needsRefresh(manifest: ConversationSegmentManifest | null, compactionCount: number): boolean {
  if (manifest === null) return true;
  const closed = manifest.segments.filter((segment) => segment.status === "closed");
  return closed.length !== compactionCount || closed.some((segment) => segment.summaryHead === undefined);
}

async function keep(inputs: ChapterInputs & { conversation: ChapterConversation }): Promise<void> {
  const ticket = reads.begin();
  const { conversation } = inputs;
  const coordinates = {
    journeyId: conversation.journeyId,
    threadId: conversation.threadId,
    generation: conversation.generation,
    sessionId: conversation.piSessionId,
    sessionFile: conversation.piSessionFile ?? "",
  };
  let manifest: ConversationSegmentManifest | null = null;
  try {
    const read = await loadConversationSegments(coordinates);
    if (read.kind === "manifest") manifest = read.manifest;
    else if (read.kind === "unreadable") warnUnusable(read.rejection);
  } catch (failure) {
    warnUnusable(String(failure instanceof Error ? failure.message : failure));
  }
  if (!ticket.isCurrent()) return;
  const key = refreshKey(conversation, inputs.compactionCount);
  if (
    needsRefresh(manifest, inputs.compactionCount) &&
    coordinates.sessionFile !== "" &&
    !inputs.turnWorking &&
    !inputs.compacting &&
    !refreshed.has(key)
  ) {
    refreshed.add(key);
    try {
      manifest = await refreshConversationSegments(coordinates);
    } catch (failure) {
      warnUnusable(String(failure instanceof Error ? failure.message : failure));
    }
    if (!ticket.isCurrent()) return;
  }
  updateChapters((slice) => ({ ...slice, manifest: kept(conversation, manifest) }));
}

export function startChapters(ports: ChaptersPorts): Release {
  let seen: string | null = null;
  let shown: string | null = null;
  const follow = () => {
    const inputs = ports.inputsOf(rootStore.get());
    const conversation = inputs.conversation;
    // A message asked for in one conversation is never brought into view in another.
    const thread = inputs.shown;
    if (thread !== shown) {
      // Another conversation: the reading tools of the one left close, and its search and
      // the message it asked for are forgotten.
      if (thread !== null && shown !== null) {
        updateChapters((slice) =>
          slice.reveal === null && !slice.searchOpen && !slice.indexOpen && !slice.navigatorOpen && slice.query === ""
            ? slice
            : { ...slice, reveal: null, current: 0, query: "", searchOpen: false, indexOpen: false, navigatorOpen: false },
        );
      }
      if (thread !== null) shown = thread;
    }
    if (conversation === null) {
      // The chapters belong to a ready thread generation.
      seen = null;
      reads.invalidate();
      updateChapters((slice) => (slice.manifest === null ? slice : { ...slice, manifest: null }));
      return;
    }
    // The end of a compaction counts too: the chapter it closed is rebuilt once its session
    // is written, not at the next turn.
    const key = JSON.stringify([conversation, inputs.compactionCount, inputs.contextRefresh, inputs.turnWorking, inputs.compacting]);
    if (key === seen) return;
    const sameGeneration = (manifest: KeptManifest | null) =>
      manifest !== null &&
      manifest.journeyId === conversation.journeyId &&
      manifest.threadId === conversation.threadId &&
      manifest.generation === conversation.generation;
    if (!sameGeneration(rootStore.get().chapters.manifest)) updateChapters((slice) => (slice.manifest === null ? slice : { ...slice, manifest: null }));
    seen = key;
    void keep({ ...inputs, conversation });
  };
  const unsubscribe = rootStore.subscribe(follow);
  follow();
  return () => {
    unsubscribe();
    reads.invalidate();
  };
}

export function forgetRefreshes_for_testing(): void {
  refreshed.clear();
}
