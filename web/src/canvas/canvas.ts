// The Agent Canvas of the active Journey: the reading of its "canvas.md" as the back end
// answers it, checked, and the view that reading gives; a read of another Journey that
// arrives late is dropped.
import { z } from "zod";

import { invoke } from "../bridge";
import { createStore, useStore } from "../store";
import { type SimpleKey, t } from "../texts";

export const CANVAS_INVALID: SimpleKey = "Journey canvas payload is invalid.";

// A path relative to the Journey root: no leading separator or drive, every segment
// (split at "/" or "\") non-empty and not starting with ".".
export function isRelativeDocumentPath(path: string): boolean {
  if (path === "" || path.startsWith("/") || path.startsWith("\\") || /^[A-Za-z]:/.test(path)) return false;
  return path.split(/[/\\]/).every((segment) => segment !== "" && !segment.startsWith("."));
}

const relativePath = z.string().refine(isRelativeDocumentPath);
const measure = z.number().min(0).optional();

const canvasShape = z.discriminatedUnion("status", [
  z.object({ status: z.literal("undrawn"), relativePath, instructionsRelativePath: relativePath, instructionsPresent: z.boolean() }),
  z.object({
    status: z.literal("unavailable"),
    relativePath,
    instructionsRelativePath: relativePath,
    instructionsPresent: z.boolean(),
    reason: z.string().refine((reason) => reason.trim() !== ""),
  }),
  z.object({
    status: z.literal("drawn"),
    relativePath,
    instructionsRelativePath: relativePath,
    instructionsPresent: z.boolean(),
    content: z.string(),
    sizeBytes: measure,
    modifiedAt: measure,
  }),
]);

export type CanvasReading = z.infer<typeof canvasShape>;

export function readCanvasAnswer(answer: unknown): CanvasReading {
  const reading = canvasShape.safeParse(answer);
  if (!reading.success) throw new Error(t(CANVAS_INVALID));
  return reading.data;
}

export type CanvasView =
  | { kind: "idle" }
  | { kind: "loading" }
  | { kind: "error"; message: string }
  | { kind: "shown"; reading: CanvasReading; reloading: boolean };

export interface CanvasState {
  journeyId: string | null;
  view: CanvasView;
}

export const canvasStore = createStore<CanvasState>({ journeyId: null, view: { kind: "idle" } });

export function useCanvas<T>(selector: (state: CanvasState) => T): T {
  return useStore(canvasStore, selector);
}

let sequence = 0;

// Reads the canvas of `journeyId`. Another Journey than the one shown starts from loading;
// the same one keeps its drawing while it is read again.
export async function readCanvas(journeyId: string): Promise<void> {
  const ticket = ++sequence;
  canvasStore.set((state) => {
    if (state.journeyId === journeyId && state.view.kind === "shown") return { ...state, view: { ...state.view, reloading: true } };
    return { journeyId, view: { kind: "loading" } };
  });
  let view: CanvasView;
  try {
    view = { kind: "shown", reading: readCanvasAnswer(await invoke("read_journey_canvas", { journeyId })), reloading: false };
  } catch (rejection) {
    view = { kind: "error", message: rejection instanceof Error ? rejection.message : String(rejection) };
  }
  if (ticket !== sequence) return;
  canvasStore.set((state) => (state.journeyId === journeyId ? { ...state, view } : state));
}

// Leaving the canvas resets it; a read under way no longer lands.
export function leaveCanvas(): void {
  sequence += 1;
  canvasStore.set(() => ({ journeyId: null, view: { kind: "idle" } }));
}
