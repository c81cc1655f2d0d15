// The window's one listener of Pi's process events and its routes, against the fake
// window shell.
import { describe, expect, it, vi } from "vitest";

import { FakeShell } from "../testing/fakeShell";
import type { EventAuthority, PiProcessEvent } from "./events";
import { PiEventRouter, piProcessEventName } from "./router";

const authority = (runId: string, threadId = "thread-1"): EventAuthority => ({
  schemaVersion: "0.1.0",
  journeyId: "travel",
  runId,
  turnId: `turn-${runId}`,
  threadId,
  generation: 1,
  piSessionId: "session-1",
  ostrelConversationId: "companion-1",
  harnessUserMessageId: `user-${runId}`,
  harnessAssistantMessageId: `assistant-${runId}`,
});

const event = (kind: string, of: EventAuthority | null) => ({ kind, content: "", authority: of });

describe("the Pi process event router", () => {
  it("holds one listener for every run and routes each event to its run until done", async () => {
    const shell = new FakeShell().install();
    const router = new PiEventRouter();
    const first: PiProcessEvent[] = [];
    const second: PiProcessEvent[] = [];
    await router.register(authority("run-1"), (e) => first.push(e));
    await router.register(authority("run-2", "thread-2"), (e) => second.push(e));
    expect(shell.listenerCount(piProcessEventName)).toBe(1);

    shell.emit(piProcessEventName, event("started", authority("run-1")));
    shell.emit(piProcessEventName, event("done", authority("run-1")));
    // A second done, and anything later, finds the route closed.
    shell.emit(piProcessEventName, event("done", authority("run-1")));
    shell.emit(piProcessEventName, event("started", authority("run-2", "thread-2")));
    expect(first.map((e) => e.kind)).toEqual(["started", "done"]);
    expect(second.map((e) => e.kind)).toEqual(["started"]);
    expect(router.quarantine()).toEqual([{ journeyId: "travel", threadId: "thread-1", runId: "run-1", reason: "unknown_route" }]);
  });

  it("quarantines events without an authority, of another run, or not for any route", async () => {
    const shell = new FakeShell().install();
    const router = new PiEventRouter();
    const handled = vi.fn();
    await router.register(authority("run-1"), handled);
    shell.emit(piProcessEventName, event("stdout", null));
    shell.emit(piProcessEventName, event("stdout", authority("run-9")));
    shell.emit(piProcessEventName, event("stdout", authority("run-1", "thread-7")));
    shell.emit(piProcessEventName, { kind: "nonsense", content: "", authority: authority("run-1") });
    expect(handled).not.toHaveBeenCalled();
    expect(router.quarantine().map((q) => q.reason)).toEqual(["missing_authority", "authority_mismatch", "unknown_route"]);
    // The quarantine keeps the 20 newest.
    for (let i = 0; i < 25; i += 1) shell.emit(piProcessEventName, event("stdout", authority(`stray-${String(i)}`, "thread-9")));
    expect(router.quarantine()).toHaveLength(20);
    expect(router.quarantine().at(-1)?.runId).toBe("stray-24");
  });

  it("refuses a second route of a workspace and a run it already closed; rehydrating a closed run gives a closed route", async () => {
    new FakeShell().install();
    const router = new PiEventRouter();
    const route = await router.register(authority("run-1"), () => undefined);
    await expect(router.register(authority("run-2"), () => undefined)).rejects.toThrow(
      "Pi is already working in travel/thread-1.",
    );
    await expect(router.rehydrate(authority("run-2"), () => undefined)).rejects.toThrow(
      "The Pi that answered in travel/thread-1 is not this turn's.",
    );
    router.abort(route);
    await expect(router.register(authority("run-1"), () => undefined)).rejects.toThrow(
      "Pi has already finished in travel/thread-1.",
    );
    expect((await router.rehydrate(authority("run-1"), () => undefined)).closed).toBe(true);
    // Another run of the same workspace may start once the first is closed.
    expect((await router.register(authority("run-2"), () => undefined)).closed).toBe(false);
  });

  it("gives a rehydrated route of the same run the new handler", async () => {
    const shell = new FakeShell().install();
    const router = new PiEventRouter();
    const before = vi.fn();
    const after = vi.fn();
    await router.register(authority("run-1"), before);
    await router.rehydrate(authority("run-1"), after);
    shell.emit(piProcessEventName, event("started", authority("run-1")));
    expect(before).not.toHaveBeenCalled();
    expect(after).toHaveBeenCalledTimes(1);
  });

  it("closes the route on done even when the run's handler throws", async () => {
    const shell = new FakeShell().install();
    const router = new PiEventRouter();
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    await router.register(authority("run-1"), () => {
      throw new Error("boom");
    });
    shell.emit(piProcessEventName, event("done", authority("run-1")));
    expect(router.route("travel", "thread-1")).toBeUndefined();
    expect(warn).toHaveBeenCalled();
    warn.mockRestore();
  });

  it("lets go of a listener whose registration arrives after the router was disposed", async () => {
    const shell = new FakeShell().install();
    shell.holdRegistrations();
    const router = new PiEventRouter();
    const mounted = router.mount();
    router.dispose();
    shell.releaseRegistrations();
    expect(await mounted).toBe(false);
    expect(shell.listenerCount(piProcessEventName)).toBe(0);
    // Two mounts while attaching share one registration.
    shell.holdRegistrations();
    const a = router.mount();
    const b = router.mount();
    shell.releaseRegistrations();
    expect([await a, await b]).toEqual([true, true]);
    expect(shell.listenerCount(piProcessEventName)).toBe(1);
    router.dispose();
    expect(shell.listenerCount(piProcessEventName)).toBe(0);
  });

  it("cannot register a run outside the window", async () => {
    const router = new PiEventRouter();
    await expect(router.register(authority("run-1"), () => undefined)).rejects.toThrow("Tesselin is not ready to listen to Pi yet.");
  });
});
