import react from "@vitejs/plugin-react";
import { defineConfig } from "vitest/config";

// The built folder is embedded into the program and served under a strict content
// security policy, so the build must not put any script or style inline.
export default defineConfig({
  base: "/",
  plugins: [react()],
  build: {
    outDir: "dist",
    assetsDir: "assets",
    // The preload helper would add an inline script; the page has one bundle anyway.
    modulePreload: false,
    // Inlined assets become data: URLs the policy's script-src would not admit.
    assetsInlineLimit: 0,
    sourcemap: false,
    // One bundle, read from memory by the window, so splitting it saves nothing; the
    // limit (kB, minified) is there to tell when the bundle grows by half again.
    chunkSizeWarningLimit: 1600,
  },
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.{ts,tsx}"],
    setupFiles: ["src/testing/setup.ts"],
    restoreMocks: true,
    // A test waits on conditions (findBy…, waitFor, up to 15 s each), so its own limit is
    // one only a hang reaches (longTestMs of src/testing/limits.ts): a busy machine slows a
    // test down and never fails it.
    testTimeout: 60_000,
    hookTimeout: 60_000,
    // Each test file starts a worker that must answer within vitest's own minute, a limit no
    // setting changes: at a load of several times the cores, one worker for each core
    // starting at once missed it; half as many start sooner.
    maxWorkers: "50%",
  },
});
