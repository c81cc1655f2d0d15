// Reading a store from a component: the selector's answer, re-rendered only when it changes.
import { useCallback, useRef, useSyncExternalStore } from "react";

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

// The whole state, for a component that draws from all of it: while `coalesce` holds for
// the state (a streamed answer changes it many times between two frames), the changes of
// one frame draw it once, with the newest state; any other change draws it at once.
// `coalesce` must be a stable function. A change for which `unchanged(drawn, next)` holds
// (a part the component does not draw from) keeps the state drawn; it too must be stable.
export function useStoreOncePerFrame<S>(store: Store<S>, coalesce: (state: S) => boolean, unchanged: (drawn: S, next: S) => boolean = () => false): S {
  const subscribe = useCallback(
    (changed: () => void) => {
      let frame: number | null = null;
      const stop = store.subscribe(() => {
        if (coalesce(store.get())) {
          frame ??= requestAnimationFrame(() => {
            frame = null;
            changed();
          });
          return;
        }
        if (frame !== null) cancelAnimationFrame(frame);
        frame = null;
        changed();
      });
      return () => {
        stop();
        if (frame !== null) cancelAnimationFrame(frame);
      };
    },
    [store, coalesce],
  );
  const drawn = useRef<S>(store.get());
  const snapshot = useCallback(() => {
    const next = store.get();
    if (next !== drawn.current && !unchanged(drawn.current, next)) drawn.current = next;
    return drawn.current;
  }, [store, unchanged]);
  return useSyncExternalStore(subscribe, snapshot, snapshot);
}
