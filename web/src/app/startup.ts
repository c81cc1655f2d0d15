// The page's start-up: every load in its fixed order, sent without waiting for one
// before the next, and the long-lived services; the release undoes what can be undone.
import { inspectOccupancy, loadAgentSettings, loadModelIntents, startAgent } from "../agent";
import { startChannelSettings } from "../appearance";
import { appVersion, homeFolder, invoke, type Release } from "../bridge";
import { startComposer } from "../composer";
import {
  startConversation,
  startConversationCompaction,
  startConversationContext,
  startConversationRepair,
  startSteering,
} from "../conversation";
import { startDrafts } from "../drafts";
import { inspectRuntimeChannel, startFirstRun } from "../first-run";
import { startJourneys } from "../journeys";
import { startPreferencesSaving } from "../preferences";
import { startProviders, startSignInEvents } from "../providers";
import { startQuitProtocol } from "../quit";
import { inspectOccupancy as inspectRunOccupancy } from "../record";
import { startTurnEvents } from "../turn";
import { updateFrame } from "../store";
import { cancelDictation, loadVoiceStatus } from "../voice";
import { runJointLoad } from "./jointLoad";

export const clockTickMs = 60_000;

// Loads whose answers belong to screens built elsewhere: sent in their place in the
// order, their answers not used here.
function send(command: string): void {
  invoke(command).catch(() => undefined);
}

export function startApp(): Release {
  let live = true;
  const isLive = () => live;
  const releases: Release[] = [];

  releases.push(startChannelSettings(), startJourneys());
  // 1. The version (the what's-new reading follows it once it is known).
  appVersion().then(
    (version) => {
      if (live) {
        updateFrame((frame) => ({ ...frame, appVersion: version }));
      }
    },
    () => undefined,
  );
  void loadModelIntents();
  releases.push(startTurnEvents());
  // The record's occupancy view decides a turn's admission; the agent area's count is
  // what its settings card shows.
  void inspectRunOccupancy();
  void inspectOccupancy();
  void loadAgentSettings();
  send("load_persona_names");
  send("load_persona_images");
  send("list_personas");
  send("load_user_avatar");
  void inspectRuntimeChannel().catch(() => undefined);
  releases.push(startSignInEvents());
  void runJointLoad(isLive);
  void loadVoiceStatus();
  releases.push(startQuitProtocol());
  homeFolder().then(
    (folder) => {
      if (live) {
        updateFrame((frame) => ({ ...frame, homeFolder: folder }));
      }
    },
    () => undefined,
  );

  releases.push(startPreferencesSaving(), startDrafts(), startFirstRun(), startProviders(), startAgent());
  releases.push(startComposer(), startConversation(), startConversationCompaction(), startConversationContext());
  releases.push(startConversationRepair(), startSteering(), cancelDictation);
  const tick = window.setInterval(() => {
    updateFrame((frame) => ({ ...frame, now: Date.now() }));
  }, clockTickMs);
  releases.push(() => {
    window.clearInterval(tick);
  });

  return () => {
    live = false;
    for (const release of releases.reverse()) {
      release();
    }
  };
}
