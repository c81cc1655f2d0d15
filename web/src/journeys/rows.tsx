// The pieces every sidebar row is made of: the appearance, the status badge, the
// conversations toggle, the row's words, and the empty view.
import { memo, useEffect } from "react";

import type { JourneyEntry } from "../store";
import type { JourneyAppearance, JourneyIconId } from "../preferences";
import { statusWords, type JourneyAgentStatus } from "./model";
import { loadJourneyImage } from "./sidebar";
import { Icon, type IconName } from "../icons";
import { type SimpleKey, t, useLanguage } from "../texts";

// The system icons a Journey can take on this device, in the order they are offered.
export const systemIcons: readonly { id: JourneyIconId & IconName; label: SimpleKey }[] = [
  { id: "orb", label: "Orb" },
  { id: "compass", label: "Compass" },
  { id: "spark", label: "Spark" },
  { id: "book", label: "Book" },
  { id: "pen", label: "Writing" },
  { id: "code", label: "Code" },
  { id: "leaf", label: "Leaf" },
  { id: "heart", label: "Heart" },
  { id: "star", label: "Star" },
  { id: "mountain", label: "Mountain" },
  { id: "wave", label: "Wave" },
  { id: "anchor", label: "Anchor" },
];

const iconIds: ReadonlySet<string> = new Set(systemIcons.map((icon) => icon.id));
const systemIcon = (id: string): IconName => (iconIds.has(id) ? (id as IconName) : "orb");

// The orbit with a waypoint the tree shows for a Journey without an appearance.
function OrbitGlyph() {
  return (
    <svg className="journey-orbit" viewBox="0 0 16 16" aria-hidden="true">
      <ellipse cx="8" cy="8" rx="6.5" ry="3.5" fill="none" stroke="currentColor" strokeWidth="1.2" />
      <circle cx="13" cy="6.4" r="1.6" fill="currentColor" />
    </svg>
  );
}

export const JourneyAppearanceMark = memo(function JourneyAppearanceMark({
  id,
  appearance,
  image,
  tree,
}: {
  id: string;
  appearance: JourneyAppearance | undefined;
  image: string | null | undefined;
  tree: boolean;
}) {
  // Drawn again in the language the person chooses.
  useLanguage();
  const custom = appearance?.kind === "custom";
  useEffect(() => {
    if (custom && image === undefined) loadJourneyImage(id);
  }, [custom, image, id]);
  if (custom && typeof image === "string") {
    return <img className="journey-appearance journey-image" src={image} alt="" />;
  }
  if (appearance?.kind === "system") {
    return (
      <span className="journey-appearance" aria-hidden="true">
        <Icon name={systemIcon(appearance.icon)} size="1em" />
      </span>
    );
  }
  if (appearance === undefined && tree) {
    return (
      <span className="journey-appearance" aria-hidden="true">
        <OrbitGlyph />
      </span>
    );
  }
  return (
    <span className="journey-appearance accent-teal" aria-hidden="true">
      <Icon name="orb" size="0.5em" />
    </span>
  );
});

const badgeIcons: Record<JourneyAgentStatus, IconName> = {
  idle: "ring",
  working: "orb",
  finishing: "ringDot",
  finished: "check",
  interrupted: "bar",
  failed: "close",
};

// The status badge. Work inside a conversation is drawn nested; in the tree and card rows
// it is a button that opens the conversation doing it (`onGo`).
export function StatusBadge({
  name,
  status,
  inside = false,
  onGo,
}: {
  name: string;
  status: JourneyAgentStatus;
  inside?: boolean;
  onGo?: (() => void) | undefined;
}) {
  const words = statusWords[status];
  const nested = inside && (status === "working" || status === "finishing");
  if (nested && onGo !== undefined) {
    return (
      <button
        type="button"
        className={`status-badge status-${status} nested`}
        aria-label={t("Go to the conversation working in {name}", { name: name })}
        title={t("{title} in a conversation — go to it", { title: t(words.title) })}
        data-testid="status-badge"
        data-status={status}
        data-no-drag=""
        onClick={(event) => {
          event.stopPropagation();
          onGo();
        }}
      >
        <Icon name="target" size="1em" />
      </button>
    );
  }
  return (
    <span
      className={`status-badge status-${status}${nested ? " nested" : ""}`}
      role="status"
      aria-label={
        inside
          ? t("{name} {status} in a conversation", { name, status: t(words.sidebar) })
          : t("{name} {status}", { name, status: t(words.sidebar) })
      }
      title={t(words.title)}
      data-testid="status-badge"
      data-status={status}
    >
      <Icon name={nested ? "target" : badgeIcons[status]} size="1em" />
    </span>
  );
}

export function ConversationsToggle({ entry, open, onToggle }: { entry: JourneyEntry; open: boolean; onToggle: () => void }) {
  return (
    <button
      type="button"
      className="conversations-toggle"
      aria-label={
        open
          ? t("Collapse conversations for {name}", { name: entry.journey.name })
          : t("Expand conversations for {name}", { name: entry.journey.name })
      }
      title={open ? t("Collapse conversations") : t("Expand conversations")}
      aria-expanded={open}
      data-no-drag=""
      onClick={(event) => {
        event.stopPropagation();
        onToggle();
      }}
    >
      <Icon name={open ? "chevronUp" : "chevronDown"} size={14} />
    </button>
  );
}

export function statusLabelWords(status: JourneyAgentStatus): string | null {
  if (status === "idle") return null;
  return t(statusWords[status].title);
}

// What a view shows in place of rows.
export function SidebarEmpty({ title, text, action }: { title: string; text: string; action?: React.ReactNode }) {
  return (
    <div className="sidebar-empty" data-testid="sidebar-empty">
      <strong>{title}</strong>
      <span>{text}</span>
      {action}
    </div>
  );
}
