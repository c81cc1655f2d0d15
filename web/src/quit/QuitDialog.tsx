// The confirmation asked before quitting ends agent work, and the error of a quit that
// failed without it.
import { Modal } from "../modal";
import { useRoot, updateQuit } from "../store";
import { t, tn } from "../texts";
import { cancelQuit, quitNow, workInFlightNow } from "./protocol";

import "./quit.css";

export function QuitDialog() {
  const open = useRoot((state) => state.quit.dialogOpen);
  const quitting = useRoot((state) => state.quit.quitting);
  const error = useRoot((state) => state.quit.error);
  const closeQuitsApp = useRoot((state) => state.quit.closeQuitsApp);
  // Counted live while the dialog is open: a turn that ends meanwhile leaves the count.
  const busy = useRoot((state) => (state.quit.dialogOpen ? workInFlightNow(state) : 0));

  if (!open) {
    // A quit without the dialog (nothing was in flight) that failed: the app runs on.
    return error === null ? null : (
      <p className="quit-error-line" role="alert" data-testid="quit-error">
        {error}
        <button
          type="button"
          className="quit-error-dismiss"
          aria-label={t("Dismiss")}
          onClick={() => {
            updateQuit((quit) => ({ ...quit, error: null }));
          }}
        >
          ×
        </button>
      </p>
    );
  }

  const cancel = () => void cancelQuit();
  return (
    <Modal
      label={t("Confirm quitting Tesselin")}
      alert
      eyebrow={t("Active agent work")}
      title={t("Quit while agents are working?")}
      close={{ onClose: cancel, disabled: quitting, testId: "quit-dismiss" }}
      // Escape is the dialog's "Cancel": the quit is withdrawn, so the next request asks again.
      onEscape={quitting ? null : cancel}
      onBackdrop={quitting ? null : cancel}
      testId="quit-requested"
      backdropTestId="quit-backdrop"
      data={{ "data-state": quitting ? "quitting" : "asking" }}
      footer={
        <>
          <button type="button" className="button-danger" data-testid="quit-anyway" disabled={quitting} onClick={() => void quitNow()}>
            {quitting ? t("Quitting…") : t("Quit anyway")}
          </button>
          <button
            type="button"
            className="button-primary"
            data-testid="quit-cancel"
            disabled={quitting}
            // The choice that keeps the work running takes the focus.
            data-autofocus
            onClick={cancel}
          >
            {t("Cancel")}
          </button>
        </>
      }
    >
      <p className="quit-summary" data-testid="quit-summary">
        {tn("Tesselin still has {count} active agent operations. Quitting now ends that work before it settles.", busy)}
      </p>
      <ul className="quit-assurances">
        <li>{t("Cancel keeps the app running and leaves active work untouched.")}</li>
        <li>{t("Quit anyway flushes Composer drafts first, then ends local agent work.")}</li>
        <li data-testid="close-quits-app" data-state={closeQuitsApp ? "quits" : "hides"}>
          {closeQuitsApp
            ? t("To keep agents working, minimize the window instead of closing it.")
            : t("Closing the window instead only hides it and never interrupts an agent.")}
        </li>
      </ul>
      {error !== null && (
        <p className="dialog-error" role="alert" data-testid="quit-error">
          {error}
        </p>
      )}
    </Modal>
  );
}
