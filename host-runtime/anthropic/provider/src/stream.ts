// One Claude Code run per Pi run: started by the first request, kept while its answer ends
// in tool calls that Pi is running, ended when an answer stops or fails. Claude Code's raw
// message events become Pi's assistant message events.
import path from "node:path";
import { fileURLToPath } from "node:url";

import { getCurrentSystemPrompt, getCurrentTools } from "@earendil-works/pi-ai";

import { TOOL_PREFIX, ToolBridge } from "./bridge.ts";
import { firstPrompt, trailingToolResults } from "./transcript.ts";

// The install folder holds provider/src/ and the packages the installer put beside it.
const INSTALL_FOLDER = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..", "..");
const ABORTED = "Claude Code process aborted by user";
const ERROR_RESULT_PREFIX = "Claude Code returned an error result: ";

function platformPackage(): { name: string; binary: string } {
  const musl = process.platform === "linux" && !(process.report?.getReport() as any)?.header?.glibcVersionRuntime;
  const name = `claude-agent-sdk-${process.platform}-${process.arch}${musl ? "-musl" : ""}`;
  return { name, binary: process.platform === "win32" ? "claude.exe" : "claude" };
}

export function claudeExecutable(): string {
  const { name, binary } = platformPackage();
  return path.join(INSTALL_FOLDER, "node_modules", "@anthropic-ai", name, binary);
}

// What the sign-in gives Claude Code, and no more: its home (where it keeps the sign-in),
// a fixed PATH, and no provider key or proxy of the user's shell.
export function claudeEnvironment(source: NodeJS.ProcessEnv = process.env): Record<string, string> {
  const env: Record<string, string> = { PATH: "/usr/bin:/bin" };
  for (const name of ["HOME", "USERPROFILE", "CLAUDE_CONFIG_DIR", "SYSTEMROOT", "SYSTEMDRIVE"]) {
    const value = source[name];
    if (typeof value === "string" && value !== "") env[name] = value;
  }
  return env;
}

const EFFORT: Record<string, string> = { minimal: "low", low: "low", medium: "medium", high: "high", xhigh: "xhigh" };

