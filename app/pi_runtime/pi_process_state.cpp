/*
 * Tracks Pi invocations from admission to cleanup with a map of entries, a count of capacity in
 * use and a short history of removed runs. A turn moves one way: a reservation creates its entry,
 * attaching a child makes it running, finishing gives the capacity back, and a release or a later
 * reservation removes the entry. Callers hold a lease of Journey id and run id, which is resolved
 * to an entry afresh each time, so a lease that outlives its entry gets a failure. The remaining
 * functions turn that state into snapshots, child lists, texts and idle checks.
 */
#include "pi_runtime/pi_process_state.h"

#include <algorithm>
#include <tuple>

#include <nlohmann/json.hpp>

#include "pi_runtime/pi_rpc_channel.h"
#include "support/time.h"
#include "turn_journal/run_journal.h"

namespace tesselin::pi_runtime {

// Reservation, eviction and release all rely on this test before they drop an entry.
// finish_pi_invocation_entry sets the three fields together, so an entry is never seen half
// finished under the registry lock.
bool PiInvocationEntry::finished() const {
  return lease_phase == PiLeasePhase::finalizing && capacity == PiProcessCapacityState::released &&
         terminal != PiInvocationTerminalState::open;
}

std::string_view to_json_name(PiLeasePhase value) {
  switch (value) {
    case PiLeasePhase::reserved:
      return "reserved";
    case PiLeasePhase::running:
      return "running";
    case PiLeasePhase::finalizing:
      return "finalizing";
  }
  // Reached only by a value outside the enumerators, since the switch returns for each of them;
  // the same holds for the fallbacks below.
  return "reserved";
}

std::string_view to_json_name(PiProcessCapacityState value) {
  switch (value) {
    case PiProcessCapacityState::reserved:
      return "reserved";
    case PiProcessCapacityState::running:
      return "running";
    case PiProcessCapacityState::released:
      return "released";
  }
  return "reserved";
}

std::string_view to_json_name(PiCancellationState value) {
  return value == PiCancellationState::requested ? "requested" : "none";
}

std::string_view to_json_name(PiInvocationTerminalState value) {
  switch (value) {
    case PiInvocationTerminalState::open:
      return "open";
    case PiInvocationTerminalState::completed:
      return "completed";
    case PiInvocationTerminalState::cancelled:
      return "cancelled";
    case PiInvocationTerminalState::spawn_failed:
      return "spawn_failed";
    case PiInvocationTerminalState::process_died:
      return "process_died";
    case PiInvocationTerminalState::provider_failed:
      return "provider_failed";
  }
  return "open";
}

std::string_view to_json_name(PiChildLiveness value) {
  switch (value) {
    case PiChildLiveness::running:
      return "running";
    case PiChildLiveness::exited:
      return "exited";
    case PiChildLiveness::absent:
      return "absent";
    case PiChildLiveness::unknown:
      return "unknown";
  }
  return "unknown";
}

// Looks nothing up, whatever the name suggests: it only turns a failure that a lookup has already
// given into its sentence.
std::string_view find_targeted_pi_invocation(PiLookupFailure failure) {
  switch (failure) {
    case PiLookupFailure::missing:
      return "The targeted Pi invocation does not exist.";
    case PiLookupFailure::replaced:
      return "The targeted Pi invocation was replaced by another run.";
    case PiLookupFailure::not_running:
      return "The targeted Pi invocation is not running.";
    case PiLookupFailure::not_ready_for_cleanup:
      return "The targeted Pi invocation is not ready for lease cleanup.";
  }
  return "The targeted Pi invocation does not exist.";
}

// Journey "a" and thread "t1" give "a|t1". The run id is no part of the key, which is what limits
// a thread to one entry.
std::string pi_invocation_key(std::string_view journey_id, std::string_view thread_id) {
  std::string key(journey_id);
  key += '|';
  key += thread_id;
  return key;
}

// The checks for a busy thread, the Journey's share and the global capacity all come before the
// first eviction, so a request refused by them leaves the finished entries where they were.
support::Result<PiInvocationLease, PiReservationRefusal> reserve_pi_invocation_slot(
    PiInvocationRegistry& registry, turn_journal::RunAuthority authority, ProviderConfig config) {
  const std::string key = pi_invocation_key(authority.journey_id, authority.thread_id);
  bool replace_finished = false;
  if (auto found = registry.invocations.find(key); found != registry.invocations.end()) {
    if (!found->second.finished()) return std::unexpected(PiReservationRefusal::conversation_busy);
    replace_finished = true;
  }
  // Finished entries are left out, so a Journey with two open turns and one finished entry counts
  // 2 and may still reserve its third.
  const auto journey_unfinished =
      std::ranges::count_if(registry.invocations, [&](const auto& item) {
        return item.second.authority.journey_id == authority.journey_id && !item.second.finished();
      });
  if (static_cast<std::size_t>(journey_unfinished) >= kPiJourneyWorkspaceShare) {
    return std::unexpected(PiReservationRefusal::journey_share_full);
  }
  // Counts reservations as well as attached children: a slot is taken before the process exists
  // and is given back only by finishing.
  if (registry.process_capacity_in_use >= registry.limit) {
    return std::unexpected(PiReservationRefusal::global_capacity_full);
  }
  // The old entry must be gone before the emplace below, which would leave an existing key
  // untouched and drop the new entry. Evicting it also records the old run, so a late release of
  // it still succeeds.
  if (replace_finished) evict_finished_pi_invocation(registry, key);
  // The capacity count covers open turns only, while the map also holds finished ones that wait
  // for release. With a limit of 4, four finished entries and nothing in use, one is evicted and
  // the new entry brings the size back to 4.
  while (registry.invocations.size() >= registry.limit) {
    // std::map orders keys byte-wise, a prefix first: the first finished one is the least.
    auto oldest = std::ranges::find_if(registry.invocations,
                                       [](const auto& item) { return item.second.finished(); });
    if (oldest == registry.invocations.end()) {
      return std::unexpected(PiReservationRefusal::global_capacity_full);
    }
    // The key passed is a reference into the very node that is erased. That works because the
    // callee uses it only to find the entry, before the erase.
    evict_finished_pi_invocation(registry, oldest->first);
  }
  // The ids are copied here because the authority is moved into the entry two lines further on.
  PiInvocationLease lease{authority.journey_id, authority.run_id};
  PiInvocationEntry entry;
  entry.authority = std::move(authority);
  entry.config = std::move(config);
  // Set already at the reservation, so that there is no gap between admission and the worker's
  // start in which the turn looks abandoned. mark_pi_worker_done clears it.
  entry.worker_active = true;
  registry.invocations.emplace(key, std::move(entry));
  registry.process_capacity_in_use += 1;
  return lease;
}

// A linear scan, because the map is keyed by thread and a lease knows only its run. Another run of
// the same Journey, on whatever thread, sets the replaced flag: with only "a|t1" holding run r1, a
// search for a and r0 reads as replaced, and one for b and r1 finds neither key nor flag.
PiKeyLookup find_pi_invocation_key(const PiInvocationRegistry& registry,
                                   std::string_view journey_id, std::string_view run_id) {
  PiKeyLookup lookup;
  for (const auto& [key, entry] : registry.invocations) {
    if (entry.authority.journey_id != journey_id) continue;
    if (entry.authority.run_id == run_id) {
      lookup.key = key;
      // An earlier entry of the same Journey may have set the flag before the match came up.
      lookup.replaced = false;
      return lookup;
    }
    lookup.replaced = true;
  }
  return lookup;
}

// The pointer leads into the map. Inserting or erasing other entries leaves it valid, but it must
// not be used after this entry is erased or the registry lock is let go.
support::Result<PiInvocationEntry*, PiLookupFailure> lookup_pi_invocation(
    PiInvocationRegistry& registry, const PiInvocationLease& lease) {
  const PiKeyLookup found = find_pi_invocation_key(registry, lease.journey_id, lease.run_id);
  if (!found.key) {
    return std::unexpected(found.replaced ? PiLookupFailure::replaced : PiLookupFailure::missing);
  }
  return &registry.invocations.at(*found.key);
}

PiFinishOutcome finish_pi_invocation_entry(PiInvocationRegistry& registry,
                                           const PiInvocationLease& lease,
                                           PiInvocationTerminalState terminal) {
  // Open is no end state, so the request is turned down before the lookup and changes nothing,
  // even for an unknown lease.
  if (terminal == PiInvocationTerminalState::open) return PiFinishOutcome::already_terminal;
  auto entry = lookup_pi_invocation(registry, lease);
  if (!entry) return PiFinishOutcome::missing;
  PiInvocationEntry& found = **entry;
  if (found.terminal != PiInvocationTerminalState::open) return PiFinishOutcome::already_terminal;
  // The second test keeps the unsigned count from wrapping below zero. The slot goes back once per
  // entry, since a second finish has already returned above.
  if (found.capacity != PiProcessCapacityState::released && registry.process_capacity_in_use > 0) {
    registry.process_capacity_in_use -= 1;
  }
  // Gives up only the registry's share of the handle; a caller that got one from running_pi_child
  // keeps the child object alive.
  found.child.reset();
  found.capacity = PiProcessCapacityState::released;
  found.lease_phase = PiLeasePhase::finalizing;
  found.terminal = terminal;
  return PiFinishOutcome::finished;
}

// An unknown lease and an already ended one both come back as not_finished here; only a lock that
// could not be taken is told apart.
PiFinishAttempt finish_pi_invocation_locked(PiProcessState& state, const PiInvocationLease& lease,
                                            PiInvocationTerminalState terminal) {
  auto registry = state.registry.lock();
  if (!registry) return PiFinishAttempt::registry_unreadable;
  return finish_pi_invocation_entry(**registry, lease, terminal) == PiFinishOutcome::finished
             ? PiFinishAttempt::finished
             : PiFinishAttempt::not_finished;
}

support::Result<PiCancellationState, PiLookupFailure> attach_pi_child(
    PiInvocationRegistry& registry, const PiInvocationLease& lease,
    std::shared_ptr<PiChildHandle> child) {
  auto entry = lookup_pi_invocation(registry, lease);
  if (!entry) return std::unexpected(entry.error());
  PiInvocationEntry& found = **entry;
  // A child is attached once, and only to an entry still in its reserved phase. A turn that
  // finished while its child was being spawned is refused here, and the caller has to deal with
  // the process.
  if (found.terminal != PiInvocationTerminalState::open ||
      found.lease_phase != PiLeasePhase::reserved) {
    return std::unexpected(PiLookupFailure::not_running);
  }
  found.child = std::move(child);
  // The count of capacity in use stays as it is, because the reservation has already taken the
  // slot.
  found.capacity = PiProcessCapacityState::running;
  found.lease_phase = PiLeasePhase::running;
  // A cancellation may have been requested while there was no child to stop, so the caller learns
  // of it at the moment there is one.
  return found.cancellation;
}

support::Result<std::shared_ptr<PiChildHandle>, PiLookupFailure> running_pi_child(
    PiInvocationRegistry& registry, const PiInvocationLease& lease) {
  auto entry = lookup_pi_invocation(registry, lease);
  if (!entry) return std::unexpected(entry.error());
  const PiInvocationEntry& found = **entry;
  if (found.terminal != PiInvocationTerminalState::open ||
      found.lease_phase != PiLeasePhase::running || !found.child) {
    return std::unexpected(PiLookupFailure::not_running);
  }
  // Returned as a shared handle so the caller can work on the child after letting go of the
  // registry lock.
  return found.child;
}

support::Result<PiCancellationState, PiLookupFailure> pi_cancellation_state(
    PiInvocationRegistry& registry, const PiInvocationLease& lease) {
  auto entry = lookup_pi_invocation(registry, lease);
  if (!entry) return std::unexpected(entry.error());
  return (*entry)->cancellation;
}

// Releasing twice is harmless to the caller: the first call erases a finished entry, and later
// ones find the run in the history. Once the history has dropped it, the answer becomes missing or
// replaced.
support::Result<PiReleaseOutcome, PiLookupFailure> release_pi_invocation_entry(
    PiInvocationRegistry& registry, const PiInvocationLease& lease) {
  const PiKeyLookup found = find_pi_invocation_key(registry, lease.journey_id, lease.run_id);
  if (found.key) {
    if (!registry.invocations.at(*found.key).finished()) {
      return std::unexpected(PiLookupFailure::not_ready_for_cleanup);
    }
    registry.invocations.erase(*found.key);
    remember_released_pi_run(registry, {lease.journey_id, lease.run_id});
    return PiReleaseOutcome::released;
  }
  // Asked before the replaced flag is looked at, so a released run reads as already released even
  // when its Journey has newer runs.
  const bool remembered =
      std::ranges::find(registry.released_history,
                        std::pair<std::string, std::string>{lease.journey_id, lease.run_id}) !=
      registry.released_history.end();
  if (remembered) return PiReleaseOutcome::already_released;
  return std::unexpected(found.replaced ? PiLookupFailure::replaced : PiLookupFailure::missing);
}

void evict_finished_pi_invocation(PiInvocationRegistry& registry, const std::string& key) {
  auto found = registry.invocations.find(key);
  if (found == registry.invocations.end() || !found->second.finished()) return;
  // The ids are copied out before the erase destroys the entry that holds them.
  auto run = std::pair{found->second.authority.journey_id, found->second.authority.run_id};
  registry.invocations.erase(found);
  remember_released_pi_run(registry, std::move(run));
}

void remember_released_pi_run(PiInvocationRegistry& registry,
                              std::pair<std::string, std::string> run) {
  // A run already in the history keeps its place and is not moved to the newest end.
  if (std::ranges::find(registry.released_history, run) == registry.released_history.end()) {
    registry.released_history.push_back(std::move(run));
  }
  // With a limit of 4 the history holds 8 runs; the ninth pushes out the oldest.
  while (registry.released_history.size() > 2 * registry.limit) {
    registry.released_history.pop_front();
  }
}

void mark_pi_worker_done(PiProcessState& state, const PiInvocationLease& lease) {
  auto registry = state.registry.lock();
  if (!registry) return;
  if (auto entry = lookup_pi_invocation(**registry, lease)) (*entry)->worker_active = false;
}

bool pi_worker_active(PiInvocationRegistry& registry, const PiInvocationLease& lease) {
  auto entry = lookup_pi_invocation(registry, lease);
  return entry && (*entry)->worker_active;
}

std::vector<LivePiChild> list_live_pi_children(const PiInvocationRegistry& registry) {
  std::vector<LivePiChild> live;
  for (const auto& [key, entry] : registry.invocations) {
    if (entry.terminal != PiInvocationTerminalState::open ||
        entry.lease_phase != PiLeasePhase::running || !entry.child) {
      continue;
    }
    live.push_back({entry.authority.journey_id, entry.authority.run_id, entry.child});
  }
  // Map order is by thread, not by run: "a|t1" with run r9 comes before "a|t2" with run r1, while
  // this list puts r1 first.
  std::ranges::stable_sort(
      live, {}, [](const LivePiChild& child) { return std::tie(child.journey_id, child.run_id); });
  if (live.size() > registry.limit) live.resize(registry.limit);
  return live;
}

PiChildLiveness probe_pi_child_liveness(const std::shared_ptr<PiChildHandle>& child) {
  if (!child) return PiChildLiveness::absent;
  // Writers to the child's stdin hold this lock for as long as the write takes, so waiting for it
  // would stall the caller along with the registry lock it holds.
  auto guard = child->state.try_lock();
  if (!guard) return PiChildLiveness::unknown;
  return (*guard)->process.try_wait() ? PiChildLiveness::exited : PiChildLiveness::running;
}

namespace {

nlohmann::ordered_json snapshot(const PiInvocationRegistry& registry, bool probe) {
  std::vector<const PiInvocationEntry*> entries;
  for (const auto& [key, entry] : registry.invocations) entries.push_back(&entry);
  // Key order would differ from id order where one Journey id is the prefix of another: "ab|t"
  // sorts before "a|t" because '|' is greater than 'b', yet "a" comes before "ab". The pointers
  // stay valid because the map does not change meanwhile.
  std::ranges::stable_sort(entries, {}, [](const PiInvocationEntry* entry) {
    return std::tie(entry->authority.journey_id, entry->authority.thread_id);
  });
  if (entries.size() > registry.limit) entries.resize(registry.limit);
  nlohmann::ordered_json records = nlohmann::ordered_json::array();
  for (const PiInvocationEntry* entry : entries) {
    PiChildLiveness liveness = PiChildLiveness::absent;
    if (entry->child) {
      liveness = probe ? probe_pi_child_liveness(entry->child) : PiChildLiveness::unknown;
    }
    nlohmann::ordered_json record = nlohmann::ordered_json::object();
    record["authority"] = turn_journal::turn_journal_authority_json(
        turn_journal::turn_journal_authority_from_run(entry->authority));
    record["leasePhase"] = to_json_name(entry->lease_phase);
    record["processCapacityState"] = to_json_name(entry->capacity);
    record["cancellationState"] = to_json_name(entry->cancellation);
    record["terminalState"] = to_json_name(entry->terminal);
    record["childLiveness"] = to_json_name(liveness);
    records.push_back(std::move(record));
  }
  nlohmann::ordered_json result = nlohmann::ordered_json::object();
  result["schemaVersion"] = "0.1.0";
  result["limit"] = registry.limit;
  result["journeyWorkspaceShare"] = kPiJourneyWorkspaceShare;
  result["processCapacityInUse"] = registry.process_capacity_in_use;
  result["entries"] = std::move(records);
  return result;
}

}  // namespace

nlohmann::ordered_json snapshot_pi_leases(const PiInvocationRegistry& registry) {
  return snapshot(registry, false);
}

nlohmann::ordered_json snapshot_pi_leases_probed(const PiInvocationRegistry& registry) {
  return snapshot(registry, true);
}

bool pi_registry_is_idle(PiProcessState& state) {
  auto guard = state.registry.lock();
  if (!guard) return false;
  return (*guard)->invocations.empty();
}

bool compaction_in_flight(CompactionState& state, std::string_view journey_id,
                          std::string_view thread_id) {
  auto guard = state.in_flight.lock();
  // A set that cannot be read cannot rule a compaction out.
  if (!guard) return true;
  return (*guard)->contains({std::string(journey_id), std::string(thread_id)});
}

turn_journal::TurnTerminalEvidence empty_terminal_evidence() {
  turn_journal::TurnTerminalEvidence evidence;
  evidence.captured_at = support::format_rfc3339_millis(std::chrono::system_clock::now());
  return evidence;
}

}  // namespace tesselin::pi_runtime
