// A Secret Service of the test's own: a session bus and an unlocked keyring daemon on it,
// both writing only inside the given home.
import { execFileSync, spawn } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';

import { firstLine } from '../fixtures/children.mjs';
import { waitFor } from './harness.mjs';

export async function startKeyring(root) {
  const runtimeDir = join(root, 'run');
  mkdirSync(runtimeDir, { recursive: true, mode: 0o700 });
  const base = { PATH: '/usr/bin:/bin', HOME: root, XDG_RUNTIME_DIR: runtimeDir };
  const bus = spawn('dbus-daemon', ['--session', '--nofork', '--print-address=1'], {
    env: base,
    stdio: ['ignore', 'pipe', 'ignore'],
  });
  const address = await firstLine(bus, 'dbus-daemon');
  const env = { ...base, DBUS_SESSION_BUS_ADDRESS: address };
  const daemon = spawn('gnome-keyring-daemon', ['--foreground', '--unlock', '--components=secrets'], {
    env,
    stdio: ['pipe', 'ignore', 'ignore'],
  });
  daemon.stdin.end('test-password');
  // Ready once the daemon owns the service's name (asking the service before then would
  // have the bus start another, locked one) and its login keyring is the default.
  const gdbus = (...args) => execFileSync('gdbus', ['call', '--session', ...args], { env, encoding: 'utf8' });
  await waitFor(() => {
    const owned = gdbus('--dest', 'org.freedesktop.DBus', '--object-path', '/org/freedesktop/DBus',
      '--method', 'org.freedesktop.DBus.NameHasOwner', 'org.freedesktop.secrets');
    if (!owned.includes('true')) return false;
    const alias = gdbus('--dest', 'org.freedesktop.secrets', '--object-path', '/org/freedesktop/secrets',
      '--method', 'org.freedesktop.Secret.Service.ReadAlias', 'default');
    return alias.includes('/collection/login');
  }, 'the keyring daemon to start');
  return {
    address,
    runtimeDir,
    // The items the keyring holds under an attribute, as secret-tool lists them.
    search(attribute, value) {
      return execFileSync('secret-tool', ['search', '--all', attribute, value], {
        env, encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'],
      });
    },
    stop() {
      daemon.kill();
      bus.kill();
    },
  };
}
