// The Journey administration dialog's state: what it is doing to which Journey, its form,
// the previews it asked for, and the request it last sent.
import type { AdministrationMode } from "../journeys";
import type { JourneyIconId, JourneyLanguage } from "../preferences";
import { createStore, useStore } from "../store";
import type { DeletionPreview, GroundPreview } from "./rules";

export type { AdministrationMode };

export type MutationOperation =
  | "create_journey"
  | "update_journey"
  | "set_project_path"
  | "clear_project_path"
  | "move_journey"
  | "delete_journey";

// The picture a Journey being created takes once it exists: a system icon, or a custom
// picture already stored under the id it will have.
export type CreatePicture = { kind: "system"; icon: JourneyIconId } | { kind: "custom"; slug: string; image: string } | null;

export interface AdministrationDialog {
  mode: AdministrationMode;
  // The Journey the dialog works on; for create, the parent it was opened with.
  journeyId: string | null;
  name: string;
  slug: string;
  description: string;
  status: string;
  // "" is the root.
  parentId: string;
  position: string;
  projectPath: string;
  folderChoice: "make" | "existing";
  language: JourneyLanguage | null;
  groundPreview: GroundPreview | null;
  groundError: string | null;
  deletionPreview: DeletionPreview | null;
  deletionError: string | null;
  alsoDeleteFolder: boolean;
  phase: "idle" | "saving" | "failed";
  message: string | null;
  appearanceBusy: boolean;
  appearanceMessage: string | null;
  createPicture: CreatePicture;
}

export interface PendingRequest {
  operation: MutationOperation;
  payloadText: string;
  requestId: string;
}

export interface AdministrationState {
  dialog: AdministrationDialog | null;
  pending: PendingRequest | null;
}

export const administrationStore = createStore<AdministrationState>({ dialog: null, pending: null });

export function useAdministration<T>(selector: (state: AdministrationState) => T): T {
  return useStore(administrationStore, selector);
}

export function updateDialog(change: (dialog: AdministrationDialog) => AdministrationDialog): void {
  administrationStore.set((state) => (state.dialog === null ? state : { ...state, dialog: change(state.dialog) }));
}

export function setPending(pending: PendingRequest | null): void {
  administrationStore.set((state) => (state.pending === pending ? state : { ...state, pending }));
}
