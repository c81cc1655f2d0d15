/*
 * Holds the time as one atomic count of system clock ticks, converted to and from time points at
 * the edges.
 */
#include "support/testing/manual_clock.h"

namespace tesselin::support::for_testing {

using std::chrono::system_clock;

ManualClock::ManualClock(system_clock::time_point start)
    : ticks_(start.time_since_epoch().count()) {}

system_clock::time_point ManualClock::now() const {
  return system_clock::time_point{system_clock::duration{ticks_.load()}};
}

void ManualClock::set(system_clock::time_point when) {
  ticks_.store(when.time_since_epoch().count());
}

// Atomic, so concurrent advances add up; a negative duration moves the clock back.
void ManualClock::advance(system_clock::duration by) { ticks_.fetch_add(by.count()); }

}  // namespace tesselin::support::for_testing
