/*
 * Loads and saves conversation documents for the page, each found by Journey, thread and
 * generation. Every command takes its arguments in a fixed order, ends at the first bad one, and
 * only then enters the command scope and works in the app data folder the scope gives. The save
 * gathers its arguments into one request and supplies the authority checks as callbacks, so the
 * conversation library decides which of them to run. The loads share one helper that answers a
 * missing document with null, which keeps it apart from an error.
 */
#include "desktop/conversation_file_commands.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "append_outbox/item_authority.h"
#include "conversations/dedicated_conversation_file.h"
#include "conversations/dedicated_conversation_save.h"
#include "conversations/legacy_projection_migration.h"
#include "desktop/command_scope.h"
#include "desktop/managed_states.h"
#include "desktop/pi_runtime_commands.h"
#include "desktop/record_channel.h"
#include "desktop/turn_journal_services.h"
#include "turn_journal/run_authority.h"

namespace tesselin::desktop {
namespace {

// Folds three cases into one outcome: an error becomes a failure, an empty optional becomes null,
// and a text is moved out. A stored text of length zero is still a value, so it reaches the page
// as an empty string and not as null.
CommandOutcome stored_text(support::Result<std::optional<std::string>, std::string> loaded) {
  if (!loaded) return command_failure(std::move(loaded).error());
  if (!*loaded) return nullptr;
  return std::move(**loaded);
}

}  // namespace

CommandOutcome save_dedicated_journey_conversation_command(CommandContext& context,
                                                           const CommandArgs& args) {
  // Filled in the order the arguments are read, so with several bad arguments the page hears of
  // the earliest: if both generation and payload are missing, only generation is reported.
  conversations::DedicatedSaveRequest request;
  auto journey = args.required<std::string>("journeyId");
  if (!journey) return command_failure(std::move(journey).error());
  request.journey_id = std::move(*journey);
  auto generation = args.required<std::uint64_t>("generation");
  if (!generation) return command_failure(std::move(generation).error());
  request.generation = *generation;
  auto payload = args.required<std::string>("payload");
  if (!payload) return command_failure(std::move(payload).error());
  request.payload = std::move(*payload);
  // An optional argument has two layers: the outer result carries a read error, the inner optional
  // says whether a value came. Only the outer one is checked, so a missing mode goes into the
  // request as absent and is left to the save to interpret.
  auto mode = args.optional<std::string>("mode");
  if (!mode) return command_failure(std::move(mode).error());
  request.mode = std::move(*mode);
  auto run_value = args.optional<nlohmann::json>("runAuthority");
  if (!run_value) return command_failure(std::move(run_value).error());
  // The first star reaches the optional, the second the JSON in it. An absent argument becomes a
  // null pointer. Otherwise the pointer looks into run_value, which must stay alive and unmoved
  // until this call returns.
  auto run = turn_journal::read_optional_run_authority(*run_value ? &**run_value : nullptr);
  // This error holds only the reason, so the argument's name is added here. The errors of the
  // other reads are passed on as they come.
  if (!run) return command_failure(invalid_argument_text(args, "runAuthority", run.error()));
  request.run_authority = std::move(*run);
  auto item_id = args.optional<std::string>("outboxItemId");
  if (!item_id) return command_failure(std::move(item_id).error());
  request.outbox_item_id = std::move(*item_id);
  auto conversation_id = args.optional<std::string>("outboxConversationId");
  if (!conversation_id) return command_failure(std::move(conversation_id).error());
  request.outbox_conversation_id = std::move(*conversation_id);

  auto scope = CommandScope::enter(context);
  if (!scope) return command_failure(std::move(scope).error());
  ManagedStates& states = context.states;
  // The callbacks below capture this path by reference, so it has to live until the save has
  // returned, and the services must not be kept beyond this function.
  const std::filesystem::path root = scope->app_data_root();
  const conversations::DedicatedSaveServices services{
      .app_data_root = root,
      .stripes = states.projection_persistence,
      .verify_run_authority =
          [&root](const turn_journal::RunAuthority& authority) {
            return verify_pi_run_authority(root, authority);
          },
      .verify_staged_turn =
          [&root](const turn_journal::RunAuthority& authority) {
            return verify_staged_turn_authority(root, authority);
          },
      .verify_outbox_item =
          [&states, &root](const turn_journal::RunAuthority& authority, std::string_view item,
                           std::string_view conversation) {
            // Built afresh at each call and used only for that check. It gets the same stripes
            // object as the save itself, not a set of its own, so both work against the same
            // shared state.
            const append_outbox::OutboxContext outbox{
                .app_data_root = root,
                .check_channel = check_record_channel_of_this_build,
                .outbox = states.append_outbox,
                .stripes = states.projection_persistence,
            };
            return append_outbox::verify_outbox_item_authority(outbox, authority, item,
                                                               conversation);
          },
  };
  auto saved = conversations::save_dedicated_journey_conversation(services, request);
  if (!saved) return command_failure(std::move(saved).error());
  return nullptr;
}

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
  // Asks whether a thread id was given, not whether it has any characters: an empty string counts
  // as given and takes the second path, without the migration.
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
  // The thread id is required here. Unlike the load of the document there is no fallback to the
  // Journey thread, so a call without it fails before the scope is entered.
  auto thread = args.required<std::string>("threadId");
  if (!thread) return command_failure(std::move(thread).error());
  auto scope = CommandScope::enter(context);
  if (!scope) return command_failure(std::move(scope).error());
  return stored_text(conversations::load_dedicated_journey_conversation_metadata(
      scope->app_data_root(), *journey, *thread, *generation));
}

}  // namespace tesselin::desktop
