import { act, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { resetRootStore, updateRecord } from "../store";
import { lease } from "./fixtures";
import { readiness } from "./readiness";
import { ReadinessNotice } from "./ReadinessNotice";
import { initialOccupancyView } from "./state";
import type { OccupancyView, ReadinessInputs } from "./types";

const known: OccupancyView = { ...initialOccupancyView, status: "known", limit: 2, journeyWorkspaceShare: 2, processCapacityInUse: 0 };

function inputs(occupancy: OccupancyView): ReadinessInputs {
  return {
    threadReady: true,
    workspace: { journeyId: "garden", threadId: "thread-a" },
    liveTurn: false,
    runtimeBound: true,
    occupancy,
    recoveryInspection: false,
    compactionActive: false,
    syncPending: false,
  };
}

function setOccupancy(occupancy: OccupancyView) {
  act(() => {
    updateRecord((slice) => ({ ...slice, occupancy }));
  });
}

describe("the readiness notice", () => {
  beforeEach(() => {
    resetRootStore();
    vi.useFakeTimers();
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  it("tells a refusal unless this conversation's run is busy", () => {
    const full = { ...known, entries: [lease("garden", "thread-a", "r")], processCapacityInUse: 1 };
    setOccupancy(full);
    const { rerender } = render(<ReadinessNotice readiness={readiness(inputs(full))} finishing={false} runBusy={false} />);
    expect(screen.getByRole("status").textContent).toContain("This conversation is already working");
    rerender(<ReadinessNotice readiness={readiness(inputs(full))} finishing={false} runBusy />);
    expect(screen.queryByRole("status")).toBeNull();
  });

  it("shows the occupancy check only once it has lasted, with the view's diagnostic", () => {
    const unknown = { ...known, status: "unknown" as const, diagnostic: "Tesselin could not read what is running." };
    setOccupancy(unknown);
    render(<ReadinessNotice readiness={readiness(inputs(unknown))} finishing={false} runBusy={false} />);
    expect(screen.queryByRole("status")).toBeNull();
    act(() => {
      vi.advanceTimersByTime(300);
    });
    expect(screen.getByRole("status").textContent).toBe(
      "Checking what is runningTesselin could not read what is running.",
    );
  });
});
