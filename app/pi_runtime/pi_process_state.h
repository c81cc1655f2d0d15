// The Pi process registry behind its lock, and the few questions asked of it from outside.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/child_process.h"
#include "platform/poisonable_mutex.h"
#include "support/result.h"

namespace tesselin::pi_runtime {

// A running Pi child, shared between its registry entry and whoever must stop it. Its own
// lock is held only for one operation on the process.
using PiChild = platform::PoisonableMutex<platform::Child>;

enum class PiLeasePhase { reserved, running, released };

struct PiInvocationEntry {
  std::string journey_id;
  std::string run_id;
  PiLeasePhase phase = PiLeasePhase::reserved;
  // Set once the run has ended, whatever the end was.
  bool has_terminal_outcome = false;
  std::shared_ptr<PiChild> child;
};

struct PiInvocationRegistry {
  // By invocation id. An entry counts, whatever its phase, until released or evicted.
  std::map<std::string, PiInvocationEntry> entries;
  // Invocation ids released recently, so a late release is recognised.
  std::set<std::string> released;
  std::size_t global_limit = 4;
  std::size_t capacity_count = 0;
};

struct PiProcessState {
  platform::PoisonableMutex<PiInvocationRegistry> registry;
};

struct LivePiChild {
  std::string journey_id;
  std::string run_id;
  std::shared_ptr<PiChild> child;
};

// The running entries that hold a child and have no outcome yet, by Journey id and then
// run id, at most the registry's global limit of them. Takes the registry as locked.
std::vector<LivePiChild> list_live_pi_children(const PiInvocationRegistry& registry);

// Asks the system to end the child's process group; does not wait. A poisoned child lock
// is "pi_child_unavailable" and no kill is tried.
support::Status kill_pi_child(const std::shared_ptr<PiChild>& child);

// True only when the registry holds no entry at all; a poisoned registry counts as busy.
bool pi_registry_is_idle(PiProcessState& state);

}  // namespace tesselin::pi_runtime
