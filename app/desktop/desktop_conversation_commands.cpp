#include "desktop/desktop_conversation_commands.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "conversations/composer_drafts.h"
#include "conversations/desktop_conversation_catalog_changes.h"
#include "conversations/legacy_parity_retirement.h"
#include "desktop/command_scope.h"
#include "journeys/journey_provisioning_state.h"
#include "shell/identifiers.h"
#include "support/time.h"

namespace tesselin::desktop {
namespace {

// The Journey's place in the set of lifecycle operations in flight, held while the catalog
// load finishes the Journey's interrupted ones; let go on every path.
class LifecycleReservation {
 public:
  static support::Result<LifecycleReservation, std::string> take(
      journeys::JourneyProvisioningState& state, std::string journey_id) {
    auto journeys = state.journeys.lock();
    if (!journeys) {
      return std::unexpected(std::string("Could not inspect active Journey lifecycle operation."));
    }
    const bool taken = (*journeys)->insert(journey_id).second;
    return LifecycleReservation(taken ? &state : nullptr, std::move(journey_id));
  }

  LifecycleReservation(LifecycleReservation&& other) noexcept
      : state_(std::exchange(other.state_, nullptr)), journey_id_(std::move(other.journey_id_)) {}
  LifecycleReservation(const LifecycleReservation&) = delete;
  LifecycleReservation& operator=(const LifecycleReservation&) = delete;
  LifecycleReservation& operator=(LifecycleReservation&&) = delete;
  ~LifecycleReservation() {
    if (state_ == nullptr) return;
    // A set poisoned meanwhile keeps the id: the Journey then looks busy, never free twice.
    if (auto journeys = state_->journeys.lock()) (*journeys)->erase(journey_id_);
  }

  // False when another lifecycle operation of the Journey holds it.
  bool held() const { return state_ != nullptr; }

 private:
  LifecycleReservation(journeys::JourneyProvisioningState* state, std::string journey_id)
      : state_(state), journey_id_(std::move(journey_id)) {}

  journeys::JourneyProvisioningState* state_;
  std::string journey_id_;
};

}  // namespace

CommandOutcome load_desktop_conversation_catalog_command(CommandContext& context,
                                                         const CommandArgs& args) {
  auto journey = args.required<std::string>("journeyId");
  if (!journey) return command_failure(std::move(journey).error());
  auto scope = CommandScope::enter(context);
  if (!scope) return command_failure(std::move(scope).error());
  if (auto id = shell::validate_journey_id(*journey); !id) return command_failure(id.error());
  {
    auto reservation = LifecycleReservation::take(scope->states().journey_provisioning, *journey);
    if (!reservation) return command_failure(std::move(reservation).error());
    // While another lifecycle operation of the Journey is in flight its own work is left
    // alone. The recoveries of interrupted creations, resets and deletions run here, with
    // the reservation held, once those operations exist.
  }
  auto document = conversations::load_desktop_conversation_catalog_document(
      scope->app_data_root(), scope->states().projection_persistence, *journey);
  if (!document) return command_failure(std::move(document).error());
  return std::move(*document);
}

CommandOutcome rename_desktop_conversation_command(CommandContext& context,
                                                   const CommandArgs& args) {
  auto journey = args.required<std::string>("journeyId");
  if (!journey) return command_failure(std::move(journey).error());
  auto conversation = args.required<std::string>("conversationId");
  if (!conversation) return command_failure(std::move(conversation).error());
  auto title = args.required<std::string>("title");
  if (!title) return command_failure(std::move(title).error());
  auto scope = CommandScope::enter(context);
  if (!scope) return command_failure(std::move(scope).error());
  auto entry = conversations::rename_desktop_conversation(
      scope->host(), scope->states().projection_persistence, *journey, *conversation, *title);
  if (!entry) return command_failure(std::move(entry).error());
  return std::move(*entry);
}

CommandOutcome reconcile_desktop_conversation_catalog_entry_command(CommandContext& context,
                                                                    const CommandArgs& args) {
  auto journey = args.required<std::string>("journeyId");
  if (!journey) return command_failure(std::move(journey).error());
  auto thread = args.required<std::string>("threadId");
  if (!thread) return command_failure(std::move(thread).error());
  auto generation = args.required<std::uint64_t>("generation");
  if (!generation) return command_failure(std::move(generation).error());
  auto updated_at = args.required<std::string>("updatedAt");
  if (!updated_at) return command_failure(std::move(updated_at).error());
  auto message_count = args.required<std::uint64_t>("messageCount");
  if (!message_count) return command_failure(std::move(message_count).error());
  auto scope = CommandScope::enter(context);
  if (!scope) return command_failure(std::move(scope).error());
  auto entry = conversations::reconcile_desktop_conversation_catalog_entry(
      scope->app_data_root(), scope->states().projection_persistence,
      {.journey_id = *journey,
       .thread_id = *thread,
       .generation = *generation,
       .updated_at = *updated_at,
       .message_count = *message_count});
  if (!entry) return command_failure(std::move(entry).error());
  return std::move(*entry);
}

CommandOutcome load_composer_drafts_command(CommandContext& context, const CommandArgs&) {
  auto scope = CommandScope::enter(context);
  if (!scope) return command_failure(std::move(scope).error());
  auto loaded = conversations::load_composer_drafts(scope->app_data_root());
  if (!loaded) return command_failure(std::move(loaded).error());
  if (!*loaded) return nullptr;
  return std::move(**loaded);
}

CommandOutcome save_composer_drafts_command(CommandContext& context, const CommandArgs& args) {
  auto payload = args.required<std::string>("payload");
  if (!payload) return command_failure(std::move(payload).error());
  auto scope = CommandScope::enter(context);
  if (!scope) return command_failure(std::move(scope).error());
  auto saved = conversations::save_composer_drafts(scope->app_data_root(), *payload);
  if (!saved) return command_failure(std::move(saved).error());
  return nullptr;
}

CommandOutcome retire_legacy_parity_state_command(CommandContext& context, const CommandArgs&) {
  auto scope = CommandScope::enter(context);
  if (!scope) return command_failure(std::move(scope).error());
  auto summary = conversations::retire_legacy_parity_namespace(scope->app_data_root(),
                                                               support::SystemClock::instance());
  if (!summary) return command_failure(std::move(summary).error());
  // Earlier runs are not counted: what they retired is gone from the namespace.
  return nlohmann::json{
      {"retired", summary->retired}, {"retained", summary->retained}, {"alreadyRetired", 0}};
}

}  // namespace tesselin::desktop
