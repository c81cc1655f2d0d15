// A copy button: writes its text to the clipboard and tells for two seconds whether
// that worked.
import { useEffect, useRef, useState } from "react";

import { writeClipboardText } from "../bridge";
import { t, type SimpleKey } from "../texts";

export interface CopyLabels {
  idle: SimpleKey;
  copied: SimpleKey;
  failed: SimpleKey;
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
  const label = t(labels[state]);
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
      {state === "copied" ? t("Copied") : state === "failed" ? t("Retry") : t("Copy")}
    </button>
  );
}
