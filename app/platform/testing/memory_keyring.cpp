/*
 * Keeps secrets in a map behind one mutex, with two flags that decide whether the keyring answers
 * at all. The keyring operations take the lock and ask failure() first, so a refused call neither
 * reads nor changes the map. The setters change a flag and leave the secrets alone, so what was
 * stored can be read again once the flags allow it.
 */
#include "platform/testing/memory_keyring.h"

namespace tesselin::platform::for_testing {
// Reads the flags without locking, so the caller must already hold mutex_, which can't be locked
// twice by one thread. A keyring both stopped and locked reports keyring_unavailable, because
// running_ is tested first.
support::Status MemoryKeyring::failure() const {
  if (!running_) {
    return support::fail("keyring_unavailable",
                         "The name org.freedesktop.secrets was not provided by any .service files");
  }
  if (!usable_) return support::fail("keyring_locked", "the keyring is locked");
  return {};
}

support::Status MemoryKeyring::check_usable() {
  const std::lock_guard lock(mutex_);
  if (auto failed = failure(); !failed) return failed;
  return {};
}

support::Result<std::optional<std::string>> MemoryKeyring::lookup(std::string_view name) {
  const std::lock_guard lock(mutex_);
  if (auto failed = failure(); !failed) return std::unexpected(failed.error());
  const auto found = secrets_.find(std::string(name));
  // An absent name is a success holding an empty optional, distinct from the error of a refused
  // keyring.
  if (found == secrets_.end()) return std::optional<std::string>();
  return std::optional<std::string>(found->second);
}

support::Status MemoryKeyring::store(std::string_view name, std::string_view,
                                     std::string_view secret) {
  const std::lock_guard lock(mutex_);
  if (auto failed = failure(); !failed) return failed;
  secrets_[std::string(name)] = std::string(secret);
  return {};
}

support::Status MemoryKeyring::clear(std::string_view name) {
  const std::lock_guard lock(mutex_);
  if (auto failed = failure(); !failed) return failed;
  // Erasing a name that isn't stored changes nothing and still succeeds.
  secrets_.erase(std::string(name));
  return {};
}

void MemoryKeyring::set_usable(bool usable) {
  const std::lock_guard lock(mutex_);
  usable_ = usable;
}

void MemoryKeyring::set_running(bool running) {
  const std::lock_guard lock(mutex_);
  running_ = running;
}

// Returns a copy made under the lock, and ignores the flags, so a test can inspect the contents of
// a refused keyring.
std::map<std::string, std::string> MemoryKeyring::secrets() const {
  const std::lock_guard lock(mutex_);
  return secrets_;
}

}  // namespace tesselin::platform::for_testing
