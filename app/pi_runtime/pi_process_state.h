// The Pi process registry behind its lock: one entry per conversation thread from a turn's
// admission until its lease is released, bounded to one per thread, three per Journey and
// four in all. Every operation below, unless it says otherwise, takes the registry as locked
// by the caller and returns at once.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "pi_runtime/compaction_state.h"
#include "pi_runtime/provider_config.h"
#include "platform/poisonable_mutex.h"
#include "platform/work_latch.h"
#include "support/result.h"
#include "turn_journal/records.h"
#include "turn_journal/run_authority.h"

namespace tesselin::pi_runtime {

struct PiChildHandle;  // pi_rpc_channel.h

inline constexpr std::size_t kPiGlobalProcessLimit = 4;
inline constexpr std::size_t kPiJourneyWorkspaceShare = 3;

enum class PiLeasePhase : std::uint8_t { reserved, running, finalizing };
enum class PiProcessCapacityState : std::uint8_t { reserved, running, released };
enum class PiCancellationState : std::uint8_t { none, requested };
// The codes 1 to 5 are the end kinds the turn journal's terminal record takes.
enum class PiInvocationTerminalState : std::uint8_t {
  open = 0,
  completed = 1,
  cancelled = 2,
  spawn_failed = 3,
  process_died = 4,
  provider_failed = 5,
};
enum class PiChildLiveness : std::uint8_t { running, exited, absent, unknown };

std::string_view to_json_name(PiLeasePhase value);
std::string_view to_json_name(PiProcessCapacityState value);
std::string_view to_json_name(PiCancellationState value);
std::string_view to_json_name(PiInvocationTerminalState value);
std::string_view to_json_name(PiChildLiveness value);

struct PiInvocationEntry {
  turn_journal::RunAuthority authority;
  ProviderConfig config;
  std::shared_ptr<PiChildHandle> child;
  PiCancellationState cancellation = PiCancellationState::none;
  PiProcessCapacityState capacity = PiProcessCapacityState::reserved;
  PiLeasePhase lease_phase = PiLeasePhase::reserved;
  PiInvocationTerminalState terminal = PiInvocationTerminalState::open;
  // True from the reservation of a turn until its worker has written its last record (or
  // never started). Reaping must not settle a turn whose worker is still settling it.
  bool worker_active = false;

