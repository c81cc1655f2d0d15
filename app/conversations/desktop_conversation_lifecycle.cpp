/*
 * Finishes whatever interrupted creation, reset or deletion a Journey still has on record, all
 * under one reservation, and stops at the first failure.
 */
#include "conversations/desktop_conversation_lifecycle.h"

#include "conversations/lifecycle_records.h"

namespace tesselin::conversations {

support::Result<void, std::string> recover_desktop_conversation_operations(
    const DesktopConversationServices& services, std::string_view journey_id) {
  // Kept in a local until the function returns, because the recoveries below expect their caller
  // to hold the Journey.
  auto reservation = lifecycle::reserve(services, journey_id);
  if (!reservation) {
    // Another operation of the Journey is in flight: its work is its own.
    if (reservation.error() == journeys::kJourneyLifecycleActive) return {};
    return std::unexpected(std::move(reservation).error());
  }
  // The finished operation's answer is dropped here: only success or failure is passed on.
  if (auto done = recover_pending_desktop_conversation_creation(services, journey_id); !done) {
    return std::unexpected(std::move(done).error());
  }
  if (auto done = recover_pending_desktop_conversation_reset(services, journey_id); !done) {
    return std::unexpected(std::move(done).error());
  }
  if (auto done = recover_pending_desktop_conversation_deletion(services, journey_id); !done) {
    return std::unexpected(std::move(done).error());
  }
  return {};
}

}  // namespace tesselin::conversations
