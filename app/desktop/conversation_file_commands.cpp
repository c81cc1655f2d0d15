#include "desktop/conversation_file_commands.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "conversations/dedicated_conversation_file.h"
#include "conversations/legacy_projection_migration.h"
#include "desktop/command_scope.h"

namespace tesselin::desktop {
namespace {

CommandOutcome stored_text(support::Result<std::optional<std::string>, std::string> loaded) {
  if (!loaded) return command_failure(std::move(loaded).error());
  if (!*loaded) return nullptr;
  return std::move(**loaded);
}

}  // namespace

// Without a thread id the Journey thread is meant, and its file from before generations
// migrates into the generation asked for.
CommandOutcome load_dedicated_journey_conversation_command(CommandContext& context,
                                                           const CommandArgs& args) {
  auto journey = args.required<std::string>("journeyId");
  if (!journey) return command_failure(std::move(journey).error());
  auto generation = args.required<std::uint64_t>("generation");
  if (!generation) return command_failure(std::move(generation).error());
  auto thread = args.optional<std::string>("threadId");
  if (!thread) return command_failure(std::move(thread).error());
  auto scope = CommandScope::enter(context);
  if (!scope) return command_failure(std::move(scope).error());
  if (!*thread) {
    return stored_text(conversations::load_journey_thread_conversation(scope->app_data_root(),
                                                                       *journey, *generation));
  }
  return stored_text(conversations::load_dedicated_journey_conversation(
      scope->app_data_root(), *journey, **thread, *generation));
}

CommandOutcome load_dedicated_journey_conversation_metadata_command(CommandContext& context,
                                                                    const CommandArgs& args) {
  auto journey = args.required<std::string>("journeyId");
  if (!journey) return command_failure(std::move(journey).error());
  auto generation = args.required<std::uint64_t>("generation");
  if (!generation) return command_failure(std::move(generation).error());
  auto thread = args.required<std::string>("threadId");
  if (!thread) return command_failure(std::move(thread).error());
  auto scope = CommandScope::enter(context);
  if (!scope) return command_failure(std::move(scope).error());
  return stored_text(conversations::load_dedicated_journey_conversation_metadata(
      scope->app_data_root(), *journey, *thread, *generation));
}

}  // namespace tesselin::desktop
