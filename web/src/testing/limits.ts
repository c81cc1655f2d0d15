// How long a page test may take (every test's limit, in vite.config.ts): the tests wait on
// conditions, never on time, so the limit only has to hold on a machine busy with other
// builds and tests (two `make test` runs side by side), where they take many times longer.
export const longTestMs = 60_000;
