// The names of the create screen: the Ostrel name derived from what the user typed, its
// rule, and the typed name handed over to the page that starts after the new home opens.

import type { SimpleKey } from "../texts";

const maxName = 80;

export function deriveOstrelName(typed: string): string {
  const slug = typed
    .normalize("NFD")
    .replace(/[\u0300-\u036f]/g, "")
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, "-")
    .replace(/^-+|-+$/g, "");
  return slug.slice(0, maxName).replace(/-+$/, "");
}

export function isValidOstrelName(name: string): boolean {
  return name.length <= maxName && /^[a-z0-9]+(?:-[a-z0-9]+)*$/.test(name);
}

// The message under the fields, or null when the name may be used.
export function ostrelNameProblem(name: string): SimpleKey | null {
  if (name.length === 0) {
    return "Type a name for your Ostrel.";
  }
  return isValidOstrelName(name) ? null : "Use lowercase letters, digits and single hyphens, up to 80 characters.";
}

// White space collapsed and trimmed, cut to 80 characters (Unicode scalar values, as the
// display name it becomes is cut, so a character outside the BMP is never split in two);
// null when nothing is left.
export function normalizeName(name: string): string | null {
  const normalized = Array.from(name.replace(/\s+/g, " ").trim()).slice(0, maxName).join("").trim();
  return normalized.length > 0 ? normalized : null;
}

export const handOverKey = "ostrel-desktop:onboarding-name:v1";

export function storeHandOver(userName: string, typed: string): void {
  const name = normalizeName(typed);
  try {
    if (name === null) {
      localStorage.removeItem(handOverKey);
    } else {
      localStorage.setItem(handOverKey, JSON.stringify({ userName, name }));
    }
  } catch {
    // Without storage the new home simply starts without the typed name.
  }
}

export function removeHandOver(): void {
  try {
    localStorage.removeItem(handOverKey);
  } catch {
    // Nothing was kept either.
  }
}

// The typed name kept for this home's user, taken out of storage; null when there is
// none, it is unreadable (then it is removed) or it was kept for another home's user
// (then it stays for that one).
export function takeHandOver(ostrelUser: string): string | null {
  let text: string | null;
  try {
    text = localStorage.getItem(handOverKey);
  } catch {
    return null;
  }
  if (text === null) {
    return null;
  }
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    removeHandOver();
    return null;
  }
  const record = typeof parsed === "object" && parsed !== null ? (parsed as Record<string, unknown>) : {};
  if (record.userName !== ostrelUser) {
    return null;
  }
  removeHandOver();
  return typeof record.name === "string" ? normalizeName(record.name) : null;
}
