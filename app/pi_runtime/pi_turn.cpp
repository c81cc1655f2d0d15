/*
 * Starts a turn of Pi: checks the request, reserves a slot in the registry, admits the turn to the
 * journal and hands it to a worker thread. Once the slot is reserved, a failure has to undo what
 * was done so far, and how depends on whether the journal has already admitted the turn. The
 * registry lock is taken anew for each short step and is not held while the thread is started. The
 * small functions before it turn refusals, exit codes and panic texts into messages.
 */
#include "pi_runtime/pi_turn.h"

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "pi_runtime/pi_turn_parts.h"

namespace tesselin::pi_runtime {
namespace {

using turn_parts::CountedThreadBody;
using turn_parts::Kind;
using turn_parts::pi_turn_worker;
using turn_parts::record_terminal;
using turn_parts::TurnContext;

// Counts Unicode scalars, not bytes; the marker added after a cut comes on top.
constexpr std::size_t kRunStopMaxScalars = 2048;

std::string_view refusal_text(PiReservationRefusal refusal) {
  switch (refusal) {
    case PiReservationRefusal::conversation_busy:
      return "This conversation already has an active or finalizing Pi invocation.";
    case PiReservationRefusal::journey_share_full:
      return "This Journey is already running as much work as it can at once.";
    case PiReservationRefusal::global_capacity_full:
      return "The global Pi process capacity is occupied.";
  }
  // Reached just for a value outside the enumeration. Without a `default`, a compiler can warn
  // when a new refusal has no case.
  return "The global Pi process capacity is occupied.";
}

}  // namespace

std::string pi_exit_status_text(std::uint32_t code) {
  // Codes with the top bit set are written in hex: 0xC0000005 gives "exit code: 0xc0000005", while
  // 1 gives "exit code: 1". Eight hex digits and the closing zero fit the buffer.
  if ((code & 0x8000'0000U) != 0) {
    char text[16];
    std::snprintf(text, sizeof text, "%x", code);
    return std::string("exit code: 0x") + text;
  }
  return "exit code: " + std::to_string(code);
}

// A negative code wraps around: -1 becomes 0xffffffff and is then written in hex.
std::uint32_t pi_exit_code(const platform::ExitStatus& status) {
  return static_cast<std::uint32_t>(status.code);
}

std::string pi_run_stop_message(std::string_view panic_text) {
  const std::string valid = support::to_valid_utf8_lossy(panic_text);
  // A view into `valid`, which must live until the text is copied below. A text of 2,049 scalars
  // keeps 2,048 and gets the marker; one of 2,048 is returned unchanged.
  const std::string_view kept = support::cut_at_scalars(valid, kRunStopMaxScalars);
  if (kept.size() == valid.size()) return valid;
  return std::string(kept) + " [\u2026]";
}

support::Result<void, std::string> start_pi_invocation(
    std::shared_ptr<const PiTurnServices> services, PiProcessState& registry,
    CompactionState& compaction, PiTurnRequest request) {
  // Created before the checks, so that their time is part of the measured start.
  auto timing = std::make_shared<TurnStartTiming>();
  // Trimmed for this test alone; the prompt goes on with its blanks.
  if (support::trim_white_space(request.prompt).empty()) {
    return std::unexpected(std::string(kPiPromptEmpty));
  }
  if (auto checked = check_provider_command(request.config); !checked) return checked;
  if (auto checked = check_provider_args(request.config); !checked) return checked;
  // Without a verifier no authority can be confirmed, so the turn is refused instead of started
  // unchecked.
  if (!services->verify_run_authority) {
    return std::unexpected(std::string("Turn no longer matches the active dedicated generation."));
  }
  if (auto verified = services->verify_run_authority(request.authority); !verified) return verified;

  TurnContext turn;
  turn.services = services;
  // A plain pointer that the worker's copy of the turn carries too, so the registry state must
  // outlive the worker.
  turn.registry = &registry;
  turn.prompt = std::move(request.prompt);
  turn.config = request.config;
  turn.authority = request.authority;
  turn.event_authority = turn_journal::turn_journal_authority_from_run(request.authority);
  turn.timing = timing;
  turn.started_at = std::chrono::system_clock::now();

  {
    // The block ends the lock early, because the failure path below locks the registry again. Once
    // the lease is taken, no return may skip giving it back or handing it to the worker.
    auto guard = registry.registry.lock();
    if (!guard) return std::unexpected(std::string("Could not reserve the Pi process registry."));
    auto lease = reserve_pi_invocation_slot(**guard, request.authority, request.config);
    if (!lease) return std::unexpected(std::string(refusal_text(lease.error())));
    turn.lease = std::move(*lease);
  }

  // Collects the first failure instead of returning, so that every path after the reservation
  // passes through the cleanup.
  std::optional<std::string> failure;
  bool after_journal = false;
  if (compaction_in_flight(compaction, turn.authority.journey_id, turn.authority.thread_id)) {
    failure = "A compaction is in flight for this conversation; send after it completes.";
  } else if (services->probe_delivery_reconciliation) {
    if (auto probed = services->probe_delivery_reconciliation(turn.authority.journey_id); !probed) {
      failure = probed.error();
    }
  }
  if (!failure) {
    if (auto admitted =
            turn_journal::admit_turn_journal_record(services->journal(), turn.authority);
        !admitted) {
      failure = turn_journal::describe_turn_journal_full(admitted.error());
    }
  }
  if (!failure) {
    mark_turn_start(*timing, "admission");
    const std::string name = "tesselin-pi-" + turn.authority.journey_id;
    const PiInvocationLease lease = turn.lease;
    // Counted from before it starts, so no moment of the worker is unaccounted for.
    std::function<void()> body =
        CountedThreadBody{registry.turn_threads.enter(), [turn = turn]() { pi_turn_worker(turn); }};
    support::Result<void, std::string> started;
    // A thread starter given by the services takes the place of the platform's.
    if (services->start_thread) {
      started = services->start_thread(name, body);
    } else if (auto status = platform::start_named_thread(name, body); !status) {
      started = std::unexpected(status.error().context.empty() ? status.error().code
                                                               : status.error().context);
    }
    // The worker has its own copy of the turn and now answers for the lease.
    if (started) return {};
    failure = started.error();
    after_journal = true;
  }

  // True when this call has to report the end of the turn: either it finished the entry itself or
  // the registry could not be locked. If the entry was already finished elsewhere, it stays false
  // and no second end is recorded.
  bool settle = false;
  {
    auto guard = registry.registry.lock();
    if (!guard) {
      settle = true;
    } else {
      settle = finish_pi_invocation_entry(**guard, turn.lease,
                                          PiInvocationTerminalState::spawn_failed) ==
               PiFinishOutcome::finished;
      // No worker runs for this lease, so the entry must not go on claiming one.
      if (auto entry = lookup_pi_invocation(**guard, turn.lease)) (*entry)->worker_active = false;
    }
  }
  // Before admission the journal holds nothing to close, so the entry is simply removed and the
  // caller gets the reason.
  if (!after_journal) {
    auto guard = registry.registry.lock();
    if (!guard || !release_pi_invocation_entry(**guard, turn.lease)) {
      return std::unexpected(
          std::string("Pi invocation admission failed and its native reservation could not be "
                      "released."));
    }
    return std::unexpected("Pi invocation admission failed: " + *failure);
  }
  // After admission the turn needs an end in the record. The detailed reason goes out as an event,
  // while the caller gets the general text below.
  if (settle) {
    turn.emit(Kind::error, "Could not start Pi worker: " + *failure);
    record_terminal(turn, PiInvocationTerminalState::spawn_failed, empty_terminal_evidence());
  }
  return std::unexpected(std::string("Could not start the local Pi worker."));
}

}  // namespace tesselin::pi_runtime
