// The worker thread of a turn with its guard, the recovery of a run loop that stopped
// unexpectedly, and the turn's terminal record.
#include <optional>
#include <string>
#include <utility>

#include "pi_runtime/pi_turn_parts.h"

namespace tesselin::pi_runtime::turn_parts {
namespace {

// Call this only from inside a catch handler, because it describes the exception in flight. The
// report goes out before the text is chosen, so a payload without text is reported too and only
// the returned string falls back to the placeholder.
std::string panic_text_of_current_exception() {
  const platform::PanicInfo info = platform::describe_current_exception("pi turn");
  platform::report_panic(info);
  if (!info.message_is_text) return "<panic payload was not a string>";
  return info.message;
}

// Works in two steps: under the registry lock it classifies the entry and, where nothing is
// running any more, finishes it; after the lock is released it emits one error for the case and
// writes the terminal record if one is due. Keep the emits and journal calls of the second step
// out of the locked block.
void recover_stopped_pi_run(const TurnContext& turn, const std::optional<std::string>& baseline,
                            const std::string& shown) {
  enum class Case { still_running, exited, handed_back, reserved, undetermined };
  Case found = Case::undetermined;
  bool finished_here = false;
  {
    auto registry = turn.registry->registry.lock();
    // Without the registry no entry can be inspected or finished, so this path only reports and
    // writes no terminal record.
    if (!registry) {
      turn.emit(Kind::error,
                "The Pi run loop stopped unexpectedly and the registry could not be read, so "
                "this turn's state could not be established: " +
                    shown);
      return;
    }
    auto entry = lookup_pi_invocation(**registry, turn.lease);
    if (!entry) {
      found = Case::undetermined;
    } else if ((*entry)->terminal == PiInvocationTerminalState::open &&
               (*entry)->lease_phase == PiLeasePhase::running && (*entry)->child) {
      // The entry is open and has a child, so only a probe can tell whether the turn is over. A
      // running child leaves the entry open, and a probe with any other answer than running or
      // exited changes nothing either.
      switch (probe_pi_child_liveness((*entry)->child)) {
        case PiChildLiveness::running:
          found = Case::still_running;
          break;
        case PiChildLiveness::exited:
          // finished_here becomes true only if this very call closed the entry. It decides further
          // down whether a terminal record is written, so a turn that was finished elsewhere does
          // not get a second one from here.
          finished_here = finish_pi_invocation_entry(**registry, turn.lease,
                                                     PiInvocationTerminalState::process_died) ==
                          PiFinishOutcome::finished;
          found = Case::exited;
          break;
        default:
          found = Case::undetermined;
      }
    } else if ((*entry)->terminal == PiInvocationTerminalState::open) {
      // Not attached yet: nothing else will ever finish this entry, and a child already
      // started died with the run loop's frames.
      finished_here = finish_pi_invocation_entry(**registry, turn.lease,
                                                 PiInvocationTerminalState::spawn_failed) ==
                      PiFinishOutcome::finished;
      found = Case::reserved;
    } else {
      // The entry already has a terminal state, so whoever set it owns the outcome; finished_here
      // stays false and only the error is emitted.
      found = Case::handed_back;
    }
  }
  switch (found) {
    case Case::still_running:
      turn.emit(Kind::error,
                "The Pi run loop stopped unexpectedly while its process was still running; the "
                "turn can be released once that process exits: " +
                    shown);
      return;
    case Case::exited:
      turn.emit(Kind::error,
                "The Pi run loop stopped unexpectedly after its process had already exited; the "
                "turn was finished from the durable record: " +
                    shown);
      // The process did run, so its record is built from what the session holds beyond the
      // baseline taken before the run. If that evidence cannot be read, the reason is emitted and
      // no terminal record is written, although the registry entry is already finished.
      if (finished_here) {
        TurnTerminalEvidence evidence = empty_terminal_evidence();
        auto found = turn.durable_evidence(baseline);
        if (!found) {
          turn.emit(Kind::error, std::string(kNotDurable) + found.error());
          return;
        }
        evidence.pi_execution = std::move(*found);
        record_terminal(turn, PiInvocationTerminalState::process_died, evidence);
      }
      return;
    case Case::reserved:
      turn.emit(Kind::error,
                "The Pi run loop stopped unexpectedly before its process was tracked; the turn "
                "was ended: " +
                    shown);
      // No tracked process means no execution to prove, so the record carries empty evidence and
      // the baseline is not consulted.
      if (finished_here) {
        record_terminal(turn, PiInvocationTerminalState::spawn_failed, empty_terminal_evidence());
      }
      return;
    case Case::handed_back:
      turn.emit(Kind::error,
                "The Pi run loop stopped unexpectedly after this turn had already been handed "
                "back: " +
                    shown);
      return;
    case Case::undetermined:
      turn.emit(Kind::error,
                "The Pi run loop stopped unexpectedly and this turn's state could not be "
                "established: " +
                    shown);
      return;
  }
}

}  // namespace

// An unreadable registry and a failed lookup both come back as none, so a caller cannot tell "not
// cancelled" from "could not find out".
PiCancellationState cancellation_of(const TurnContext& turn) {
  auto registry = turn.registry->registry.lock();
  if (!registry) return PiCancellationState::none;
  auto state = pi_cancellation_state(**registry, turn.lease);
  return state ? *state : PiCancellationState::none;
}

void record_terminal(const TurnContext& turn, PiInvocationTerminalState outcome,
                     const TurnTerminalEvidence& evidence) {
  // The journal write comes first and decides the event: done is emitted only once the outcome is
  // recorded, otherwise an error with the journal's reason. The outcome is passed as its numeric
  // value, so renumbering PiInvocationTerminalState would change what is written.
  auto recorded = turn_journal::record_turn_terminal_outcome(
      turn.services->journal(), turn.event_authority, static_cast<std::uint8_t>(outcome), evidence);
  if (recorded) {
    turn.emit(Kind::done, std::string(kPiInvocationFinished));
  } else {
    turn.emit(Kind::error, std::string(kNotDurable) + recorded.error());
  }
}

// Ends a turn as spawn_failed. Finishing the entry comes first because its result decides whether
// this call may speak for the turn: on not_finished it returns without emitting or recording
// anything.
void fail_pi_turn(const TurnContext& turn, std::string text) {
  const PiFinishAttempt attempt = finish_pi_invocation_locked(
      *turn.registry, turn.lease, PiInvocationTerminalState::spawn_failed);
  if (attempt == PiFinishAttempt::not_finished) return;
  // An unreadable registry does not stop the failure from being reported: this warning is followed
  // by the caller's text and the terminal record, so the turn still gets an ending.
  if (attempt == PiFinishAttempt::registry_unreadable) {
    turn.emit(Kind::error,
              "The Pi process registry could not be read while failing this turn; its native "
              "lease may still be held.");
  }
  turn.emit(Kind::error, std::move(text));
  record_terminal(turn, PiInvocationTerminalState::spawn_failed, empty_terminal_evidence());
}

void pi_turn_worker(const TurnContext& turn) {
  mark_turn_start(*turn.timing, "worker_start");
  shell::set_panic_context(
      {turn.event_authority.journey_id, turn.event_authority.run_id, turn.event_authority.turn_id});
  // Must be read before the run starts, since the run may add to the session file; taken later,
  // the baseline would include this turn's own output. The run and the recovery both get the same
  // value.
  const std::optional<std::string> baseline =
      read_pi_session_baseline(turn.authority.pi_session_file);
  mark_turn_start(*turn.timing, "session_baseline");
  try {
    run_pi_turn(turn, baseline);
  } catch (...) {
    const std::string shown = pi_run_stop_message(panic_text_of_current_exception());
    recover_stopped_pi_run(turn, baseline, shown);
  }
  record_turn_start_timing(turn.services->journal(), turn.authority.journey_id,
                           turn.authority.run_id, *turn.timing, kTurnStartEndedBeforeAgent);
  shell::clear_panic_context();
  // Comes last, after the run or its recovery and after the timing record, so the registry does
  // not count the worker as done while it still has events or journal entries to write.
  mark_pi_worker_done(*turn.registry, turn.lease);
}

}  // namespace tesselin::pi_runtime::turn_parts
