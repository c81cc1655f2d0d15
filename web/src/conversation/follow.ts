// The open conversation kept in step: the transcript loaded for the selected thread, the
// sidebar fed, the loaded record saved, and the route of a run this page never started
// taken up again.
import type { Release } from "../bridge";
import { activeLeaseOf, startLifecycleSaving } from "../record";
import { rootStore } from "../store";
import { abandonTranscriptLoad, loadTranscript } from "../transcript";
import { lifecycleConditions, loadedConversation, openConversationOf } from "./open";
import { startSidebarFeed } from "./sidebarFeed";
import { transcriptSources, turns } from "./wiring";

// A run of the open conversation that this page never started (it outlived a reload)
// has its route taken up again from its lease, once per run.
function startRehydration(): Release {
  let takenUp: string | null = null;
  const takeUp = () => {
    const state = rootStore.get();
    const open = openConversationOf(state);
    if (open === null || state.turn.starting || state.turn.preparing || open.key in state.turn.entries) return;
    const conversation = loadedConversation(state, open);
    if (conversation === null || state.record.occupancy.status !== "known") return;
    const lease = activeLeaseOf(state.record.occupancy, { journeyId: open.journeyId, threadId: open.thread.threadId });
    if (lease === null || takenUp === lease.authority.runId) return;
    takenUp = lease.authority.runId;
    void turns.rehydrate(conversation, open.thread, lease);
  };
  const unsubscribe = rootStore.subscribe(takeUp);
  takeUp();
  return unsubscribe;
}

// Keeps the transcript on the selected thread, the sidebar fed and the record saved.
export function startConversation(): Release {
  let loadedFor: string | null = null;
  const follow = () => {
    const state = rootStore.get();
    const open = openConversationOf(state);
    const key = open === null ? null : `${open.key}|${String(open.thread.active.generation)}`;
    if (key === loadedFor) return;
    loadedFor = key;
    if (open === null) abandonTranscriptLoad();
    else void loadTranscript(open.transcriptThread, transcriptSources);
  };
  const unsubscribe = rootStore.subscribe(follow);
  follow();
  const stopFeed = startSidebarFeed();
  const stopTakingUp = startRehydration();
  const stopSaving = startLifecycleSaving((state) => {
    const open = openConversationOf(state);
    const conditions = lifecycleConditions(state);
    return {
      conversation: open === null ? null : loadedConversation(state, open),
      threadReady: conditions.threadReady,
      anyRunBusy: conditions.anyRunBusy,
    };
  });
  return () => {
    unsubscribe();
    stopFeed();
    stopTakingUp();
    stopSaving();
  };
}
