// The shared host runtime client and the learning pass's own client and status.
#pragma once

#include <memory>

#include "platform/poisonable_mutex.h"

namespace tesselin::ostrel_host {

class HostRuntimeClient;
struct LearningStatus;

// Held for a whole request, so requests on the shared client never interleave. The
// client starts absent and is made on first use.
struct OstrelHostState {
  platform::PoisonableMutex<std::shared_ptr<HostRuntimeClient>> client;
};

// The learning pass has a client of its own, so it never waits behind a command.
struct OstrelLearningState {
  platform::PoisonableMutex<std::shared_ptr<LearningStatus>> status;
  platform::PoisonableMutex<std::shared_ptr<HostRuntimeClient>> client;
};

}  // namespace tesselin::ostrel_host
