// A clock that tests set and advance by hand, in place of the system clock.
#pragma once

#include <atomic>
#include <chrono>

#include "support/time.h"

namespace tesselin::support::for_testing {

// Safe to read from one thread while another sets or advances it.
class ManualClock final : public Clock {
 public:
  // A fixed, unremarkable instant (2025-01-01T00:00:00Z): not the epoch, so code
  // that mistakes zero for "unset" does not pass by luck.
  static constexpr std::chrono::system_clock::time_point kDefaultStart{
      std::chrono::seconds{1735689600}};

  explicit ManualClock(std::chrono::system_clock::time_point start = kDefaultStart);

  std::chrono::system_clock::time_point now() const override;
  void set(std::chrono::system_clock::time_point when);
  void advance(std::chrono::system_clock::duration by);

 private:
  std::atomic<std::chrono::system_clock::rep> ticks_;
};

}  // namespace tesselin::support::for_testing
