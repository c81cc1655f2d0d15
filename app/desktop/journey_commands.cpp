/*
 * Loads and saves the Journey records kept under the application data folder, each command within
 * one scope that lasts until its answer is made. The loads share stored_text, so the page can tell
 * a record that does not exist from one that could not be read. The refresh alone turns to the
 * host, and it also finishes deletions that were cut short before it answers. Loading and saving a
 * thread pass on the same record channel check.
 */
#include "desktop/journey_commands.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "desktop/app_config.h"
#include "desktop/command_scope.h"
#include "desktop/journey_admin_commands.h"
#include "desktop/record_channel.h"
#include "journeys/journey_preferences.h"
#include "journeys/journey_registry.h"
#include "journeys/journey_threads.h"
#include "runtime_binding/runtime_binding.h"

namespace tesselin::desktop {
namespace {

// Three cases are kept apart: a failed load is a failure, a record that was never stored is null,
// and a stored one is answered as its text, without being parsed here.
CommandOutcome stored_text(support::Result<std::optional<std::string>, std::string> loaded) {
  if (!loaded) return command_failure(std::move(loaded).error());
  if (!*loaded) return nullptr;
  return std::move(**loaded);
}

}  // namespace

CommandOutcome load_journey_registry_command(CommandContext& context, const CommandArgs&) {
  auto scope = CommandScope::enter(context);
  if (!scope) return command_failure(std::move(scope).error());
  return stored_text(journeys::load_journey_registry(scope->app_data_root()));
}

CommandOutcome refresh_journey_registry_command(CommandContext& context, const CommandArgs&) {
  auto scope = CommandScope::enter(context);
  if (!scope) return command_failure(std::move(scope).error());
  auto text = journeys::refresh_journey_registry_from_host(scope->host());
  if (!text) return command_failure(std::move(text).error());
  // Has to run before the text is moved into the answer, since it reads the same string. It
  // returns nothing, so trouble with an old deletion cannot turn a successful refresh into a
  // failure.
  finish_interrupted_journey_deletions(*scope, *text);
  return std::move(*text);
}

CommandOutcome load_journey_preferences_command(CommandContext& context, const CommandArgs&) {
  auto scope = CommandScope::enter(context);
  if (!scope) return command_failure(std::move(scope).error());
  return stored_text(journeys::load_journey_preferences(scope->app_data_root()));
}

CommandOutcome save_journey_preferences_command(CommandContext& context, const CommandArgs& args) {
  auto payload = args.required<std::string>("payload");
  if (!payload) return command_failure(std::move(payload).error());
  auto set_aside = args.optional<bool>("setAsideUnread");
  if (!set_aside) return command_failure(std::move(set_aside).error());
  auto scope = CommandScope::enter(context);
  if (!scope) return command_failure(std::move(scope).error());
  // An absent `setAsideUnread` counts as false, so setting aside has to be asked for explicitly.
  auto saved = journeys::save_journey_preferences(scope->app_data_root(), *payload,
                                                  set_aside->value_or(false));
  if (!saved) return command_failure(std::move(saved).error());
  // Null stands for a save that succeeded; there is nothing else to report.
  return nullptr;
}

CommandOutcome load_journey_thread_command(CommandContext& context, const CommandArgs& args) {
  auto journey = args.required<std::string>("journeyId");
  if (!journey) return command_failure(std::move(journey).error());
  auto scope = CommandScope::enter(context);
  if (!scope) return command_failure(std::move(scope).error());
  // The check is passed as a function, so the thread code calls it itself and a refusal comes back
  // through the same result as a failed load.
  return stored_text(journeys::load_journey_thread(scope->app_data_root(), *journey,
                                                   check_record_channel_of_this_build));
}

CommandOutcome save_journey_thread_command(CommandContext& context, const CommandArgs& args) {
  auto journey = args.required<std::string>("journeyId");
  if (!journey) return command_failure(std::move(journey).error());
  auto payload = args.required<std::string>("payload");
  if (!payload) return command_failure(std::move(payload).error());
  auto scope = CommandScope::enter(context);
  if (!scope) return command_failure(std::move(scope).error());
  // Saving also gets the provisioning state, the same object that provisioning and restarting a
  // thread work on.
  auto saved =
      journeys::save_journey_thread(scope->app_data_root(), context.states.journey_provisioning,
                                    *journey, *payload, check_record_channel_of_this_build);
  if (!saved) return command_failure(std::move(saved).error());
  return nullptr;
}

}  // namespace tesselin::desktop
