// The object the window shell injects into the program's own page, and the one place
// the page reads it.

export type EventHandler = (payload: unknown) => void;

export interface TesselinIpc {
  invoke(command: string, args?: Record<string, unknown> | Uint8Array): Promise<unknown>;
  // The shell's registry is local to the page; an asynchronous one is accepted too.
  listen(event: string, handler: EventHandler): number | Promise<number>;
  unlisten(id: number): void;
}

declare global {
  interface Window {
    __TESSELIN_IPC__?: TesselinIpc;
  }
}

// In English, as every failure the bridge gives: the page shows it with shownError(), in the
// language of the day (the bridge sits below the language tables).
export const missingShellMessage =
  // eslint-disable-next-line texts/from-tables -- shown through shownError()
  "Tesselin's window shell is not available: this page only works inside the Tesselin window.";

export function shellIpc(): TesselinIpc {
  const ipc = window.__TESSELIN_IPC__;
  if (ipc === undefined) {
    throw new Error(missingShellMessage);
  }
  return ipc;
}
