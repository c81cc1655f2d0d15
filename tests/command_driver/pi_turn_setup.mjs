// What the Pi turn suites set up before a turn: the real pinned Pi in place of the
// installer stand-in's, a provisioned Journey thread, and the run authority and provider
// configuration of a turn.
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

// The Journey's thread as the program provisions it with the real Pi and host: its Pi
// session, a companion conversation of the home (the host's "ensureConversation", so that
// deliveries into it reach memory.db) and the published record. Answers the ids a turn's
// authority is made of.
export async function provisionThread(driver, journeyId, journeyName = 'Trip') {
  const thread = await driver.ok('provision_journey_thread', { journeyId, journeyName });
  const generation = thread.generations.find((g) => g.generation === thread.activeGeneration);
  return {
    journeyId,
    threadId: thread.threadId,
    generation: generation.generation,
    sessionId: generation.piSessionId,
    sessionFile: generation.piSessionFile,
    conversationId: generation.ostrelConversationId,
    activatedAt: generation.activationReceipt.activatedAt,
  };
}

// The authority of run `runId` on a thread of provisionThread.
export function runAuthority({
  journeyId, threadId, generation, sessionId, sessionFile, conversationId, activatedAt, runId,
}) {
  const correlation = {
    schemaVersion: '0.2.0',
    journeyId,
    threadId,
    harnessConversationId: threadId,
    piSessionId: sessionId,
    generation,
    activationReceiptActivatedAt: activatedAt,
    turnId: `turn-${runId}`,
    runId,
    harnessUserMessageId: `user-${runId}`,
    harnessAssistantMessageId: `assistant-${runId}`,
    ostrelConversationId: conversationId,
  };
  return {
    schemaVersion: '0.1.0',
    correlation,
    journeyId,
    runId,
    turnId: correlation.turnId,
    threadId,
    harnessConversationId: threadId,
    generation,
    piSessionId: sessionId,
    piSessionFile: sessionFile,
    ostrelConversationId: conversationId,
    activationReceiptActivatedAt: correlation.activationReceiptActivatedAt,
    harnessUserMessageId: correlation.harnessUserMessageId,
    harnessAssistantMessageId: correlation.harnessAssistantMessageId,
  };
}

export const turnConfig = {
  command: 'pi', args: ['--model', 'fixture/canned'], useStdin: false, safeTestMode: false,
  invocationMode: 'ostrel',
};
