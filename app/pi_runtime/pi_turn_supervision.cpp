// The supervision of a started Pi: the run loop that answers Pi's dialogs, follows the
// prompt's answer and Pi's settling, ends a Pi that lingers, and the settlement that
// records the turn's outcome with its evidence.
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pi_runtime/pi_turn_parts.h"

namespace tesselin::pi_runtime::turn_parts {
namespace {

constexpr std::string_view kHandledPrompt =
    "Pi took this message as one of its own commands, so no turn ran.";
constexpr std::string_view kPromptRefused = "Pi refused the prompt.";
constexpr std::string_view kNoAnswer = "Pi provider ended without a complete assistant answer.";

// A turn Pi ended on the provider's error: the provider's words as Pi gave them come first,
// then what they mean for the turn.
std::string provider_failure_text(std::string_view words) {
  std::string text(support::trim_white_space(words));
  if (!text.empty()) {
    if (!text.ends_with('.') && !text.ends_with('!') && !text.ends_with('?')) text += '.';
    text += ' ';
  }
  text += kNoAnswer;
  return text;
}

std::optional<PiRpcResponse> take_prompt_response(PiRpcResponseWaiters& waiters,
                                                  const std::string& id) {
  std::lock_guard lock(waiters.mutex);
  const auto found = waiters.responses.find(id);
  if (found == waiters.responses.end()) return std::nullopt;
  return found->second;
}

void answer_dialogs(PiChildHandle& handle) {
  std::vector<std::string> dialogs;
  {
    std::lock_guard lock(handle.signals->dialogs_mutex);
    dialogs.swap(handle.signals->pending_dialogs);
  }
  // Nobody can answer an extension's question here: it is dismissed, and the extension
  // goes on with its answer for a dismissed dialog.
  for (const std::string& id : dialogs) (void)send_pi_line(handle, build_pi_dialog_cancel_line(id));
}

void finish_pi_turn(const TurnContext& turn, Supervision& run, PiInvocationTerminalState outcome,
                    bool settles, const std::optional<std::string>& prompt_failure) {
  run.readers.join();
  if (!settles) return;
  if (run.rpc) {
    auto entries = read_ostrel_commit_evidence(turn.authority, run.baseline);
    if (!entries) {
      turn.emit(Kind::stderr_line,
                "Could not read durable Ostrel commit evidence: " + entries.error());
    } else {
      for (std::string& text : *entries) turn.emit(Kind::stdout_line, std::move(text));
    }
  }
  if (run.ended_by_exit) {
    // Nothing of the turn finished, so it has no outcome: it was interrupted.
    if (auto interrupted = turn_journal::record_turn_interrupted_by_exit(turn.services->journal(),
                                                                         turn.event_authority);
        interrupted) {
      turn.emit(Kind::done, std::string(kPiInvocationFinished));
    } else {
      turn.emit(Kind::error, std::string(kNotDurable) + interrupted.error());
    }
    return;
  }
  TurnTerminalEvidence evidence = empty_terminal_evidence();
  const bool failed = outcome == PiInvocationTerminalState::process_died ||
                      outcome == PiInvocationTerminalState::provider_failed;
  if (outcome == PiInvocationTerminalState::completed || failed) {
    auto found = turn.durable_evidence(run.baseline);
    if (!found) {
      turn.emit(Kind::error, std::string(kNotDurable) + found.error());
      return;
    }
    evidence.pi_execution = std::move(*found);
  }
  if (failed) {
    if (auto slot = run.capture->lock()) evidence.provider_failure = **slot;
    if (!evidence.provider_failure && prompt_failure) {
      const std::string redacted = redact_key_like_tokens(*prompt_failure);
      const std::string_view kept =
          support::cut_at_bytes(redacted, turn_journal::kProviderFailureMaxBytes);
      evidence.provider_failure = turn_journal::TurnProviderFailureEvidence{
          std::string(kept), kept.size() < redacted.size()};
    }
  }
  record_terminal(turn, outcome, evidence);
}

}  // namespace

void supervise_pi_turn(const TurnContext& turn, Supervision run) {
  const PiTurnTimings& timings = turn.services->timings;
  PiChildHandle& handle = *run.handle;
  const std::string prompt_id = "prompt-" + turn.authority.run_id;
  const std::string steering_mode_id = "steering-mode-" + turn.authority.run_id;
  bool settings_given_back = false;
  std::optional<Clock::time_point> settled_at;
  // When the agent's end, or the last word of Pi's work after it, was seen.
  std::optional<Clock::time_point> ended_at;
  std::uint64_t after_run_lines = 0;
  std::optional<std::string> prompt_failure;
  bool handled = false;
  bool stdin_closed = false;
  bool completion_recorded = false;
  bool killed = false;
  bool settled = false;
  // When Pi's group was sent SIGTERM, by whatever path: after the grace, SIGKILL.
  std::optional<Clock::time_point> terminated_at;
  bool group_killed = false;

  PiInvocationTerminalState outcome = PiInvocationTerminalState::process_died;
  std::optional<std::string> message;
  for (;;) {
    if (run.rpc) {
      answer_dialogs(handle);
      // Pi saved the mode before it answered.
      if (run.settings && !settings_given_back &&
          take_prompt_response(*handle.waiters, steering_mode_id)) {
        run.settings->give_back();
        settings_given_back = true;
      }
      if (!prompt_failure && !handled) {
        if (auto response = take_prompt_response(*handle.waiters, prompt_id)) {
          if (!response->success) {
            prompt_failure = response->error.value_or(std::string(kPromptRefused));
          } else if (response->disposition == "handled") {
            handled = true;
          }
        }
      }
      const auto now = Clock::now();
      const PiTurnSignals& signals = *handle.signals;
      if (!signals.agent_ended.load()) {
        ended_at.reset();
      } else if (const std::uint64_t lines = signals.after_run_lines.load();
                 !ended_at || lines != after_run_lines) {
        ended_at = now;
        after_run_lines = lines;
      }
      // Pi settles once what it does after the run (a compaction of the session, a retry) is
      // over: that is waited for, as long as a compaction may take; an agent that ended with
      // nothing under way is taken as settled after a short wait.
      const auto wait = signals.compacting.load() || signals.retrying.load()
                            ? timings.after_run_work_limit
                            : timings.settle_after_agent_end;
      // A refused or handled prompt starts no run, so Pi never reports one settled.
      settled = pi_agent_settled(handle) || prompt_failure || handled ||
                (ended_at && now - *ended_at >= wait);
      if (settled && !settled_at) settled_at = now;
      if (settled && !stdin_closed) {
        close_pi_child_stdin(handle);
        stdin_closed = true;
      }
      if (settled && !completion_recorded && !prompt_failure && !handled &&
          cancellation_of(turn) != PiCancellationState::requested) {
        // A session that cannot be synced yet leaves the record to the turn's end, which
        // tries again and reports it.
        if (auto found = turn.durable_evidence(run.baseline); found && *found) {
          TurnTerminalEvidence evidence = empty_terminal_evidence();
          evidence.pi_execution = std::move(*found);
          completion_recorded =
              turn_journal::record_turn_terminal_outcome(
                  turn.services->journal(), turn.event_authority,
                  static_cast<std::uint8_t>(PiInvocationTerminalState::completed), evidence)
                  .has_value();
        }
      }
      if (!killed && settled && settled_at &&
          std::chrono::duration_cast<std::chrono::seconds>(now - *settled_at) >=
              timings.kill_after_settle) {
        (void)kill_pi_child(handle);
        killed = true;
        if (!terminated_at) terminated_at = now;
      }
    }
    if (!group_killed) {
      const auto now = Clock::now();
      // A cancellation and the exit have sent SIGTERM themselves.
      if (!terminated_at && (cancellation_of(turn) == PiCancellationState::requested ||
                             turn.registry->exiting.load())) {
        terminated_at = now;
      }
      if (terminated_at && now - *terminated_at >= timings.terminate_grace) {
        kill_pi_child_group(handle);
        group_killed = true;
      }
    }
    auto waited = try_wait_pi_child(handle);
    if (!waited) {
      outcome = PiInvocationTerminalState::process_died;
      message = wait_failure_text(waited.error());
      break;
    }
    if (!*waited) {
      std::this_thread::sleep_for(timings.poll);
      continue;
    }
    turn.checkpoint("exited");
    const std::uint32_t code = pi_exit_code(**waited);
    const bool cancelled = cancellation_of(turn) == PiCancellationState::requested;
    // A settled agent's turn is what its session file says, however Pi left afterwards
    // (also when it was ended for lingering).
    const bool read_evidence = code == 0 || (settled && !prompt_failure && !handled);
    const bool has_evidence =
        !cancelled && read_evidence && turn.evidence(run.baseline).has_value();
    if (cancelled) {
      // What of Pi's group outlived it on SIGTERM does not outlive the turn.
      if (!group_killed) kill_pi_child_group(handle);
      outcome = PiInvocationTerminalState::cancelled;
    } else if (completion_recorded || has_evidence) {
      outcome = PiInvocationTerminalState::completed;
    } else if (turn.registry->exiting.load()) {
      // The person quit while the turn ran: the program's exit ended Pi, which is their
      // choice and no fault of Pi's, so the turn is interrupted, not failed.
      if (!group_killed) kill_pi_child_group(handle);
      outcome = PiInvocationTerminalState::cancelled;
      run.ended_by_exit = true;
    } else {
      outcome = PiInvocationTerminalState::process_died;
      // What Pi said of the provider is all on its output once the readers are done.
      run.readers.join();
      std::optional<std::string> provider;
      if (auto slot = run.capture->lock(); slot && **slot) provider = (**slot)->message;
      if (prompt_failure) {
        message = *prompt_failure;
      } else if (handled) {
        message = std::string(kHandledPrompt);
      } else if (provider && (code == 0 || settled)) {
        outcome = PiInvocationTerminalState::provider_failed;
        message = provider_failure_text(*provider);
      } else if (code != 0) {
        message = "Pi command exited with status " + pi_exit_status_text(code);
      } else {
        message = std::string(kNoAnswer);
      }
    }
    break;
  }

  const PiFinishAttempt attempt = finish_pi_invocation_locked(*turn.registry, turn.lease, outcome);
  if (attempt == PiFinishAttempt::not_finished) {
    finish_pi_turn(turn, run, outcome, false, prompt_failure);
    return;
  }
  if (attempt == PiFinishAttempt::registry_unreadable) {
    turn.emit(Kind::error,
              "The Pi process registry could not be read while finishing this turn; its native "
              "lease may still be held.");
  }
  if (message) turn.emit(Kind::error, *message);
  finish_pi_turn(turn, run, outcome, true, prompt_failure);
}

}  // namespace tesselin::pi_runtime::turn_parts
