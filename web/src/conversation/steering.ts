// Corrections sent into the open conversation's running turn, wired into the window: the
// steering area's Steering with the composer, the transcript and the window's turn runner
// as its ports, Pi's steering queue followed from the run's agent events, and the run's
// requests closed at its end, before the turn's last saves carry them.
import { clearDraftIfEqual, pendingFiles, setAttachmentProblem } from "../composer";
import { saveConversation, type DedicatedConversation } from "../record";
import { Steering, steeringOffered, withHeldSteering, type OpenView } from "../steering";
import { rootStore, type RootState } from "../store";
import { setLoadedConversation, type Conversation } from "../transcript";
import { workspaceKey, type RuntimeEntry } from "../turn";
import { consumeAgentEvents, consumeRunEnds, openConversationOf, sendContextOf, turns } from "./wiring";

// The open conversation and the configuration a send from it would run with.
export function openViewOf(state: RootState): OpenView | null {
  const open = openConversationOf(state);
  const context = open === null ? null : sendContextOf(state);
  if (open === null || context === null) return null;
  return { journeyId: open.journeyId, threadId: open.thread.threadId, config: context.config };
}

export function steeringOfferedIn(state: RootState): boolean {
  return steeringOffered(state.turn.entries, openViewOf(state));
}

function ongoing(entry: RuntimeEntry | undefined, runId: string): boolean {
  return (
    entry?.identity.mode === "live" &&
    entry.identity.authority.runId === runId &&
    entry.isStreaming &&
    entry.agentRun.status === "running" &&
    !entry.isFinalizingTurn
  );
}

let saves = 0;

// A correction's lifecycle save waits in the Journey's chain of the turn's own writes, so
// it never lands between them; once the run has ended it is left out, as the turn's
// interrupted or settled save carries the run's requests and a save of the run's older
// snapshot would undo what settlement wrote.
export function saveSteering(conversation: DedicatedConversation): Promise<void> {
  const key = workspaceKey(conversation.journeyId, conversation.id);
  const entry = rootStore.get().turn.entries[key];
  if (entry?.identity.mode !== "live") return saveConversation(conversation, { mode: "lifecycle" });
  const run = entry.identity.authority;
  saves += 1;
  const write = { journeyId: run.journeyId, runId: run.runId, turnId: run.turnId, phase: "pre_frontier" as const };
  return turns.settlement.frontier.run(write, `save_steering_${String(saves)}`, async () => {
    if (!ongoing(rootStore.get().turn.entries[key], run.runId)) return;
    await saveConversation(conversation, { mode: "lifecycle" });
  });
}

export const steering = new Steering({
  openView: () => openViewOf(rootStore.get()),
  pendingFileCount: () => pendingFiles(rootStore.get()).length,
  showConversation: (conversation) => {
    setLoadedConversation(withHeldSteering(conversation) as unknown as Conversation);
  },
  clearComposer: clearDraftIfEqual,
  setAttachmentProblem,
  saveLifecycle: saveSteering,
});

// The composer's Enter and its "Steer active turn" button.
export function steerActiveTurn(text: string): void {
  steering.steer(text).catch((failure: unknown) => {
    console.warn("The correction ended on an unexpected failure.", failure);
  });
}

// Follows every run's steering queue and closes its requests at its end.
export function startSteering(): () => void {
  const stopQueue = consumeAgentEvents((authority, event) => {
    if (event.type === "steering_queue") steering.queueUpdate(authority, event.queued);
  });
  const stopEnds = consumeRunEnds(async (authority, outcome) => {
    await steering.settleRun(authority, outcome);
  });
  return () => {
    stopQueue();
    stopEnds();
  };
}
