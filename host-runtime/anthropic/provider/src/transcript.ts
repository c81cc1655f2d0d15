// What Claude Code is sent as the user's message when a run starts: the conversation so far
// as text (a fresh Claude Code knows nothing of it), then the newest user message itself.

type Block = { type: string; [key: string]: any };

function textOf(content: unknown): string {
  if (typeof content === "string") return content;
  if (!Array.isArray(content)) return "";
  return content
    .map((block: Block) => {
      if (block?.type === "text") return String(block.text ?? "");
      if (block?.type === "image") return "[image]";
      return "";
    })
    .filter((text) => text !== "")
    .join("\n");
}

function render(message: any): string | null {
  switch (message?.role) {
    case "user":
      return `<user>\n${textOf(message.content)}\n</user>`;
    case "assistant": {
      const parts: string[] = [];
      for (const block of message.content ?? []) {
        if (block?.type === "text" && block.text) parts.push(block.text);
        if (block?.type === "toolCall") {
          parts.push(`<tool_call name="${block.name}">${JSON.stringify(block.arguments ?? {})}</tool_call>`);
        }
      }
      return parts.length === 0 ? null : `<assistant>\n${parts.join("\n")}\n</assistant>`;
    }
    case "toolResult":
      return `<tool_result name="${message.toolName}"${message.isError ? ' error="true"' : ""}>\n${textOf(message.content)}\n</tool_result>`;
    default:
      return null;
  }
}

// Pi's content blocks as Anthropic's: text stays text, images go as base64 sources.
export function toClaudeContent(content: unknown): Block[] {
  if (typeof content === "string") return [{ type: "text", text: content }];
  const blocks: Block[] = [];
  for (const block of Array.isArray(content) ? content : []) {
    if (block?.type === "text") blocks.push({ type: "text", text: String(block.text ?? "") });
    if (block?.type === "image") {
      blocks.push({ type: "image", source: { type: "base64", media_type: block.mimeType, data: block.data } });
    }
  }
  return blocks;
}

export function firstPrompt(messages: readonly any[]): Block[] {
  const turns = messages.filter((message) => message?.role !== "system");
  const last = turns.at(-1);
  const newest = last?.role === "user" ? last : null;
  const earlier = (newest === null ? turns : turns.slice(0, -1)).map(render).filter((text) => text !== null);
  const blocks: Block[] = [];
  if (earlier.length > 0) {
    blocks.push({
      type: "text",
      text: `<earlier_conversation>\n${earlier.join("\n")}\n</earlier_conversation>` +
        (newest === null ? "\nContinue from the tool results above." : ""),
    });
  }
  if (newest !== null) blocks.push(...toClaudeContent(newest.content));
  if (blocks.length === 0) blocks.push({ type: "text", text: "Continue." });
  return blocks;
}

// The tool results that end the transcript, newest last: what Pi brings back after it ran
// the calls of the previous answer.
export function trailingToolResults(messages: readonly any[]): any[] {
  const results: any[] = [];
  for (let at = messages.length - 1; at >= 0 && messages[at]?.role === "toolResult"; at--) {
    results.unshift(messages[at]);
  }
  return results;
}
