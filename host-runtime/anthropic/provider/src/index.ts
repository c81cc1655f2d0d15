// Serves Claude models to Pi through the Claude Code of this install. Claude Code is the
// model only: it gets no tools of its own, Pi's tools are offered to it through an
// in-process MCP server, and every call it makes ends Pi's stream as a tool call, so Pi runs
// the tool (with its gates, its session and its journal) and hands the result back.
import { createAssistantMessageEventStream } from "@earendil-works/pi-ai";

import { ClaudeRuns } from "./stream.ts";

export const PROVIDER = "claude-bridge";
const API = "claude-bridge-stream";

// Claude Code's own aliases: it resolves each to the current model of the user's sign-in.
const MODELS = [
  { id: "sonnet", name: "Claude Sonnet (Claude Code)", maxTokens: 64000 },
  { id: "opus", name: "Claude Opus (Claude Code)", maxTokens: 32000 },
  { id: "haiku", name: "Claude Haiku (Claude Code)", maxTokens: 64000 },
];

export default function claudeModels(pi: any) {
  const runs = new ClaudeRuns();
  pi.registerProvider(PROVIDER, {
    name: "Claude (Claude Code)",
    api: API,
    // Never contacted: every request goes through Claude Code.
    baseUrl: "claude-code://local",
    // Pi lists a provider's models only when it has a key; Claude Code holds the sign-in.
    apiKey: "claude-code",
    models: MODELS.map((model) => ({
      id: model.id,
      name: model.name,
      reasoning: true,
      input: ["text", "image"],
      cost: { input: 0, output: 0, cacheRead: 0, cacheWrite: 0 },
      contextWindow: 200000,
      maxTokens: model.maxTokens,
    })),
    streamSimple: (model: any, context: any, options: any) => {
      const stream = createAssistantMessageEventStream();
      runs.stream(model, context, options, stream);
      return stream;
    },
  });
  pi.on("session_start", (_event: unknown, ctx: any) => {
    if (typeof ctx?.cwd === "string") runs.workingFolder = ctx.cwd;
  });
  pi.on("session_shutdown", () => runs.close());
}
