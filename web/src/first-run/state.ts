// The first-run slice of the root store.
export interface FirstRunState {
  gateOpen: boolean;
}

export const initialFirstRunState: FirstRunState = { gateOpen: false };
