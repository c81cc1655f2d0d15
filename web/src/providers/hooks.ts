// Reading the providers slice, and the Claude models status the first run derives.
import { claudeStatus } from "../first-run";
import { useRoot } from "../store";
import type { ProvidersState } from "./state";

export function useProviders<T>(selector: (slice: ProvidersState) => T): T {
  return useRoot((state) => selector(state.providers));
}

export function useClaudeModels(): { installed: boolean; updating: boolean; borrowed: boolean; installing: boolean } {
  const installed = useRoot((state) => claudeStatus(state.firstRun.diagnostic, state.firstRun.claudeInstall)?.installed === true);
  const updating = useRoot((state) => claudeStatus(state.firstRun.diagnostic, state.firstRun.claudeInstall)?.updating === true);
  const borrowed = useRoot((state) => claudeStatus(state.firstRun.diagnostic, state.firstRun.claudeInstall)?.borrowed === true);
  const installing = useRoot((state) => state.firstRun.claudeInstall.state === "installing");
  return { installed, updating, borrowed, installing };
}

// While a sign-in dialog exists its provider counts as busy too.
export function useBusy(): boolean {
  return useProviders((slice) => slice.busy !== null || slice.dialog !== null);
}
