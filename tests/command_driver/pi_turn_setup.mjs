// What the Pi turn suites lay down before a turn: the real pinned Pi in place of the
// installer stand-in's, a Journey thread naming a session, and the run authority and
// provider configuration of a turn.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

const REPO = path.resolve(import.meta.dirname, '..', '..');
const PI_MODULES = path.join(REPO, 'host-runtime', 'pi', 'node_modules');

// The installer stand-in lays down the pinned package's receipt with a tiny Pi; the real
// one from the source tree takes its place, linked rather than copied.
export async function installRealPi(driver, appData) {
  assert.equal(await driver.ok('install_pi'), null);
  const [target] = fs.readdirSync(path.join(appData, 'pi')).filter((n) => n.startsWith('pi-'));
  const modules = path.join(appData, 'pi', target, 'node_modules');
  fs.rmSync(modules, { recursive: true, force: true });
  execFileSync('cp', ['-al', PI_MODULES, modules]);
}

// A Journey thread whose active generation names the session, and the session's header as
// provisioning leaves it, naming another folder than the Journey's.
export function layDownThread(home, data, { journeyId, threadId, sessionId, sessionFile }) {
  fs.mkdirSync(path.join(data, 'journey-threads'), { recursive: true });
  fs.writeFileSync(path.join(data, 'journey-threads', `${journeyId}.json`), JSON.stringify({
    schemaVersion: '1.0.0',
    thread: {
      journeyId,
      threadId,
      runtimeChannel: 'user',
      activeGeneration: 1,
      generations: [{
        generation: 1,
        status: 'ready',
        piSessionId: sessionId,
        piSessionFile: sessionFile,
        ostrelConversationId: 'companion-1',
        activationReceipt: { activatedAt: '2026-01-01T00:00:00.000Z' },
      }],
    },
  }));
  fs.mkdirSync(path.dirname(sessionFile), { recursive: true });
  const elsewhere = path.join(home, 'elsewhere');
  fs.mkdirSync(elsewhere, { recursive: true });
  fs.writeFileSync(sessionFile, `${JSON.stringify({
    type: 'session', version: 3, id: sessionId, timestamp: new Date().toISOString(), cwd: elsewhere,
  })}\n`);
}

export function runAuthority({ journeyId, threadId, sessionId, sessionFile, runId }) {
  const correlation = {
    schemaVersion: '0.2.0',
    journeyId,
    threadId,
    harnessConversationId: threadId,
    piSessionId: sessionId,
    generation: 1,
    activationReceiptActivatedAt: '2026-01-01T00:00:00.000Z',
    turnId: `turn-${runId}`,
    runId,
    harnessUserMessageId: `user-${runId}`,
    harnessAssistantMessageId: `assistant-${runId}`,
    ostrelConversationId: 'companion-1',
  };
  return {
    schemaVersion: '0.1.0',
    correlation,
    journeyId,
    runId,
    turnId: correlation.turnId,
    threadId,
    harnessConversationId: threadId,
    generation: 1,
    piSessionId: sessionId,
    piSessionFile: sessionFile,
    ostrelConversationId: 'companion-1',
    activationReceiptActivatedAt: correlation.activationReceiptActivatedAt,
    harnessUserMessageId: correlation.harnessUserMessageId,
    harnessAssistantMessageId: correlation.harnessAssistantMessageId,
  };
}

export const turnConfig = {
  command: 'pi', args: ['--model', 'fixture/canned'], useStdin: false, safeTestMode: false,
  invocationMode: 'ostrel',
};
