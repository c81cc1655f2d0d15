// First run: the runtime channel, the gate and its screens.
import type { Release } from "../bridge";

export { initialFirstRunState, type FirstRunState } from "./state";

export async function inspectRuntimeChannel(): Promise<void> {
  // Filled in by the first-run area.
}

export function startFirstRun(): Release {
  return () => undefined;
}

export function useFirstRunGate(): boolean {
  return false;
}

export function FirstRunShell() {
  return null;
}

export function OstrelHomeCard() {
  return null;
}

export function RuntimeChannelCard() {
  return null;
}
