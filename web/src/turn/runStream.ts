// The run's stream of agent events: the start command and the route that follows Pi's
// output for the run, read as one ordered list that always ends with done.
import { invoke } from "../bridge";
import type { ProviderConfig, RunAuthority } from "../record";
import { createTranslator, type AgentEvent } from "./events";
import type { PiEventRouter, Route } from "./router";
import { joinFailure, shownError, t, type SimpleKey } from "../texts";

export const streamSentences = {
  attach: "Tesselin could not follow Pi's output",
  invoke: "Pi could not be started",
  noAuthority: "The turn could not be prepared.",
} satisfies Record<string, SimpleKey>;

// An async list of agent events: pushed by the route, read by the run in arrival order.
export class EventQueue {
  private readonly items: AgentEvent[] = [];
  private waiting: ((value: AgentEvent | null) => void) | null = null;
  private ended = false;

  push(event: AgentEvent): void {
    this.pushAll([event]);
  }

  // The events of one read, in order. Pieces of the answer not taken yet join the one
  // before them: the run then draws what came meanwhile once, not once a piece.
  pushAll(events: readonly AgentEvent[]): void {
    for (const event of events) {
      if (this.ended) break;
      if (event.type === "done") this.ended = true;
      const last = this.items[this.items.length - 1];
      if (event.type === "message_delta" && last?.type === "message_delta") {
        this.items[this.items.length - 1] = { type: "message_delta", content: last.content + event.content };
      } else {
        this.items.push(event);
      }
    }
    const next = this.waiting === null ? undefined : this.items.shift();
    if (next !== undefined && this.waiting !== null) {
      const waiting = this.waiting;
      this.waiting = null;
      waiting(next);
    }
  }

  next(): Promise<AgentEvent | null> {
    const item = this.items.shift();
    if (item !== undefined) return Promise.resolve(item);
    if (this.ended) return Promise.resolve(null);
    return new Promise((resolve) => {
      this.waiting = resolve;
    });
  }
}

// Starts the invocation and answers its event stream, which always ends with done.
export function startRunStream(
  router: PiEventRouter,
  prompt: string,
  config: ProviderConfig,
  problems: string[],
  providerLabel: string,
  runAuthority: RunAuthority | null,
): EventQueue {
  const queue = new EventQueue();
  const fail = (message: string) => {
    queue.push({ type: "error", message });
    queue.push({ type: "done" });
  };
  if (problems.length > 0) {
    fail(problems.join(" "));
    return queue;
  }
  if (runAuthority === null) {
    fail(t(streamSentences.noAuthority));
    return queue;
  }
  const translate = createTranslator({
    authority: runAuthority.eventAuthority,
    invocationMode: config.invocationMode,
    safeTestMode: config.safeTestMode,
    providerLabel,
  });
  void (async () => {
    let route: Route;
    try {
      route = await router.register(runAuthority.eventAuthority, (event) => {
        queue.pushAll(translate(event));
      });
    } catch (error: unknown) {
      fail(joinFailure(t(streamSentences.attach), shownError(error)));
      return;
    }
    try {
      await invoke("start_pi_invocation", { prompt, config, runAuthority });
    } catch (error: unknown) {
      router.abort(route);
      fail(joinFailure(t(streamSentences.invoke), shownError(error)));
    }
  })();
  return queue;
}
