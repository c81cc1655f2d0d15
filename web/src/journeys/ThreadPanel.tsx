// The workspace's conversation panel while the selected thread is not ready (loading,
// not started, starting, needing recovery, unavailable), and the ready conversation's
// heading once it is, with the conversation surface the frame hands in under it (the
// transcript and the composer belong to areas above this one).
import type { ReactNode } from "react";

import { useRoot } from "../store";
import {
  openResetDialog,
  phaseText,
  resetBlock,
  resetMenuDisabled,
  startJourney,
  startRefusal,
  waitForPrevious,
} from "./conversations";
import { registryIndex } from "./registryIndex";
import { useSelection } from "./useSelection";

// The ready conversation's heading bar and its surface come from the areas above this one.
export function ThreadPanel({ bar, surface }: { bar: ReactNode; surface: ReactNode }) {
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
        <small>Starting {name}</small>
        <h2 data-testid="start-phase">{phaseText(starting.phase)}</h2>
        <p>Preparing one dedicated native pair for this Journey. No model is being invoked.</p>
        <progress aria-label="Starting the Journey" />
      </div>
    );
  }
  switch (thread.kind) {
    case "loading":
      return (
        <div className="thread-panel" data-testid="thread-panel" data-state="loading">
          <small>Tesselin conversation</small>
          <h2>Checking Journey conversation…</h2>
        </div>
      );
    case "inconsistent":
      return (
        <div className="thread-panel" data-testid="thread-panel" data-state="inconsistent">
          <small>Tesselin conversation</small>
          <h2>This Journey conversation needs recovery</h2>
          <p>
            Tesselin found incomplete or contradictory dedicated-thread authority for {name}. Conversation remains
            unavailable and no repair will run automatically.
          </p>
          <small>Recovery reason: {thread.reasons.join(", ")}</small>
        </div>
      );
    case "unavailable":
      return thread.reason === "other_build" ? (
        <div className="thread-panel" data-testid="thread-panel" data-state="unavailable">
          <small>Tesselin conversation</small>
          <h2>This conversation belongs to another Tesselin build</h2>
          <p>{thread.message}</p>
          <p>Open it in the build that made it. Nothing was changed.</p>
        </div>
      ) : (
        <div className="thread-panel" data-testid="thread-panel" data-state="unavailable">
          <small>Tesselin conversation</small>
          <h2>This Journey conversation could not be loaded</h2>
          <p>
            Tesselin could not read the dedicated runtime state for {name}. Its authority has not been classified as
            invalid and no repair will run automatically.
          </p>
          <small>
            Availability reason: {thread.reason}
            {thread.detail === undefined || thread.detail === "" ? "" : ` (${thread.detail})`}
          </small>
        </div>
      );
    case "absent": {
      const offer = setupOffers[selection.journeyId] ?? "plain";
      const heading = (
        <>
          <small>Tesselin conversation</small>
          <h2>This Journey has not started in Tesselin</h2>
          <p>{name} does not yet have a dedicated Tesselin conversation.</p>
        </>
      );
      if (offer === "waiting") {
        return (
          <div className="thread-panel" data-testid="thread-panel" data-state="absent">
            {heading}
            <p>Reading the Journey&apos;s briefing from Ostrel…</p>
          </div>
        );
      }
      const failed = startError !== null && <p role="alert">Start did not complete: {startError}</p>;
      if (offer === "offered") {
        // The folder the agent works in, as the back end resolves it for a turn.
        const folder = workspaces[selection.journeyId]?.path ?? registryIndex(registry).byId.get(selection.journeyId)?.journey.projectPath;
        return (
          <div className="thread-panel" data-testid="thread-panel" data-state="absent">
            {heading}
            <p>
              We recommend setting up a Journey before you use it. Your AI agent will help: it will read what you wrote
              about this Journey and write down what it learns, so it can work well here from the first message. Start and
              set up opens the conversation with a message in the composer, written for you to read, change and send. Once
              you send it, the agent will create and edit files in this Journey&apos;s folder
              {folder !== undefined && folder.trim() !== "" ? `: ${folder}` : ""}.
            </p>
            {failed}
            <button
              type="button"
              disabled={refusal !== null}
              onClick={() => {
                void startJourney(selection.journeyId, { setUp: true });
              }}
            >
              Start and set up
            </button>
            <button
              type="button"
              disabled={refusal !== null}
              onClick={() => {
                void startJourney(selection.journeyId);
              }}
            >
              Start without setting up
            </button>
            {refusal !== null && <p>{refusal}</p>}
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
            {startError === null ? "Start this Journey" : "Retry starting this Journey"}
          </button>
          {refusal !== null && <p>{refusal}</p>}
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
      title={block === "unsettled" ? waitForPrevious : undefined}
      onClick={openResetDialog}
    >
      Reset agent context…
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
