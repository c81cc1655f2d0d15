// Who speaks: the person's name and initial, a persona's display name and colour, and the
// rules for persona ids and names the screens check.
import { normalizeDisplayName } from "../preferences";
import { t } from "../texts";

export const personaIdPattern = /^[a-z0-9]+(?:-[a-z0-9]+)*$/;
const isControl = (character: string) => {
  const code = character.codePointAt(0) ?? 0;
  return code <= 0x1f || (code >= 0x7f && code <= 0x9f);
};

export const isPersonaId = (value: unknown): value is string => typeof value === "string" && personaIdPattern.test(value);

const codePoints = (text: string) => Array.from(text).length;

// A persona's name: trimmed, 1 to 80 characters, none of them a control character.
export function personaName(value: string): string | null {
  const trimmed = value.trim();
  if (codePoints(trimmed) < 1 || codePoints(trimmed) > 80 || Array.from(trimmed).some(isControl)) return null;
  return trimmed;
}

export interface Person {
  name: string;
  initial: string;
}

// The home's user name as words: split at hyphens, underscores, dots and white space,
// each part's first letter in upper case.
export function homeUserDisplayName(user: string | undefined): string | undefined {
  if (user === undefined) return undefined;
  const words = user
    .split(/[-_.\s]+/u)
    .filter((part) => part !== "")
    .map((part) => {
      const [first = "", ...rest] = Array.from(part);
      return first.toUpperCase() + rest.join("");
    });
  return normalizeDisplayName(words.join(" "));
}

export function person(displayName: string | undefined, homeUser: string | undefined): Person {
  const name =
    (displayName === undefined ? undefined : normalizeDisplayName(displayName)) ?? homeUserDisplayName(homeUser) ?? t("You");
  return { name, initial: (Array.from(name)[0] ?? "Y").toUpperCase() };
}

// A persona as the list shows it: its name, else its id.
export const displayNameOf = (persona: { id: string; name: string | null }) => persona.name ?? persona.id;

// Texts compared for the search: decomposed, without diacritics, in lower case.
export function foldForSearch(text: string): string {
  return text.normalize("NFD").replace(/\p{M}/gu, "").toLowerCase();
}

// The id a new persona's name proposes.
export function proposedPersonaId(name: string): string {
  const folded = name
    .normalize("NFD")
    .replace(/\p{M}/gu, "")
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, "-")
    .replace(/^-+|-+$/g, "");
  return folded.slice(0, 80).replace(/-+$/, "");
}

// --- Colour: a hue from the id, and a shade of it that reads on every light background.

const lightBackgrounds = ["#ffffff", "#f6f7f9", "#f4f1ea", "#fffdf7", "#f0f2f5", "#edf3f8", "#f4eddc"];

export function personaHue(id: string): number {
  let hash = 2166136261;
  for (const character of id) {
    hash ^= character.codePointAt(0) ?? 0;
    hash = Math.imul(hash, 16777619) >>> 0;
  }
  return Math.round((hash % 1000) * 137.508) % 360;
}

function hslChannels(hue: number, saturation: number, lightness: number): [number, number, number] {
  const a = saturation * Math.min(lightness, 1 - lightness);
  const channel = (n: number) => {
    const k = (n + hue / 30) % 12;
    return Math.round(255 * (lightness - a * Math.max(-1, Math.min(k - 3, 9 - k, 1))));
  };
  return [channel(0), channel(8), channel(4)];
}

function luminance([r, g, b]: [number, number, number]): number {
  const linear = (value: number) => {
    const c = value / 255;
    return c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
  };
  return 0.2126 * linear(r) + 0.7152 * linear(g) + 0.0722 * linear(b);
}

function channelsOf(hex: string): [number, number, number] {
  return [1, 3, 5].map((at) => parseInt(hex.slice(at, at + 2), 16)) as [number, number, number];
}

const contrast = (a: number, b: number) => (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
const hex = (channels: number[]) => `#${channels.map((c) => c.toString(16).padStart(2, "0")).join("")}`;

export function personaLightColour(hue: number): string {
  const backgrounds = lightBackgrounds.map((background) => luminance(channelsOf(background)));
  for (let lightness = 42; lightness >= 1; lightness--) {
    const channels = hslChannels(hue, 0.55, lightness / 100);
    const own = luminance(channels);
    if (backgrounds.every((background) => contrast(own, background) >= 4.5)) return hex(channels);
  }
  return "#000000";
}

export interface PersonaColour {
  hue: number;
  light: string;
}

const colours = new Map<string, PersonaColour>();
export function personaColour(id: string): PersonaColour {
  let colour = colours.get(id);
  if (colour === undefined) {
    const hue = personaHue(id);
    colour = { hue, light: personaLightColour(hue) };
    colours.set(id, colour);
  }
  return colour;
}

// The style a persona's row, screen and bubbles take.
export function personaStyle(id: string): Record<string, string> {
  const { hue, light } = personaColour(id);
  return { "--persona-hue": String(hue), "--persona-light": light };
}
