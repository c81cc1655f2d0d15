// The messages the user sends while the conversation compacts: they wait in a queue kept
// with the composer drafts (so a reload keeps them, held), and go to the agent as one
// message once the compaction is over. A queue is sent only from "waiting" or "held",
// and is "sending" until the turn takes it or gives it back, so it never goes twice.
import { errorText } from "../bridge";
import {
  draftText,
  putDraft,
  removeSentText,
  setWaitingQueue,
  waitingQueue,
  waitingQueueRefusal,
  type WaitingQueue,
} from "../drafts";
import { rootStore } from "../store";
import { inEnglish, type SimpleKey } from "../texts";

// Kept in English with the queue, which shows them with shownText() in the language of the day.
export const queueSentences = {
  notTaken: "Not sent: the conversation was not ready to take them.",
} as const satisfies Record<string, SimpleKey>;

// The turn's send of a queue's joined text under the queue's key; it settles once the
// turn has ended, having removed the queue (the agent took it) or held it.
export type QueueSend = (key: string, text: string) => Promise<unknown>;

export interface QueuePorts {
  send: QueueSend;
  // The Journey's "Message was not sent" notice.
  showNotSent(journeyId: string, text: string): void;
}

let queuePorts: QueuePorts | null = null;

export function setQueuePorts(given: QueuePorts): () => void {
  queuePorts = given;
  return () => {
    if (queuePorts === given) queuePorts = null;
  };
}

const conversationMarker = "__conversation_";

function journeyOfKey(key: string): string {
  const at = key.indexOf(conversationMarker);
  return at < 0 ? key : key.slice(0, at);
}

export function joinedText(items: readonly string[]): string {
  return items.join("\n\n");
}

function queueOf(key: string): WaitingQueue | undefined {
  return waitingQueue(rootStore.get(), key);
}

// Adds the composer's text to the queue. A refusal is told as the Journey's notice and
// leaves the text in the composer; an accepted text leaves it, and the queue waits.
// Answers whether the text was taken (an empty one counts as taken).
export function addToQueue(key: string, text: string): boolean {
  const message = text.trim();
  if (message === "") return true;
  const held = queueOf(key);
  if (held?.state === "sending") return false;
  const items = [...(held?.items ?? []), message];
  const refusal = waitingQueueRefusal(items);
  if (refusal !== null) {
    queuePorts?.showNotSent(journeyOfKey(key), refusal);
    return false;
  }
  setWaitingQueue(key, { items, state: "waiting" });
  removeSentText(key, text);
  return true;
}

// Send while the conversation compacts or its queue waits (the composer's "queue").
export function queueMessage(key: string, text: string): void {
  addToQueue(key, text);
}

// Sends the queue now: from "waiting" once the compaction is over, or a held one on
// the user's word.
export function sendQueueNow(key: string): void {
  const queue = queueOf(key);
  const ports = queuePorts;
  if (queue === undefined || queue.state === "sending" || ports === null) return;
  const items = queue.items;
  const sending: WaitingQueue = { items, state: "sending" };
  setWaitingQueue(key, sending);
  const settle = (reason: string) => {
    // The turn neither removed nor held it: it was never taken, so it is kept.
    if (queueOf(key) === sending) setWaitingQueue(key, { items, state: "held", reason });
  };
  let started: Promise<unknown>;
  try {
    started = ports.send(key, joinedText(items));
  } catch (error: unknown) {
    started = Promise.reject(error instanceof Error ? error : new Error(errorText(error)));
  }
  started.then(
    () => {
      settle(queueSentences.notTaken);
    },
    (error: unknown) => {
      settle(inEnglish("Not sent: {cause}", { cause: errorText(error) }));
    },
  );
}

// Send while the queue is held (the composer's "send_queue"): the composer's text joins
// the queue first, then the whole queue goes.
export function sendHeldQueue(key: string, text: string): void {
  if (!addToQueue(key, text)) return;
  sendQueueNow(key);
}

// "Back to the composer": the waiting texts, then a blank line and what the composer
// already holds.
export function backToComposer(key: string): void {
  const queue = queueOf(key);
  if (queue === undefined || queue.state === "sending") return;
  const typed = draftText(rootStore.get(), key);
  const joined = joinedText(queue.items);
  setWaitingQueue(key, null);
  putDraft(key, typed.trim() === "" ? joined : `${joined}\n\n${typed}`, { flush: true });
}

// Removes one waiting message (by its place, from 0); the last one removes the queue.
export function removeQueueItem(key: string, index: number): void {
  const queue = queueOf(key);
  if (queue === undefined || queue.state === "sending" || index < 0 || index >= queue.items.length) return;
  const items = queue.items.filter((_, at) => at !== index);
  setWaitingQueue(key, items.length === 0 ? null : { ...queue, items });
}

// The turn holds the queue it was given with the reason it was not sent.
export function holdQueue(key: string, reason: string): void {
  const queue = queueOf(key);
  if (queue === undefined) return;
  setWaitingQueue(key, { items: queue.items, state: "held", reason });
}

// The agent took the queue's message.
export function removeQueue(key: string): void {
  if (queueOf(key) !== undefined) setWaitingQueue(key, null);
}

// A failed compaction holds a queue that was waiting for it.
export function holdWaitingQueue(key: string, reason: string): void {
  if (queueOf(key)?.state === "waiting") holdQueue(key, reason);
}

// The composer's view of the queue: a queue being sent is neither waiting nor held.
export function composerQueueState(queue: WaitingQueue | undefined): "none" | "waiting" | "held" {
  if (queue === undefined || queue.state === "sending") return "none";
  return queue.state;
}

// The waiting queue's part of a turn, as the turn run's ports take it.
export const queueTurnPorts = { holdQueue, removeQueue };
