// The conversations whose Pi session compaction is in flight.
#pragma once

#include <set>
#include <string>
#include <utility>

#include "platform/poisonable_mutex.h"

namespace tesselin::pi_runtime {

// (Journey id, thread id) pairs.
using CompactingConversations = std::set<std::pair<std::string, std::string>>;

struct CompactionState {
  platform::PoisonableMutex<CompactingConversations> in_flight;
};

}  // namespace tesselin::pi_runtime
