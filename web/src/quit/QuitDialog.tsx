// The confirmation asked before quitting ends agent work, and the error of a quit that
// failed without it.
import { useRoot, updateQuit } from "../store";
import { cancelQuit, quitNow, workInFlightNow } from "./protocol";

function operations(count: number): string {
  return `${String(count)} active ${count === 1 ? "agent operation" : "agent operations"}`;
}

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
          aria-label="Dismiss"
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
    <div
      className="modal-backdrop quit-backdrop"
      data-testid="quit-backdrop"
      onClick={(event) => {
        if (event.target === event.currentTarget && !quitting) {
          cancel();
        }
      }}
    >
      <section
        className="modal quit-dialog"
        role="alertdialog"
        aria-modal="true"
        aria-label="Confirm quitting Tesselin"
        data-testid="quit-requested"
        data-state={quitting ? "quitting" : "asking"}
      >
        <header className="modal-header">
          <div>
            <p className="modal-eyebrow">Active agent work</p>
            <h2 className="modal-title">Quit while agents are working?</h2>
          </div>
          <button
            type="button"
            className="modal-close"
            aria-label="Close"
            data-testid="quit-dismiss"
            disabled={quitting}
            onClick={cancel}
          >
            ×
          </button>
        </header>
        <p className="quit-summary" data-testid="quit-summary">
          Tesselin still has {operations(busy)}. Quitting now ends that work before it settles.
        </p>
        <ul className="quit-assurances">
          <li>Cancel keeps the app running and leaves active work untouched.</li>
          <li>Quit anyway flushes Composer drafts first, then ends local agent work.</li>
          <li data-testid="close-quits-app" data-state={closeQuitsApp ? "quits" : "hides"}>
            {closeQuitsApp
              ? "To keep agents working, minimize the window instead of closing it."
              : "Closing the window instead only hides it and never interrupts an agent."}
          </li>
        </ul>
        {error !== null && (
          <p className="quit-error" role="alert" data-testid="quit-error">
            {error}
          </p>
        )}
        <footer className="modal-actions">
          <button
            type="button"
            className="button-danger"
            data-testid="quit-anyway"
            disabled={quitting}
            onClick={() => void quitNow()}
          >
            {quitting ? "Quitting…" : "Quit anyway"}
          </button>
          <button
            type="button"
            className="button-secondary"
            data-testid="quit-cancel"
            disabled={quitting}
            // The choice that keeps the work running takes the focus.
            autoFocus
            onClick={cancel}
          >
            Cancel
          </button>
        </footer>
      </section>
    </div>
  );
}
