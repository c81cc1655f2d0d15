// Update and what's new: the version chip, the settings section, the check, the install
// and restart, and the release reading of the running version.
export { UpdatesSection } from "./UpdatesSection";
export { VersionChip } from "./VersionChip";
export {
  acknowledgeReading,
  checkForUpdate,
  installUpdate,
  mergeRecheck,
  piRunsActive,
  startUpdates,
  startWhatsNew,
  type UpdatesPorts,
} from "./service";
export { readingFromManifest, readingFromState, shortVersion, type ReleaseReading } from "./reading";
export { initialUpdatesState, type UpdatesState } from "./state";
