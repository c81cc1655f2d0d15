// What the sidebar is handed of the work under way: the busy runs, the occupancy view's
// leases, the conversations whose last turn is unsettled and the loaded conversation's
// last messages, each kept as it was while it did not change.
import type { Release } from "../bridge";
import { setRunInputs, TITLE_MESSAGES, type LiveRun as SidebarRun, type RunInputs } from "../journeys";
import { rootStore, type RootState } from "../store";
import { isBusy, type RuntimeEntry } from "../turn";

function sidebarRun(entry: RuntimeEntry): SidebarRun {
  return {
    journeyId: entry.workspace.journeyId,
    threadId: entry.workspace.threadId,
    runId: entry.identity.mode === "live" ? entry.identity.authority.runId : null,
    streaming: entry.isStreaming,
    finalizing: entry.isFinalizingTurn,
    running: entry.agentRun.status === "running",
    startedAt: Number.isNaN(Date.parse(entry.agentRun.startedAt)) ? null : Date.parse(entry.agentRun.startedAt),
    operations: entry.runtimeProjection.operations.map((operation) => ({ ...operation })) as unknown as SidebarRun["operations"],
    messages: entry.conversationSnapshot?.messages.length ?? null,
  };
}

export function runInputsOf(state: RootState): Pick<RunInputs, "runs" | "occupancy" | "unsettledThreads" | "loaded"> {
  const entries = Object.values(state.turn.entries);
  const occupancy = state.record.occupancy;
  const loaded = state.transcript.loaded;
  return {
    runs: entries.filter(isBusy).map(sidebarRun),
    occupancy: {
      status: occupancy.status,
      entries: occupancy.entries.map((lease) => ({
        journeyId: lease.authority.journeyId,
        threadId: lease.authority.threadId,
        runId: lease.authority.runId,
        leasePhase: lease.leasePhase,
        processCapacityState: lease.processCapacityState,
        terminalState: lease.terminalState,
      })),
    },
    unsettledThreads: entries.filter(isBusy).map((entry) => entry.workspaceKey),
    loaded:
      loaded === null
        ? null
        : {
            journeyId: loaded.journeyId,
            threadId: loaded.threadId,
            messages: loaded.conversation.messages.slice(-TITLE_MESSAGES).map((message) => ({ role: message.role, text: message.content })),
            count: loaded.conversation.messages.length,
          },
  };
}

export function startSidebarFeed(): Release {
  let fed: { entries: unknown; occupancy: unknown; loaded: unknown } | null = null;
  let handedOnce = false;
  const feed = () => {
    const state = rootStore.get();
    const now = { entries: state.turn.entries, occupancy: state.record.occupancy, loaded: state.transcript.loaded };
    if (fed !== null && fed.entries === now.entries && fed.occupancy === now.occupancy && fed.loaded === now.loaded) return;
    fed = now;
    // What did not change keeps its identity, so the sidebar does not draw again for each
    // piece of a streamed answer (only the loaded conversation's text changes then).
    const inputs = runInputsOf(state);
    const held = state.journeys.runInputs;
    const first = !handedOnce;
    handedOnce = true;
    const same = (a: unknown, b: unknown) => !first && JSON.stringify(a) === JSON.stringify(b);
    const change: Partial<RunInputs> = { loaded: inputs.loaded };
    if (!same(held.runs, inputs.runs)) change.runs = inputs.runs;
    if (!same(held.occupancy, inputs.occupancy)) change.occupancy = inputs.occupancy;
    if (!same(held.unsettledThreads, inputs.unsettledThreads)) change.unsettledThreads = inputs.unsettledThreads;
    setRunInputs(change);
  };
  const unsubscribe = rootStore.subscribe(feed);
  feed();
  return unsubscribe;
}
