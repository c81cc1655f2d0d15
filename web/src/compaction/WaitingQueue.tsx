// The messages waiting for the compaction, above the composer's text box.
import { waitingQueue } from "../drafts";
import { useRoot } from "../store";
import { shownText, t, tn, type SimpleKey } from "../texts";
import { backToComposer, removeQueueItem, sendQueueNow } from "./queue";
import { Icon } from "../icons";

export interface WaitingQueueProps {
  draftKey: string;
  // The conversation may send and no start is pending ("Send now").
  canSendNow: boolean;
}

export const queueWords = {
  waiting: "They go to the agent as one message when the compaction ends.",
  sending: "Sending to the agent.",
} as const satisfies Record<string, SimpleKey>;

export function WaitingQueueView({ draftKey, canSendNow }: WaitingQueueProps) {
  const queue = useRoot((state) => waitingQueue(state, draftKey));
  if (queue === undefined || queue.items.length === 0) return null;
  const count = queue.items.length;
  const sending = queue.state === "sending";
  const line = queue.state === "held" ? shownText(queue.reason ?? "") : t(sending ? queueWords.sending : queueWords.waiting);
  return (
    <section className="waiting-queue" aria-label={t("Messages waiting for the compaction")} data-testid="waiting-queue" data-state={queue.state}>
      <p role="status">
        <strong>{tn("{count} messages waiting.", count)}</strong> {line}
      </p>
      <ol>
        {queue.items.map((item, index) => (
          // The same text may wait twice; its place tells the two apart.
          <li key={index}>
            <span className="waiting-text">{item}</span>
            <button
              type="button"
              aria-label={t("Remove waiting message {number}", { number: index + 1 })}
              title={t("Remove")}
              disabled={sending}
              onClick={() => {
                removeQueueItem(draftKey, index);
              }}
            >
              <Icon name="close" />
            </button>
          </li>
        ))}
      </ol>
      {queue.state === "held" && (
        <div className="waiting-actions">
          <button
            type="button"
            disabled={!canSendNow}
            onClick={() => {
              sendQueueNow(draftKey);
            }}
          >
            {t("Send now")}
          </button>
          <button
            type="button"
            onClick={() => {
              backToComposer(draftKey);
            }}
          >
            {t("Back to the composer")}
          </button>
        </div>
      )}
    </section>
  );
}
