// The stripe locks of per-Journey persistence writes and the publish sequence counter.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/poisonable_mutex.h"

namespace tesselin::turn_journal {

inline constexpr std::size_t kProjectionStripes = 32;

// FNV-1a, 64 bits, over bytes.
std::uint64_t fnv1a64(std::string_view bytes, std::uint64_t hash = 0xcbf29ce484222325ULL);

// The stripe of a Journey: FNV-1a 64 over the id's bytes followed by the eight
// little-endian bytes of `number`, modulo the number of stripes.
std::size_t projection_stripe_index(std::string_view journey_id, std::uint64_t number = 0);

struct JourneyProjectionPersistenceState {
  std::array<platform::PoisonableMutex<>, kProjectionStripes> stripes;

  platform::PoisonableMutex<>& stripe_for(std::string_view journey_id) {
    return stripes[projection_stripe_index(journey_id)];
  }
  // Unique within the process; names staged files. The first value is 1.
  std::uint64_t next_publish_sequence() {
    return publish_sequence_.fetch_add(1, std::memory_order_relaxed);
  }

 private:
  std::atomic<std::uint64_t> publish_sequence_{1};
};

}  // namespace tesselin::turn_journal
