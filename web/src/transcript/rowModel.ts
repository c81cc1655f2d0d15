// The transcript's rows: each user message alone, consecutive answers as one agent run
// (a chapter divider starts a new one), each run with its speaker.
import { personaOfMessage } from "./cleaning";
import { evidenceIsValid } from "./projection";
import type { ActivityProjection, Conversation, ConversationMessage, LiveRun } from "./types";
import { t } from "../texts";

export type Row =
  | { kind: "user"; key: string; message: ConversationMessage }
  | { kind: "agent"; key: string; messages: ConversationMessage[]; speaker: Speaker; previousSpeaker: string | null };

export interface Speaker {
  label: string;
  avatar: string;
  kind: "user" | "persona" | "agent";
  personaId?: string;
}

export function agentSpeaker(): Speaker {
  return { label: t("Agent"), avatar: "π", kind: "agent" };
}

export function userSpeaker(name: string | null | undefined): Speaker {
  const label = name !== undefined && name !== null && name.trim() !== "" ? name.trim() : t("You");
  return { label, avatar: Array.from(label)[0]?.toUpperCase() ?? "Y", kind: "user" };
}

// A persona's label: its name when known, else the words of an id such as
// "blue-harbor", else the id itself.
export function personaLabel(id: string, names: Readonly<Record<string, string>> = {}): string {
  const named = names[id];
  if (named !== undefined && named.trim() !== "") return named;
  if (/^[a-z0-9]+(?:-[a-z0-9]+)*$/.test(id)) {
    return id
      .split("-")
      .map((word) => word.charAt(0).toUpperCase() + word.slice(1))
      .join(" ");
  }
  return id;
}

// The persona each answer's text names, read once per message: while an answer streams
// the conversation changes at every chunk, but only in that one message, and the texts
// of the thousands of others are not read again.
const personaByMessage = new WeakMap<ConversationMessage, string | null>();

function namedPersona(message: ConversationMessage): string | null {
  let id = personaByMessage.get(message);
  if (id === undefined) {
    id = personaOfMessage(message.content);
    personaByMessage.set(message, id);
  }
  return id;
}

function runSpeaker(conversation: Conversation, last: ConversationMessage, names: Readonly<Record<string, string>>): Speaker {
  const personas = conversation.responsePersonas ?? {};
  const id = last.id in personas ? personas[last.id] : namedPersona(last);
  if (id === null || id === undefined) return agentSpeaker();
  return { label: personaLabel(id, names), avatar: "", kind: "persona", personaId: id };
}

const sameSpeaker = (a: Speaker, b: Speaker) => a.label === b.label && a.avatar === b.avatar && a.kind === b.kind && a.personaId === b.personaId;

// The row last built for a message (a user message's own, an answer run's by its first
// message), answered again while it shows exactly the same: a row the change left alone
// keeps its identity, and is not drawn again.
const builtRows = new WeakMap<ConversationMessage, Row>();

function sameRow(before: Row, row: Row): boolean {
  if (row.kind === "user") return before.kind === "user" && before.message === row.message;
  return (
    before.kind === "agent" &&
    before.messages.length === row.messages.length &&
    before.messages.every((message, index) => message === row.messages[index]) &&
    sameSpeaker(before.speaker, row.speaker) &&
    before.previousSpeaker === row.previousSpeaker
  );
}

function kept(row: Row): Row {
  const first = row.kind === "user" ? row.message : row.messages[0];
  if (first === undefined) return row;
  const before = builtRows.get(first);
  if (before !== undefined && sameRow(before, row)) return before;
  builtRows.set(first, row);
  return row;
}

// How many leading entries two lists share, by identity: where a pass that starts from
// the last one begins again.
export function sharedLeadingCount<T>(before: readonly T[], after: readonly T[]): number {
  const limit = Math.min(before.length, after.length);
  let index = 0;
  while (index < limit && before[index] === after[index]) index++;
  return index;
}

// The last build, to start the next one where its messages first differ: while an answer
// streams, only the last message changes, and the rows before it are taken as they were
// instead of walking thousands of messages again at every piece.
interface Build {
  messages: readonly ConversationMessage[];
  dividers: Conversation["chapterDividers"];
  personas: Conversation["responsePersonas"];
  names: Readonly<Record<string, string>> | undefined;
  rows: Row[];
  // The index of each row's first message, and the speaker the rows up to it leave.
  starts: number[];
  speakersAfter: (string | null)[];
}
let lastBuild: Build | null = null;

export function buildRows(conversation: Conversation, names?: Readonly<Record<string, string>>): Row[] {
  const messages = conversation.messages;
  const dividers = conversation.chapterDividers ?? {};
  const rows: Row[] = [];
  const starts: number[] = [];
  const speakersAfter: (string | null)[] = [];
  let from = 0;
  let previousSpeaker: string | null = null;
  const before = lastBuild;
  if (
    before !== null &&
    before.dividers === conversation.chapterDividers &&
    before.personas === conversation.responsePersonas &&
    before.names === names
  ) {
    const same = sharedLeadingCount(before.messages, messages);
    // A row stands when all its messages did and so did the one that ended it.
    let keep = 0;
    while (keep + 1 < before.starts.length && (before.starts[keep + 1] ?? Infinity) <= same) keep++;
    for (let index = 0; index < keep; index++) {
      rows.push(before.rows[index] as Row);
      starts.push(before.starts[index] as number);
      speakersAfter.push(before.speakersAfter[index] ?? null);
    }
    from = keep === 0 ? 0 : (before.starts[keep] as number);
    previousSpeaker = keep === 0 ? null : (speakersAfter[keep - 1] ?? null);
  }
  const named = names ?? {};
  let run: ConversationMessage[] = [];
  let runStart = from;
  const endRun = () => {
    const last = run[run.length - 1];
    const first = run[0];
    if (last === undefined || first === undefined) return;
    const speaker = runSpeaker(conversation, last, named);
    rows.push(kept({ kind: "agent", key: first.id, messages: run, speaker, previousSpeaker }));
    starts.push(runStart);
    previousSpeaker = speaker.label;
    speakersAfter.push(previousSpeaker);
    run = [];
  };
  for (let index = from; index < messages.length; index++) {
    const message = messages[index] as ConversationMessage;
    if (message.role !== "assistant") {
      endRun();
      rows.push(kept({ kind: "user", key: message.id, message }));
      starts.push(index);
      speakersAfter.push(previousSpeaker);
      continue;
    }
    if (run.length > 0 && dividers[message.id] !== undefined) endRun();
    if (run.length === 0) runStart = index;
    run.push(message);
  }
  endRun();
  lastBuild = { messages, dividers: conversation.chapterDividers, personas: conversation.responsePersonas, names, rows, starts, speakersAfter };
  return rows;
}

// The activity drawn for an answer: the live run's, else its own stored evidence, else
// what was rebuilt from Pi's session.
export function projectionFor(conversation: Conversation, message: ConversationMessage, live: LiveRun | null): ActivityProjection | null {
  if (live !== null && live.messageId === message.id) return live.projection;
  const evidence = conversation.terminalAgentActionEvidence?.[message.id];
  if (evidence !== undefined && evidenceIsValid(conversation, message.id, evidence)) return evidence.projection;
  return conversation.reconstructedAgentActions?.[message.id] ?? null;
}
