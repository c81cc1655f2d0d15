// The text Pi receives for a turn, built around the user's words from the turn's packet.
// In "ostrel" mode Pi works in the Journey with the companion; in "raw" mode it only
// reads the packet and answers a draft.

// A message of the conversation as the packet carries it. Attachments are the records
// the composer sent the message with; older records may have another shape.
export interface PacketMessage {
  id: string;
  role: string;
  content: string;
  createdAt?: string;
  attachments?: readonly unknown[];
  [key: string]: unknown;
}

export interface FileReference {
  absolutePath: string;
  displayName: string;
  [key: string]: unknown;
}

// The packet the turn run builds (its fixed fields are the run's); only what the prompt
// reads is named here.
export interface PromptPacket {
  schemaVersion: string;
  operation: string;
  safetyMode: string;
  conversation: readonly PacketMessage[];
  journeyId: string;
  fileAttachments?: readonly FileReference[];
  [key: string]: unknown;
}

export type InvocationMode = "ostrel" | "raw";

const synthesisPhrases = [
  "atualize a projeção operacional desta jornada",
  "atualize a síntese tática desta jornada",
  "atualize a síntese estratégica desta jornada",
  "atualize as sínteses desta jornada",
];

function authorityHeader(journeyId: string): string {
  return [
    "[Tesselin Journey authority]",
    `The selected Journey ID for this turn is exactly: ${journeyId}`,
    'The selected Journey controls this turn\'s destination, Conversation persistence, run correlation, and implicit references such as "this Journey".',
    "Do not infer or change the destination from global, sticky, cwd, recent, default, or loaded context.",
    "Relevant material may come from another Journey. Read and use it when relevant, preserve its provenance, and do not stop merely because its Journey differs.",
    "Loaded material never grants authority to mutate Ostrel state or publish for another Journey.",
    "Administrative Ostrel mutation or a destination change requires explicit Navigator intent naming the exact target.",
    `Journey-specific synthesis or publication requested for "this Journey" targets exactly ${journeyId}.`,
  ].join("\n");
}

function selectedFilesBlock(files: readonly FileReference[]): string {
  if (files.length === 0) {
    return "";
  }
  const list = files.map((file) => ({ absolutePath: file.absolutePath, displayName: file.displayName }));
  return [
    "",
    "Files explicitly selected by the user",
    "The paths below are references. Decide with available tools whether and how to read each file.",
    "```json",
    JSON.stringify(list, null, 2),
    "```",
  ].join("\n");
}

function lastUserText(packet: PromptPacket): string {
  const last = [...packet.conversation].reverse().find((message) => message.role === "user");
  return (last?.content ?? "").trim();
}

export function isSynthesisRequest(text: string): boolean {
  const phrase = text.trim().toLocaleLowerCase("pt-BR").replace(/[.!?]+$/, "");
  return synthesisPhrases.includes(phrase);
}

function ostrelPrompt(packet: PromptPacket): string {
  const text = lastUserText(packet);
  const journeyId = packet.journeyId.trim();
  const files = packet.fileAttachments ?? [];
  if (journeyId === "" || (text === "" && files.length === 0)) {
    return text;
  }
  const header = authorityHeader(journeyId);
  const block = selectedFilesBlock(files);
  if (isSynthesisRequest(text)) {
    return `/skill:ext-tesselin-synthesis journey-id=${journeyId}\n${header}\n\nExplicit Navigator intent:\n${text}${block}`;
  }
  return `${header}\n\nUser request:\n${text}${block}`;
}

// Thumbnails are previews for the page; the model gets the paths, not the pictures.
function withoutThumbnails(attachment: unknown): unknown {
  if (typeof attachment !== "object" || attachment === null || Array.isArray(attachment)) {
    return attachment;
  }
  const record = attachment as Record<string, unknown>;
  if (record.schemaVersion !== "0.2.0" || !("thumbnail" in record)) {
    return attachment;
  }
  return Object.fromEntries(Object.entries(record).filter(([key]) => key !== "thumbnail"));
}

function rawPacket(packet: PromptPacket): PromptPacket {
  return {
    ...packet,
    safetyMode: "read_only_local_process",
    conversation: packet.conversation.map((message) =>
      message.attachments === undefined ? message : { ...message, attachments: message.attachments.map(withoutThumbnails) },
    ),
  };
}

function rawPrompt(packet: PromptPacket): string {
  return [
    "You are Pi Coding Agent acting as the Tesselin agent.",
    "Read the task packet below and return one fenced JSON object.",
    "Do not execute the Mission.",
    "Do not mutate files.",
    "If Ostrel runtime mode is active, Ostrel may log this exchange as durable conversation history; do not call Ostrel yourself.",
    'Use this shape: { "missionDraft": { "status": string, "title": string|null, "purpose": string|null, "intention": string|null, "openQuestions": string[], "safety": { "execution": "not_executed", "filesMutated": false, "ostrelInvoked": false } }, "assistantMessage": string }.',
    "Write assistantMessage as readable Markdown-style prose with short paragraphs, bullets, or numbered lists when useful.",
    "Tesselin will normalize the JSON into chat prose and grammar projection.",
    "",
    "```json",
    JSON.stringify(rawPacket(packet), null, 2),
    "```",
    "",
  ].join("\n");
}

export function promptText(packet: PromptPacket, mode: InvocationMode): string {
  return mode === "raw" ? rawPrompt(packet) : ostrelPrompt(packet);
}
