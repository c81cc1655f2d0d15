// Drawing a turn's activity: its thoughts and tool calls in arrival order, each group a
// statement or a disclosure that stays open while it is under way.
import { memo, useState } from "react";

import { firstArgument, groupProjection, type ActionGroup } from "./projection";
import type { ActivityProjection, Operation, OperationStatus } from "./types";
import { currentLanguage, shownText, type SimpleKey, t, tn, useLanguage } from "../texts";
import { Icon } from "../icons";


function size(text: string): string | null {
  return text.length >= 1024 ? t("{size}k characters", { size: (text.length / 1000).toLocaleString(currentLanguage(), { minimumFractionDigits: 1, maximumFractionDigits: 1 }) }) : null;
}

function argumentsText(value: unknown): string {
  return typeof value === "string" ? value : JSON.stringify(value, null, 2);
}

function operationTitle(operation: Operation): { label: string; full: string | null } {
  const prefix = operation.kind === "skill" ? t("Skill · ") : operation.kind === "compaction" ? t("Pi · ") : "";
  const argument = operation.kind === "skill" ? null : firstArgument(operation.arguments);
  return { label: `${prefix}${operation.name}${argument === null ? "" : ` · ${argument}`}`, full: argument === null ? null : argumentsText(operation.arguments) };
}

// A disclosure is open while its work is under way; otherwise the user decides.
function Disclosure({ active, heading, children }: { active: boolean; heading: React.ReactNode; children: React.ReactNode }) {
  const [open, setOpen] = useState(false);
  const shown = active || open;
  return (
    <div className={active ? "disclosure active" : "disclosure"}>
      <button
        type="button"
        className="disclosure-heading"
        aria-expanded={shown}
        disabled={active}
        onClick={() => {
          setOpen(!open);
        }}
      >
        {heading}
      </button>
      {shown && <div className="disclosure-body">{children}</div>}
    </div>
  );
}

const OPERATION_STATUS: Record<OperationStatus, SimpleKey> = {
  preparing: "preparing",
  running: "running",
  completed: "done",
  failed: "failed",
  interrupted: "interrupted",
};

function OperationView({ operation }: { operation: Operation }) {
  const active = operation.status === "preparing" || operation.status === "running";
  if (operation.kind === "compaction") {
    const reason = typeof operation.arguments === "object" && operation.arguments !== null ? (operation.arguments as Record<string, unknown>).reason : undefined;
    return (
      <div className="operation compaction" data-testid="operation" data-status={operation.status}>
        <span className="icon-label">
          <Icon name="refresh" size="1em" />
          {t("Context compaction")}
        </span>{" "}
        <span className="operation-status">{t(OPERATION_STATUS[operation.status])}</span>
        {typeof reason === "string" && <span>{" "}{t("{reason} trigger", { reason: reason })}</span>}
        {operation.output !== undefined && <pre>{operation.output}</pre>}
      </div>
    );
  }
  const title = operationTitle(operation);
  return (
    <div className="operation" data-testid="operation" data-status={operation.status}>
      <Disclosure
        active={active}
        heading={
          <>
            <span title={title.full ?? undefined}>{title.label}</span> <span className="operation-status">{t(OPERATION_STATUS[operation.status])}</span>
          </>
        }
      >
        {operation.arguments !== undefined && (
          <section>
            <h4>{t("Arguments")}</h4>
            <pre>{argumentsText(operation.arguments)}</pre>
          </section>
        )}
        <section>
          <h4>{operation.isError === true ? t("Error") : t("Output")}</h4>
          <pre>{operation.output === undefined || operation.output === "" ? t("No output") : operation.output}</pre>
        </section>
      </Disclosure>
    </div>
  );
}

function GroupView({ group }: { group: ActionGroup }) {
  const operations = group.operations.map((operation) => <OperationView key={operation.id} operation={operation} />);
  if (group.kind === "reasoning") {
    if (group.elided === true && group.operations.length === 0) {
      return <p className="action-statement">{t("Thinking · {label}", { label: group.label })}</p>;
    }
    const details = group.active
      ? t("running")
      : [size(group.reasoningText ?? ""), group.operations.length > 0 ? tn("{count} tools", group.operations.length) : null]
          .filter((part) => part !== null)
          .join(" · ");
    return (
      <Disclosure active={group.active} heading={<>{t("Thinking · {label}", { label: group.label })}{details === "" ? "" : ` · ${details}`}</>}>
        {group.reasoningText !== undefined && <p className="reasoning-text">{group.reasoningText}</p>}
        {group.truncated === true && <p className="note">{t("This thought is longer than the app keeps, so only its beginning is kept.")}</p>}
        {group.elided === true && <p className="note">{t("This turn's thinking already filled what the app keeps, so the rest was not kept.")}</p>}
        {operations}
      </Disclosure>
    );
  }
  if (group.operations.length === 0) return <p className="action-statement">{group.label}</p>;
  return (
    <Disclosure active={group.active} heading={<>{group.label} · {group.active ? t("running") : tn("{count} tools", group.operations.length)}</>}>
      {operations}
    </Disclosure>
  );
}

const STATUS_WORDS: Record<"completed" | "cancelled" | "failed", SimpleKey> = { completed: "Completed", cancelled: "Stopped", failed: "Failed" };

export const ActivityView = memo(function ActivityView({
  projection,
  insideAnswer = false,
}: {
  projection: ActivityProjection;
  insideAnswer?: boolean;
}) {
  // Drawn again in the language the person chooses.
  useLanguage();
  const groups = groupProjection(projection);
  const status = projection.status;
  const running = status === "starting" || status === "working";
  const settledWord = status === "starting" || status === "working" ? null : STATUS_WORDS[status];
  // Whenever the activity changes the user's open groups are forgotten.
  const key = projection.activityOrder.map((entry) => entry.id).join("|") + projection.status;
  return (
    <div className={running ? "runtime-activity active" : "runtime-activity"} aria-label={t("Ordered agent activity")} data-testid="runtime-activity">
      {!insideAnswer && <small>{t("Runtime activity")}</small>}
      <div key={key}>
        {groups.map((group) => (
          <GroupView key={group.id} group={group} />
        ))}
      </div>
      {settledWord !== null && !(insideAnswer && settledWord === "Completed") && (
        <p className="activity-status">
          {t(settledWord)}
          {projection.terminalMessage === undefined ? "" : ` · ${shownText(projection.terminalMessage)}`}
        </p>
      )}
    </div>
  );
});

