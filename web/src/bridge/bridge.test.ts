import { describe, expect, it, vi } from "vitest";
import { z } from "zod";

import { FakeShell } from "../testing/fakeShell";
import {
  appVersion,
  cutAtCharacter,
  decode,
  DecodeError,
  decodeOrDrop,
  errorText,
  focusWindow,
  hideWindow,
  homeFolder,
  invoke,
  listen,
  missingShellMessage,
  RequestSequence,
  settleIfCurrent,
  showWindow,
  subscribe,
  unminimizeWindow,
  writeClipboardText,
} from ".";

describe("invoke", () => {
  it("passes the name and the arguments, an empty object when there are none", async () => {
    const shell = new FakeShell().install().resolves("load_things", [1, 2]).resolves("save", null);
    await expect(invoke("load_things")).resolves.toEqual([1, 2]);
    await expect(invoke("save", { journeyId: "j1", payload: "{}" })).resolves.toBeNull();
    expect(shell.calls).toEqual([
      { command: "load_things", args: {} },
      { command: "save", args: { journeyId: "j1", payload: "{}" } },
    ]);
  });

  it("rejects with the back end's text", async () => {
    new FakeShell().install().rejects("broken", "disk full");
    const rejection: unknown = await invoke("broken").catch((error: unknown) => error);
    expect(errorText(rejection)).toBe("disk full");
  });

  it("rejects every call and subscription with one sentence outside the window", async () => {
    await expect(invoke("anything")).rejects.toThrow(missingShellMessage);
    await expect(listen("some-event", () => undefined)).rejects.toThrow(missingShellMessage);
    expect(missingShellMessage).toMatch(/^[A-Z][^.]*\.$/);
  });

  it("sends the window-shell operations under their plugin names", async () => {
    const shell = new FakeShell()
      .install()
      .resolves("plugin:app|version", "0.4.0-alpha.41")
      .resolves("plugin:clipboard-manager|write_text", null)
      .resolves("plugin:path|resolve_directory", "/home/ada");
    for (const command of ["show", "hide", "unminimize", "set_focus"]) {
      shell.resolves(`plugin:window|${command}`, null);
    }
    await expect(appVersion()).resolves.toBe("0.4.0-alpha.41");
    await writeClipboardText("copied");
    await expect(homeFolder()).resolves.toBe("/home/ada");
    await showWindow();
    await unminimizeWindow();
    await focusWindow();
    await hideWindow();
    expect(shell.calls).toEqual([
      { command: "plugin:app|version", args: {} },
      { command: "plugin:clipboard-manager|write_text", args: { text: "copied" } },
      { command: "plugin:path|resolve_directory", args: { directory: "home" } },
      { command: "plugin:window|show", args: {} },
      { command: "plugin:window|unminimize", args: {} },
      { command: "plugin:window|set_focus", args: {} },
      { command: "plugin:window|hide", args: {} },
    ]);
    shell.resolves("plugin:app|version", 7);
    await expect(appVersion()).rejects.toThrow(DecodeError);
  });
});

describe("errorText", () => {
  const cyclic: Record<string, unknown> = {};
  cyclic.self = cyclic;
  it.each<[string, unknown, string]>([
    ["an Error's message", new Error("Command nope not found"), "Command nope not found"],
    ["an Error subclass", new TypeError("bad type"), "bad type"],
    ["a string as it is", "pi_not_installed", "pi_not_installed"],
    ["an empty string", "", ""],
    ["a number", 42, "42"],
    ["null", null, "null"],
    ["undefined", undefined, "undefined"],
    ["a plain object as JSON", { code: "x" }, '{"code":"x"}'],
    ["an object without a JSON form", cyclic, "[object Object]"],
  ])("%s", (_, rejection, text) => {
    expect(errorText(rejection)).toBe(text);
  });
});

