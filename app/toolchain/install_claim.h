// One install of a kind at a time, process-wide: a claim taken before anything is looked at
// and let go however the install ends.
#pragma once

#include <atomic>
#include <optional>
#include <utility>

namespace tesselin::toolchain {

// The flag of `Kind` is held from take() until the claim is destroyed, so every way out of
// an install (an exception included) lets it go. take() refuses at once while another claim
// of the same kind is held: installs never queue. Claims of two kinds never meet.
template <class Kind>
class InstallClaim {
 public:
  static std::optional<InstallClaim> take() {
    bool expected = false;
    if (!busy().compare_exchange_strong(expected, true)) return std::nullopt;
    return InstallClaim();
  }

  InstallClaim(InstallClaim&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  InstallClaim(const InstallClaim&) = delete;
  InstallClaim& operator=(const InstallClaim&) = delete;
  InstallClaim& operator=(InstallClaim&&) = delete;
  ~InstallClaim() {
    if (held_) busy().store(false);
  }

 private:
  InstallClaim() = default;
  static std::atomic<bool>& busy() {
    static std::atomic<bool> flag{false};
    return flag;
  }
  bool held_ = true;
};

}  // namespace tesselin::toolchain
