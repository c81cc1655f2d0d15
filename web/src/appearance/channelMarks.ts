// What each runtime channel shows: the product title, the badge on the mark and the
// words screen readers hear.
import type { ChannelName } from "../store";
import { t, type SimpleKey } from "../texts";

export const productName: SimpleKey = "Tesselin for Ostrel";

export interface ChannelMarks {
  title: string;
  badge: string | null;
  spoken: string | null;
  diagnosticsBadge: string | null;
}

export function channelMarks(channel: ChannelName): ChannelMarks {
  switch (channel) {
    case "development":
      return { title: t("Tesselin for Ostrel Dev"), badge: "DEV", spoken: t("Development channel"), diagnosticsBadge: t("DEV LAB") };
    case "evaluation":
      return { title: t("Tesselin for Ostrel Eval"), badge: "EVAL", spoken: t("Evaluation channel"), diagnosticsBadge: "EVAL" };
    case "user":
    case "checking":
      return { title: t(productName), badge: null, spoken: null, diagnosticsBadge: null };
  }
}

// The classes both screens carry.
export function screenClasses(channel: ChannelName, theme: string): string[] {
  return [`channel-${channel}`, `theme-${theme}`];
}
