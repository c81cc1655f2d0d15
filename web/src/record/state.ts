// The record slice of the root store: the occupancy view (the page's copy of the Pi
// process registry) and the stored conversation records that were found damaged, which
// nothing may save over.
import type { OccupancyView } from "./types";

export interface DamagedRecord {
  journeyId: string;
  threadId: string;
  generation: number;
  reason: string;
}

export interface RecordState {
  occupancy: OccupancyView;
  // By record key (see recordKey in saving.ts).
  damaged: Readonly<Record<string, DamagedRecord>>;
}

export const initialOccupancyView: OccupancyView = {
  status: "unknown",
  requestId: 0,
  limit: null,
  journeyWorkspaceShare: null,
  processCapacityInUse: null,
  entries: [],
  diagnostic: null,
};

export const initialRecordState: RecordState = {
  occupancy: initialOccupancyView,
  damaged: {},
};
