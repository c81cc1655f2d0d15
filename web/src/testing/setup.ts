// Every page test starts with an empty document and no window shell.
import { cleanup } from "@testing-library/react";
import { afterEach } from "vitest";

// jsdom draws no canvas and says so on the console at each try; the page then draws
// without one, as it does wherever a context is refused.
HTMLCanvasElement.prototype.getContext = () => null;

afterEach(() => {
  cleanup();
  delete window.__TESSELIN_IPC__;
});
