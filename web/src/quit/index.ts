// Quitting: the close setting, the close request and the confirmation dialog.
import type { Release } from "../bridge";

export { initialQuitState, type QuitState } from "./state";

export function startQuitProtocol(): Release {
  return () => undefined;
}

export function QuitDialog() {
  return null;
}
