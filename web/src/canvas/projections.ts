// The projection bundle of the active Journey, read whenever the active Journey changes
// once the runtime channel is validated and the preferences are loaded. Nothing shows its
// content; while it is read the workspace's surface switcher waits.
import { z } from "zod";

import { invoke, type Release } from "../bridge";
import { createStore, rootStore, useStore } from "../store";

export interface ProjectionBundle {
  journeyId: string;
  operational: unknown;
  tactical: unknown;
  strategic: unknown;
  errors: string[];
}

export interface ProjectionsState {
  journeyId: string | null;
  load: "idle" | "loading" | "ready" | "error";
  bundle: ProjectionBundle | null;
}

export const projectionsStore = createStore<ProjectionsState>({ journeyId: null, load: "idle", bundle: null });

export function useProjectionsLoading(): boolean {
  return useStore(projectionsStore, (state) => state.load === "loading");
}

const bundleShape = z.object({
  journeyId: z.string(),
  operational: z.unknown(),
  tactical: z.unknown(),
  strategic: z.unknown(),
  errors: z.array(z.string()),
});

let sequence = 0;

async function loadProjections(journeyId: string): Promise<void> {
  const ticket = ++sequence;
  projectionsStore.set(() => ({ journeyId, load: "loading", bundle: null }));
  let next: ProjectionsState;
  try {
    const reading = bundleShape.safeParse(await invoke("load_journey_projections", { journeyId }));
    if (!reading.success || reading.data.journeyId !== journeyId) {
      next = { journeyId, load: "error", bundle: null };
    } else {
      const bundle: ProjectionBundle = {
        journeyId,
        operational: reading.data.operational ?? null,
        tactical: reading.data.tactical ?? null,
        strategic: reading.data.strategic ?? null,
        errors: reading.data.errors,
      };
      next = { journeyId, load: bundle.errors.length === 0 ? "ready" : "error", bundle };
    }
  } catch {
    // A failed read is not shown; it only ends the loading.
    next = { journeyId, load: "error", bundle: null };
  }
  if (ticket === sequence && rootStore.get().frame.activeJourneyId === journeyId) projectionsStore.set(() => next);
}

export function startProjections(): Release {
  let shownFor: string | null = null;
  const step = () => {
    const { frame, firstRun } = rootStore.get();
    if (firstRun.diagnostic?.status !== "validated" || !frame.marks.preferencesLoaded) return;
    const active = frame.activeJourneyId;
    if (active === shownFor) return;
    shownFor = active;
    if (active === null) {
      sequence += 1;
      projectionsStore.set(() => ({ journeyId: null, load: "idle", bundle: null }));
      return;
    }
    void loadProjections(active);
  };
  step();
  const stop = rootStore.subscribe(step);
  return () => {
    stop();
    sequence += 1;
    projectionsStore.set(() => ({ journeyId: null, load: "idle", bundle: null }));
  };
}
