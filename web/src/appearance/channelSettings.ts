// The per-channel view settings in the page's local storage. Storage that cannot be read
// gives the defaults; a write that fails is dropped.
import { rootStore, updateFrame, type ChannelName } from "../store";
import type { Release } from "../bridge";
import { clampSidebarWidth, defaultSidebarWidth } from "./sidebarWidth";

export const layoutKey = "ostrel-desktop:application-layout:v1";
export const promptCacheNoticesKey = "ostrel-desktop:prompt-cache-notices:v1";
export const sidebarWidthKey = "ostrel-desktop:focused-sidebar-width:v1";

export function channelKey(key: string, channel: ChannelName): string {
  return `${key}:${channel}`;
}

export function readSetting(key: string, channel: ChannelName): string | null {
  try {
    return window.localStorage.getItem(channelKey(key, channel));
  } catch {
    return null;
  }
}

export function writeSetting(key: string, channel: ChannelName, value: string): void {
  try {
    window.localStorage.setItem(channelKey(key, channel), value);
  } catch {
    // Unavailable or full storage: the setting lasts until the page reloads.
  }
}

export interface ChannelSettings {
  layout: "classic" | "compact";
  promptCacheNotices: boolean;
  sidebarWidth: number;
}

export function readChannelSettings(channel: ChannelName): ChannelSettings {
  const layout = readSetting(layoutKey, channel);
  const width = Number(readSetting(sidebarWidthKey, channel) ?? Number.NaN);
  return {
    layout: layout === "compact" ? "compact" : "classic",
    promptCacheNotices: readSetting(promptCacheNoticesKey, channel) === "on",
    sidebarWidth: clampSidebarWidth(Number.isFinite(width) && width > 0 ? width : defaultSidebarWidth, window.innerWidth),
  };
}

export function setLayout(layout: "classic" | "compact"): void {
  writeSetting(layoutKey, rootStore.get().frame.runtimeChannel, layout);
  updateFrame((frame) => ({ ...frame, layout }));
}

export function setPromptCacheNotices(on: boolean): void {
  writeSetting(promptCacheNoticesKey, rootStore.get().frame.runtimeChannel, on ? "on" : "off");
  updateFrame((frame) => ({ ...frame, promptCacheNotices: on }));
}

// Every new width is clamped to the window and stored for the channel at once.
export function setSidebarWidth(width: number): void {
  const clamped = clampSidebarWidth(width, window.innerWidth);
  writeSetting(sidebarWidthKey, rootStore.get().frame.runtimeChannel, String(clamped));
  updateFrame((frame) => (frame.sidebarWidth === clamped ? frame : { ...frame, sidebarWidth: clamped }));
}

// Reads the settings for "checking" now and again when the channel becomes known, and
// clamps the width again at every window resize.
export function startChannelSettings(): Release {
  let channel = rootStore.get().frame.runtimeChannel;
  updateFrame((frame) => ({ ...frame, ...readChannelSettings(channel) }));
  const unsubscribe = rootStore.subscribe(() => {
    const current = rootStore.get().frame.runtimeChannel;
    if (current !== channel) {
      channel = current;
      updateFrame((frame) => ({ ...frame, ...readChannelSettings(current) }));
    }
  });
  const onResize = () => {
    setSidebarWidth(rootStore.get().frame.sidebarWidth);
  };
  window.addEventListener("resize", onResize);
  return () => {
    unsubscribe();
    window.removeEventListener("resize", onResize);
  };
}
