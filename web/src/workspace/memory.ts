// The Journey memory panel: what the companion remembers for the Journey, read on request,
// grouped by kind, and where each memory leads.
import { errorText, invoke, RequestSequence } from "../bridge";
import { selectConversation, selectRoot } from "../journeys";
import { rootStore, updateWorkspace } from "../store";
import { readMemoryList } from "./decoders";
import type { JourneyMemory, MemoryPanelState } from "./state";
import { t, tn, type CountKey, type SimpleKey } from "../texts";

export interface MemoryKind {
  kind: "commitment" | "decision" | "learning" | "insight" | null;
  label: SimpleKey;
  hint: SimpleKey;
  count: CountKey;
}

// Shown with t() and tn().
export const MEMORY_KINDS: readonly MemoryKind[] = [
  { kind: "commitment", label: "Commitments", hint: "What was agreed to do, or to keep doing.", count: "{count} commitments" },
  { kind: "decision", label: "Decisions", hint: "What was settled, and why.", count: "{count} decisions" },
  { kind: "learning", label: "Learnings", hint: "What turned out to be true, or to work.", count: "{count} learnings" },
  { kind: "insight", label: "Insights", hint: "What was seen in a new way.", count: "{count} insights" },
  { kind: null, label: "Other memories", hint: "Everything else Ostrel kept, by its own kind.", count: "{count} other" },
];

export interface MemoryGroup {
  kind: MemoryKind;
  memories: JourneyMemory[];
}

const CUT_AT = 280;
const CUT_AFTER = 140;

const timeOf = (text: string) => {
  const time = Date.parse(text);
  return Number.isNaN(time) ? null : time;
};

// Newest first; times that do not parse go last, two of them by their text, later first.
function byNewest(a: JourneyMemory, b: JourneyMemory): number {
  const [ta, tb] = [timeOf(a.createdAt), timeOf(b.createdAt)];
  if (ta !== null && tb !== null) return tb - ta;
  if (ta !== null) return -1;
  if (tb !== null) return 1;
  return a.createdAt < b.createdAt ? 1 : a.createdAt > b.createdAt ? -1 : 0;
}

export function groupMemories(memories: readonly JourneyMemory[]): MemoryGroup[] {
  const named = new Set<string>(MEMORY_KINDS.flatMap((kind) => (kind.kind === null ? [] : [kind.kind])));
  return MEMORY_KINDS.map((kind) => ({
    kind,
    memories: memories
      .filter((memory) => (kind.kind === null ? !named.has(memory.memoryType) : memory.memoryType === kind.kind))
      .sort(byNewest),
  })).filter((group) => group.memories.length > 0);
}

export function countPhrase(group: MemoryGroup): string {
  return tn(group.kind.count, group.memories.length);
}

export function summaryOf(groups: readonly MemoryGroup[]): string {
  return groups.length === 0 ? t("Nothing kept yet") : groups.map(countPhrase).join(" · ");
}

// The content, trimmed; a longer one is cut at the last ". " or line break of its first 280
// characters when that lies beyond the 140th (the full stop kept), else at 280, and "…" added.
export function cutContent(content: string): { text: string; cut: boolean } {
  const trimmed = content.trim();
  const characters = Array.from(trimmed);
  if (characters.length <= CUT_AT) return { text: trimmed, cut: false };
  const head = characters.slice(0, CUT_AT).join("");
  const stop = head.lastIndexOf(". ");
  const line = head.lastIndexOf("\n");
  const at = Math.max(stop >= 0 ? stop + 1 : -1, line);
  const kept = at > CUT_AFTER ? head.slice(0, at) : head;
  return { text: `${kept.trimEnd()}…`, cut: true };
}

export function dateText(createdAt: string): string {
  const time = timeOf(createdAt);
  return time === null ? createdAt : new Date(time).toLocaleDateString(undefined, { dateStyle: "medium" });
}

const lists = new RequestSequence();

function setPanel(update: (panel: MemoryPanelState) => MemoryPanelState): void {
  updateWorkspace((slice) => {
    const next = update(slice.memory);
    return next === slice.memory ? slice : { ...slice, memory: next };
  });
}

// The companion conversation ids of the Journey's own thread, when it has one.
async function ownConversationIds(journeyId: string): Promise<Set<string>> {
  try {
    const text = await invoke("load_journey_thread", { journeyId });
    if (typeof text !== "string") return new Set();
    const envelope = JSON.parse(text) as { thread?: { generations?: { ostrelConversationId?: unknown }[] } };
    const ids = (envelope.thread?.generations ?? []).map((generation) => generation.ostrelConversationId);
    return new Set(ids.filter((id): id is string => typeof id === "string" && id !== ""));
  } catch {
    return new Set();
  }
}

let ownIds: { journeyId: string; ids: Set<string> } | null = null;

// Reads the Journey's memories; only the newest answer for the Journey shown counts.
export async function loadMemories(journeyId: string): Promise<void> {
  const ticket = lists.begin();
  setPanel((panel) => ({ ...panel, journeyId, status: "loading", error: null }));
  try {
    const [list, ids] = await Promise.all([
      invoke("list_journey_memories", { journeyId }).then((answer) => readMemoryList(answer, journeyId)),
      ownConversationIds(journeyId),
    ]);
    if (!ticket.isCurrent()) return;
    ownIds = { journeyId, ids };
    setPanel((panel) => ({ ...panel, journeyId, status: "ready", list, error: null }));
  } catch (failure) {
    if (!ticket.isCurrent()) return;
    const text = errorText(failure).trim();
    setPanel((panel) => ({ ...panel, journeyId, status: "failed", list: null, error: text === "" ? t("Ostrel did not answer.") : text }));
  }
}

export function openMemoryPanel(): void {
  const journeyId = rootStore.get().frame.activeJourneyId;
  setPanel((panel) => ({ ...panel, open: true }));
  if (journeyId !== null) void loadMemories(journeyId);
}

export function closeMemoryPanel(): void {
  lists.invalidate();
  setPanel((panel) => ({ ...panel, open: false }));
}

export function toggleWholeText(id: string): void {
  setPanel((panel) => ({
    ...panel,
    expanded: panel.expanded.includes(id) ? panel.expanded.filter((other) => other !== id) : [...panel.expanded, id],
  }));
}

export type MemoryDestination = { kind: "desktop_conversation"; conversationId: string } | { kind: "journey_workspace" };

// Where a memory leads: the Desktop Conversation whose generations hold its companion
// conversation, else the Journey's own conversation when a generation of its thread does.
export function destinationOf(journeyId: string, memory: JourneyMemory): MemoryDestination | null {
  const id = memory.conversationId;
  if (id === null) return null;
  const entries = rootStore.get().journeys.lists[journeyId]?.entries ?? [];
  const entry = entries.find((candidate) => candidate.authority.generations.some((generation) => generation.ostrelConversationId === id));
  if (entry !== undefined) return { kind: "desktop_conversation", conversationId: entry.conversationId };
  if (ownIds?.journeyId === journeyId && ownIds.ids.has(id)) return { kind: "journey_workspace" };
  return null;
}

// Opens where the memory leads: the panel closes and the conversation shows.
export function openDestination(journeyId: string, destination: MemoryDestination, showConversation: () => void): void {
  closeMemoryPanel();
  if (destination.kind === "desktop_conversation") {
    selectConversation(journeyId, destination.conversationId);
  } else {
    selectRoot(journeyId);
  }
  showConversation();
}
