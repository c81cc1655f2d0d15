// What the Desktop Conversation lifecycle tests share: a program with a home made by the real
// host runtime and the real pinned Pi laid into its application data folder (as the Pi
// installer would), and the checks that a Journey's conversations are consistent across the
// catalog, Pi's session files and the companion's conversations.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { Driver, homeDataFolder, IDENTIFIER } from './driver.mjs';

const REPO = path.resolve(import.meta.dirname, '..', '..');
const BUILT = path.dirname(process.env.TESSELIN_COMMAND_DRIVER ?? '.');
const PI_MODULES = path.join(REPO, 'host-runtime', 'pi', 'node_modules');
// Pi's own variables of the test's environment would point it elsewhere.
export const env = { PI_CODING_AGENT_DIR: '', PI_CODING_AGENT_SESSION_DIR: '' };

// The pinned Pi as an install of the application data folder: its package tree linked file
// by file (so it lies inside the install folder), and the receipt the installer writes.
export function installPinnedPi(appData) {
  const receipt = JSON.parse(fs.readFileSync(path.join(BUILT, 'ostrel-host', 'pin-receipt.json'), 'utf8'));
  const { package: name, version, lockfileSha256 } = receipt.pi;
  const target = path.join(appData, 'pi', `pi-${version}-${lockfileSha256.slice(0, 12)}`);
  fs.mkdirSync(target, { recursive: true });
  const copied = spawnSync('cp', ['-al', PI_MODULES, path.join(target, 'node_modules')]);
  assert.equal(copied.status, 0, String(copied.stderr));
  fs.writeFileSync(
    path.join(target, 'install-receipt.json'),
    JSON.stringify({ package: name, version, lockfileSha256, bin: 'dist/bundle/cli.js' }),
  );
}

export class Setup {
  async start(prefix) {
    assert.ok(fs.existsSync(PI_MODULES), 'the pinned Pi is not installed; run tools/setup');
    this.home = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), prefix)));
    // Pi refuses to start without a model; provisioning never asks it anything.
    const agent = path.join(this.home, '.pi', 'agent');
    fs.mkdirSync(agent, { recursive: true });
    fs.writeFileSync(
      path.join(agent, 'models.json'),
      JSON.stringify({
        providers: {
          fixture: {
            baseUrl: 'http://127.0.0.1:9/v1',
            api: 'openai-completions',
            apiKey: 'fixture-key',
            models: [{ id: 'canned', name: 'Canned', input: ['text'], contextWindow: 128000,
              maxTokens: 4096, cost: { input: 0, output: 0, cacheRead: 0, cacheWrite: 0 } }],
          },
        },
      }),
    );
    this.driver = new Driver(this.home, [], env);
    await this.driver.ok('create_ostrel_home', { userName: 'ana', folder: null });
    installPinnedPi(path.join(this.home, 'data', IDENTIFIER));
    return this;
  }

  async stop() {
    await this.driver.stop();
    fs.rmSync(this.home, { recursive: true, force: true });
  }

  data() {
    return homeDataFolder(this.home);
  }

  space(journey) {
    return path.join(this.data(), 'conversation-spaces', journey);
  }

  record(journey, kind) {
    return path.join(this.space(journey), `pending-${kind}.json`);
  }

  sessionsFolder() {
    return path.join(this.data(), 'pi-sessions');
  }

  // The Pi session files whose header carries `id`.
  sessionFiles(id) {
    const folder = this.sessionsFolder();
    if (!fs.existsSync(folder)) return [];
    return fs.readdirSync(folder).filter((name) => {
      const first = fs.readFileSync(path.join(folder, name), 'utf8').split('\n')[0];
      return JSON.parse(first).id === id;
    });
  }

  async companionConversations(journey) {
    const answer = await this.driver.call('load_ostrel_conversation_catalog', { journeyId: journey, limit: 100 });
    // A Journey the home no longer knows has no conversations there.
    if ('error' in answer) return [];
    return answer.ok.entries;
  }

  // Starts a program that kills itself at `step`, sends `command`, and waits for its death.
  async killedAt(step, command, args) {
    const doomed = new Driver(this.home, [], { ...env, TESSELIN_TEST_LIFECYCLE_KILL_AT: step });
    const died = new Promise((resolve) => doomed.child.on('exit', (code, signal) => resolve(signal)));
    doomed.start(command, args);
    assert.equal(await died, 'SIGKILL', `the program stopped itself at ${step}`);
  }

  // The catalog as the page lists it (recoveries run first), and everything a consistent
  // Journey holds: no operation record, one session file per generation (the one the
  // catalog names) and exactly the catalog's companion conversations in the home.
  async assertConsistent(journey) {
    const catalog = await this.driver.ok('load_desktop_conversation_catalog', { journeyId: journey });
    for (const kind of ['creation', 'reset', 'deletion']) {
      assert.ok(!fs.existsSync(this.record(journey, kind)), `no ${kind} record is left`);
    }
    const bound = [];
    for (const entry of catalog.entries) {
      for (const generation of entry.authority.generations) {
        assert.deepEqual(this.sessionFiles(generation.piSessionId), [path.basename(generation.piSessionFile)]);
        bound.push(generation.ostrelConversationId);
      }
    }
    const companions = (await this.companionConversations(journey)).map((e) => e.conversationId);
    assert.deepEqual(companions.sort(), bound.sort());
    return catalog;
  }
}
