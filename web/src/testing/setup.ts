// Every page test starts with an empty document and no window shell, and fails on console
// output it did not expect.
import { cleanup, configure } from "@testing-library/react";
import { afterAll, afterEach, beforeEach } from "vitest";

import { setLanguage } from "../texts";

// A condition the tests wait for (findBy…, waitFor) holds as soon as it holds; the
// deadline only fails a test that waits in vain, so it is set for a busy machine.
configure({ asyncUtilTimeout: 15_000 });

// jsdom draws no canvas and says so on the console at each try; the page then draws
// without one, as it does wherever a context is refused.
HTMLCanvasElement.prototype.getContext = () => null;

// The page writes an error or a warning to the console only when something went wrong
// (and React when it was used wrongly), so one that a test did not ask for fails it. A test
// that expects one replaces the method with a spy of its own and checks what it was given.
const unexpected: string[] = [];
const shown = (value: unknown): string => {
  if (typeof value === "string") return value;
  if (value instanceof Error) return value.message;
  try {
    // Undefined for a value JSON has no text for.
    const text = JSON.stringify(value) as string | undefined;
    return text ?? String(value);
  } catch {
    return String(value);
  }
};
for (const level of ["error", "warn"] as const) {
  const write = console[level].bind(console);
  console[level] = (...args: unknown[]) => {
    unexpected.push(`console.${level}: ${args.map(shown).join(" ")}`);
    write(...args);
  };
}

function checkConsole(when: string): void {
  const said = unexpected.splice(0);
  if (said.length > 0) throw new Error(`${when} wrote to the console unasked:\n${said.join("\n")}`);
}

// What a test's work wrote after the test had ended counts against the file.
beforeEach(() => {
  checkConsole("What the tests before this one left running");
});

afterEach(() => {
  cleanup();
  // The page's language is the module's own; a test that changed it leaves English behind.
  setLanguage("en");
  delete window.__TESSELIN_IPC__;
  checkConsole("The test");
});

afterAll(() => {
  checkConsole("What the file's tests left running");
});
