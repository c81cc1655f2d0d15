// A tiny external store: one immutable state value, replaced whole by `set`, with
// listeners told after every change. React reads it through useSyncExternalStore.

export type Listener = () => void;

export interface Store<S> {
  get: () => S;
  // Replaces the state with the updater's answer; an answer identical to the current
  // state (the same object) tells nobody.
  set: (update: (state: S) => S) => void;
  subscribe: (listener: Listener) => () => void;
}

export function createStore<S>(initial: S): Store<S> {
  let state = initial;
  const listeners = new Set<Listener>();
  return {
    get: () => state,
    set(update) {
      const next = update(state);
      if (Object.is(next, state)) {
        return;
      }
      state = next;
      for (const listener of [...listeners]) {
        listener();
      }
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => {
        listeners.delete(listener);
      };
    },
  };
}
