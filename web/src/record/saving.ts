// Loading and saving a thread generation's conversation record through the back end's
// dedicated conversation commands. A stored record that is there but cannot be read back
// is set aside here: it is remembered as damaged, the user is told, and no save of any
// mode is sent for it, so it is never replaced by a new empty record.
import { afterNextFrame, errorText, invoke, type Release } from "../bridge";
import { rootStore, updateRecord, type RootState } from "../store";
import { readStoredConversation, storedDocumentText, type FileReferenceCheck } from "./document";
import { openThreadConversation, placeholderConversation, type OpenedConversation } from "./making";
import { isActiveLease } from "./occupancy";
import type { DamagedRecord } from "./state";
import type { DedicatedConversation, OccupancyView, RunAuthority, SaveMode, StoredConversationRead, TurnThread } from "./types";

// eslint-disable-next-line texts/from-tables -- a line for the console
export const lifecycleSaveFailed = "Could not persist dedicated Journey projection.";
// Thrown (as the error's text) by a save of a record that is set aside.
export const recordSetAside = "conversation_record_set_aside";
export const saveModeInvalid = "conversation_save_mode_invalid";

export function recordKey(journeyId: string, threadId: string, generation: number): string {
  return `${journeyId}|${threadId}|${String(generation)}`;
}

function conversationKey(conversation: DedicatedConversation): string {
  const live = conversation.liveIdentity;
  return recordKey(conversation.journeyId, live.harnessConversationId, live.generation);
}

export function damagedRecords(): Readonly<Record<string, DamagedRecord>> {
  return rootStore.get().record.damaged;
}

export function isSetAside(journeyId: string, threadId: string, generation: number): boolean {
  return recordKey(journeyId, threadId, generation) in damagedRecords();
}

// Called for a record found damaged after its load (the load marks what it reads itself).
export function setAside(record: DamagedRecord): void {
  const key = recordKey(record.journeyId, record.threadId, record.generation);
  console.warn(`The stored conversation ${key} could not be read and is kept as it is: ${record.reason}`);
  updateRecord((slice) =>
    slice.damaged[key]?.reason === record.reason ? slice : { ...slice, damaged: { ...slice.damaged, [key]: record } },
  );
}

function clearSetAside(key: string): void {
  updateRecord((slice) => {
    if (!(key in slice.damaged)) return slice;
    const damaged = { ...slice.damaged };
    Reflect.deleteProperty(damaged, key);
    return { ...slice, damaged };
  });
}

export interface LoadRequest {
  journeyId: string;
  generation: number;
  threadId: string;
  // For the Journey's own thread: ask without the thread id, so that the back end finds
  // the file from the Journey's thread record and moves a file from before generations
  // into this generation.
  journeyThread?: boolean;
}

// The back end answers this code for a stored file that is there but is no regular file
// or is too large: damaged as well, not absent.
const storedFileInvalid = "dedicated_projection_invalid";

async function load(
  command: "load_dedicated_journey_conversation" | "load_dedicated_journey_conversation_metadata",
  request: LoadRequest,
  fileCheck?: FileReferenceCheck,
): Promise<StoredConversationRead> {
  let answer: unknown;
  try {
    answer = await invoke(command, {
      journeyId: request.journeyId,
      generation: request.generation,
      ...(request.journeyThread === true && command === "load_dedicated_journey_conversation" ? {} : { threadId: request.threadId }),
    });
  } catch (rejection) {
    if (errorText(rejection) !== storedFileInvalid) throw rejection;
    answer = undefined;
  }
  const read: StoredConversationRead =
    answer === undefined ? { kind: "damaged", reason: storedFileInvalid } : readStoredConversation(answer, fileCheck);
  const key = recordKey(request.journeyId, request.threadId, request.generation);
  if (read.kind === "damaged") {
    setAside({ journeyId: request.journeyId, threadId: request.threadId, generation: request.generation, reason: read.reason });
  } else if (read.kind === "accepted") {
    clearSetAside(key);
  }
  return read;
}

// The stored record of a generation. A failed command rejects with its text.
export function loadStoredConversation(request: LoadRequest, fileCheck?: FileReferenceCheck): Promise<StoredConversationRead> {
  return load("load_dedicated_journey_conversation", request, fileCheck);
}

