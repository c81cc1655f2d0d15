// The line above the composer's notices while the Journey's run works or finishes. The
// finishing step is named only once it has lasted a while, so quick steps do not flicker.
import { useEffect, useState } from "react";
import { t } from "../texts";

export const stepNamedAfterMs = 3000;

export type RunPhase =
  | { phase: "working" }
  // `stepStartedAt` in milliseconds since the epoch.
  | { phase: "finishing"; stepLabel: string | null; stepStartedAt: number | null };

export function runStatusText(run: RunPhase, now: number): string {
  if (run.phase === "working") {
    return t("Working");
  }
  const named = run.stepLabel !== null && run.stepStartedAt !== null && now - run.stepStartedAt >= stepNamedAfterMs;
  return named ? t("Finishing {step}", { step: run.stepLabel ?? "" }) : t("Finishing");
}

export function RunStatusLine({ run }: { run: RunPhase }) {
  const [now, setNow] = useState(() => Date.now());
  const finishing = run.phase === "finishing";
  useEffect(() => {
    if (!finishing) {
      return undefined;
    }
    const timer = setInterval(() => {
      setNow(Date.now());
    }, 1000);
    return () => {
      clearInterval(timer);
    };
  }, [finishing]);
  return (
    <p className="composer-run-status" role="status" data-testid="run-status">
      {runStatusText(run, now)}
    </p>
  );
}
