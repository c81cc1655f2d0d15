// A stand-in for the window shell's injected object: scripted answers per command, a
// record of every call, and an event registry whose registrations can be held back.
import type { EventHandler, TesselinIpc } from "../bridge/ipc";

export interface Call {
  command: string;
  args: unknown;
}

type Answer = (args: unknown) => Promise<unknown>;

export class FakeShell implements TesselinIpc {
  readonly calls: Call[] = [];
  private readonly answers = new Map<string, Answer>();
  private readonly handlers = new Map<number, { event: string; handler: EventHandler }>();
  private nextId = 1;
  private holding = false;
  private held: (() => void)[] = [];

  // Installs this fake as the page's window shell.
  install(): this {
    window.__TESSELIN_IPC__ = this;
    return this;
  }

  resolves(command: string, value: unknown): this {
    this.answers.set(command, () => Promise.resolve(value));
    return this;
  }

  // Each call is answered by `answer` from its arguments: a value, or a throw for a rejection.
  handles(command: string, answer: (args: Record<string, unknown>) => unknown): this {
    this.answers.set(command, (args) => {
      try {
        return Promise.resolve(answer((args ?? {}) as Record<string, unknown>));
      } catch (failure) {
        return Promise.reject(failure instanceof Error ? failure : new Error(String(failure)));
      }
    });
    return this;
  }

  // The answer made from the call's arguments.
  answersWith(command: string, answer: (args: Record<string, unknown>) => unknown): this {
    this.answers.set(command, (args) => Promise.resolve(answer((args ?? {}) as Record<string, unknown>)));
    return this;
  }

  // The real shell rejects with an Error carrying the back end's text.
  rejects(command: string, text: string): this {
    this.answers.set(command, () => Promise.reject(new Error(text)));
    return this;
  }

  // The answer waits until the returned function is called with it.
  defers(command: string): { resolve: (value: unknown) => void; reject: (text: string) => void }[] {
    const pending: { resolve: (value: unknown) => void; reject: (text: string) => void }[] = [];
    this.answers.set(
      command,
      () =>
        new Promise((resolve, reject) => {
          pending.push({ resolve, reject: (text) => { reject(new Error(text)); } });
        }),
    );
    return pending;
  }

  invoke(command: string, args?: Record<string, unknown> | Uint8Array): Promise<unknown> {
    this.calls.push({ command, args });
    const answer = this.answers.get(command);
    if (answer === undefined) {
      return Promise.reject(new Error(`Command ${command} not found`));
    }
    return answer(args);
  }

  // Registrations made from now on complete only when releaseRegistrations is called.
  holdRegistrations(): void {
    this.holding = true;
  }

  releaseRegistrations(): void {
    this.holding = false;
    const held = this.held;
    this.held = [];
    for (const complete of held) {
      complete();
    }
  }

  listen(event: string, handler: EventHandler): Promise<number> {
    return new Promise((resolve) => {
      const complete = () => {
        const id = this.nextId++;
        this.handlers.set(id, { event, handler });
        resolve(id);
      };
      if (this.holding) {
        this.held.push(complete);
      } else {
        complete();
      }
    });
  }

  unlisten(id: number): void {
    this.handlers.delete(id);
  }

  listenerCount(event: string): number {
    return [...this.handlers.values()].filter((entry) => entry.event === event).length;
  }

  // Delivers an event as the shell's __emit does.
  emit(event: string, payload: unknown): void {
    for (const entry of [...this.handlers.values()]) {
      if (entry.event === event) {
        entry.handler(payload);
      }
    }
  }
}
