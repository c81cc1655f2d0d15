/*
 * Connects the turn journal to the rest of the application and answers the page's three journal
 * commands. A command reads its arguments, enters a command scope, and runs against the scope's
 * journal with a set of callbacks built for that one call. Through these callbacks the journal
 * asks which Pi invocations are registered, whether a run's staged turn holds and whether an
 * outbox item passes its authority check, so it need not know the stores behind the answers. The
 * callbacks borrow the application's managed states, which must outlive them.
 */
#include "desktop/turn_journal_services.h"

#include "append_outbox/item_authority.h"
#include "desktop/record_channel.h"

#include <algorithm>
#include <string>
#include <utility>

#include "append_outbox/append_outbox_state.h"
#include "conversations/conversation_thread_authority.h"
#include "desktop/command_scope.h"
#include "desktop/managed_states.h"
#include "desktop/this_build_binding.h"
#include "pi_runtime/pi_process_state.h"
#include "platform/window_shell.h"
#include "runtime_binding/runtime_binding.h"
#include "shell/child_environment.h"
#include "turn_journal/records.h"
#include "turn_journal/run_authority.h"

namespace tesselin::desktop {
namespace {

using turn_journal::ActiveInvocationSnapshot;

// Runs one journal command under the desktop command lock with the application's folder.
template <class Run>
CommandOutcome with_journal_access(CommandContext& context, Run run) {
  auto scope = CommandScope::enter(context);
  if (!scope) return command_failure(std::move(scope).error());
  // The scope is a local of this function, so the lock is held until `run` has returned; the
  // services are a temporary and must not be kept by it.
  return run(scope->journal(), make_turn_journal_services(context.states, scope->app_data_root()));
}

}  // namespace

std::optional<std::vector<ActiveInvocationSnapshot>> snapshot_active_invocations(
    pi_runtime::PiProcessState& state) {
  auto registry = state.registry.lock();
  // An absent answer means the registry could not be read, which differs from an empty vector,
  // meaning that nothing is registered.
  if (!registry) return std::nullopt;
  std::vector<ActiveInvocationSnapshot> snapshot;
  snapshot.reserve((*registry)->invocations.size());
  for (const auto& [key, entry] : (*registry)->invocations) {
    snapshot.push_back(
        ActiveInvocationSnapshot{entry.authority.journey_id, entry.authority.thread_id});
  }
  // The limit is copied under the same lock as the entries, so both belong to one state of the
  // registry.
  const std::size_t limit = (*registry)->limit;
  // Released early: sorting and cutting work on the copies and need not keep others waiting.
  registry->unlock();
  std::ranges::sort(snapshot, {}, [](const ActiveInvocationSnapshot& s) {
    return std::tie(s.journey_id, s.thread_id);
  });
  // Cutting after the sort makes the choice depend on the ids and not on the map's order: with
  // limit 3, the journeys zoo, travel, alpha, travel and beta leave alpha, beta and the travel
  // with the lower thread id.
  if (snapshot.size() > limit) snapshot.resize(limit);
  return snapshot;
}

support::Result<void, std::string> verify_staged_turn_authority(
    const std::filesystem::path& app_data_root, const turn_journal::RunAuthority& run) {
  // The channel is a callback, so the binding is resolved when the check asks for it, and a
  // failure to resolve is handed to the check as an error. It borrows the folder by reference and
  // is good for the length of this call.
  const conversations::ChannelNameSource channel =
      [&]() -> support::Result<std::string, std::string> {
    auto resolved = resolve_this_build_binding(app_data_root);
    if (!resolved) return std::unexpected(std::move(resolved).error());
    return std::string(runtime_binding::record_channel_name(resolved->binding.channel));
  };
  return conversations::verify_staged_turn_authority(app_data_root, shell::user_home_dir(), channel,
                                                     run);
}

turn_journal::TurnJournalServices make_turn_journal_services(
    ManagedStates& states, const std::filesystem::path& app_data_root) {
  turn_journal::TurnJournalServices services;
  services.active_invocations = [&states] {
    return snapshot_active_invocations(states.pi_process);
  };
  // The folder is captured by value, since the caller's path need not live as long as the
  // callback.
  services.verify_staged_turn = [app_data_root](const turn_journal::RunAuthority& run) {
    return verify_staged_turn_authority(app_data_root, run);
  };
  services.verify_outbox_item = [&states, app_data_root](const turn_journal::RunAuthority& run,
                                                         std::string_view item_id,
                                                         std::string_view conversation_id) {
    const append_outbox::OutboxContext outbox{
        .app_data_root = app_data_root,
        .check_channel = check_record_channel_of_this_build,
        .outbox = states.append_outbox,
        .stripes = states.projection_persistence,
    };
    return append_outbox::verify_outbox_item_authority(outbox, run, item_id, conversation_id);
  };
  return services;
}

CommandOutcome list_turn_journal_command(CommandContext& context, const CommandArgs& args) {
  auto journey_id = args.required<std::string>("journeyId");
  if (!journey_id) return command_failure(std::move(journey_id).error());
  // Listing needs no services, so the second parameter goes unused.
  return with_journal_access(context,
                             [&](const turn_journal::TurnJournalAccess& access, const auto&) {
                               return turn_journal::list_turn_journal(access, *journey_id);
                             });
}

CommandOutcome transition_turn_journal_command(CommandContext& context, const CommandArgs& args) {
  auto run = read_record_argument(args, "runAuthority", turn_journal::read_run_authority);
  if (!run) return command_failure(std::move(run).error());
  auto request = read_record_argument(args, "request", turn_journal::read_turn_transition_request);
  if (!request) return command_failure(std::move(request).error());
  return with_journal_access(context, [&](const turn_journal::TurnJournalAccess& access,
                                          const turn_journal::TurnJournalServices& services) {
    return turn_journal::transition_turn_journal(access, services, *run, *request);
  });
}

CommandOutcome interrupt_inactive_turn_journal_command(CommandContext& context,
                                                       const CommandArgs& args) {
  auto authority =
      read_record_argument(args, "authority", turn_journal::read_turn_journal_authority);
  if (!authority) return command_failure(std::move(authority).error());
  auto expected_revision = args.required<std::uint64_t>("expectedRevision");
  if (!expected_revision) return command_failure(std::move(expected_revision).error());
  auto active_generation = args.required<std::uint64_t>("activeGeneration");
  if (!active_generation) return command_failure(std::move(active_generation).error());
  return with_journal_access(context, [&](const turn_journal::TurnJournalAccess& access,
                                          const turn_journal::TurnJournalServices& services) {
    return turn_journal::interrupt_inactive_turn_journal(access, services, *authority,
                                                         *expected_revision, *active_generation);
  });
}

}  // namespace tesselin::desktop
