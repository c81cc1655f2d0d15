/*
 * Serves three requests against one turn's registry entry, addressed by journey id and run id:
 * settling it after Pi's exit, cancelling it, and releasing it. The first two copy the turn's
 * authority out under the registry lock, then write the journal and tell the page with the lock
 * dropped. Their order differs: cancelling writes its intent to the journal before it marks the
 * entry, while settling finishes the entry first and records the outcome after. Releasing touches
 * the registry alone.
 */
#include "pi_runtime/pi_turn_control.h"

#include <nlohmann/json.hpp>

#include "pi_runtime/pi_process_event.h"
#include "pi_runtime/pi_rpc_channel.h"
#include "pi_runtime/pi_turn.h"

namespace tesselin::pi_runtime {
namespace {

constexpr std::string_view kRegistryUnavailable = "Could not access the Pi process registry.";

// A missing exit status becomes a JSON null, so the front end finds all four keys in every answer.
nlohmann::ordered_json reap_result(std::string_view journey_id, std::string_view run_id,
                                   std::string_view status,
                                   const std::optional<std::string>& exit_status) {
  nlohmann::ordered_json result = nlohmann::ordered_json::object();
  result["journeyId"] = journey_id;
  result["runId"] = run_id;
  result["status"] = status;
  result["exitStatus"] = exit_status ? nlohmann::ordered_json(*exit_status) : nullptr;
  return result;
}

}  // namespace

support::Result<nlohmann::ordered_json, std::string> reap_exited_pi_child(
    PiProcessState& state, platform::WindowShell& shell,
    const turn_journal::TurnJournalAccess& journal, std::string_view journey_id,
    std::string_view run_id) {
  const PiInvocationLease lease{std::string(journey_id), std::string(run_id)};
  std::string exit_text;
  turn_journal::TurnJournalAuthority authority;
  {
    auto registry = state.registry.lock();
    if (!registry) return std::unexpected(std::string(kRegistryUnavailable));
    // The ids are looked for in the snapshot first, so an unknown pair gets the fixed sentence
    // below; the lookup after it gives access to the entry itself and has failure texts of its
    // own.
    const auto snapshot = snapshot_pi_leases(**registry);
    bool listed = false;
    for (const auto& record : snapshot["entries"]) {
      if (record["authority"]["journeyId"] == journey_id &&
          record["authority"]["runId"] == run_id) {
        listed = true;
        break;
      }
    }
    if (!listed) {
      return std::unexpected(
          std::string("The targeted Pi invocation does not exist or was replaced."));
    }
    auto entry = lookup_pi_invocation(**registry, lease);
    if (!entry) return std::unexpected(std::string(find_targeted_pi_invocation(entry.error())));
    PiInvocationEntry& found = **entry;
    // Copied while the lock is held, because the events and the journal record below are made
    // after the entry can no longer be read.
    authority = turn_journal::turn_journal_authority_from_run(found.authority);
    // An entry that is still open but in another phase than running, or that has no child, gets
    // this answer too, not only one with an outcome.
    if (found.terminal != PiInvocationTerminalState::open ||
        found.lease_phase != PiLeasePhase::running || !found.child) {
      return reap_result(journey_id, run_id, "already_terminal", std::nullopt);
    }
    // The turn's worker settles the turn itself once it sees the exit, with the evidence Pi
    // left; a reap meanwhile would record the turn as died in its place.
    if (found.worker_active) {
      return reap_result(journey_id, run_id, "child_still_running", std::nullopt);
    }
    std::optional<platform::ExitStatus> exited;
    {
      // Only tried, since the registry lock is held here: waiting for a thread that has the
      // child's state would hold up everyone who needs the registry. A busy child is therefore an
      // error, not a wait.
      auto child = found.child->state.try_lock();
      if (!child) {
        return std::unexpected(std::string("Could not access the targeted Pi child process."));
      }
      exited = (*child)->process.try_wait();
    }
    if (!exited) return reap_result(journey_id, run_id, "child_still_running", std::nullopt);
    // Finishing the entry decides who settles the turn: any other outcome leaves here, before an
    // event is sent or the journal is written.
    if (finish_pi_invocation_entry(**registry, lease, PiInvocationTerminalState::process_died) !=
        PiFinishOutcome::finished) {
      return reap_result(journey_id, run_id, "already_terminal", std::nullopt);
    }
    // A Pi killed by signal 9 has the code 128 + 9 = 137, and the text becomes "exit code: 137".
    exit_text = pi_exit_status_text(pi_exit_code(*exited));
  }
  emit_pi_process_event(shell, authority, PiProcessEventKind::error,
                        "Pi command exited with status " + exit_text +
                            " and its lease was never released; reaped at the Navigator's "
                            "request.");
  // The session file is not read here, so the evidence is empty. The page gets "done" only once
  // the journal has the outcome; a failed write is told by an error event, and the answer is still
  // "reaped", as the entry is finished by then.
  auto recorded = turn_journal::record_turn_terminal_outcome(
      journal, authority, static_cast<std::uint8_t>(PiInvocationTerminalState::process_died),
      empty_terminal_evidence());
  if (recorded) {
    emit_pi_process_event(shell, authority, PiProcessEventKind::done,
                          std::string(kPiInvocationFinished));
  } else {
    emit_pi_process_event(
        shell, authority, PiProcessEventKind::error,
        "Terminal turn evidence was not durable; native lease retained: " + recorded.error());
  }
  return reap_result(journey_id, run_id, "reaped", exit_text);
}

// Takes the registry lock twice with the journal write between them, so the entry is looked up
// anew the second time: it may have been finished or replaced meanwhile.
support::Result<void, std::string> cancel_pi_invocation(
    PiProcessState& state, platform::WindowShell& shell,
    const turn_journal::TurnJournalAccess& journal, std::string_view journey_id,
    std::string_view run_id) {
  const PiInvocationLease lease{std::string(journey_id), std::string(run_id)};
  std::optional<turn_journal::TurnJournalAuthority> authority;
  {
    auto registry = state.registry.lock();
    if (!registry) return std::unexpected(std::string(kRegistryUnavailable));
    for (const auto& [key, entry] : (*registry)->invocations) {
      if (entry.authority.journey_id == journey_id && entry.authority.run_id == run_id) {
        authority = turn_journal::turn_journal_authority_from_run(entry.authority);
        break;
      }
    }
  }
  if (!authority) {
    return std::unexpected(
        std::string("The targeted Pi invocation does not exist or was replaced."));
  }
  // The intent comes before the mark and the kill: when the journal refuses it, the entry is
  // untouched and Pi runs on.
  if (auto intent = turn_journal::record_turn_cancellation_intent(journal, *authority); !intent) {
    return intent;
  }
  std::shared_ptr<PiChildHandle> child;
  {
    auto registry = state.registry.lock();
    if (!registry) return std::unexpected(std::string(kRegistryUnavailable));
    auto entry = lookup_pi_invocation(**registry, lease);
    if (!entry) return std::unexpected(std::string(find_targeted_pi_invocation(entry.error())));
    PiInvocationEntry& found = **entry;
    if (found.terminal != PiInvocationTerminalState::open ||
        found.lease_phase == PiLeasePhase::finalizing) {
      return std::unexpected(
          std::string(find_targeted_pi_invocation(PiLookupFailure::not_running)));
    }
    // A repeated cancel ends here, before the kill and the event, so one entry gets at most one
    // "cancelled" event from this function.
    if (found.cancellation == PiCancellationState::requested) return {};
    found.cancellation = PiCancellationState::requested;
    // Without a child the mark alone is enough: run_pi_turn gets it back from attach_pi_child and
    // ends Pi there, before a prompt is sent.
    if (found.child) {
      auto running = running_pi_child(**registry, lease);
      if (!running) {
        return std::unexpected(std::string(find_targeted_pi_invocation(running.error())));
      }
      // The shared handle keeps the child's state alive past the lock, so the kill below does not
      // hold up the registry.
      child = std::move(*running);
    }
  }
  if (child) {
    if (auto killed = kill_pi_child(*child); !killed) {
      return std::unexpected(kill_failure_text(killed.error()));
    }
  }
  emit_pi_process_event(shell, *authority, PiProcessEventKind::cancelled,
                        "Pi invocation cancelled.");
  return {};
}

support::Result<nlohmann::ordered_json, std::string> release_pi_invocation_lease(
    PiProcessState& state, std::string_view journey_id, std::string_view run_id) {
  auto registry = state.registry.lock();
  if (!registry) return std::unexpected(std::string(kRegistryUnavailable));
  // A repeat is a success with its own status, so the front end may release twice; a failure means
  // the lookup or the release was refused.
  auto released = release_pi_invocation_entry(
      **registry, PiInvocationLease{std::string(journey_id), std::string(run_id)});
  if (!released) return std::unexpected(std::string(find_targeted_pi_invocation(released.error())));
  nlohmann::ordered_json result = nlohmann::ordered_json::object();
  result["journeyId"] = journey_id;
  result["runId"] = run_id;
  result["status"] = *released == PiReleaseOutcome::released ? "released" : "already_released";
  return result;
}

}  // namespace tesselin::pi_runtime
