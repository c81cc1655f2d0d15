// Reading the first-run slice from components.
import { useRoot } from "../store";
import { gateStep, type GateStep } from "./gate";
import type { FirstRunState } from "./state";

export function useFirstRun<T>(selector: (slice: FirstRunState) => T): T {
  return useRoot((state) => selector(state.firstRun));
}

export function useGateStep(): GateStep {
  return useRoot((state) => gateStep(state.firstRun, state.frame.registry));
}

// True while the gate asks the user for a step, the workspace waits behind it.
export function useFirstRunGate(): boolean {
  return useGateStep() !== "workspace";
}
