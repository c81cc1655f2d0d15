// Pi's tools as the tools of an in-process MCP server named "pi". A call Claude Code makes
// waits here until Pi has run the tool and brought the result in its next request, so one
// Claude Code process serves a whole Pi run.
import { toClaudeContent } from "./transcript.ts";

export const TOOL_PREFIX = "mcp__pi__";

type CallResult = { content: any[]; isError?: boolean };
type Awaited = { id: string; name: string; claimed: boolean; answer?: (result: CallResult) => void };

export class ToolBridge {
  #awaiting: Awaited[] = [];
  #results = new Map<string, CallResult>();
  // Calls Claude Code made before their tool use reached Pi's stream, in order.
  #early: { name: string; answer: (result: CallResult) => void }[] = [];

  // The SDK server for Pi's current tools; their JSON Schemas become zod shapes.
  server(sdk: any, z: any, tools: readonly any[]) {
    return sdk.createSdkMcpServer({
      name: "pi",
      version: "1.0.0",
      tools: tools.map((tool) =>
        sdk.tool(tool.name, tool.description ?? "", shapeOf(z, tool.parameters), (args: unknown) =>
          this.#call(tool.name, args),
        ),
      ),
    });
  }

  // A call of the answer Pi is about to run. Claude Code may have asked for it already.
  expect(call: { id: string; name: string }) {
    const entry: Awaited = { id: call.id, name: call.name, claimed: false };
    this.#awaiting.push(entry);
    const early = this.#early.find((item) => item.name === call.name);
    if (early !== undefined) {
      this.#early.splice(this.#early.indexOf(early), 1);
      entry.claimed = true;
      entry.answer = early.answer;
    }
  }

  // Whether every result belongs to a call this bridge waits for.
  awaits(results: readonly any[]): boolean {
    return results.length > 0 && results.every((result) => this.#awaiting.some((call) => call.id === result.toolCallId));
  }

  deliver(results: readonly any[]) {
    for (const result of results) {
      const answer: CallResult = { content: toClaudeContent(result.content), isError: result.isError === true };
      if (answer.content.length === 0) answer.content.push({ type: "text", text: "" });
      const call = this.#awaiting.find((item) => item.id === result.toolCallId);
      if (call?.answer) {
        this.#awaiting.splice(this.#awaiting.indexOf(call), 1);
        call.answer(answer);
      } else {
        this.#results.set(result.toolCallId, answer);
      }
    }
  }

  // Every call still waiting ends with an error, so Claude Code is never left hanging.
  fail(reason: string) {
    const failure = { content: [{ type: "text", text: reason }], isError: true };
    for (const call of this.#awaiting.splice(0)) call.answer?.(failure);
    for (const call of this.#early.splice(0)) call.answer(failure);
    this.#results.clear();
  }

  // Calls come in the order of the answer's tool uses: the first unclaimed one of that name.
  #call(name: string, _args: unknown): Promise<CallResult> {
    const call = this.#awaiting.find((item) => item.name === name && !item.claimed);
    if (call === undefined) {
      return new Promise((answer) => this.#early.push({ name, answer }));
    }
    call.claimed = true;
    const ready = this.#results.get(call.id);
    if (ready !== undefined) {
      this.#results.delete(call.id);
      this.#awaiting.splice(this.#awaiting.indexOf(call), 1);
      return Promise.resolve(ready);
    }
    return new Promise((resolve) => (call.answer = resolve));
  }
}

function shapeOf(z: any, schema: unknown): Record<string, unknown> {
  try {
    const converted = z.fromJSONSchema(schema ?? { type: "object" });
    return converted?.shape ?? {};
  } catch {
    return {};
  }
}
