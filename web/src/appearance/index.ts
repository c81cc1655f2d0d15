// The page's appearance, which the frame shows and the settings window changes: the
// colour themes, the channel marks, the per-channel view settings and the sidebar's width
// rules.
export {
  clampSidebarWidth,
  compactSidebarWidth,
  defaultSidebarWidth,
  maxSidebarWidth,
  minSidebarWidth,
  sidebarUpperBound,
  sidebarWidthForKey,
} from "./sidebarWidth";
export { channelMarks, productName, screenClasses, type ChannelMarks } from "./channelMarks";
export { readSetting, setLayout, setPromptCacheNotices, setSidebarWidth, startChannelSettings, writeSetting } from "./channelSettings";
export { firstRunAccent, isLightTheme, themeChoices, themeFamilies, themeTokens, type ThemeChoice } from "./themes";
