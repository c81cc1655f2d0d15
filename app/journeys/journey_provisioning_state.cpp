/*
 * Admits one lifecycle operation per Journey by putting its id in a locked set, and takes the id
 * out again when the reservation is destroyed.
 */
#include "journeys/journey_provisioning_state.h"

#include <utility>

namespace tesselin::journeys {

// Nulls the source's pointer so that its destructor erases nothing and the id is given back once.
JourneyLifecycleReservation::JourneyLifecycleReservation(
    JourneyLifecycleReservation&& other) noexcept
    : state_(std::exchange(other.state_, nullptr)), journey_id_(std::move(other.journey_id_)) {}

JourneyLifecycleReservation::~JourneyLifecycleReservation() {
  if (state_ == nullptr) return;
  // A poisoned state keeps the id: nothing can vouch for the set any more.
  if (auto journeys = state_->journeys.lock()) (*journeys)->erase(journey_id_);
}

support::Result<JourneyLifecycleReservation, std::string> reserve_journey_lifecycle(
    JourneyProvisioningState& state, std::string_view journey_id, std::string_view refusal,
    std::string_view poisoned) {
  auto journeys = state.journeys.lock();
  if (!journeys) return std::unexpected(std::string(poisoned));
  // A failed insert means the id was already there; its holder keeps it.
  if (!(*journeys)->insert(std::string(journey_id)).second) {
    return std::unexpected(std::string(refusal));
  }
  return JourneyLifecycleReservation(state, std::string(journey_id));
}

}  // namespace tesselin::journeys
