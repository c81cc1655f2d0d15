// The colour themes: their choices in the Appearance card and the tokens each one sets.
import type { ChannelName } from "../store";
import type { ThemeId } from "../preferences";
import type { SimpleKey } from "../texts";

export type ThemeFamily = "Dark" | "Light";

// The two families of themes, each with its heading and the name of its group.
export const themeFamilies: readonly { id: ThemeFamily; label: SimpleKey; group: SimpleKey }[] = [
  { id: "Dark", label: "Dark", group: "Dark themes" },
  { id: "Light", label: "Light", group: "Light themes" },
];

export interface ThemeChoice {
  id: ThemeId;
  label: SimpleKey;
  family: ThemeFamily;
  swatches: [string, string, string];
}

export const themeChoices: ThemeChoice[] = [
  { id: "channel", label: "Default", family: "Dark", swatches: ["#85dfd2", "#101b1f", "#0d1011"] },
  { id: "tide", label: "Tide", family: "Dark", swatches: ["#69d7df", "#102b39", "#0a151b"] },
  { id: "violet", label: "Violet", family: "Dark", swatches: ["#c18af0", "#2b1638", "#130b1b"] },
  { id: "ember", label: "Ember", family: "Dark", swatches: ["#f0a06b", "#3a2019", "#1a100d"] },
  { id: "forest", label: "Forest", family: "Dark", swatches: ["#8fd694", "#1d3427", "#0d1812"] },
  { id: "slate", label: "Slate", family: "Dark", swatches: ["#a9bac2", "#263039", "#11171b"] },
  { id: "daylight", label: "Daylight", family: "Light", swatches: ["#2563eb", "#f0f2f5", "#ffffff"] },
  { id: "mist", label: "Mist", family: "Light", swatches: ["#285d91", "#edf3f8", "#ffffff"] },
  { id: "parchment", label: "Parchment", family: "Light", swatches: ["#6e4d25", "#f4eddc", "#fffdf7"] },
];

type Accent = [accent: string, glow: string, start: string, middle: string, end: string, sidebar: string];

const accents: Record<ThemeId | "channel-development", Accent> = {
  channel: ["#85dfd2", "rgba(77, 192, 177, .14)", "#0b0d0e", "#101516", "#101b1f", "rgba(13, 16, 17, .96)"],
  "channel-development": ["#c18af0", "rgba(160, 92, 246, .2)", "#100b18", "#171020", "#22132b", "rgba(23, 14, 31, .97)"],
  tide: ["#69d7df", "rgba(63, 178, 197, .2)", "#081116", "#0c1d25", "#102b39", "rgba(8, 20, 26, .97)"],
  violet: ["#c18af0", "rgba(160, 92, 246, .22)", "#100918", "#1d1027", "#2b1638", "rgba(20, 11, 27, .97)"],
  ember: ["#f0a06b", "rgba(222, 110, 61, .2)", "#120b09", "#25140f", "#3a2019", "rgba(25, 13, 10, .97)"],
  forest: ["#8fd694", "rgba(72, 164, 101, .2)", "#09110c", "#12231a", "#1d3427", "rgba(10, 23, 15, .97)"],
  slate: ["#a9bac2", "rgba(113, 142, 158, .18)", "#0c1013", "#192127", "#263039", "rgba(13, 18, 21, .97)"],
  daylight: ["#2563eb", "rgba(37, 99, 235, .035)", "#f7f8fa", "#f6f7f9", "#f4f5f7", "rgba(240, 242, 245, .98)"],
  mist: ["#285d91", "rgba(40, 93, 145, .11)", "#fbfdff", "#f4f8fc", "#e6eef6", "rgba(239, 244, 249, .98)"],
  parchment: ["#6e4d25", "rgba(151, 112, 57, .11)", "#fffdf7", "#fbf7ed", "#eee4d1", "rgba(247, 241, 226, .98)"],
};

const darkBase = {
  "--text": "#e6edf0",
  "--muted-text": "#9aa8ad",
  "--border": "rgba(255, 255, 255, .12)",
  "--success": "#3ddc84",
  "--held": "#a8b3bd",
  "--danger": "#ff7043",
  "--page-background": "#0b0d0e",
};

type LightPalette = [canvas: string, surface: string, raised: string, text: string, muted: string, accentText: string, border: string, softBorder: string, shadow: string];

const lightPalettes: Partial<Record<ThemeId, LightPalette>> = {
  daylight: ["#f6f7f9", "#ffffff", "#f0f2f5", "#1f2937", "#667085", "#2563eb", "#d0d5dd", "#e4e7ec", "rgba(31, 41, 55, .14)"],
  mist: ["#f4f8fc", "#ffffff", "#edf3f8", "#182536", "#526579", "#285d91", "rgba(24, 37, 54, .16)", "rgba(24, 37, 54, .1)", "rgba(24, 37, 54, .16)"],
  parchment: ["#fbf7ed", "#fffdf7", "#f4eddc", "#302a20", "#665b4b", "#6e4d25", "rgba(48, 42, 32, .18)", "rgba(48, 42, 32, .11)", "rgba(48, 42, 32, .16)"],
};

function rgbTriple(hex: string): string {
  const value = Number.parseInt(hex.slice(1), 16);
  return `${String((value >> 16) & 255)}, ${String((value >> 8) & 255)}, ${String(value & 255)}`;
}

export type ThemeTokens = Record<`--${string}`, string>;

// The custom properties a theme sets on the screen's root element. The default theme of
// a development build is violet-accented; any other choice replaces the channel colours.
export function themeTokens(theme: ThemeId, channel: ChannelName): ThemeTokens {
  const accent = theme === "channel" && channel === "development" ? accents["channel-development"] : accents[theme];
  const [color, glow, start, middle, end, sidebar] = accent;
  const tokens: ThemeTokens = {
    "--accent": color,
    "--accent-rgb": rgbTriple(color),
    "--glow": glow,
    "--shell-start": start,
    "--shell-middle": middle,
    "--shell-end": end,
    "--sidebar-surface": sidebar,
  };
  const light = lightPalettes[theme];
  if (light === undefined) {
    return { ...tokens, ...darkBase };
  }
  const [canvas, surface, raised, text, muted, accentText, border, softBorder, shadow] = light;
  return {
    ...tokens,
    "--canvas": canvas,
    "--surface": surface,
    "--raised-surface": raised,
    "--text": text,
    "--muted-text": muted,
    "--accent-text": accentText,
    "--border": border,
    "--soft-border": softBorder,
    "--shadow": shadow,
    "--success": "#0b7a3e",
    "--held": "#4b5563",
    "--danger": "#b42318",
    "--on-status": "#ffffff",
    "--page-background": canvas,
  };
}

// The first-run shell keeps the default accent whatever the theme.
export function firstRunAccent(channel: ChannelName): string {
  return channel === "development" ? "#c18af0" : "#85dfd2";
}

export function isLightTheme(theme: ThemeId): boolean {
  return lightPalettes[theme] !== undefined;
}
