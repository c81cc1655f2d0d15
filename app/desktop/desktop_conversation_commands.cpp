/*
 * Serves the page's catalog of Desktop Conversations, its composer drafts and the retirement of
 * the legacy parity state. Every command but the catalog load enters the command scope once its
 * arguments are read and stays in it through the library call. The catalog load takes only the app
 * data folder, runs the recovery for the Journey and then reads the catalog, so the list it
 * returns comes after that recovery. The three catalog commands work with the same projection
 * persistence state.
 */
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
#include "desktop/conversation_target.h"
#include "desktop/desktop_conversation_lifecycle_commands.h"
#include "shell/identifiers.h"
#include "support/time.h"

namespace tesselin::desktop {

CommandOutcome load_desktop_conversation_catalog_command(CommandContext& context,
                                                         const CommandArgs& args) {
  auto journey = args.required<std::string>("journeyId");
  if (!journey) return command_failure(std::move(journey).error());
  // The id is checked before anything uses it, so a malformed one starts neither the recovery nor
  // the read.
  if (auto id = shell::validate_journey_id(*journey); !id) return command_failure(id.error());
  // Only the folder is fetched, not a CommandScope. The recovery is told that the command lock is
  // not held and takes it itself where a deletion needs it, so entering a scope here would make
  // that statement false.
  auto root = command_app_data_folder(context);
  if (!root) return command_failure(std::move(root).error());
  // Interrupted creations, resets and deletions are finished first, unless another
  // lifecycle operation of the Journey is in flight: that work is its own. They run Pi and
  // the host, so no other command waits for them: the Journey's reservation keeps its other
  // lifecycle operations out, and a deletion takes the command lock for its local steps.
  if (auto recovered = conversations::recover_desktop_conversation_operations(
          desktop_conversation_services(context, *root, CommandLock::not_held), *journey);
      !recovered) {
    // A failed recovery ends the command: the page gets the error and no catalog, not a list read
    // while interrupted work is still unfinished.
    return command_failure(std::move(recovered).error());
  }
  // Publishes replace the catalog whole, so the read needs no lock.
  return command_outcome(conversations::load_desktop_conversation_catalog_document(
      *root, context.states.projection_persistence, *journey));
}

CommandOutcome rename_desktop_conversation_command(CommandContext& context,
                                                   const CommandArgs& args) {
  auto call = enter_conversation<std::string>(context, args, "title");
  if (!call) return command_failure(std::move(call).error());
  // The title goes on just as the page sent it, since nothing here normalises it or looks for a
  // clash. The call keeps the scope until the rename has returned.
  return command_outcome(conversations::rename_desktop_conversation(
      call->scope.host(), call->scope.states().projection_persistence, call->target.journey_id,
      call->target.conversation_id, call->extra));
}

CommandOutcome reconcile_desktop_conversation_catalog_entry_command(CommandContext& context,
                                                                    const CommandArgs& args) {
  // The target has one field for the second id whatever key it was read from, so the thread's id
  // arrives in conversation_id. It is put back under thread_id when the request is built below.
  auto target = read_conversation_target(args, "threadId");
  if (!target) return command_failure(std::move(target).error());
  auto generation = args.required<std::uint64_t>("generation");
  if (!generation) return command_failure(std::move(generation).error());
  auto updated_at = args.required<std::string>("updatedAt");
  if (!updated_at) return command_failure(std::move(updated_at).error());
  auto message_count = args.required<std::uint64_t>("messageCount");
  if (!message_count) return command_failure(std::move(message_count).error());
  auto scope = CommandScope::enter(context);
  if (!scope) return command_failure(std::move(scope).error());
  return command_outcome(conversations::reconcile_desktop_conversation_catalog_entry(
      scope->app_data_root(), scope->states().projection_persistence,
      {.journey_id = target->journey_id,
       .thread_id = target->conversation_id,
       .generation = *generation,
       .updated_at = *updated_at,
       .message_count = *message_count}));
}

CommandOutcome load_composer_drafts_command(CommandContext& context, const CommandArgs&) {
  auto scope = CommandScope::enter(context);
  if (!scope) return command_failure(std::move(scope).error());
  auto loaded = conversations::load_composer_drafts(scope->app_data_root());
  if (!loaded) return command_failure(std::move(loaded).error());
  // Having no stored drafts is not an error: the page gets null and can tell it from a failed
  // load.
  if (!*loaded) return nullptr;
  return std::move(**loaded);
}

CommandOutcome save_composer_drafts_command(CommandContext& context, const CommandArgs& args) {
  // The payload is accepted as one string and its contents are not looked at here, so any check of
  // their form is left to the save.
  auto payload = args.required<std::string>("payload");
  if (!payload) return command_failure(std::move(payload).error());
  auto scope = CommandScope::enter(context);
  if (!scope) return command_failure(std::move(scope).error());
  return command_outcome(conversations::save_composer_drafts(scope->app_data_root(), *payload));
}

CommandOutcome retire_legacy_parity_state_command(CommandContext& context, const CommandArgs&) {
  auto scope = CommandScope::enter(context);
  if (!scope) return command_failure(std::move(scope).error());
  // The clock is handed in as an argument, so the retirement is given its source of time here.
  auto summary = conversations::retire_legacy_parity_namespace(scope->app_data_root(),
                                                               support::SystemClock::instance());
  if (!summary) return command_failure(std::move(summary).error());
  // Earlier runs are not counted: what they retired is gone from the namespace.
  return nlohmann::json{
      {"retired", summary->retired}, {"retained", summary->retained}, {"alreadyRetired", 0}};
}

}  // namespace tesselin::desktop
