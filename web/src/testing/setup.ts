// Every page test starts with an empty document and no window shell.
import { cleanup } from "@testing-library/react";
import { afterEach } from "vitest";

afterEach(() => {
  cleanup();
  delete window.__TESSELIN_IPC__;
});
