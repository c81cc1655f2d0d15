// Reading a store from a component: the selector's answer, re-rendered only when it changes.
import { useSyncExternalStore } from "react";

import type { Store } from "./createStore";

// Selectors must answer a stable value for an unchanged state (a field, not a new
// object), or React would re-render without end.
export function useStore<S, T>(store: Store<S>, selector: (state: S) => T): T {
  return useSyncExternalStore(
    store.subscribe,
    () => selector(store.get()),
    () => selector(store.get()),
  );
}
