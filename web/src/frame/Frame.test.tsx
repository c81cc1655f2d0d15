import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { longTestMs } from "../testing/limits";

import {
  resetRootStore,
  rootStore,
  setRuntimeChannel,
  setSidebarView,
  updatePreferences,
  type ChannelName,
} from "../store";
import { clampSidebarWidth, startChannelSettings, themeTokens } from "../appearance";
import { Frame } from ".";

function resizeWindow(width: number): void {
  Object.defineProperty(window, "innerWidth", { configurable: true, value: width });
}

const widthKey = (channel: ChannelName) => `ostrel-desktop:focused-sidebar-width:v1:${channel}`;

let stop: (() => void) | undefined;
beforeEach(() => {
  resetRootStore();
  window.localStorage.clear();
  resizeWindow(1280);
});
afterEach(() => {
  stop?.();
  stop = undefined;
});

function start(): void {
  stop = startChannelSettings();
  render(<Frame />);
}

const separator = () => screen.getByRole("separator", { name: "Resize Journey sidebar" });
const width = () => rootStore.get().frame.sidebarWidth;

describe("the sidebar width", () => {
  it.each([
    [799, 1000, 240],
    [800, 1000, 240],
    [900, 1000, 340],
    [980, 1000, 420],
    [1600, 1000, 420],
    [1600, 100, 240],
    [1600, 300.4, 300],
    [1600, 300.6, 301],
  ])("in a %i px window clamps %d px to %i px", (windowWidth, asked, expected) => {
    expect(clampSidebarWidth(asked, windowWidth)).toBe(expected);
  });

  it("moves by 8 px with the arrows, to the ends with Home and End, clamped and stored at once", { timeout: longTestMs }, () => {
    resizeWindow(900);
    start();
    expect(width()).toBe(292);
    fireEvent.keyDown(separator(), { key: "ArrowRight" });
    expect(width()).toBe(300);
    fireEvent.keyDown(separator(), { key: "ArrowLeft" });
    fireEvent.keyDown(separator(), { key: "ArrowLeft" });
    expect(width()).toBe(284);
    fireEvent.keyDown(separator(), { key: "End" });
    expect(width()).toBe(340);
    expect(window.localStorage.getItem(widthKey("checking"))).toBe("340");
    fireEvent.keyDown(separator(), { key: "Home" });
    expect(width()).toBe(240);
  });

  it("follows the pointer from where the drag began", () => {
    start();
    const handle = separator();
    handle.setPointerCapture = vi.fn();
    fireEvent.pointerDown(handle, { clientX: 300, pointerId: 1 });
    fireEvent.pointerMove(handle, { clientX: 350, pointerId: 1 });
    expect(width()).toBe(342);
    fireEvent.pointerUp(handle, { pointerId: 1 });
    fireEvent.pointerMove(handle, { clientX: 500, pointerId: 1 });
    expect(width()).toBe(342);
  });

  it("is clamped again and stored when the window narrows", () => {
    window.localStorage.setItem(widthKey("checking"), "400");
    start();
    expect(width()).toBe(400);
    resizeWindow(800);
    act(() => {
      window.dispatchEvent(new Event("resize"));
    });
    expect(width()).toBe(240);
    expect(window.localStorage.getItem(widthKey("checking"))).toBe("240");
  });

  it("is read again for the channel once it is known, unreadable values giving the default", () => {
    window.localStorage.setItem(widthKey("checking"), "310");
    window.localStorage.setItem(widthKey("development"), "-5");
    window.localStorage.setItem(widthKey("evaluation"), "360");
    window.localStorage.setItem("ostrel-desktop:application-layout:v1:evaluation", "compact");
    start();
    expect(width()).toBe(310);
    act(() => {
      setRuntimeChannel("development");
    });
    expect(width()).toBe(292);
    resetRootStore();
    act(() => {
      setRuntimeChannel("evaluation");
    });
    expect(rootStore.get().frame).toMatchObject({ sidebarWidth: 360, layout: "compact" });
  });
});

describe("local storage unavailable", () => {
  it("gives the defaults and drops the writes silently", () => {
    vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new DOMException("denied", "SecurityError");
    });
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new DOMException("denied", "SecurityError");
    });
    start();
    expect(rootStore.get().frame).toMatchObject({ sidebarWidth: 292, layout: "classic", promptCacheNotices: false });
    fireEvent.keyDown(separator(), { key: "ArrowRight" });
    expect(width()).toBe(300);
  });
});

