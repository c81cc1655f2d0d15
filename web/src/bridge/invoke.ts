// Calling a back-end command, and turning whatever a failed call rejected with into text.
import { shellIpc } from "./ipc";

export type CommandArgs = Record<string, unknown>;

// Resolves with the command's JSON result; rejects with the back end's error (an Error
// carrying its text), or with the missing-shell sentence outside the Tesselin window.
export async function invoke(name: string, args: CommandArgs = {}): Promise<unknown> {
  return shellIpc().invoke(name, args);
}

// The text a rejection shows: an Error's message, a string as it is, anything else in
// its JSON form where it has one.
export function errorText(rejection: unknown): string {
  if (rejection instanceof Error) {
    return rejection.message;
  }
  if (typeof rejection === "string") {
    return rejection;
  }
  if (typeof rejection === "object" && rejection !== null) {
    try {
      // Typed as string, but an object whose toJSON answers undefined has no JSON text.
      const json = JSON.stringify(rejection) as string | undefined;
      if (json !== undefined) {
        return json;
      }
    } catch {
      // Cycles and BigInts have no JSON form; fall through to the plain text form.
    }
  }
  return String(rejection);
}
