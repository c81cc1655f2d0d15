// A real Secret Service of the test's own: a keyring daemon on a session bus of its own,
// both writing into the test's HOME and XDG_RUNTIME_DIR (`<home>/run`).
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import { firstLine } from '../fixtures/children.mjs';
import { eventually } from '../fixtures/eventually.mjs';

// Resolves once the keyring answers, with what the program needs to reach it (`env`), the
// environment for tools run against it (`sessionEnv`), the daemons' process ids (`pids`)
// and `stop()`.
export async function startKeyring(home) {
  const runtime = path.join(home, 'run');
  fs.mkdirSync(runtime, { mode: 0o700, recursive: true });
  const bus = spawn('dbus-daemon', ['--session', '--nofork', '--print-address=1'], {
    env: { PATH: '/usr/bin:/bin', HOME: home, XDG_RUNTIME_DIR: runtime },
    stdio: ['ignore', 'pipe', 'ignore'],
  });
  const address = await firstLine(bus, 'dbus-daemon');
  const sessionEnv = {
    PATH: '/usr/bin:/bin', HOME: home, XDG_RUNTIME_DIR: runtime, DBUS_SESSION_BUS_ADDRESS: address,
  };
  const keyring = spawn('gnome-keyring-daemon', ['--foreground', '--unlock', '--components=secrets'], {
    env: sessionEnv,
    stdio: ['pipe', 'ignore', 'ignore'],
  });
  keyring.stdin.end('test-password');
  const stop = () => {
    keyring.kill();
    bus.kill();
  };
  // Ready once the daemon owns the service's name (asking the service itself before then
  // would have the bus start another, locked one) and its login keyring is the default.
  const gdbus = (...args) =>
    execFileSync('gdbus', ['call', '--session', ...args], { env: sessionEnv, encoding: 'utf8' });
  await eventually(() => {
    const owned = gdbus('--dest', 'org.freedesktop.DBus', '--object-path', '/org/freedesktop/DBus',
      '--method', 'org.freedesktop.DBus.NameHasOwner', 'org.freedesktop.secrets');
    if (!owned.includes('true')) return false;
    const alias = gdbus('--dest', 'org.freedesktop.secrets', '--object-path',
      '/org/freedesktop/secrets', '--method', 'org.freedesktop.Secret.Service.ReadAlias', 'default');
    return alias.includes('/collection/login');
  }, 'the keyring daemon to start').catch((error) => {
    stop();
    throw error;
  });
  return {
    env: { DBUS_SESSION_BUS_ADDRESS: address, XDG_RUNTIME_DIR: runtime },
    sessionEnv,
    pids: [bus.pid, keyring.pid],
    stop,
  };
}
