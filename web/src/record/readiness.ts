// Whether the open conversation may send, start a new conversation or reset its agent
// context. The first matching row decides; every row lets the user keep drafting.
import { admission, admissionNotice } from "./occupancy";
import type { Readiness, ReadinessCondition, ReadinessInputs, RecoveryAction, StatusNotice } from "./types";
import { t } from "../texts";

export function damagedRecordNotice(): StatusNotice {
  return {
    title: t("This conversation's saved record could not be read"),
    text: t(
      "You can keep drafting, but Send remains unavailable. Tesselin keeps the saved record exactly as it is and saves nothing over it, so nothing it holds is lost. A new conversation, or resetting the agent context, starts a record of its own.",
    ),
  };
}

function row(
  condition: ReadinessCondition,
  send: boolean,
  newConversation: boolean,
  resetAgentContext: boolean,
  recoveryAction: RecoveryAction,
  notice: StatusNotice | null = null,
): Readiness {
  return { condition, send, newConversation, resetAgentContext, recoveryAction, notice };
}

export function readiness(inputs: ReadinessInputs): Readiness {
  if (!inputs.threadReady) return row("conversation_authority_unavailable", false, false, false, "inspect_conversation_authority");
  // A stored record that could not be read is kept as it is: a turn would save over it.
  // A new conversation or a reset (the next generation has a file of its own) leaves it be.
  if (inputs.recordDamaged === true) {
    return row("conversation_authority_unavailable", false, true, true, "inspect_conversation_authority", damagedRecordNotice());
  }
  if (inputs.liveTurn) return row("live_turn", false, false, false, "wait_for_live_turn");
  if (!inputs.runtimeBound) return row("runtime_unbound", false, true, false, "configure_runtime");
  const admitted = admission(inputs.occupancy, inputs.workspace);
  if (!admitted.allowed) {
    const notice = admissionNotice(admitted.reason, inputs.occupancy, inputs.workspace.journeyId, {
      rootThreadId: inputs.rootThreadId ?? null,
      conversationTitles: inputs.conversationTitles ?? {},
    });
    switch (admitted.reason) {
      case "inspection_unknown":
        return row("native_authority_unknown", false, false, false, "inspect_native_authority");
      case "same_workspace_occupied":
      case "journey_share_exceeded":
        return row("journey_lease_occupied", false, false, false, "wait_for_journey_lease", notice);
      case "global_capacity_reached":
        return row("native_capacity_full", false, true, true, "wait_for_native_capacity", notice);
    }
  }
  if (inputs.recoveryInspection) return row("recovery_inspection", false, false, false, "wait_for_recovery_inspection");
  if (inputs.compactionActive) return row("compaction_active", false, false, false, "wait_for_compaction");
  if (inputs.syncPending) return row("sync_pending", true, true, true, "retry_ostrel_sync");
  return row("ready", true, true, true, "none");
}
