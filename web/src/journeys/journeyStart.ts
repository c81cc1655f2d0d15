// Starting a Journey that has no thread yet, with the provisioning phases as they come.
import { errorText, invoke, listen, type Release } from "../bridge";
import { rootStore, updateJourneys, type RootState } from "../store";
import { registryIndex } from "./registryIndex";
import { classifyThread } from "./threadRecord";
import { t, type SimpleKey } from "../texts";
import { requireHooks } from "./conversationHooks";
import { bindingValidated, loadConversationList, notStartedMessage, showFreshThread } from "./conversations";

export const provisionedInvalid: SimpleKey = "Provisioned Journey thread authority is invalid.";
export const unvalidatedStart: SimpleKey = "Connect your Ostrel in Settings › Ostrel to start this Journey.";
export const provisioningEvent = "tesselin-journey-provisioning";

export const startPhaseText: Record<string, SimpleKey> = {
  reserving_operation: "Preparing the conversation…",
  creating_pi_session: "Creating the Pi session…",
  creating_ostrel_conversation: "Creating the Ostrel conversation…",
  activating_journey_context: "Giving the agent the Journey's context…",
  verifying_authority: "Checking the conversation…",
  publishing_ready_thread: "Opening the conversation…",
};

export function phaseText(phase: string | undefined): string {
  const text = phase === undefined ? undefined : startPhaseText[phase];
  return text === undefined ? t("Creating the conversation…") : t(text);
}

// Why starting is not allowed now, or null: without a validated binding, or while the
// page's own turn admission refuses a run in the Journey.
export function startRefusal(state: RootState, journeyId: string | null = state.frame.activeJourneyId): string | null {
  if (!bindingValidated(state)) return t(unvalidatedStart);
  return journeyId === null ? null : requireHooks().startAdmissionRefusal(journeyId);
}

export async function startJourney(journeyId: string, options: { setUp?: boolean } = {}): Promise<void> {
  const state = rootStore.get();
  const journey = registryIndex().byId.get(journeyId)?.journey;
  if (
    journey === undefined ||
    startRefusal(state, journeyId) !== null ||
    state.journeys.thread.kind !== "absent" ||
    state.journeys.starting !== null
  ) {
    return;
  }
  updateJourneys((slice) => ({ ...slice, starting: { journeyId, phase: "reserving_operation" }, startError: null }));
  const stillSelected = () => rootStore.get().frame.activeJourneyId === journeyId;
  let settled = false;
  let release: Release | undefined;
  try {
    release = await listen(provisioningEvent, (payload) => {
      const event = payload as { journeyId?: unknown; phase?: unknown } | null;
      if (settled || event?.journeyId !== journeyId || typeof event.phase !== "string" || !stillSelected()) return;
      const phase = event.phase;
      updateJourneys((slice) =>
        slice.starting?.journeyId === journeyId ? { ...slice, starting: { journeyId, phase } } : slice,
      );
    });
    const answer = await invoke("provision_journey_thread", { journeyId, journeyName: journey.name });
    settled = true;
    if (!stillSelected()) return;
    const classification = classifyThread(answer, journeyId);
    if (classification.kind !== "ready") throw new Error("activation_receipt_invalid");
    await requireHooks().openEmptyConversation(classification.thread, classification.active, "start");
    showFreshThread(journeyId, journeyId, true, classification);
    // A list that could only say the Journey was not started is read again now that it is.
    const list = rootStore.get().journeys.lists[journeyId];
    if (list?.status === "error" && list.error === t(notStartedMessage)) void loadConversationList(journeyId, { expand: false });
    if (options.setUp === true) requireHooks().offerSetupMessage(journeyId);
  } catch (rejection) {
    if (stillSelected()) {
      const text = errorText(rejection);
      updateJourneys((slice) => ({ ...slice, startError: text }));
    }
  } finally {
    settled = true;
    release?.();
    updateJourneys((slice) => (slice.starting?.journeyId === journeyId ? { ...slice, starting: null } : slice));
  }
}
