// Activity events: the companion's imported context, and the surfaces and mode banners
// found in a message. Their texts are drawn as text, like every message text.
import { useState, type ReactNode } from "react";

import { MODE_SIGNS } from "./certifiedMode";
import type { ActivityEvent, Mode } from "./cleaning";
import { Icon } from "../icons";
import { MessageText } from "./MessageText";
import { t, tn, type SimpleKey } from "../texts";

const KIND_LABELS: Record<string, SimpleKey> = {
  ostrel_mode: "Mode",
  velmor_surface: "Velmor",
  metadata: "Metadata",
  attachment_reference: "Attachment",
  operation_event: "Operation",
  command: "Command",
  tool_call: "Tool",
  error: "Error",
};
const TERMINAL_KINDS = new Set(["ostrel_mode", "velmor_surface", "operation_event", "command", "tool_call", "error"]);
const MODE_PATTERNS: [RegExp, Mode][] = [
  [/\bOSTREL\b/i, "ostrel"],
  [/\bBUILDER\b/i, "builder"],
  [/\bEXPLORER\b/i, "explorer"],
  [/\bSOUL\b/i, "soul"],
];

function kindLabel(event: ActivityEvent): string {
  if (event.kind === "ostrel_mode") {
    const transition = (event.payload as { transition?: unknown } | undefined)?.transition;
    return transition === "deactivate" ? t("MODE DEACTIVATED") : t("MODE ACTIVATED");
  }
  const label = KIND_LABELS[event.kind];
  return label === undefined ? t("Activity") : t(label);
}

function titleOf(event: ActivityEvent): ReactNode {
  if (event.kind !== "ostrel_mode") return event.title;
  const text = `${event.title}\n${event.content ?? ""}`;
  const sign = MODE_SIGNS[MODE_PATTERNS.find(([pattern]) => pattern.test(text))?.[1] ?? "ostrel"];
  return (
    <>
      <Icon name={sign.icon} size="1em" /> {t(sign.label)}
    </>
  );
}

function EventView({ event }: { event: ActivityEvent }) {
  const [open, setOpen] = useState(event.kind === "error" || event.severity === "error");
  const meta = [event.status, event.severity].filter((part) => part !== undefined && part !== "").join(" · ");
  return (
    <div className="activity-event" data-testid="activity-event" data-kind={event.kind}>
      <button
        type="button"
        className="disclosure-heading"
        aria-expanded={open}
        onClick={() => {
          setOpen(!open);
        }}
      >
        <small>{kindLabel(event)}</small> {titleOf(event)}
        {meta === "" ? "" : ` · ${meta}`}
      </button>
      {open && (
        <div className="disclosure-body">
          {event.content !== undefined &&
            (TERMINAL_KINDS.has(event.kind) ? <pre className="terminal">{event.content}</pre> : <MessageText text={event.content} />)}
          {event.payload !== undefined && <pre>{JSON.stringify(event.payload, null, 2)}</pre>}
          <small>{[event.source.table, event.source.id, event.timestamp].join(" · ")}</small>
        </div>
      )}
    </div>
  );
}

export function ActivityEvents({ events, variant }: { events: ActivityEvent[]; variant: "inline" | "summary" }) {
  const [open, setOpen] = useState(false);
  if (events.length === 0) return null;
  const list = events.map((event) => <EventView key={event.id} event={event} />);
  if (variant === "inline") {
    return (
      <section className="activity-events" aria-label={t("Imported Ostrel activity")}>
        {list}
      </section>
    );
  }
  return (
    <section className="activity-events" aria-label={t("Imported Ostrel context")}>
      <button
        type="button"
        className="disclosure-heading"
        aria-expanded={open}
        onClick={() => {
          setOpen(!open);
        }}
      >
        {tn("Imported context · {count} records", events.length)}
      </button>
      {open && list}
    </section>
  );
}
