// The page's start-up: every load in its fixed order, sent without waiting for one
// before the next, and the long-lived services; the release undoes what can be undone.
import { administrationPorts } from "../administration";
import { loadAgentSettings, loadModelIntents, startAgent } from "../agent";
import { startProjections } from "../canvas";
import { startChannelSettings } from "../appearance";
import { appVersion, hideTooltips, homeFolder, type Release } from "../bridge";
import { startComposer } from "../composer";
import {
  conversationHooks,
  quitPorts,
  startConversation,
  startConversationChapters,
  startConversationCompaction,
  startConversationContext,
  startConversationRepair,
  startSteering,
} from "../conversation";
import { startDrafts } from "../drafts";
import { inspectRuntimeChannel, startFirstRun } from "../first-run";
import { startJourneys } from "../journeys";
import { onLayerOpened } from "../modal";
import { startPersonas } from "../personas";
import { startPreferencesSaving } from "../preferences";
import { startProviders, startSignInEvents } from "../providers";
import { startQuitProtocol } from "../quit";
import { inspectOccupancy } from "../record";
import { startTurnEvents } from "../turn";
import { updateFrame } from "../store";
import { cancelDictation, loadVoiceStatus } from "../voice";
import { startUpdates, startWhatsNew } from "../updates";
import { startWorkspace } from "../workspace";
import { runJointLoad } from "./jointLoad";
import { startLanguage } from "./language";

export const clockTickMs = 60_000;

export function startApp(): Release {
  let live = true;
  const isLive = () => live;
  const releases: Release[] = [];

  releases.push(startLanguage(), startChannelSettings(), startJourneys(conversationHooks, administrationPorts));
  // A dialog or menu that opens is never covered by the tooltip of what lay under the pointer.
  releases.push(
    onLayerOpened(() => {
      hideTooltips().catch(() => undefined);
    }),
  );
  // The updates area counts the same agent work in flight as the quit confirmation.
  releases.push(startUpdates(quitPorts));
  // 1. The version, then the what's-new reading of that version.
  appVersion().then(
    (version) => {
      if (live) {
        updateFrame((frame) => ({ ...frame, appVersion: version }));
        void startWhatsNew(version);
      }
    },
    () => undefined,
  );
  void loadModelIntents();
  releases.push(startTurnEvents());
  // The one occupancy view: admission, the reset gate and the session controls read it.
  void inspectOccupancy();
  void loadAgentSettings();
  // The persona names, the persona pictures, the personas and the avatar, in that order.
  startPersonas();
  void inspectRuntimeChannel().catch(() => undefined);
  releases.push(startSignInEvents());
  void runJointLoad(isLive);
  void loadVoiceStatus();
  releases.push(startQuitProtocol(quitPorts));
  homeFolder().then(
    (folder) => {
      if (live) {
        updateFrame((frame) => ({ ...frame, homeFolder: folder }));
      }
    },
    () => undefined,
  );

  releases.push(startPreferencesSaving(), startDrafts(), startFirstRun(), startProviders(), startAgent());
  releases.push(startComposer(), startConversation(), startConversationCompaction(), startConversationContext(), startConversationChapters());
  releases.push(startConversationRepair(), startSteering(), startWorkspace(), startProjections(), cancelDictation);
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
