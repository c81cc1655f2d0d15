// The workspace's conversation panel while the selected thread is not ready (loading,
// not started, starting, needing recovery, unavailable), and the ready conversation's
// heading once it is, with the conversation surface the frame hands in under it (the
// transcript and the composer belong to areas above this one).
import type { ReactNode } from "react";

import { useRoot } from "../store";
import { openResetDialog, resetBlock, resetMenuDisabled, waitForPrevious } from "./conversationReset";
import { phaseText, startJourney, startRefusal } from "./journeyStart";
import { registryIndex } from "./registryIndex";
import { useSelection } from "./useSelection";
import { joinFailure, shownText, t } from "../texts";

// The ready conversation's heading bar and its surface come from the areas above this one,
// and so does the model button that a Journey not started yet shows under its start.
export function ThreadPanel({ bar, surface, model }: { bar: ReactNode; surface: ReactNode; model: ReactNode }) {
  const selection = useSelection();
  const thread = useRoot((state) => state.journeys.thread);
  const starting = useRoot((state) => state.journeys.starting);
  const startError = useRoot((state) => state.journeys.startError);
  // Asked only while the start is offered: the admission is the wiring's to answer.
  const refusal = useRoot((state) => (state.journeys.thread.kind === "absent" ? startRefusal(state) : null));
  const registry = useRoot((state) => state.frame.registry);
  const setupOffers = useRoot((state) => state.journeys.setupOffers);
  const workspaces = useRoot((state) => state.journeys.workspaces);
  if (selection === null) return null;
  const name = registryIndex(registry).byId.get(selection.journeyId)?.journey.name ?? selection.journeyId;
  const isStarting = starting !== null && starting.journeyId === selection.journeyId;

  if (isStarting) {
    return (
      <div className="thread-panel" data-testid="thread-panel" data-state="starting">
        <small>{t("Starting {name}", { name: name })}</small>
        <h2 data-testid="start-phase">{phaseText(starting.phase)}</h2>
        <p>{t("Tesselin is making this Journey's conversation with Pi and Ostrel. No model is called.")}</p>
        <progress aria-label={t("Starting the Journey")} />
      </div>
    );
  }
  switch (thread.kind) {
    case "loading":
      return (
        <div className="thread-panel" data-testid="thread-panel" data-state="loading">
          <small>{t("Tesselin conversation")}</small>
          <h2>{t("Checking Journey conversation…")}</h2>
        </div>
      );
    case "inconsistent":
      return (
        <div className="thread-panel" data-testid="thread-panel" data-state="inconsistent">
          <small>{t("Tesselin conversation")}</small>
          <h2>{t("This Journey conversation needs recovery")}</h2>
          <p>
            {t(
              "The records of {name}'s conversation are incomplete or contradict each other. The conversation stays closed, and nothing repairs it by itself.",
              { name },
            )}
          </p>
          <small>{t("What was found: {reasons}", { reasons: thread.reasons.join(", ") })}</small>
        </div>
      );
    case "unavailable":
      return thread.reason === "other_build" ? (
        <div className="thread-panel" data-testid="thread-panel" data-state="unavailable">
          <small>{t("Tesselin conversation")}</small>
          <h2>{t("This conversation belongs to another Tesselin build")}</h2>
          <p>{shownText(thread.message)}</p>
          <p>{t("Open it in the build that made it. Nothing was changed.")}</p>
        </div>
      ) : (
        <div className="thread-panel" data-testid="thread-panel" data-state="unavailable">
          <small>{t("Tesselin conversation")}</small>
          <h2>{t("This Journey conversation could not be loaded")}</h2>
          <p>
            {t(
              "Tesselin could not read the records of {name}'s conversation. They are not taken for damaged, and nothing repairs them by itself.",
              { name },
            )}
          </p>
          <small>
            {thread.detail === undefined || thread.detail === ""
              ? t("Why: {reason}", { reason: thread.reason })
              : t("Why: {reason} ({detail})", { reason: thread.reason, detail: shownText(thread.detail) })}
          </small>
        </div>
      );
    case "absent": {
      const offer = setupOffers[selection.journeyId] ?? "plain";
      const heading = (
        <>
          <small>{t("Tesselin conversation")}</small>
          <h2>{t("This Journey has not started in Tesselin")}</h2>
          <p>{t("{name} does not have its Tesselin conversation yet.", { name })}</p>
        </>
      );
      if (offer === "waiting") {
        return (
          <div className="thread-panel" data-testid="thread-panel" data-state="absent">
            {heading}
            <p>{t("Reading the Journey's briefing from Ostrel…")}</p>
            {model}
          </div>
        );
      }
      const failed = startError !== null && (
        <p role="alert">{joinFailure(t("Start did not complete."), shownText(startError))}</p>
      );
      if (offer === "offered") {
        // The folder the agent works in, as the back end resolves it for a turn.
        const folder = workspaces[selection.journeyId]?.path ?? registryIndex(registry).byId.get(selection.journeyId)?.journey.projectPath;
        return (
          <div className="thread-panel" data-testid="thread-panel" data-state="absent">
            {heading}
            <p>
              {folder !== undefined && folder.trim() !== ""
                ? t(
                    "We recommend setting up a Journey before you use it. Your AI agent will help: it will read what you wrote about this Journey and write down what it learns, so it can work well here from the first message. Start and set up opens the conversation with a message in the composer, written for you to read, change and send. Once you send it, the agent will create and edit files in this Journey's folder: {folder}.",
                    { folder },
                  )
                : t(
                    "We recommend setting up a Journey before you use it. Your AI agent will help: it will read what you wrote about this Journey and write down what it learns, so it can work well here from the first message. Start and set up opens the conversation with a message in the composer, written for you to read, change and send. Once you send it, the agent will create and edit files in this Journey's folder.",
                  )}
            </p>
            {failed}
            <button
              type="button"
              disabled={refusal !== null}
              onClick={() => {
                void startJourney(selection.journeyId, { setUp: true });
              }}
            >
              {t("Start and set up")}
            </button>
            <button
              type="button"
              disabled={refusal !== null}
              onClick={() => {
                void startJourney(selection.journeyId);
              }}
            >
              {t("Start without setting up")}
            </button>
            {refusal !== null && <p>{shownText(refusal)}</p>}
            {model}
          </div>
        );
      }
      return (
        <div className="thread-panel" data-testid="thread-panel" data-state="absent">
          {heading}
          {failed}
          <button
            type="button"
            disabled={refusal !== null}
            onClick={() => {
              void startJourney(selection.journeyId);
            }}
          >
            {startError === null ? t("Start this Journey") : t("Retry starting this Journey")}
          </button>
          {refusal !== null && <p>{shownText(refusal)}</p>}
          {model}
        </div>
      );
    }
    case "ready":
      return (
        <div className="conversation-surface" data-testid="conversation-surface" data-thread-id={thread.thread.threadId}>
          {bar}
          <ResetStatusLine />
          {surface}
        </div>
      );
  }
}

// The conversation menu's "Reset agent context…" item (the menu itself is the
// conversation header's, which the surface above this area draws); off while work runs
// or waits, and while this conversation compacts.
export function ResetContextItem() {
  const disabled = useRoot(resetMenuDisabled);
  const block = useRoot(resetBlock);
  return (
    <button
      type="button"
      role="menuitem"
      data-testid="reset-context"
      disabled={disabled}
      title={block === "unsettled" ? t(waitForPrevious) : undefined}
      onClick={openResetDialog}
    >
      {t("Reset agent context…")}
    </button>
  );
}

// The reset's status line above the transcript while its dialog is closed.
export function ResetStatusLine() {
  const status = useRoot((state) => state.journeys.resetStatus);
  const dialogOpen = useRoot((state) => state.journeys.dialog?.kind === "reset");
  const active = useRoot((state) => state.frame.activeJourneyId);
  if (status === null || dialogOpen || status.journeyId !== active) return null;
  return (
    <p className="reset-status" role="status" data-testid="reset-status">
      {status.text}
    </p>
  );
}
