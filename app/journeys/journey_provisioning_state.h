// The Journeys with a lifecycle operation admitted and not yet finished.
#pragma once

#include <set>
#include <string>

#include "platform/poisonable_mutex.h"

namespace tesselin::journeys {

// Thread provisioning or restart; conversation creation, reset or deletion.
struct JourneyProvisioningState {
  platform::PoisonableMutex<std::set<std::string>> journeys;
};

}  // namespace tesselin::journeys