// Pi's prompts, one at a time, as the SDK reads its input.
class Input implements AsyncIterable<any> {
  #queue: any[] = [];
  #wake: (() => void) | null = null;
  #ended = false;
  push(message: any) {
    this.#queue.push(message);
    this.#wake?.();
  }
  end() {
    this.#ended = true;
    this.#wake?.();
  }
  async *[Symbol.asyncIterator]() {
    for (;;) {
      if (this.#queue.length > 0) {
        yield this.#queue.shift();
      } else if (this.#ended) {
        return;
      } else {
        await new Promise<void>((resolve) => (this.#wake = resolve));
        this.#wake = null;
      }
    }
  }
}

// Pi's assistant message as it grows, and the events that tell Pi so.
class Output {
  message: any;
  #stream: any;
  #blocks = new Map<number, { at: number; json: string }>();
  #started = false;
  #ended = false;
  calls: { id: string; name: string }[] = [];
  onCall: ((call: { id: string; name: string }) => void) | undefined;

  constructor(model: any, stream: any) {
    this.#stream = stream;
    this.message = {
      role: "assistant",
      content: [],
      api: model.api,
      provider: model.provider,
      model: model.id,
      usage: { input: 0, output: 0, cacheRead: 0, cacheWrite: 0, totalTokens: 0, cost: { input: 0, output: 0, cacheRead: 0, cacheWrite: 0, total: 0 } },
      stopReason: "pending",
      timestamp: Date.now(),
    };
  }

  #push(event: any) {
    this.#stream.push({ ...event, partial: this.message });
  }

  start() {
    if (this.#started) return;
    this.#started = true;
    this.#push({ type: "start" });
  }

  usage(raw: any) {
    if (!raw) return;
    const usage = this.message.usage;
    if (typeof raw.input_tokens === "number") usage.input = raw.input_tokens;
    if (typeof raw.output_tokens === "number") usage.output = raw.output_tokens;
    if (typeof raw.cache_read_input_tokens === "number") usage.cacheRead = raw.cache_read_input_tokens;
    if (typeof raw.cache_creation_input_tokens === "number") usage.cacheWrite = raw.cache_creation_input_tokens;
    usage.totalTokens = usage.input + usage.output + usage.cacheRead + usage.cacheWrite;
  }

  blockStart(index: number, block: any) {
    this.start();
    const at = this.message.content.length;
    if (block?.type === "text") {
      this.message.content.push({ type: "text", text: "" });
      this.#push({ type: "text_start", contentIndex: at });
    } else if (block?.type === "thinking") {
      this.message.content.push({ type: "thinking", thinking: "" });
      this.#push({ type: "thinking_start", contentIndex: at });
    } else if (block?.type === "tool_use") {
      const name = String(block.name ?? "");
      const call = { type: "toolCall", id: String(block.id), name: name.startsWith(TOOL_PREFIX) ? name.slice(TOOL_PREFIX.length) : name, arguments: {} };
      this.message.content.push(call);
      this.#push({ type: "toolcall_start", contentIndex: at });
    } else {
      return;
    }
    this.#blocks.set(index, { at, json: "" });
  }

  blockDelta(index: number, delta: any) {
    const block = this.#blocks.get(index);
    if (block === undefined) return;
    const content = this.message.content[block.at];
    if (delta?.type === "text_delta" && content.type === "text") {
      content.text += delta.text;
      this.#push({ type: "text_delta", contentIndex: block.at, delta: delta.text });
    } else if (delta?.type === "thinking_delta" && content.type === "thinking") {
      content.thinking += delta.thinking;
      this.#push({ type: "thinking_delta", contentIndex: block.at, delta: delta.thinking });
    } else if (delta?.type === "signature_delta" && content.type === "thinking") {
      content.thinkingSignature = (content.thinkingSignature ?? "") + delta.signature;
    } else if (delta?.type === "input_json_delta" && content.type === "toolCall") {
      block.json += delta.partial_json;
      this.#push({ type: "toolcall_delta", contentIndex: block.at, delta: delta.partial_json });
    }
  }

  blockStop(index: number) {
    const block = this.#blocks.get(index);
    if (block === undefined) return;
    this.#blocks.delete(index);
    const content = this.message.content[block.at];
    if (content.type === "text") this.#push({ type: "text_end", contentIndex: block.at, content: content.text });
    if (content.type === "thinking") this.#push({ type: "thinking_end", contentIndex: block.at, content: content.thinking });
    if (content.type === "toolCall") {
      try {
        const parsed = block.json.trim() === "" ? {} : JSON.parse(block.json);
        content.arguments = parsed !== null && typeof parsed === "object" && !Array.isArray(parsed) ? parsed : {};
      } catch {
        content.arguments = {};
        content.argumentsError = `The arguments were not a JSON object: ${block.json}`;
      }
      this.calls.push({ id: content.id, name: content.name });
      this.onCall?.({ id: content.id, name: content.name });
      this.#push({ type: "toolcall_end", contentIndex: block.at, toolCall: content });
    }
  }

  done(reason: "stop" | "length" | "toolUse") {
    if (this.#ended) return;
    this.#ended = true;
    this.start();
    this.message.stopReason = reason;
    this.#stream.push({ type: "done", reason, message: this.message });
    this.#stream.end();
  }

  fail(reason: "error" | "aborted", text: string) {
    if (this.#ended) return;
    this.#ended = true;
    this.message.stopReason = reason;
    this.message.errorMessage = text;
    this.#stream.push({ type: "error", reason, error: this.message });
    this.#stream.end();
  }
}

class ClaudeRun {
  readonly bridge = new ToolBridge();
  readonly model: string;
  #input = new Input();
  #abort = new AbortController();
  #query: any;
  #messages: AsyncIterator<any>;
  #failure: string | null = null;

  constructor(sdk: any, z: any, model: any, messages: readonly any[], cwd: string | undefined, reasoning: string | undefined) {
    this.model = model.id;
    const tools = getCurrentTools(messages);
    const options: any = {
      model: model.id,
      pathToClaudeCodeExecutable: claudeExecutable(),
      env: claudeEnvironment(),
      abortController: this.#abort,
      systemPrompt: getCurrentSystemPrompt(messages),
      tools: [],
      settingSources: [],
      persistSession: false,
      strictMcpConfig: true,
      mcpServers: { pi: this.bridge.server(sdk, z, tools) },
      allowedTools: tools.map((tool: any) => `${TOOL_PREFIX}${tool.name}`),
      includePartialMessages: true,
      maxTurns: 1000,
    };
    if (cwd !== undefined) options.cwd = cwd;
    if (reasoning !== undefined && EFFORT[reasoning] !== undefined) options.effort = EFFORT[reasoning];
    this.#query = sdk.query({ prompt: this.#input, options });
    this.#messages = this.#query[Symbol.asyncIterator]();
  }

  send(content: any[]) {
    this.#input.push({ type: "user", message: { role: "user", content }, parent_tool_use_id: null });
  }

  abort() {
    this.#abort.abort();
    this.close();
  }

  // The next message, or a failure as soon as the run is aborted: Claude Code may still
  // have output in flight that must not reach Pi.
  #next(): Promise<IteratorResult<any>> {
    const signal = this.#abort.signal;
    if (signal.aborted) return Promise.reject(new Error(ABORTED));
    return new Promise((resolve, reject) => {
      const stop = () => reject(new Error(ABORTED));
      signal.addEventListener("abort", stop, { once: true });
      this.#messages.next().then(
        (next) => {
          signal.removeEventListener("abort", stop);
          resolve(next);
        },
        (error) => {
          signal.removeEventListener("abort", stop);
          reject(error);
        },
      );
    });
  }

  get aborted() {
    return this.#abort.signal.aborted;
  }

  close() {
    this.bridge.fail("The Pi run ended.");
    this.#input.end();
    try {
      this.#query.close?.();
    } catch {
      // Already gone.
    }
  }

  // Reads Claude Code's messages up to the end of its next answer.
  async answer(output: Output): Promise<"stop" | "length" | "toolUse"> {
    let stopReason: string | null = null;
    for (;;) {
      const next = await this.#next();
      if (next.done) throw new Error(this.#failure ?? "Claude Code ended without an answer.");
      const message = next.value;
      if (message?.type === "assistant" && typeof message.error === "string") {
        this.#failure = textOfAssistant(message) || message.error;
      } else if (message?.type === "result") {
        if (message.is_error) throw new Error(resultText(message) ?? this.#failure ?? "Claude Code could not answer.");
        return "stop";
      } else if (message?.type === "stream_event") {
        const event = message.event;
        switch (event?.type) {
          case "message_start":
            output.start();
            output.usage(event.message?.usage);
            break;
          case "content_block_start":
            output.blockStart(event.index, event.content_block);
            break;
          case "content_block_delta":
            output.blockDelta(event.index, event.delta);
            break;
          case "content_block_stop":
            output.blockStop(event.index);
            break;
          case "message_delta":
            stopReason = event.delta?.stop_reason ?? stopReason;
            output.usage(event.usage);
            break;
          case "message_stop":
            if (output.calls.length > 0 || stopReason === "tool_use") return "toolUse";
            return stopReason === "max_tokens" ? "length" : "stop";
        }
      }
    }
  }
}

function textOfAssistant(message: any): string {
  const content = message?.message?.content;
  if (!Array.isArray(content)) return "";
  return content.filter((block: any) => block?.type === "text").map((block: any) => block.text).join("\n").trim();
}

function resultText(message: any): string | null {
  if (typeof message.result === "string" && message.result.trim() !== "") return message.result.trim();
  if (Array.isArray(message.errors) && message.errors.length > 0) return message.errors.join("; ");
  return null;
}

function errorText(error: unknown): string {
  const text = error instanceof Error ? error.message : String(error);
  return text.startsWith(ERROR_RESULT_PREFIX) ? text.slice(ERROR_RESULT_PREFIX.length) : text;
}

export class ClaudeRuns {
  workingFolder: string | undefined;
  #live: ClaudeRun | null = null;
  #sdk: Promise<[any, any]> | null = null;

  // Loaded at the first request: listing models and starting Pi never pay for the SDK.
  #load() {
    this.#sdk ??= Promise.all([import("@anthropic-ai/claude-agent-sdk"), import("zod")]).then(([sdk, zod]) => [sdk, zod.z ?? zod]);
    return this.#sdk;
  }

  close() {
    this.#live?.close();
    this.#live = null;
  }

  stream(model: any, context: any, options: any, stream: any) {
    const output = new Output(model, stream);
    this.#answer(model, context, options, output).catch((error) => {
      const aborted = options?.signal?.aborted === true || this.#live?.aborted === true;
      this.close();
      output.fail(aborted ? "aborted" : "error", aborted ? ABORTED : errorText(error));
    });
  }

  async #answer(model: any, context: any, options: any, output: Output) {
    const messages = context?.messages ?? [];
    const results = trailingToolResults(messages);
    let run = this.#live;
    if (run !== null && run.model === model.id && run.bridge.awaits(results)) {
      run.bridge.deliver(results);
    } else {
      this.close();
      const [sdk, z] = await this.#load();
      run = new ClaudeRun(sdk, z, model, messages, this.workingFolder, options?.reasoning);
      this.#live = run;
      run.send(firstPrompt(messages));
    }
    const signal: AbortSignal | undefined = options?.signal;
    const abort = () => run.abort();
    if (signal?.aborted) abort();
    signal?.addEventListener("abort", abort, { once: true });
    output.onCall = (call) => run.bridge.expect(call);
    try {
      const reason = await run.answer(output);
      if (reason !== "toolUse") this.close();
      output.done(reason);
    } finally {
      signal?.removeEventListener("abort", abort);
    }
  }
}
