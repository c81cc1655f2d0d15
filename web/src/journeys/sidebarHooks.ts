// What the sidebar's views share: the registry's index, each Journey's work, status and
// waiting messages, the clock the rows' times read, and the row's keyboard selection.
import { useCallback, useEffect, useMemo, useState, type KeyboardEvent } from "react";

import { useRoot } from "../store";
import { agentStatus, type JourneyAgentStatus } from "./model";
import { registryIndex } from "./registryIndex";
import { journeyWork, type JourneyWork } from "./runState";
import { openJourney } from "./sidebar";

export function useIndex() {
  const registry = useRoot((state) => state.frame.registry);
  return useMemo(() => registryIndex(registry), [registry]);
}

// Waiting messages per Journey: its own queue and its conversations' queues.
export function useWaitingCounts(): Map<string, number> {
  const queues = useRoot((state) => state.drafts.queues);
  return useMemo(() => {
    const counts = new Map<string, number>();
    for (const [key, queue] of Object.entries(queues)) {
      const marker = key.indexOf("__conversation_");
      const id = marker < 0 ? key : key.slice(0, marker);
      counts.set(id, (counts.get(id) ?? 0) + queue.items.length);
    }
    return counts;
  }, [queues]);
}

// Each Journey's work (its running phase, owner and activity) and its status.
export function useWorkOf(): (id: string) => JourneyWork {
  const inputs = useRoot((state) => state.journeys.runInputs);
  const lists = useRoot((state) => state.journeys.lists);
  const thread = useRoot((state) => state.journeys.thread);
  return useCallback(
    (id: string) => {
      const own = lists[id]?.rootThreadId ?? (thread.kind === "ready" && thread.thread.journeyId === id && !thread.thread.threadId.startsWith("desktop-thread-") ? thread.thread.threadId : null);
      return journeyWork(id, inputs, own);
    },
    [inputs, lists, thread],
  );
}

export function useStatusOf(): (id: string) => JourneyAgentStatus {
  const outcomes = useRoot((state) => state.journeys.turnOutcomes);
  const finished = useRoot((state) => state.journeys.finished);
  const workOf = useWorkOf();
  return useCallback(
    (id: string) => {
      const work = workOf(id);
      return agentStatus({ compacting: work.compacting, phase: work.phase, finished: finished[id], outcome: outcomes[id] ?? null });
    },
    [outcomes, finished, workOf],
  );
}

// A clock that ticks every second while some row is working, else stands still.
export function useSecondClock(running: boolean): number {
  const minute = useRoot((state) => state.frame.now);
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (!running) return undefined;
    const tick = () => {
      setNow(Date.now());
    };
    const first = window.setTimeout(tick, 0);
    const timer = window.setInterval(tick, 1000);
    return () => {
      window.clearTimeout(first);
      window.clearInterval(timer);
    };
  }, [running]);
  return running ? now : minute;
}

export function rowKeyDown(id: string) {
  return (event: KeyboardEvent) => {
    if (event.target !== event.currentTarget) return;
    if (event.key === "Enter" || event.key === " ") {
      event.preventDefault();
      openJourney(id, event.key === "Enter" ? "keyboard-enter" : "keyboard-space");
    }
  };
}
