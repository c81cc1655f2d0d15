// The quit slice of the root store.

export interface QuitState {
  // Whether the window's close button quits; false until desktop_close_quits_app
  // answers, and when it fails, so that closing hides the window.
  closeQuitsApp: boolean;
  dialogOpen: boolean;
  // Drafts are being flushed and the back end asked to exit.
  quitting: boolean;
  // "Could not quit Tesselin: …" after a failed quit, until the next attempt.
  error: string | null;
  // The turns the last run's quit ended, read at this start.
  endedTurns: readonly { journeyId: string; threadId: string; userMessageId: string; text: string }[];
}

export const initialQuitState: QuitState = {
  closeQuitsApp: false,
  dialogOpen: false,
  quitting: false,
  error: null,
  endedTurns: [],
};