describe("the main frame", () => {
  it("carries the channel, theme, layout, compacting and altitude as classes and the theme's tokens", () => {
    start();
    const frame = screen.getByTestId("frame");
    expect([...frame.classList]).toEqual(["frame", "channel-checking", "theme-channel", "layout-classic", "altitude-operational"]);
    expect(frame.style.getPropertyValue("--accent")).toBe("#85dfd2");
    act(() => {
      setRuntimeChannel("development");
      updatePreferences((preferences) => ({ ...preferences, sidebarCompact: true }));
    });
    expect(frame.classList).toContain("channel-development");
    expect(frame.classList).toContain("sidebar-compact");
    // The development build's default theme is violet-accented...
    expect(frame.style.getPropertyValue("--accent")).toBe("#c18af0");
    expect(frame.style.getPropertyValue("--sidebar-width")).toBe("72px");
    // ...and any chosen theme replaces the channel colours.
    act(() => {
      updatePreferences((preferences) => ({ ...preferences, applicationTheme: "forest" }));
    });
    expect(frame.classList).toContain("theme-forest");
    expect(frame.style.getPropertyValue("--accent")).toBe("#8fd694");
  });

  it("gives the light themes their palette and dark text", () => {
    expect(themeTokens("parchment", "user")).toMatchObject({ "--text": "#302a20", "--canvas": "#fbf7ed", "--danger": "#b42318" });
    expect(themeTokens("slate", "evaluation")).toMatchObject({ "--text": "#e6edf0", "--accent-rgb": "169, 186, 194" });
  });

  it.each([
    ["user", "Tesselin for Ostrel", null],
    ["development", "Tesselin for Ostrel Dev Development channel", "DEV"],
    ["evaluation", "Tesselin for Ostrel Eval Evaluation channel", "EVAL"],
  ] as const)("shows the %s channel's title and badge", (channel, title, badge) => {
    setRuntimeChannel(channel);
    start();
    expect(screen.getByTestId("product-name").textContent).toBe(title);
    expect(document.querySelector(".channel-badge")?.textContent ?? null).toBe(badge);
  });

  it.each<[string, Partial<KeyboardEvent>, boolean]>([
    ["Ctrl+B", { key: "b", ctrlKey: true }, true],
    ["Ctrl+Shift+B", { key: "B", ctrlKey: true, shiftKey: true }, false],
    ["Ctrl+Alt+B", { key: "b", ctrlKey: true, altKey: true }, false],
    ["Ctrl+Meta+B", { key: "b", ctrlKey: true, metaKey: true }, false],
    ["Meta+B off a Mac", { key: "b", metaKey: true }, false],
    ["B alone", { key: "b" }, false],
  ])("toggles the compacting with %s: %s", (_, keys, toggles) => {
    start();
    fireEvent.keyDown(window, keys);
    expect(rootStore.get().preferences.sidebarCompact).toBe(toggles);
  });

  it("names the toggle and its shortcut, ⌘B on a Mac", () => {
    vi.spyOn(navigator, "userAgent", "get").mockReturnValue("Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)");
    start();
    const toggle = screen.getByRole("button", { name: "Collapse Journey sidebar" });
    expect(toggle.title).toBe("Collapse Journey sidebar (⌘B)");
    fireEvent.keyDown(window, { key: "B", metaKey: true });
    expect(screen.getByRole("button", { name: "Expand Journey sidebar" }).querySelector("[data-icon]")?.getAttribute("data-icon")).toBe(
      "chevronRight",
    );
    fireEvent.keyDown(window, { key: "b", ctrlKey: true });
    expect(rootStore.get().preferences.sidebarCompact).toBe(true);
  });

  it("uncompacts the sidebar when a view is chosen", () => {
    start();
    fireEvent.click(screen.getByRole("button", { name: "Collapse Journey sidebar" }));
    expect(screen.queryByTestId("product-name")).toBeNull();
    act(() => {
      setSidebarView("journeys");
    });
    expect(rootStore.get().preferences.sidebarCompact).toBe(false);
    expect(rootStore.get().frame.sidebarView).toBe("journeys");
  });

  it("opens the settings window from the settings button", () => {
    start();
    fireEvent.click(screen.getByRole("button", { name: "Open settings" }));
    expect(screen.getByRole("dialog", { name: "Settings" })).toBeDefined();
  });
});
