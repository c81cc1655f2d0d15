// What both update views say under their buttons while a turn blocks the install, while it
// runs, and when it failed.
import type { UpdateView } from "./state";
import { finishRunsFirst, progressText, restartNote } from "./service";

export function InstallNotices({
  view,
  busy,
  installingText,
}: {
  view: UpdateView;
  busy: boolean;
  // Shown until the installer reports its first progress.
  installingText: string;
}) {
  return (
    <>
      {busy && (
        <p className="update-alert" role="alert">
          {finishRunsFirst}
        </p>
      )}
      {view.status === "installing" && (
        <>
          <p className="update-progress" role="status">
            {view.progress === null ? installingText : progressText(view.progress)}
          </p>
          <p className="update-note">{restartNote}</p>
        </>
      )}
      {view.status === "error" && view.error !== null && (
        <p className="update-alert" role="alert">
          {view.error}
        </p>
      )}
    </>
  );
}
