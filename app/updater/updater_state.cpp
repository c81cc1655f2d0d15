/*
 * Keeps the latest offer and the restart program behind one lock, taken by each function here for
 * its whole body. Values go in by move and come out as copies, so callers use them without the
 * lock.
 */
#include "updater/updater_state.h"

#include <utility>

namespace tesselin::updater {

std::uint64_t UpdaterState::offer(UpdateManifest manifest) {
  auto offers = offers_.lock_taking_over();
  const std::uint64_t handle = offers->next_handle++;
  offers->latest.emplace(handle, std::move(manifest));
  return handle;
}

std::optional<UpdateManifest> UpdaterState::offered(std::uint64_t handle) {
  auto offers = offers_.lock_taking_over();
  // After offers 1 and 2, handle 1 yields nothing: a page holding an old handle cannot install the
  // newer release by mistake.
  if (!offers->latest || offers->latest->first != handle) return std::nullopt;
  return offers->latest->second;
}

void UpdaterState::request_restart(std::filesystem::path program) {
  auto offers = offers_.lock_taking_over();
  offers->restart = std::move(program);
}

std::optional<std::filesystem::path> UpdaterState::restart_request() {
  auto offers = offers_.lock_taking_over();
  return offers->restart;
}

}  // namespace tesselin::updater
