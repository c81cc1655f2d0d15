// Event subscriptions. Registering is asynchronous, so an owner may go away before its
// subscription exists; whatever the order, a released handler never runs again.
import { shellIpc, type EventHandler } from "./ipc";

export type Release = () => void;

// Resolves once the shell has registered the handler; the release stops delivery at
// once and drops the registration. Releasing twice is harmless.
export async function listen(event: string, handler: EventHandler): Promise<Release> {
  const ipc = shellIpc();
  let live = true;
  const id = await ipc.listen(event, (payload) => {
    if (live) {
      handler(payload);
    }
  });
  return () => {
    if (live) {
      live = false;
      ipc.unlisten(id);
    }
  };
}

export interface Subscription {
  // Usable at once, also before the registration completed: the subscription is then
  // released as soon as it arrives.
  release: Release;
  // Settles when the registration completed (or failed); never rejects.
  ready: Promise<void>;
}

// A subscription whose owner holds it synchronously, as a view's effect does.
// `onError` hears a failed registration, unless the owner released it first.
export function subscribe(
  event: string,
  handler: EventHandler,
  onError?: (rejection: unknown) => void,
): Subscription {
  let released = false;
  let registered: Release | undefined;
  const ready = listen(event, (payload) => {
    if (!released) {
      handler(payload);
    }
  }).then(
    (release) => {
      if (released) {
        release();
      } else {
        registered = release;
      }
    },
    (rejection: unknown) => {
      if (!released) {
        onError?.(rejection);
      }
    },
  );
  return {
    release: () => {
      released = true;
      registered?.();
      registered = undefined;
    },
    ready,
  };
}
