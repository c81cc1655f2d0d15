// The Journeys with a lifecycle operation admitted and not yet finished, and the
// reservation that admits one.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "platform/poisonable_mutex.h"
#include "support/result.h"

namespace tesselin::journeys {

// Thread provisioning or restart; conversation creation, reset or deletion.
struct JourneyProvisioningState {
  platform::PoisonableMutex<std::set<std::string>> journeys;
};

inline constexpr std::string_view kJourneyBeingStarted = "This Journey is already being started.";
inline constexpr std::string_view kJourneyLifecycleActive =
    "This Journey already has an active lifecycle operation.";
inline constexpr std::string_view kJourneyLifecycleUninspectable =
    "Could not inspect active Journey lifecycle operation.";

// Holds a Journey's place in JourneyProvisioningState; gives it back when it goes.
class JourneyLifecycleReservation {
 public:
  JourneyLifecycleReservation(JourneyLifecycleReservation&& other) noexcept;
  JourneyLifecycleReservation& operator=(JourneyLifecycleReservation&&) = delete;
  JourneyLifecycleReservation(const JourneyLifecycleReservation&) = delete;
  JourneyLifecycleReservation& operator=(const JourneyLifecycleReservation&) = delete;
  ~JourneyLifecycleReservation();

 private:
  friend support::Result<JourneyLifecycleReservation, std::string> reserve_journey_lifecycle(
      JourneyProvisioningState&, std::string_view, std::string_view, std::string_view);
  JourneyLifecycleReservation(JourneyProvisioningState& state, std::string journey_id)
      : state_(&state), journey_id_(std::move(journey_id)) {}
  JourneyProvisioningState* state_;
  std::string journey_id_;
};

// Admits one lifecycle operation per Journey: `refusal` when one is in flight, `poisoned`
// when the state cannot be trusted.
support::Result<JourneyLifecycleReservation, std::string> reserve_journey_lifecycle(
    JourneyProvisioningState& state, std::string_view journey_id, std::string_view refusal,
    std::string_view poisoned);

}  // namespace tesselin::journeys
