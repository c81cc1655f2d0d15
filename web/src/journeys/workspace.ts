// The folder a Journey's agent works in, read from the back end, which resolves it as it
// does for a turn: the page resolves the chat's relative references and opens files
// against the same folder, the default one included.
import { z } from "zod";

import { decode, invoke, RequestSequence } from "../bridge";
import { rootStore, updateJourneys } from "../store";
import type { WorkspacePreview } from "./state";
import { t, type SimpleKey } from "../texts";

const previewShape = z.object({ path: z.string().min(1), note: z.string().nullish() });
const previewInvalid: SimpleKey = "The Journey workspace preview is invalid.";
// A line for developers on the console.
// eslint-disable-next-line texts/from-tables -- the console's own English
export const previewWarning = "Could not read the folder the Journey works in.";

const reads = new Map<string, RequestSequence>();

// Reads the Journey's workspace folder again; the newest read of each Journey wins.
export async function readWorkspacePreview(journeyId: string): Promise<void> {
  const sequence = reads.get(journeyId) ?? new RequestSequence();
  reads.set(journeyId, sequence);
  const ticket = sequence.begin();
  try {
    const answer = decode(previewShape, await invoke("preview_journey_workspace", { journeyId }), t(previewInvalid));
    if (!ticket.isCurrent()) return;
    const preview: WorkspacePreview = { path: answer.path, note: answer.note === undefined || answer.note === null || answer.note === "" ? null : answer.note };
    updateJourneys((slice) => {
      const held = slice.workspaces[journeyId];
      if (held?.path === preview.path && held.note === preview.note) return slice;
      return { ...slice, workspaces: { ...slice.workspaces, [journeyId]: preview } };
    });
  } catch (failure: unknown) {
    if (!ticket.isCurrent()) return;
    console.warn(previewWarning, failure);
    // A failed read clears the folder line rather than keep a folder that may be gone.
    updateJourneys((slice) => {
      if (!(journeyId in slice.workspaces)) return slice;
      const workspaces = { ...slice.workspaces };
      // eslint-disable-next-line @typescript-eslint/no-dynamic-delete -- a map keyed by Journey id
      delete workspaces[journeyId];
      return { ...slice, workspaces };
    });
  }
}

// The folder of the Journey shown, once read; null before.
export function workspaceFolderOf(journeyId: string): string | null {
  return rootStore.get().journeys.workspaces[journeyId]?.path ?? null;
}

export function forgetWorkspaceReads(): void {
  for (const sequence of reads.values()) sequence.invalidate();
  reads.clear();
}
