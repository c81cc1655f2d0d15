// The compaction area's long-lived work while the conversation surface is mounted: its
// ports, the sidebar's list of compacting Journeys, and the send of a waiting queue once
// the compaction is over and the conversation may send.
import type { Release } from "../bridge";
import { waitingQueue } from "../drafts";
import { rootStore } from "../store";
import { compactingJourneys, isCompacting, setCompactionPorts, type CompactionPorts } from "./compaction";
import { sendQueueNow, setQueuePorts, type QueuePorts } from "./queue";
import type { CompactionState } from "./state";

// The open conversation as far as sending its waiting queue goes.
export interface QueueConditions {
  journeyId: string;
  threadId: string;
  draftKey: string;
  // Its readiness lets it send.
  canSend: boolean;
  // A send is being prepared or a started run has not answered yet.
  startPending: boolean;
  preparingAttachments: boolean;
}

export interface CompactionAreaPorts extends CompactionPorts, QueuePorts {
  // The open conversation, or null when none is ready.
  queueConditions(): QueueConditions | null;
  // The Journeys with a compaction in flight changed (the sidebar's run inputs).
  compactingChanged(journeyIds: string[]): void;
}

export function queueMayGo(conditions: QueueConditions): boolean {
  const state = rootStore.get();
  return (
    waitingQueue(state, conditions.draftKey)?.state === "waiting" &&
    conditions.canSend &&
    !conditions.startPending &&
    !conditions.preparingAttachments &&
    !isCompacting(state, conditions.journeyId, conditions.threadId)
  );
}

export function startCompaction(ports: CompactionAreaPorts): Release {
  const releaseCompaction = setCompactionPorts(ports);
  const releaseQueue = setQueuePorts(ports);
  let compaction: CompactionState | null = null;
  const check = () => {
    const state = rootStore.get();
    if (state.compaction !== compaction) {
      const before = compaction;
      compaction = state.compaction;
      if (before === null || before.inFlight !== compaction.inFlight) ports.compactingChanged(compactingJourneys(compaction));
    }
    const conditions = ports.queueConditions();
    if (conditions !== null && queueMayGo(conditions)) sendQueueNow(conditions.draftKey);
  };
  const unsubscribe = rootStore.subscribe(check);
  check();
  return () => {
    unsubscribe();
    releaseQueue();
    releaseCompaction();
  };
}
