// What both update views say under their buttons while a turn blocks the install, while it
// runs (with the Cancel of its download), when it failed, and when the user cancelled it.
import { shownText, t } from "../texts";
import type { UpdateView } from "./state";
import { cancelUpdateDownload, finishRunsFirst, installingMessage, progressText, restartNote } from "./service";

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
  // Only the download can be cancelled: once it is in, the install takes a moment.
  const downloading = view.status === "installing" && view.progress !== null && view.progress.message !== installingMessage;
  return (
    <>
      {busy && (
        <p className="update-alert" role="alert">
          {t(finishRunsFirst)}
        </p>
      )}
      {view.status === "installing" && (
        <>
          <p className="update-progress" role="status">
            {view.progress === null ? installingText : progressText(view.progress)}
          </p>
          {downloading && (
            <button
              type="button"
              onClick={() => {
                void cancelUpdateDownload();
              }}
            >
              {t("Cancel")}
            </button>
          )}
          <p className="update-note">{t(restartNote)}</p>
        </>
      )}
      {view.status === "error" && view.error !== null && (
        <p className="update-alert" role="alert">
          {shownText(view.error)}
        </p>
      )}
      {view.notice !== null && view.status !== "installing" && <p role="status">{t(view.notice)}</p>}
    </>
  );
}
