// The updater's state for the page: the release the last check offered, the one install at
// a time, and the restart the page asked for once an install switched versions.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "platform/poisonable_mutex.h"
#include "updater/update_manifest.h"

namespace tesselin::updater {

class UpdaterState {
 public:
  // Keeps the manifest a check found as the offer; answers its handle, which the page hands
  // back to install it. A newer check's offer replaces it.
  std::uint64_t offer(UpdateManifest manifest);
  // The offer of that handle, while it is the latest.
  std::optional<UpdateManifest> offered(std::uint64_t handle);

  // Installing and clearing away old versions take turns: false while one is under way.
  bool claim_install() { return !installing_.exchange(true); }
  void release_install() { installing_.store(false); }

  // The page's Cancel: the install under way stops while its archive downloads. Cleared
  // when the next install starts.
  void request_cancel() { cancel_.store(true); }
  void clear_cancel() { cancel_.store(false); }
  const std::atomic<bool>& cancel_flag() const { return cancel_; }

  // The program to start in place of this one when the run ends.
  void request_restart(std::filesystem::path program);
  std::optional<std::filesystem::path> restart_request();

 private:
  struct Offers {
    std::uint64_t next_handle = 1;
    std::optional<std::pair<std::uint64_t, UpdateManifest>> latest;
    std::optional<std::filesystem::path> restart;
  };
  platform::PoisonableMutex<Offers> offers_;
  std::atomic<bool> installing_{false};
  std::atomic<bool> cancel_{false};
};

}  // namespace tesselin::updater
