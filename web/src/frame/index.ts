// The main frame every feature is shown in, its appearance and its per-channel settings.
export { Frame } from "./Frame";
export { channelMarks, productName, screenClasses } from "./channelMarks";
export { setLayout, setPromptCacheNotices, setSidebarWidth, startChannelSettings } from "./channelSettings";
export { toggleSidebarCompact } from "./Sidebar";
export { firstRunAccent, isLightTheme, themeChoices, themeTokens, type ThemeChoice } from "./themes";
