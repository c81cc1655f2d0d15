// The shared host runtime client and the learning pass's own client and status.
#pragma once

#include <memory>
#include <optional>

#include "ostrel_host/host_client.h"
#include "platform/poisonable_mutex.h"

namespace tesselin::ostrel_host {

struct OstrelLearningReport;

// Held for a whole request, so requests on the shared client never interleave. The
// client starts absent, is made on first use and is never replaced, so its failure
// count lives as long as the process.
struct OstrelHostState {
  platform::PoisonableMutex<std::optional<OstrelHostClient>> client;
};

// The learning pass has a client of its own, so it never waits behind a command. The kept
// status is replaced whole, never changed in place, so a reader copies only the pointer.
struct OstrelLearningState {
  platform::PoisonableMutex<std::shared_ptr<const OstrelLearningReport>> status;
  platform::PoisonableMutex<std::optional<OstrelHostClient>> client;
};

}  // namespace tesselin::ostrel_host
