// The Agent Canvas surface of the Journey workspace, and the Journey's projection bundle
// the workspace's switcher waits for.
export { AgentCanvas } from "./AgentCanvas";
export { startProjections, useProjectionsLoading } from "./projections";