// The metadata view: the same document with its message list left empty.
export function loadStoredConversationMetadata(
  request: LoadRequest,
  fileCheck?: FileReferenceCheck,
): Promise<StoredConversationRead> {
  return load("load_dedicated_journey_conversation_metadata", request, fileCheck);
}

// Opening a thread: its stored record when it is exactly the active generation's, else a
// new empty one. A stored record that is there but not usable (damaged, or another
// session's) is set aside, so that the empty one is never saved over it.
export async function openThread(
  thread: TurnThread,
  options: { journeyThread?: boolean; fileCheck?: FileReferenceCheck } = {},
): Promise<OpenedConversation> {
  if (!thread.ready) return { conversation: placeholderConversation(thread.journeyId), damaged: null };
  const request = { journeyId: thread.journeyId, generation: thread.active.generation, threadId: thread.threadId };
  const read = await loadStoredConversation(
    options.journeyThread === true ? { ...request, journeyThread: true } : request,
    options.fileCheck,
  );
  const opened = openThreadConversation(thread, read);
  if (opened.damaged !== null && read.kind === "accepted") setAside({ ...request, reason: opened.damaged });
  return opened;
}

export interface SaveOptions {
  mode: SaveMode;
  runAuthority?: RunAuthority;
  outboxItemId?: string;
  outboxConversationId?: string;
  // The document's `savedAt`; now when not given.
  savedAt?: string;
}

function modeArguments(options: SaveOptions): Record<string, unknown> {
  const { mode, runAuthority, outboxItemId, outboxConversationId } = options;
  const outbox = outboxItemId !== undefined || outboxConversationId !== undefined;
  switch (mode) {
    case "lifecycle":
      if (runAuthority !== undefined || outbox) break;
      return { mode };
    case "admitted_pre_frontier":
    case "active_pre_frontier":
      if (runAuthority === undefined || outbox) break;
      return { mode, runAuthority };
    case "generation_scoped_post_frontier":
      if (runAuthority === undefined || outboxItemId === undefined || outboxConversationId === undefined) break;
      return { mode, runAuthority, outboxItemId, outboxConversationId };
  }
  throw new Error(`${saveModeInvalid}:${mode}`);
}

// Saves the record in one of the four modes; rejects with the back end's text, or with
// `recordSetAside` for a generation whose stored record is set aside.
export async function saveConversation(conversation: DedicatedConversation, options: SaveOptions): Promise<void> {
  const args = modeArguments(options);
  const key = conversationKey(conversation);
  if (key in damagedRecords()) throw new Error(recordSetAside);
  // Every lifecycle save of the record asked for before this one lands first, as it
  // would have if each were sent when asked: an older record never lands after it.
  const chain = chains.get(key);
  if (chain !== undefined) await earlierLifecycleSaves(chain);
  await handOver(conversation, args, options.savedAt);
}

function handOver(conversation: DedicatedConversation, args: Record<string, unknown>, savedAt?: string): Promise<unknown> {
  const live = conversation.liveIdentity;
  return invoke("save_dedicated_journey_conversation", {
    journeyId: conversation.journeyId,
    generation: live.generation,
    payload: storedDocumentText(conversation, savedAt ?? new Date().toISOString()),
    ...args,
  });
}

export interface LifecycleConditions {
  threadReady: boolean;
  // A run anywhere in the window is busy or being started.
  anyRunBusy: boolean;
  occupancy: OccupancyView;
}

export function lifecycleSaveAllowed(conditions: LifecycleConditions): boolean {
  return (
    conditions.threadReady &&
    !conditions.anyRunBusy &&
    conditions.occupancy.status === "known" &&
    !conditions.occupancy.entries.some(isActiveLease)
  );
}

