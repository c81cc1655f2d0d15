// What each runtime channel shows: the product title, the badge on the mark and the
// words screen readers hear.
import type { ChannelName } from "../store";

export const productName = "Tesselin for Ostrel";

export interface ChannelMarks {
  title: string;
  badge: string | null;
  spoken: string | null;
  diagnosticsBadge: string | null;
}

export function channelMarks(channel: ChannelName): ChannelMarks {
  switch (channel) {
    case "development":
      return { title: `${productName} Dev`, badge: "DEV", spoken: "Development channel", diagnosticsBadge: "DEV LAB" };
    case "evaluation":
      return { title: `${productName} Eval`, badge: "EVAL", spoken: "Evaluation channel", diagnosticsBadge: "EVAL" };
    case "user":
    case "checking":
      return { title: productName, badge: null, spoken: null, diagnosticsBadge: null };
  }
}

// The classes both screens carry.
export function screenClasses(channel: ChannelName, theme: string): string[] {
  return [`channel-${channel}`, `theme-${theme}`];
}
