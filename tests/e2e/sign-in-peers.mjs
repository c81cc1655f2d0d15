// What a sign-in in the real window reaches: the test's own Secret Service, the stand-in
// OpenRouter key endpoint over TLS and the model server, each kept inside the test's home.
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';

import { startModelServer } from '../fixtures/model_server.mjs';
import { startKeyServer } from '../fixtures/openrouter_key_server.mjs';
import { startKeyring } from './keyring.mjs';

export async function startSignInPeers(home) {
  const started = [];
  try {
    const keyring = await startKeyring(home.root);
    started.push(() => keyring.stop());
    mkdirSync(join(home.root, 'key-server'));
    const keyServer = await startKeyServer(join(home.root, 'key-server'));
    started.push(() => keyServer.close());
    const modelServer = await startModelServer();
    started.push(() => modelServer.close());
    return {
      keyring,
      keyServer,
      modelServer,
      // The launch options that point the program at them, with `env` besides.
      launchOptions: (env = {}) => ({
        bus: keyring.address,
        env: {
          XDG_RUNTIME_DIR: keyring.runtimeDir,
          TESSELIN_TEST_OPENROUTER_CA: keyServer.ca,
          TESSELIN_TEST_OPENROUTER_CONNECT_TO: `openrouter.ai:443:127.0.0.1:${keyServer.port}`,
          ...env,
        },
      }),
      stop: () => stopAll(started),
    };
  } catch (error) {
    await stopAll(started);
    throw error;
  }
}

async function stopAll(started) {
  for (const stop of started.splice(0).reverse()) await stop();
}
