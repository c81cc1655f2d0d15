// Every page test starts with an empty document and no window shell.
import { cleanup, configure } from "@testing-library/react";
import { afterEach } from "vitest";

import { setLanguage } from "../texts";

// A condition the tests wait for (findBy…, waitFor) holds as soon as it holds; the
// deadline only fails a test that waits in vain, so it is set for a busy machine.
configure({ asyncUtilTimeout: 15_000 });

// jsdom draws no canvas and says so on the console at each try; the page then draws
// without one, as it does wherever a context is refused.
HTMLCanvasElement.prototype.getContext = () => null;

afterEach(() => {
  cleanup();
  // The page's language is the module's own; a test that changed it leaves English behind.
  setLanguage("en");
  delete window.__TESSELIN_IPC__;
});
