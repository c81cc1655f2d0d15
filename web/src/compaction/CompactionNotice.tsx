// The notice of the conversation's manual compaction: running, its chapter closed, or
// why it failed.
import { useRoot } from "../store";
import { shownText, t, type SimpleKey } from "../texts";
import { compactionNotice, dismissCompactionNotice, noticeDismissible } from "./compaction";

const statusWords = { running: "Compacting the conversation…", completed: "Completed", failed: "Failed" } as const satisfies Record<string, SimpleKey>;

export function CompactionNoticeView({ journeyId, threadId }: { journeyId: string; threadId: string }) {
  const notice = useRoot((state) => compactionNotice(state, journeyId, threadId));
  if (notice === undefined) return null;
  const { operation } = notice;
  const alert = notice.lifetime === "sticky" && operation.status !== "running";
  return (
    <div
      className={`compaction-notice compaction-${operation.status}`}
      role={alert ? "alert" : "status"}
      data-testid="compaction-notice"
      data-status={operation.status}
    >
      <strong>{t(operation.name)}</strong> <span>{operation.output === "" ? t(statusWords[operation.status]) : shownText(operation.output)}</span>
      {noticeDismissible(notice) && (
        <button
          type="button"
          aria-label={t("Dismiss compaction notice")}
          title={t("Dismiss")}
          onClick={() => {
            dismissCompactionNotice(journeyId, threadId);
          }}
        >
          ×
        </button>
      )}
    </div>
  );
}
