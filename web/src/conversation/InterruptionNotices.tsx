// The open conversation's interruption notices: the attempt Pi began and never answered
// ("Previous attempt was interrupted"), or else the turn the journal kept as interrupted
// ("Previous turn was interrupted"); the provider's words of either are told as the
// providers area tells them (a signed-out Claude offers to sign in again).
import { ProviderFailureNotice } from "../providers";
import { quitEndedText, quitEndedTitle, quitEndedTurnOf } from "../quit";
import { activeLeaseOf, type DedicatedConversation } from "../record";
import type { RootState } from "../store";
import { heldAttemptNotice, InterruptedTurnAlert, interruptedTurn, isBusy } from "../turn";
import type { OpenConversation } from "./open";

const failureNotice = (words: string) => <ProviderFailureNotice failure={words} />;

export function InterruptionNotices({
  state,
  open,
  conversation,
}: {
  state: RootState;
  open: OpenConversation;
  conversation: DedicatedConversation | null;
}) {
  const entry = state.turn.entries[open.key];
  const busy = isBusy(entry);
  // The turn the last quit ended, said in the quit dialog's words, while its message is the
  // last one sent and unanswered.
  const endedByQuit =
    busy || conversation === null
      ? null
      : quitEndedTurnOf(
          state.quit.endedTurns,
          { journeyId: open.journeyId, threadId: open.thread.threadId },
          conversation.messages,
          state.journeys.turnOutcomes[open.journeyId] === "interrupted",
        );
  if (endedByQuit !== null) {
    return (
      <div role="alert" data-testid="quit-ended-turn">
        <strong>{quitEndedTitle()}</strong>
        <p>{quitEndedText()}</p>
      </div>
    );
  }
  const occupancy = state.record.occupancy;
  const quiet =
    occupancy.status === "known" && activeLeaseOf(occupancy, { journeyId: open.journeyId, threadId: open.thread.threadId }) === null && !busy;
  const attempt = heldAttemptNotice(
    state.turn,
    { journeyId: open.journeyId, threadId: open.thread.threadId, generation: open.thread.active.generation, piSessionId: open.thread.active.piSessionId },
    quiet,
  );
  if (attempt !== null) {
    return (
      <div role="alert" data-testid="interrupted-attempt">
        <strong>{attempt.title}</strong>
        <p>{attempt.text}</p>
        {attempt.providerFailure !== null && <div data-testid="provider-failure">{failureNotice(attempt.providerFailure)}</div>}
      </div>
    );
  }
  const alert = conversation === null ? null : interruptedTurn(conversation, state.turn.journals[open.journeyId] ?? [], busy);
  return <InterruptedTurnAlert alert={alert} failure={failureNotice} />;
}
