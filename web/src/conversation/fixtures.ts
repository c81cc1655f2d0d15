// What the conversation's page tests share: a Journey's own thread open and ready to
// send, with the runtime bound and the agent settings loaded.
import { updateAgent, updateFirstRun, updateFrame, updateJourneys, type RootState } from "../store";

type ThreadView = Extract<RootState["journeys"]["thread"], { kind: "ready" }>;

export function openJourneyThread(journeyId: string, thread: unknown, active: unknown): void {
  updateFrame((frame) => ({ ...frame, activeJourneyId: journeyId }));
  updateFirstRun((slice) => ({ ...slice, diagnostic: { status: "validated" } as RootState["firstRun"]["diagnostic"] }));
  updateAgent((slice) => ({ ...slice, status: "ready" }));
  // As after a start: no conversation chosen, so the Journey's own one is open.
  updateJourneys((slice) => ({ ...slice, selection: null, thread: { kind: "ready", thread, active } as ThreadView }));
}
