// Corrections sent into the open conversation's running turn, wired into the window: the
// steering area's Steering with the composer, the transcript and the window's turn runner
// as its ports, Pi's steering queue followed from the run's agent events, and the run's
// requests closed at its end, before the turn's last saves carry them.
import { addSteeringNotice, steeringOffered } from "../steering";
import { rootStore, type RootState } from "../store";
import { consumeAgentEvents, consumeRunEnds, openViewOf, steering, turns } from "./wiring";

export function steeringOfferedIn(state: RootState): boolean {
  return steeringOffered(state.turn.entries, openViewOf(state));
}

// The composer's Enter and its "Steer active turn" button.
export function steerActiveTurn(text: string): void {
  steering.steer(text).catch((failure: unknown) => {
    console.warn("The correction ended on an unexpected failure.", failure);
  });
}

// The composer's "Cancel run": a Stop the back end refuses (the turn ended meanwhile, or
// was never this page's) is told among the conversation's notices with its own words.
export async function stopActiveTurn(key: string): Promise<void> {
  const workspace = rootStore.get().turn.entries[key]?.workspace;
  const failure = await turns.cancel(key);
  if (failure !== null && workspace !== undefined) addSteeringNotice(workspace, { kind: "warning", text: failure });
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
