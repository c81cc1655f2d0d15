import { describe, expect, it } from "vitest";

import { promptText, type PacketMessage, type PromptPacket } from ".";

const header = `[Tesselin Journey authority]
The selected Journey ID for this turn is exactly: north-star
The selected Journey controls this turn's destination, Conversation persistence, run correlation, and implicit references such as "this Journey".
Do not infer or change the destination from global, sticky, cwd, recent, default, or loaded context.
Relevant material may come from another Journey. Read and use it when relevant, preserve its provenance, and do not stop merely because its Journey differs.
Loaded material never grants authority to mutate Ostrel state or publish for another Journey.
Administrative Ostrel mutation or a destination change requires explicit Navigator intent naming the exact target.
Journey-specific synthesis or publication requested for "this Journey" targets exactly north-star.`;

const filesBlock = `
Files explicitly selected by the user
The paths below are references. Decide with available tools whether and how to read each file.
\`\`\`json
[
  {
    "absolutePath": "/home/ana/notes/plan.md",
    "displayName": "plan.md"
  }
]
\`\`\``;

const thumbnail = { schemaVersion: "0.1.0", mediaType: "image/png", dataUrl: "data:image/png;base64,AAAA", width: 8, height: 8 };
const imageRecord = {
  schemaVersion: "0.2.0",
  attachmentId: "file-0123456789abcdef01234567",
  journeyId: "north-star",
  absolutePath: "/home/ana/shot.png",
  displayName: "shot.png",
  sizeBytes: 10,
  selectedAt: "2026-03-01T10:00:00.000Z",
  kind: "image",
  thumbnail,
};

function packet(last: string, fields: Partial<PromptPacket> = {}, earlier: PacketMessage[] = []): PromptPacket {
  return {
    schemaVersion: "0.1.0",
    operation: "extract_mission",
    safetyMode: "manual_handoff",
    conversation: [...earlier, { id: "u-2", role: "user", content: last }],
    journeyId: "north-star",
    ...fields,
  };
}

const plan = [{ absolutePath: "/home/ana/notes/plan.md", displayName: "plan.md", attachmentId: "file-1" }];

describe("the prompt text in ostrel mode", () => {
  const cases: { name: string; packet: PromptPacket; expected: string }[] = [
    {
      name: "a request is trimmed and goes under the authority header",
      packet: packet("  Summarize the week.\n"),
      expected: `${header}\n\nUser request:\nSummarize the week.`,
    },
    {
      name: "selected files follow the request as references",
      packet: packet("Read this", { fileAttachments: plan }),
      expected: `${header}\n\nUser request:\nRead this${filesBlock}`,
    },
    {
      name: "files and no text still carry the header and an empty request",
      packet: packet("   ", { fileAttachments: plan }),
      expected: `${header}\n\nUser request:\n${filesBlock}`,
    },
    {
      name: "a synthesis phrase in capitals with a final mark asks for the skill",
      packet: packet("Atualize As Sínteses Desta Jornada!"),
      expected: `/skill:ext-tesselin-synthesis journey-id=north-star\n${header}\n\nExplicit Navigator intent:\nAtualize As Sínteses Desta Jornada!`,
    },
    {
      name: "a synthesis phrase keeps the selected files",
      packet: packet("atualize a síntese tática desta jornada.", { fileAttachments: plan }),
      expected: `/skill:ext-tesselin-synthesis journey-id=north-star\n${header}\n\nExplicit Navigator intent:\natualize a síntese tática desta jornada.${filesBlock}`,
    },
    {
      name: "a phrase that only starts like a synthesis is a plain request",
      packet: packet("atualize as sínteses desta jornada amanhã"),
      expected: `${header}\n\nUser request:\natualize as sínteses desta jornada amanhã`,
    },
    {
      name: "the last user message is the request, not an earlier one",
      packet: packet("second", {}, [
        { id: "u-1", role: "user", content: "first" },
        { id: "a-1", role: "assistant", content: "answer" },
      ]),
      expected: `${header}\n\nUser request:\nsecond`,
    },
    {
      name: "without a Journey id the text goes alone",
      packet: packet(" hello ", { journeyId: "  " }),
      expected: "hello",
    },
    {
      name: "without text and without files the text goes alone",
      packet: packet("  "),
      expected: "",
    },
  ];
  for (const { name, packet: given, expected } of cases) {
    it(name, () => {
      expect(promptText(given, "ostrel")).toBe(expected);
    });
  }
});

describe("the prompt text in raw mode", () => {
  it("holds the whole packet, read-only and without the previews of attached images", () => {
    const given = packet("Draw the plan", {
      fileAttachments: [{ absolutePath: "/home/ana/shot.png", displayName: "shot.png" }],
      conversation: [{ id: "u-1", role: "user", content: "Draw the plan", attachments: [imageRecord] }],
    });
    const text = promptText(given, "raw");
    const lines = text.split("\n");
    expect(lines.slice(0, 9)).toEqual([
      "You are Pi Coding Agent acting as the Tesselin agent.",
      "Read the task packet below and return one fenced JSON object.",
      "Do not execute the Mission.",
      "Do not mutate files.",
      "If Ostrel runtime mode is active, Ostrel may log this exchange as durable conversation history; do not call Ostrel yourself.",
      'Use this shape: { "missionDraft": { "status": string, "title": string|null, "purpose": string|null, "intention": string|null, "openQuestions": string[], "safety": { "execution": "not_executed", "filesMutated": false, "ostrelInvoked": false } }, "assistantMessage": string }.',
      "Write assistantMessage as readable Markdown-style prose with short paragraphs, bullets, or numbered lists when useful.",
      "Tesselin will normalize the JSON into chat prose and grammar projection.",
      "",
    ]);
    expect(text.endsWith("\n```\n")).toBe(true);
    const fenced = text.slice(text.indexOf("```json\n") + 8, text.lastIndexOf("\n```"));
    const withoutPreview = Object.fromEntries(Object.entries(imageRecord).filter(([key]) => key !== "thumbnail"));
    expect(JSON.parse(fenced)).toEqual({
      ...given,
      safetyMode: "read_only_local_process",
      conversation: [{ id: "u-1", role: "user", content: "Draw the plan", attachments: [withoutPreview] }],
    });
    expect(fenced).toBe(JSON.stringify(JSON.parse(fenced), null, 2));
    expect(text).not.toContain("data:image/png");
    // The packet given is not changed.
    expect(given.conversation[0]?.attachments?.[0]).toHaveProperty("thumbnail");
  });
});