  // Lease phase finalizing, capacity released and terminal state set, all three together.
  bool finished() const;
};

struct PiInvocationLease {
  std::string journey_id;
  std::string run_id;
  friend bool operator==(const PiInvocationLease&, const PiInvocationLease&) = default;
};

struct PiInvocationRegistry {
  // Runs whose entries were removed, oldest first, at most 2 x limit of them.
  std::deque<std::pair<std::string, std::string>> released_history;
  // By "<journeyId>|<threadId>".
  std::map<std::string, PiInvocationEntry> invocations;
  std::size_t limit = kPiGlobalProcessLimit;
  std::size_t process_capacity_in_use = 0;
};

struct PiProcessState {
  platform::PoisonableMutex<PiInvocationRegistry> registry;
  // Every turn's worker and output readers, from the moment the worker is started until
  // the last of them has let go of what it uses (this state, the journal's stripes, the
  // window shell): the exit waits for them before it tears those down.
  platform::WorkLatch turn_threads;
  // Set by the exit once it has asked the children to end: a Pi that does not end on
  // SIGTERM is then killed after the turn's grace, and no new one gets its prompt.
  std::atomic<bool> exiting{false};
};

enum class PiLookupFailure { missing, replaced, not_running, not_ready_for_cleanup };
enum class PiReservationRefusal { conversation_busy, journey_share_full, global_capacity_full };
enum class PiFinishAttempt { finished, not_finished, registry_unreadable };
enum class PiFinishOutcome { finished, already_terminal, missing };
enum class PiReleaseOutcome { released, already_released };

// "The targeted Pi invocation ..." sentences.
std::string_view find_targeted_pi_invocation(PiLookupFailure failure);

std::string pi_invocation_key(std::string_view journey_id, std::string_view thread_id);

support::Result<PiInvocationLease, PiReservationRefusal> reserve_pi_invocation_slot(
    PiInvocationRegistry& registry, turn_journal::RunAuthority authority, ProviderConfig config);

PiFinishOutcome finish_pi_invocation_entry(PiInvocationRegistry& registry,
                                           const PiInvocationLease& lease,
                                           PiInvocationTerminalState terminal);

// Takes and releases the registry lock itself.
PiFinishAttempt finish_pi_invocation_locked(PiProcessState& state, const PiInvocationLease& lease,
                                            PiInvocationTerminalState terminal);

// The entry's cancellation state once the child is attached; the handle is dropped on failure.
support::Result<PiCancellationState, PiLookupFailure> attach_pi_child(
    PiInvocationRegistry& registry, const PiInvocationLease& lease,
    std::shared_ptr<PiChildHandle> child);

support::Result<std::shared_ptr<PiChildHandle>, PiLookupFailure> running_pi_child(
    PiInvocationRegistry& registry, const PiInvocationLease& lease);

support::Result<PiCancellationState, PiLookupFailure> pi_cancellation_state(
    PiInvocationRegistry& registry, const PiInvocationLease& lease);

support::Result<PiInvocationEntry*, PiLookupFailure> lookup_pi_invocation(
    PiInvocationRegistry& registry, const PiInvocationLease& lease);

struct PiKeyLookup {
  std::optional<std::string> key;
  bool replaced = false;
};
PiKeyLookup find_pi_invocation_key(const PiInvocationRegistry& registry,
                                   std::string_view journey_id, std::string_view run_id);

support::Result<PiReleaseOutcome, PiLookupFailure> release_pi_invocation_entry(
    PiInvocationRegistry& registry, const PiInvocationLease& lease);

void evict_finished_pi_invocation(PiInvocationRegistry& registry, const std::string& key);
void remember_released_pi_run(PiInvocationRegistry& registry,
                              std::pair<std::string, std::string> run);

// Marks that the turn's worker has done its last write (or will never run). A turn whose
// worker is still at work must be left to it by reaping.
void mark_pi_worker_done(PiProcessState& state, const PiInvocationLease& lease);
bool pi_worker_active(PiInvocationRegistry& registry, const PiInvocationLease& lease);

struct LivePiChild {
  std::string journey_id;
  std::string run_id;
  std::shared_ptr<PiChildHandle> child;
};

// The running entries that hold a child and are still open, by Journey id and then run id,
// at most the registry's limit of them.
std::vector<LivePiChild> list_live_pi_children(const PiInvocationRegistry& registry);

// Tries the child's lock without waiting: a held or poisoned lock, or an error, is
// "unknown".
PiChildLiveness probe_pi_child_liveness(const std::shared_ptr<PiChildHandle>& child);

// The capacity snapshot: every entry, sorted by Journey id then thread id, at most limit
// of them. The probed form asks each child whether it still runs; the other says
// "unknown" for an entry with a child.
nlohmann::ordered_json snapshot_pi_leases(const PiInvocationRegistry& registry);
nlohmann::ordered_json snapshot_pi_leases_probed(const PiInvocationRegistry& registry);

// True only when the registry holds no entry at all; a poisoned registry counts as busy.
// Takes the lock itself.
bool pi_registry_is_idle(PiProcessState& state);

// Takes the compaction lock itself; a poisoned one counts as a compaction in flight.
bool compaction_in_flight(CompactionState& state, std::string_view journey_id,
                          std::string_view thread_id);

// No output, no execution evidence, no provider failure, captured now.
turn_journal::TurnTerminalEvidence empty_terminal_evidence();

}  // namespace tesselin::pi_runtime
