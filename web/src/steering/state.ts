// The steering area's slice: each run's current list of steering requests, laid over
// every snapshot of the conversation the run publishes, and the warnings of a
// conversation's steering. The root store imports this file, so it imports nothing of it.
// eslint-disable-next-line no-restricted-imports
import type { SteeringRequest } from "../record/types";

export interface SteeringNotice {
  kind: "warning" | "diagnostic";
  text: string;
}

export interface SteeringState {
  // By run id.
  runs: Record<string, SteeringRequest[]>;
  // By workspace key ("journeyId|threadId").
  notices: Record<string, SteeringNotice[]>;
}

export const initialSteeringState: SteeringState = { runs: {}, notices: {} };
