// How long the page tests that drive a whole turn or a whole screen may take: they wait on
// conditions, never on time, so the limit only has to hold on a machine busy with other
// builds and tests (two `make test` runs side by side), where they take many times longer.
// It is every page test's limit too (vite.config.ts).
export const longTestMs = 60_000;
