// The companion mode a conversation is in, read once from what it already holds: the
// last mode change among its messages and imported events wins.
import { readImportedEvents, type Mode } from "./cleaning";
import type { Conversation } from "./types";
import { t, type SimpleKey } from "../texts";
import type { IconName } from "../icons";

export interface CertifiedMode {
  mode: Mode | null;
  certifiedAt: string;
  sourceId: string;
}

const MODES = new Set<string>(["ostrel", "builder", "explorer", "soul"]);
// A banner counts only with the mode's own icon before the mode word.
const ICON_BANNER = /(◌\s*OSTREL|■\s*BUILDER|△\s*EXPLORER|☾\s*SOUL) MODE (ACTIVE|DEACTIVATED)\b/gi;

// The last mode change a text announces with the mode's own icon, or null.
export function lastModeChange(text: string): { mode: Mode; transition: "activate" | "deactivate" } | null {
  let found: { mode: Mode; transition: "activate" | "deactivate" } | null = null;
  for (const match of text.matchAll(ICON_BANNER)) {
    const word = (match[1] ?? "").replace(/^[^A-Za-z]+/, "").toLowerCase();
    if (MODES.has(word)) found = { mode: word as Mode, transition: (match[2] ?? "").toUpperCase() === "ACTIVE" ? "activate" : "deactivate" };
  }
  return found;
}

export function deriveCertifiedMode(conversation: Conversation): CertifiedMode | null {
  const changes: { at: number; time: string; mode: Mode | null }[] = [];
  const add = (time: string, change: { mode: Mode; transition: "activate" | "deactivate" } | null) => {
    const at = Date.parse(time);
    if (change !== null && !Number.isNaN(at)) changes.push({ at, time, mode: change.transition === "deactivate" ? null : change.mode });
  };
  for (const message of conversation.messages) add(message.createdAt, lastModeChange(message.content));
  for (const event of readImportedEvents(conversation.importedActivity)) {
    const payload = event.payload as { mode?: unknown; transition?: unknown } | undefined;
    if (event.kind === "ostrel_mode" && typeof payload?.mode === "string" && MODES.has(payload.mode)) {
      add(event.timestamp, { mode: payload.mode as Mode, transition: payload.transition === "deactivate" ? "deactivate" : "activate" });
    } else {
      add(event.timestamp, lastModeChange(`${event.title}\n${event.content ?? ""}`));
    }
  }
  // Later or equal times replace earlier ones; the sort keeps equal times in order.
  changes.sort((a, b) => a.at - b.at);
  const last = changes[changes.length - 1];
  return last === undefined ? null : { mode: last.mode, certifiedAt: last.time, sourceId: "persisted-certified-surface" };
}

// A loaded conversation without a certified mode takes the one it holds.
export function withCertifiedMode(conversation: Conversation): Conversation {
  if (conversation.certifiedOstrelMode !== undefined && conversation.certifiedOstrelMode !== null) return conversation;
  const mode = deriveCertifiedMode(conversation);
  return mode === null ? conversation : { ...conversation, certifiedOstrelMode: mode };
}

export const MODE_SIGNS: Record<Mode, { icon: IconName; label: SimpleKey }> = {
  ostrel: { icon: "dottedCircle", label: "Ostrel Mode" },
  builder: { icon: "square", label: "Builder Mode" },
  explorer: { icon: "triangle", label: "Explorer Mode" },
  soul: { icon: "moon", label: "Soul Mode" },
};

// The mode the composer shows: the last change the live run's text announces, else the
// conversation's certified mode; none after a deactivation or without any.
export function activeModeSign(certified: unknown, streamedText: string | null): { icon: IconName; label: string } | null {
  const streamed = streamedText === null ? null : lastModeChange(streamedText);
  const sign = (mode: Mode) => ({ icon: MODE_SIGNS[mode].icon, label: t(MODE_SIGNS[mode].label) });
  if (streamed !== null) return streamed.transition === "deactivate" ? null : sign(streamed.mode);
  const mode = (certified as { mode?: unknown } | null | undefined)?.mode;
  return typeof mode === "string" && MODES.has(mode) ? sign(mode as Mode) : null;
}
