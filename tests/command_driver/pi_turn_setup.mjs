// What the Pi turn suites set up before a turn: the peers in a home of the suite's own, the
// real pinned Pi in place of the installer stand-in's, a provisioned Journey thread, the run
// authority and provider configuration of a turn, and the page's records of a settled turn.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { piModelsConfig, startModelServer } from '../fixtures/model_server.mjs';
import { startKeyServer } from '../fixtures/openrouter_key_server.mjs';
import { startKeyring } from './keyring.mjs';

const REPO = path.resolve(import.meta.dirname, '..', '..');
const PI_MODULES = path.join(REPO, 'host-runtime', 'pi', 'node_modules');

// Pi's agent folder in `home` names the model stand-in at `baseUrl`, and the installer
// stand-in is copied in; answers the environment that has the program install with it.
export function placePiStandIns(home, baseUrl) {
  const agent = path.join(home, '.pi', 'agent');
  fs.mkdirSync(agent, { recursive: true });
  fs.writeFileSync(path.join(agent, 'models.json'), JSON.stringify(piModelsConfig(baseUrl)));
  const installer = path.join(home, 'installer');
  fs.mkdirSync(installer);
  fs.copyFileSync(path.join(REPO, 'tests', 'fixtures', 'fake_pi_installer.mjs'),
    path.join(installer, 'fake_pi_installer.mjs'));
  return { TESSELIN_TEST_PI_INSTALLER: path.join(installer, 'fake_pi_installer.mjs') };
}

// The peers of a suite's turns in a new home (`prefix` names its folder): a keyring of its
// own, the OpenRouter key stand-in, the model stand-in answering with `reply`, and the Pi
// stand-ins. `env` is what the program needs to reach them; `close()` stops what was
// started and removes the home, also after a start that failed part way.
export async function startTurnPeers(prefix, reply) {
  const peers = {
    home: fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), prefix))),
    async close() {
      peers.keyring?.stop();
      await peers.keyServer?.close();
      await peers.models?.close();
      fs.rmSync(peers.home, { recursive: true, force: true });
    },
  };
  try {
    peers.keyring = await startKeyring(peers.home);
    fs.mkdirSync(path.join(peers.home, 'key-server'));
    peers.keyServer = await startKeyServer(path.join(peers.home, 'key-server'));
    peers.models = await startModelServer({ reply });
    peers.env = {
      ...placePiStandIns(peers.home, peers.models.baseUrl),
      TESSELIN_TEST_OPENROUTER_CA: peers.keyServer.ca,
      TESSELIN_TEST_OPENROUTER_CONNECT_TO: `openrouter.ai:443:127.0.0.1:${peers.keyServer.port}`,
      ...peers.keyring.env,
    };
  } catch (error) {
    await peers.close();
    throw error;
  }
  return peers;
}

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

// The dedicated conversation of the thread's generation 1 as the page keeps it.
export function conversationDocument(ids, { turns, messages, checkpoint }) {
  const reconciliation = { turns };
  if (checkpoint) reconciliation.checkpoints = { ostrel: checkpoint };
  return {
    schemaVersion: '0.9.0',
    conversation: {
      id: ids.threadId,
      journeyId: ids.journeyId,
      createdAt: '2026-01-01T00:00:00.000Z',
      liveIdentity: {
        journeyId: ids.journeyId,
        harnessConversationId: ids.threadId,
        generation: 1,
        piSessionId: ids.sessionId,
        piSessionFile: ids.sessionFile,
        ostrelConversationId: ids.conversationId,
        activationReceiptActivatedAt: ids.activatedAt,
      },
      messages,
      reconciliation,
    },
    savedAt: new Date().toISOString(),
  };
}

// The arguments of "transition_turn_journal" that move the run's journal record as the page
// does, from the phase it stands at.
export async function journalMove(driver, run, nextPhase) {
  const journal = await driver.ok('list_turn_journal', { journeyId: run.journeyId });
  const record = journal.records.find((r) => r.authority.runId === run.runId);
  return {
    runAuthority: run,
    request: {
      expectedRevision: record.revision, expectedPhase: record.phase, nextPhase,
      receiptId: `${nextPhase}-${run.runId}`, terminalOutcome: null, cancellationIntent: null,
      recoveryDisposition: 'complete',
    },
  };
}
