#include "desktop/journey_commands.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "desktop/app_config.h"
#include "desktop/command_scope.h"
#include "desktop/journey_admin_commands.h"
#include "desktop/journey_folder_context.h"
#include "desktop/record_channel.h"
#include "journeys/journey_folders.h"
#include "journeys/journey_preferences.h"
#include "journeys/journey_registry.h"
#include "journeys/journey_threads.h"
#include "runtime_binding/runtime_binding.h"

namespace tesselin::desktop {
namespace {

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
  auto scope = CommandScope::enter(context);
  if (!scope) return command_failure(std::move(scope).error());
  auto saved = journeys::save_journey_preferences(scope->app_data_root(), *payload);
  if (!saved) return command_failure(std::move(saved).error());
  return nullptr;
}

CommandOutcome load_journey_thread_command(CommandContext& context, const CommandArgs& args) {
  auto journey = args.required<std::string>("journeyId");
  if (!journey) return command_failure(std::move(journey).error());
  auto scope = CommandScope::enter(context);
  if (!scope) return command_failure(std::move(scope).error());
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
  auto saved =
      journeys::save_journey_thread(scope->app_data_root(), context.states.journey_provisioning,
                                    *journey, *payload, check_record_channel_of_this_build);
  if (!saved) return command_failure(std::move(saved).error());
  return nullptr;
}

// The folder the Journey's agent works in, found as a turn finds it (the configured folder
// when it passes, else the default one) but only looked at: nothing is made, and the host
// is not asked for a fresher registry, so a look stays cheap.
CommandOutcome preview_journey_workspace_command(CommandContext& context, const CommandArgs& args) {
  auto journey = args.required<std::string>("journeyId");
  if (!journey) return command_failure(std::move(journey).error());
  auto scope = CommandScope::enter(context);
  if (!scope) return command_failure(std::move(scope).error());
  const auto folders = journey_folder_context(scope->app_data_root(), [] { return false; });
  auto resolved = journeys::resolve_journey_folder(folders, *journey, false);
  if (!resolved) return command_failure(std::move(resolved).error());
  nlohmann::json answer{{"path", resolved->folder.string()}};
  if (resolved->warning) answer["note"] = *resolved->warning;
  return answer;
}

}  // namespace tesselin::desktop