// Lifecycle saves of one record go one at a time, only the newest waiting, so an older
// record never lands after a newer one. Each is written out after the next frame: the
// record of a long conversation takes tens of milliseconds to put in words and hand
// over, and the change that asks for the save (a conversation opened) has its own
// drawing to do in that frame.
interface Chain {
  // The save being handed over, or the frame it waits for.
  inFlight: Promise<void> | null;
  waiting: DedicatedConversation | null;
  // While the save waits for the frame: sends it at once.
  sendNow: (() => void) | null;
  // Saves asked for, and how many of those the saves that landed covered (a waiting
  // record replaced by a newer one is covered by the newer one's save).
  asked: number;
  landed: number;
}
const chains = new Map<string, Chain>();

function pump(key: string, chain: Chain): void {
  if (chain.inFlight !== null || chain.waiting === null) {
    if (chain.inFlight === null) chains.delete(key);
    return;
  }
  let sent: Promise<void> | null = null;
  let sentEarly: () => void = () => undefined;
  const early = new Promise<void>((resolve) => (sentEarly = resolve));
  const send = (): Promise<void> => {
    if (sent !== null) return sent;
    chain.sendNow = null;
    const conversation = chain.waiting;
    const covers = chain.asked;
    chain.waiting = null;
    // A record set aside meanwhile is never saved over.
    const skip = conversation === null || key in damagedRecords();
    sent = (skip ? Promise.resolve() : handOver(conversation, { mode: "lifecycle" }))
      .then(
        () => undefined,
        () => {
          console.warn(lifecycleSaveFailed);
        },
      )
      .finally(() => {
        chain.landed = covers;
      });
    sentEarly();
    return sent;
  };
  chain.sendNow = () => void send();
  // Sent early, the chain goes on when the save lands rather than after the frame.
  chain.inFlight = Promise.race([afterNextFrame(), early])
    .then(send)
    .finally(() => {
      chain.inFlight = null;
      pump(key, chain);
    });
}

// Resolves once every save the chain was asked for so far has landed, sending a waiting
// one at once rather than after its frame.
async function earlierLifecycleSaves(chain: Chain): Promise<void> {
  const asked = chain.asked;
  while (chain.landed < asked && chain.inFlight !== null) {
    chain.sendNow?.();
    await chain.inFlight;
  }
}

// The open conversation changed: save it in mode "lifecycle" when the rule allows.
// Answers whether a save was queued.
export function saveLifecycle(conversation: DedicatedConversation, conditions: LifecycleConditions): boolean {
  if (!lifecycleSaveAllowed(conditions)) return false;
  const live = conversation.liveIdentity;
  if (live.generation < 1) return false;
  const key = conversationKey(conversation);
  if (key in damagedRecords()) return false;
  const chain = chains.get(key) ?? { inFlight: null, waiting: null, sendNow: null, asked: 0, landed: 0 };
  chains.set(key, chain);
  chain.waiting = conversation;
  chain.asked += 1;
  pump(key, chain);
  return true;
}

// Sends at once every lifecycle save still waiting for its frame: the program is about
// to end, and they go to the back end ahead of the quit.
export function sendWaitingLifecycleSaves(): void {
  for (const chain of chains.values()) chain.sendNow?.();
}

// Settles once no lifecycle save is in flight or waiting (for the tests).
export async function lifecycleSavesIdle(): Promise<void> {
  while (chains.size > 0) {
    await Promise.all([...chains.values()].flatMap((chain) => (chain.inFlight === null ? [] : [chain.inFlight])));
  }
}

// What the lifecycle save watches: the open conversation (null when none is open) and
// the two facts of its rule that other areas hold.
export interface OpenConversationFacts {
  conversation: DedicatedConversation | null;
  threadReady: boolean;
  anyRunBusy: boolean;
}

// Saves the open conversation in mode "lifecycle" each time it changes (a new object),
// while the rule allows. `select` reads the facts from the root state.
export function startLifecycleSaving(select: (state: RootState) => OpenConversationFacts): Release {
  let last = select(rootStore.get()).conversation;
  return rootStore.subscribe(() => {
    const state = rootStore.get();
    const facts = select(state);
    if (facts.conversation === last) return;
    last = facts.conversation;
    if (facts.conversation === null) return;
    saveLifecycle(facts.conversation, {
      threadReady: facts.threadReady,
      anyRunBusy: facts.anyRunBusy,
      occupancy: state.record.occupancy,
    });
  });
}
