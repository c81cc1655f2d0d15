// First run: the runtime channel, the gate and its screens, the home and channel cards.
export { ClaudeModelsPanel } from "./InstallViews";
export { OstrelHomeCard, RuntimeChannelCard } from "./Cards";
export { FirstRunShell, type SetupSteps } from "./FirstRunShell";
export { claudeStatus, gateStep, type ClaudeStatus, type GateStep } from "./gate";
export { inspectRuntimeChannel } from "./channel";
export { editConnection } from "./home";
export { onClaudeModelsChanged } from "./installs";
export { startFirstRun } from "./start";
export { useFirstRunGate, useGateStep } from "./hooks";
export { initialFirstRunState, type FirstRunState, type SetupInputs } from "./state";
export type { RuntimeChannelDiagnostic } from "./diagnostic";

import { updateFirstRun } from "../store";
import type { SetupInputs } from "./state";

// The provider, key and model areas tell the gate what they know.
export function reportSetup(change: Partial<SetupInputs>): void {
  updateFirstRun((slice) => ({ ...slice, setup: { ...slice.setup, ...change } }));
}
