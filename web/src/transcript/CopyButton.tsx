// A copy button: writes its text to the clipboard and tells for two seconds whether
// that worked.
import { useEffect, useRef, useState } from "react";

import { writeClipboardText } from "../bridge";

export interface CopyLabels {
  idle: string;
  copied: string;
  failed: string;
}

export const MESSAGE_COPY_LABELS: CopyLabels = {
  idle: "Copy message text",
  copied: "Message text copied",
  failed: "Copy message text failed; retry",
};

export const COPY_FEEDBACK_MS = 2000;

export function CopyButton({ text, labels }: { text: string; labels: CopyLabels }) {
  const [state, setState] = useState<"idle" | "copied" | "failed">("idle");
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(
    () => () => {
      if (timer.current !== null) clearTimeout(timer.current);
    },
    [],
  );
  const show = (next: "copied" | "failed") => {
    setState(next);
    if (timer.current !== null) clearTimeout(timer.current);
    timer.current = setTimeout(() => {
      setState("idle");
    }, COPY_FEEDBACK_MS);
  };
  const label = labels[state];
  return (
    <button
      type="button"
      className={`copy-button copy-${state}`}
      aria-label={label}
      title={label}
      onClick={() => {
        writeClipboardText(text).then(
          () => {
            show("copied");
          },
          () => {
            show("failed");
          },
        );
      }}
    >
      {state === "copied" ? "Copied" : state === "failed" ? "Retry" : "Copy"}
    </button>
  );
}
