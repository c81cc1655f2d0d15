// The notice of the conversation's manual compaction: running, its chapter closed, or
// why it failed.
import { useRoot } from "../store";
import { compactionNotice, dismissCompactionNotice, noticeDismissible } from "./compaction";

const statusWords = { running: "Compacting the conversation…", completed: "Completed", failed: "Failed" } as const;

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
      <strong>{operation.name}</strong> <span>{operation.output === "" ? statusWords[operation.status] : operation.output}</span>
      {noticeDismissible(notice) && (
        <button
          type="button"
          aria-label="Dismiss compaction notice"
          title="Dismiss"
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