describe("listen", () => {
  it("delivers payloads until released, then drops the registration", async () => {
    const shell = new FakeShell().install();
    const seen: unknown[] = [];
    const release = await listen("tesselin-pi-process", (payload) => seen.push(payload));
    shell.emit("tesselin-pi-process", { kind: "started" });
    shell.emit("other-event", { kind: "ignored" });
    release();
    release();
    shell.emit("tesselin-pi-process", { kind: "done" });
    expect(seen).toEqual([{ kind: "started" }]);
    expect(shell.listenerCount("tesselin-pi-process")).toBe(0);
  });

  it("releases a subscription released before its registration completed", async () => {
    const shell = new FakeShell().install();
    shell.holdRegistrations();
    const handler = vi.fn();
    const subscription = subscribe("pi-login-event", handler);
    subscription.release();
    shell.releaseRegistrations();
    await subscription.ready;
    shell.emit("pi-login-event", { kind: "done" });
    expect(handler).not.toHaveBeenCalled();
    expect(shell.listenerCount("pi-login-event")).toBe(0);
  });

  it("delivers to a subscription once registered and stops at release", async () => {
    const shell = new FakeShell().install();
    shell.holdRegistrations();
    const seen: unknown[] = [];
    const subscription = subscribe("pi-install-progress", (payload) => seen.push(payload));
    shell.releaseRegistrations();
    await subscription.ready;
    shell.emit("pi-install-progress", { phase: "download" });
    subscription.release();
    shell.emit("pi-install-progress", { phase: "unpack" });
    expect(seen).toEqual([{ phase: "download" }]);
    expect(shell.listenerCount("pi-install-progress")).toBe(0);
  });

  it("reports a failed registration unless the owner already left", async () => {
    const onError = vi.fn();
    await subscribe("x", () => undefined, onError).ready;
    expect(onError).toHaveBeenCalledOnce();
    const gone = subscribe("x", () => undefined, onError);
    gone.release();
    await gone.ready;
    expect(onError).toHaveBeenCalledOnce();
  });
});

describe("late results", () => {
  it("only the latest, still current load changes anything", async () => {
    const shell = new FakeShell().install();
    const answers = shell.defers("load_conversation");
    const sequence = new RequestSequence();
    const shown: unknown[] = [];
    const errors: string[] = [];
    const load = () =>
      settleIfCurrent(
        sequence.begin(),
        invoke("load_conversation"),
        (value) => shown.push(value),
        (rejection) => errors.push(errorText(rejection)),
      );
    const first = load();
    const second = load();
    answers[1]?.resolve("second");
    answers[0]?.resolve("first");
    await Promise.all([first, second]);
    expect(shown).toEqual(["second"]);

    const third = load();
    sequence.invalidate();
    answers[2]?.reject("too late to matter");
    await third;
    expect(shown).toEqual(["second"]);
    expect(errors).toEqual([]);
  });
});

describe("cutAtCharacter", () => {
  it.each([
    ["abc", 5, "abc"],
    ["abc", 2, "ab"],
    ["abc", 0, ""],
    ["a😀b", 2, "a"],
    ["a😀b", 3, "a😀"],
    ["😀😀", 3, "😀"],
  ])("%j cut to %i units is %j, never half a character", (text, room, kept) => {
    const cut = cutAtCharacter(text, room);
    expect(cut).toBe(kept);
    expect(JSON.stringify(cut)).not.toMatch(/\\ud[89ab]/);
  });
});

describe("decode", () => {
  const persona = z.strictObject({ id: z.string().regex(/^[a-z-]+$/), name: z.string().min(1) });

  it("answers the checked value or fails with the caller's sentence", () => {
    expect(decode(persona, { id: "stoic", name: "Stoic" }, "bad")).toEqual({ id: "stoic", name: "Stoic" });
    for (const value of [null, { id: "Stoic", name: "x" }, { id: "a", name: "" }, { id: "a", name: "b", extra: 1 }]) {
      expect(() => decode(persona, value, "Ostrel answered without the persona.")).toThrow(
        new DecodeError("Ostrel answered without the persona."),
      );
    }
  });

  it("drops what fails, for payloads", () => {
    expect(decodeOrDrop(persona, { id: "coach", name: "Coach" })).toEqual({ id: "coach", name: "Coach" });
    expect(decodeOrDrop(persona, "coach")).toBeUndefined();
  });
});
