/*
 * Polls `holds` on the calling thread every 5 ms, asking before it looks at the clock, so even a
 * zero deadline gets one try.
 */
#include "platform/testing/eventually.h"

#include <thread>

namespace tesselin::platform::for_testing {

bool eventually(const std::function<bool()>& holds, std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    if (holds()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace tesselin::platform::for_testing
