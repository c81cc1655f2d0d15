// The updates area's state: the version chip's and the settings section's update views,
// and the what's-new view of the running version.
import type { SimpleKey } from "../texts";
import type { ReleaseReading } from "./reading";

export type UpdateStatus = "idle" | "checking" | "current" | "available" | "installing" | "error";

// What a check found: the update's handle for the installer, its version and the platform's
// notes and date, and its release reading when that held.
export interface UpdateOffer {
  rid: number;
  version: string;
  currentVersion: string;
  notes: string | null;
  date: string | null;
  reading: ReleaseReading | null;
}

export interface InstallProgress {
  message: SimpleKey;
  downloaded: number;
  total: number | null;
}

export interface UpdateView {
  status: UpdateStatus;
  offer: UpdateOffer | null;
  progress: InstallProgress | null;
  // The install's failure ("error"), or the last check's while the view is idle: a view
  // never says it is up to date after a check that failed.
  error: string | null;
  // What the user did and what came of it: a download they cancelled.
  notice: SimpleKey | null;
}

// Whether this build updates itself at all: a build made without an update server does
// not, and says so instead of offering a check.
export type SelfUpdate = "unknown" | "on" | "off";

export interface WhatsNewView {
  installed: ReleaseReading | null;
  acknowledgedVersion: string | null;
  reminder: boolean;
}

export interface UpdatesState {
  selfUpdate: SelfUpdate;
  chip: UpdateView;
  section: UpdateView;
  whatsNew: WhatsNewView;
  popoverOpen: boolean;
}

export const idleView: UpdateView = { status: "idle", offer: null, progress: null, error: null, notice: null };

export const initialUpdatesState: UpdatesState = {
  selfUpdate: "unknown",
  chip: idleView,
  section: idleView,
  whatsNew: { installed: null, acknowledgedVersion: null, reminder: false },
  popoverOpen: false,
};
