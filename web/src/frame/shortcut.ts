// The compact toggle's shortcut: Ctrl+B, or ⌘B on a Mac.
import { t } from "../texts";

export interface PlatformNames {
  platform?: string;
  userAgent: string;
}

// Navigator.platform is deprecated but still the plainest answer where it exists.
export function isMacPlatform(nav: PlatformNames = navigator): boolean {
  const text = `${nav.platform ?? ""} ${nav.userAgent}`.toLowerCase();
  return ["mac", "iphone", "ipad"].some((name) => text.includes(name));
}

export function shortcutLabel(mac: boolean): string {
  return mac ? "⌘B" : t("Ctrl+B");
}

export function isCompactShortcut(event: Pick<KeyboardEvent, "key" | "ctrlKey" | "metaKey" | "altKey" | "shiftKey">, mac: boolean): boolean {
  if (event.key.toLowerCase() !== "b" || event.altKey || event.shiftKey) {
    return false;
  }
  return mac ? event.metaKey && !event.ctrlKey : event.ctrlKey && !event.metaKey;
}
