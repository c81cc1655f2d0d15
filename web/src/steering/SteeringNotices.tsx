// The warnings of the open conversation's steering, shown among the composer's notices
// until the user dismisses them; the diagnostics stay in the slice for the console.
import { useRoot } from "../store";
import { t } from "../texts";
import { clearSteeringNotices } from "./steering";
import type { SteeringNotice } from "./state";

const none: readonly SteeringNotice[] = [];

export function SteeringNotices({ journeyId, threadId }: { journeyId: string; threadId: string }) {
  const notices = useRoot((state) => state.steering.notices[`${journeyId}|${threadId}`]) ?? none;
  const warnings = notices.filter((notice) => notice.kind === "warning");
  if (warnings.length === 0) return null;
  return (
    <div role="alert" data-testid="steering-notice">
      {warnings.map((notice, at) => (
        <p key={at}>{notice.text}</p>
      ))}
      <button
        type="button"
        onClick={() => {
          clearSteeringNotices(journeyId, threadId);
        }}
      >
        {t("Dismiss")}
      </button>
    </div>
  );
}
