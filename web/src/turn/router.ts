// The window's one listener of Pi's process events, and the routes that hand each event to
// the run it belongs to. Events without a run, or for another run, never reach one: they
// are kept in a short quarantine for the diagnostics.
import { listen, type Release } from "../bridge";
import { readPiProcessEvent, sameEventAuthority, workspaceKey, type EventAuthority, type PiProcessEvent } from "./events";
import { t } from "../texts";

export const piProcessEventName = "tesselin-pi-process";
const keptAtMost = 20;

export type RouteHandler = (event: PiProcessEvent) => void;

export interface Route {
  authority: EventAuthority;
  handler: RouteHandler;
  closed: boolean;
}

export interface QuarantinedEvent {
  journeyId: string | null;
  threadId: string | null;
  runId: string | null;
  reason: "missing_authority" | "unknown_route" | "authority_mismatch";
}

function keyOf(authority: EventAuthority): string {
  return workspaceKey(authority.journeyId, authority.threadId);
}

function keep<T>(list: T[], item: T): void {
  list.push(item);
  while (list.length > keptAtMost) list.shift();
}

export class PiEventRouter {
  private readonly routes = new Map<string, Route>();
  private closedList: EventAuthority[] = [];
  private readonly quarantineList: QuarantinedEvent[] = [];
  private release: Release | null = null;
  private attaching: Promise<boolean> | null = null;
  // Each dispose moves the generation on, so an attach that finishes after it lets go.
  private generation = 0;

  get mounted(): boolean {
    return this.release !== null;
  }

  quarantine(): readonly QuarantinedEvent[] {
    return this.quarantineList;
  }

  closedAuthorities(): readonly EventAuthority[] {
    return this.closedList;
  }

  route(journeyId: string, threadId: string): Route | undefined {
    return this.routes.get(workspaceKey(journeyId, threadId));
  }

  // Attaches the listener once; a mount while one is attaching waits for it. Answers
  // whether the listener is attached.
  async mount(): Promise<boolean> {
    if (this.release !== null) return true;
    if (this.attaching !== null) return this.attaching;
    const generation = this.generation;
    this.attaching = listen(piProcessEventName, (payload) => {
      this.deliver(payload);
    }).then(
      (release) => {
        this.attaching = null;
        if (generation !== this.generation) {
          release();
          return false;
        }
        this.release = release;
        return true;
      },
      () => {
        this.attaching = null;
        return false;
      },
    );
    return this.attaching;
  }

  dispose(): void {
    this.generation += 1;
    this.attaching = null;
    this.release?.();
    this.release = null;
    for (const route of this.routes.values()) route.closed = true;
    this.routes.clear();
    this.closedList = [];
  }

  private isClosed(authority: EventAuthority): boolean {
    return this.closedList.some((closed) => sameEventAuthority(closed, authority));
  }

  private close(key: string, route: Route): void {
    route.closed = true;
    this.routes.delete(key);
    // One per workspace, newest last.
    this.closedList = this.closedList.filter((closed) => keyOf(closed) !== key);
    keep(this.closedList, route.authority);
  }

  async register(authority: EventAuthority, handler: RouteHandler): Promise<Route> {
    if (!(await this.mount())) throw new Error(t("Tesselin is not ready to listen to Pi yet."));
    const key = keyOf(authority);
    const label = `${authority.journeyId}/${authority.threadId}`;
    if (this.routes.get(key)?.closed === false) throw new Error(t("Pi is already working in {label}.", { label }));
    if (this.isClosed(authority)) throw new Error(t("Pi has already finished in {label}.", { label }));
    const route: Route = { authority, handler, closed: false };
    this.routes.set(key, route);
    return route;
  }

  // For a run that outlived a reload of the page.
  async rehydrate(authority: EventAuthority, handler: RouteHandler): Promise<Route> {
    if (!(await this.mount())) throw new Error(t("Tesselin is not ready to listen to Pi yet."));
    if (this.isClosed(authority)) return { authority, handler, closed: true };
    const key = keyOf(authority);
    const open = this.routes.get(key);
    if (open !== undefined && !open.closed) {
      if (!sameEventAuthority(open.authority, authority)) {
        throw new Error(t("The Pi that answered in {journeyId}/{threadId} is not this turn's.", { journeyId: authority.journeyId, threadId: authority.threadId }));
      }
      open.handler = handler;
      return open;
    }
    const route: Route = { authority, handler, closed: false };
    this.routes.set(key, route);
    return route;
  }

  // The invocation never started: later events of this run are strays.
  abort(route: Route): void {
    const key = keyOf(route.authority);
    if (this.routes.get(key) === route) {
      this.close(key, route);
    } else {
      route.closed = true;
    }
  }

  deliver(payload: unknown): void {
    const event = readPiProcessEvent(payload);
    if (event === null) return;
    const authority = event.authority;
    if (authority === null) {
      keep(this.quarantineList, { journeyId: null, threadId: null, runId: null, reason: "missing_authority" });
      return;
    }
    const key = keyOf(authority);
    const route = this.routes.get(key);
    const stray = (reason: QuarantinedEvent["reason"]) => {
      keep(this.quarantineList, { journeyId: authority.journeyId, threadId: authority.threadId, runId: authority.runId, reason });
    };
    if (route === undefined || route.closed) {
      stray("unknown_route");
      return;
    }
    if (!sameEventAuthority(route.authority, authority)) {
      stray("authority_mismatch");
      return;
    }
    try {
      route.handler(event);
    } catch (error: unknown) {
      console.warn("A Pi process event could not be applied:", error);
    } finally {
      if (event.kind === "done") this.close(key, route);
    }
  }
}
