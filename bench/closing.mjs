// The end of a window benchmark: the program stopped, its model server closed, every
// process the program started waited for (a process left running would weigh on the next
// run's figures), and its home removed.
import { programProcesses, waitFor } from '../tests/e2e/harness.mjs';

export async function closeProgram({ app, modelServer, home }) {
  await app?.stop();
  await modelServer?.close();
  if (!home) return;
  await waitFor(() => programProcesses(home).length === 0, 'the program\'s processes to end', 30000).catch(() => {
    console.warn(`left running: ${programProcesses(home).map((p) => p.pid).join(' ')}`);
  });
  home.remove();
}
