// The prompt cache notice above the composer: how long the model's cache of a long
// conversation lasts, and what the last turn's usage says it did.
import { useEffect, useState } from "react";

import { useRoot } from "../store";
import { t, type SimpleKey } from "../texts";
import type { CompactProps } from "./ContextControl";
import { cacheLine, cacheStatus, clockText, compactionAvailability, ownStats, receiptLine } from "./reading";
import { putOffCacheLine } from "./service";

export const warmTitle: SimpleKey = "What remains of the model's cache, about five minutes from its last answer.";

export function PromptCacheNotice({ onCompact }: CompactProps) {
  const on = useRoot((root) => root.frame.promptCacheNotices);
  const state = useRoot((root) => root.context.state);
  const inputs = useRoot((root) => root.context.inputs);
  const conversation = inputs?.conversation ?? null;
  const receipt = useRoot((root) => (conversation === null ? undefined : root.context.receipts[conversation.threadId]));
  const putOff = useRoot((root) => (conversation === null ? undefined : root.context.notNow[conversation.threadId]));
  const [now, setNow] = useState(() => Date.now());
  const shows = on && inputs !== null && conversation !== null && inputs.surfaceReady && !inputs.runActive && !inputs.compacting;
  const status = shows
    ? cacheStatus({ state, stats: ownStats(conversation), selectedLabel: inputs.selectedLabel, lastAnswerAt: conversation.lastAnswerAt }, now)
    : null;

  // The clock ticks while the notice may show, so a cache that becomes known is timed at once.
  useEffect(() => {
    if (!shows) return undefined;
    const timer = setInterval(() => {
      setNow(Date.now());
    }, 1000);
    return () => {
      clearInterval(timer);
    };
  }, [shows]);

  if (!shows) return null;
  const cacheShown = status !== null && putOff !== (receipt?.at ?? "");
  const told = receipt === undefined ? null : receiptLine(receipt);
  if (!cacheShown && told === null) return null;
  const availability = compactionAvailability(inputs);
  return (
    <section className="prompt-cache-notice" aria-label={t("Prompt cache")} data-testid="prompt-cache-notice">
      {cacheShown ? (
        <div className="prompt-cache-line" data-testid="prompt-cache-line" data-kind={status.kind}>
          <p>{cacheLine(status)}</p>
          {status.kind === "warm" ? (
            <span className="prompt-cache-clock" title={t(warmTitle)}>
              {t("Cache warm · {clock}", { clock: clockText(status.remainingMs) })}
            </span>
          ) : (
            <span className="prompt-cache-clock">{t("Cache expired")}</span>
          )}
          <button type="button" disabled={!availability.available} title={availability.reason ?? undefined} onClick={onCompact}>
            {t("Compact now")}
          </button>
          <button
            type="button"
            onClick={() => {
              putOffCacheLine(conversation.threadId);
            }}
          >
            {t("Not now")}
          </button>
        </div>
      ) : null}
      {told !== null ? (
        <p className="prompt-cache-receipt" data-testid="prompt-cache-receipt">
          {told}
        </p>
      ) : null}
    </section>
  );
}
