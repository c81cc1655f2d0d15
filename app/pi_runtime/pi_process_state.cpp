#include "pi_runtime/pi_process_state.h"

#include <algorithm>
#include <tuple>

namespace tesselin::pi_runtime {

std::vector<LivePiChild> list_live_pi_children(const PiInvocationRegistry& registry) {
  std::vector<LivePiChild> live;
  for (const auto& [id, entry] : registry.entries) {
    if (entry.phase != PiLeasePhase::running || entry.has_terminal_outcome || !entry.child) {
      continue;
    }
    live.push_back({entry.journey_id, entry.run_id, entry.child});
  }
  std::sort(live.begin(), live.end(), [](const LivePiChild& a, const LivePiChild& b) {
    return std::tie(a.journey_id, a.run_id) < std::tie(b.journey_id, b.run_id);
  });
  if (live.size() > registry.global_limit) live.resize(registry.global_limit);
  return live;
}

support::Status kill_pi_child(const std::shared_ptr<PiChild>& child) {
  if (!child) return support::fail("pi_child_unavailable", "no child");
  auto guard = child->lock();
  if (!guard) return support::fail("pi_child_unavailable", "the child's lock is poisoned");
  (*guard)->terminate_group();
  return {};
}

bool pi_registry_is_idle(PiProcessState& state) {
  auto guard = state.registry.lock();
  if (!guard) return false;
  return (*guard)->entries.empty();
}

}  // namespace tesselin::pi_runtime
