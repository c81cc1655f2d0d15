// The quit slice of the root store.
export interface QuitState {
  closeQuitsApp: boolean | null;
}

export const initialQuitState: QuitState = { closeQuitsApp: null };
