// The runtime channel diagnostic: read once at start, replaced after a Claude models
// install or update. Only the latest reading may land.
import { errorText, invoke, RequestSequence, settleIfCurrent } from "../bridge";
import { rootStore, setRuntimeChannel, updateFirstRun } from "../store";
import { acceptDiagnostic, type RuntimeChannelDiagnostic } from "./diagnostic";

const readings = new RequestSequence();

export function takeDiagnostic(diagnostic: RuntimeChannelDiagnostic): void {
  updateFirstRun((slice) => ({ ...slice, diagnostic }));
  setRuntimeChannel(diagnostic.channel);
}

export function showHomeError(message: string): void {
  updateFirstRun((slice) => ({ ...slice, homeError: message }));
}

export async function inspectRuntimeChannel(): Promise<void> {
  await settleIfCurrent(
    readings.begin(),
    invoke("inspect_runtime_channel").then((value) => acceptDiagnostic(value)),
    takeDiagnostic,
    (rejection) => {
      showHomeError(errorText(rejection));
    },
  );
}

export function currentDiagnostic(): RuntimeChannelDiagnostic | null {
  return rootStore.get().firstRun.diagnostic;
}
