// The drafts slice of the root store.
export interface DraftsState {
  loaded: boolean;
}

export const initialDraftsState: DraftsState = { loaded: false };
