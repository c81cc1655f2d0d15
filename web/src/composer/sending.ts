// When the composer offers Send, what the button says and does, and what Enter does.
// The turn run decides whether a send is accepted; these rules only decide what is
// offered, so a refused send never costs the user the text.
import { t } from "../texts";

// What other areas know of the open conversation, handed to the composer by its owner.
export interface ConversationStatus {
  // The readiness of the open conversation lets it send.
  canSend: boolean;
  // A run of this conversation is in progress or finishing.
  runActive: boolean;
  // Its live run is running: Cancel (and Steer, when offered) replace Send.
  runRunning: boolean;
  // The agent answers: the conversation streams or its run is running.
  answering: boolean;
  steeringOffered: boolean;
  compacting: boolean;
  // The messages waiting for the compaction: none, waiting, or held back.
  queue: "none" | "waiting" | "held";
  // A run waits to be admitted (a held queue is not sent over it).
  runAwaitingAdmission: boolean;
  resetRunning: boolean;
  // Agent work of the Journey runs (no drop overlay then).
  agentWorkRunning: boolean;
  // The open conversation has messages (no arrival panels, no opening-message line).
  hasMessages: boolean;
}

export const idleConversation: ConversationStatus = {
  canSend: false,
  runActive: false,
  runRunning: false,
  answering: false,
  steeringOffered: false,
  compacting: false,
  queue: "none",
  runAwaitingAdmission: false,
  resetRunning: false,
  agentWorkRunning: false,
  hasMessages: false,
};

// What the composer itself knows when Send is decided.
export interface ComposerFacts {
  blank: boolean;
  pendingCount: number;
  attachmentError: boolean;
  attaching: boolean;
  providerProblems: boolean;
  agentSettingsReady: boolean;
}

export type SendAction = "send" | "queue" | "send_queue";

export interface SendControl {
  label: string;
  action: SendAction;
  disabled: boolean;
}

export function sendControl(status: ConversationStatus, facts: ComposerFacts): SendControl {
  const waitsForCompaction = status.compacting || status.queue === "waiting";
  if (waitsForCompaction) {
    return { label: t("Send when the compaction ends"), action: "queue", disabled: facts.blank };
  }
  const held = status.queue === "held";
  const disabled =
    (facts.blank && facts.pendingCount === 0 && !held) ||
    !status.canSend ||
    facts.providerProblems ||
    !facts.agentSettingsReady ||
    facts.attachmentError ||
    facts.attaching;
  if (held) {
    const sendsQueue = status.canSend && !status.runAwaitingAdmission;
    return { label: t("Send with the waiting messages"), action: sendsQueue ? "send_queue" : "send", disabled };
  }
  return { label: t("Send message"), action: "send", disabled };
}

export type EnterAction = SendAction | "steer" | "none";

// Enter without Shift. Steering wins while it is offered and there is text; the
// compaction's queue takes the button's road; otherwise Enter sends only when the button
// could and no run of the conversation is under way.
export function enterAction(status: ConversationStatus, facts: ComposerFacts): EnterAction {
  if (status.steeringOffered && !facts.blank) {
    return "steer";
  }
  const control = sendControl(status, facts);
  if (status.compacting || status.queue !== "none") {
    return control.disabled ? "none" : control.action;
  }
  return control.disabled || status.runActive ? "none" : control.action;
}

export function steerDisabled(facts: ComposerFacts): boolean {
  return facts.blank || facts.providerProblems || !facts.agentSettingsReady;
}

export function placeholder(status: ConversationStatus): string {
  if (status.steeringOffered) {
    return t("Send a correction to the active turn");
  }
  if (status.compacting) {
    return t("Write your next message. It waits for the compaction and is sent when it ends.");
  }
  if (status.answering) {
    return t("Prepare your next message. You can send it when the current response is complete.");
  }
  return t("What would you like to do next?");
}
