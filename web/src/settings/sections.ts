// The settings window's sections, in their order.
import type { SettingsSectionId } from "../store";
import type { SimpleKey } from "../texts";

export const settingsSections: { id: SettingsSectionId; label: SimpleKey }[] = [
  { id: "models", label: "Models" },
  { id: "ostrel", label: "Ostrel" },
  { id: "you", label: "You" },
  { id: "voice", label: "Sound & Voice" },
  { id: "extensions", label: "Extensions" },
  { id: "updates", label: "Updates" },
  { id: "advanced", label: "Advanced" },
  { id: "diagnostics", label: "Diagnostics" },
];

// The section a key moves to from `index`, or undefined for other keys; both ends wrap.
export function sectionIndexForKey(key: string, index: number, count: number): number | undefined {
  switch (key) {
    case "Home":
      return 0;
    case "End":
      return count - 1;
    case "ArrowRight":
    case "ArrowDown":
      return (index + 1) % count;
    case "ArrowLeft":
    case "ArrowUp":
      return (index - 1 + count) % count;
    default:
      return undefined;
  }
}
