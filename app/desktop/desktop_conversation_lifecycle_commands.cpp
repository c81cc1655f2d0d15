/*
 * Each command reads its arguments, finds the application data folder and hands a set of callbacks
 * to the conversation lifecycle, whose error or result becomes the answer. The callbacks look into
 * the shared registries, edit the outbox and take the desktop command lock only when the lifecycle
 * calls them, so they see the state of that moment and not of the command's start. Creation and
 * reset say that the lock is not held; deletion enters the conversation first and says that it is,
 * which keeps the lock from being taken twice.
 */
#include "desktop/desktop_conversation_lifecycle_commands.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "append_outbox/outbox_json.h"
#include "append_outbox/outbox_store.h"
#include "append_outbox/outbox_transaction.h"
#include "desktop/command_scope.h"
#include "desktop/conversation_target.h"
#include "desktop/journey_admin_commands.h"
#include "desktop/journey_lifecycle_commands.h"
#include "desktop/this_build_binding.h"
#include "pi_runtime/pi_process_state.h"

namespace tesselin::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Whether a Pi turn of the Journey is working: an entry of it that has no outcome yet and
// still holds its place. Nothing when a panic left the registry's lock broken.
std::optional<bool> journey_working(pi_runtime::PiProcessState& state, std::string_view journey) {
  // The registry stays locked for the whole scan and is released on return, so the answer holds
  // for that moment only: a turn may be entered right after.
  auto registry = state.registry.lock();
  if (!registry) return std::nullopt;
  for (const auto& [key, entry] : (*registry)->invocations) {
    // An open, running entry counts. An entry that is completed and released does not, nor does
    // one that meets only one of the two conditions, so entries may stay in the map without
    // blocking their Journey.
    if (entry.authority.journey_id == journey &&
        entry.terminal == pi_runtime::PiInvocationTerminalState::open &&
        entry.capacity != pi_runtime::PiProcessCapacityState::released) {
      return true;
    }
  }
  return false;
}

// Whether a turn or a compaction of the thread is under way; nothing when a panic left a
// lock broken.
std::optional<bool> thread_working(ManagedStates& states, std::string_view journey,
                                   std::string_view thread) {
  {
    // The inner block ends the hold on the registry before the compaction lock is taken. The two
    // are never held together here, so this function imposes no lock order on other code.
    auto registry = states.pi_process.registry.lock();
    if (!registry) return std::nullopt;
    for (const auto& [key, entry] : (*registry)->invocations) {
      // The thread has to match too: a turn in another thread of the same Journey leaves this one
      // idle, though journey_working would answer true for it.
      if (entry.authority.journey_id == journey && entry.authority.thread_id == thread &&
          entry.terminal == pi_runtime::PiInvocationTerminalState::open &&
          entry.capacity != pi_runtime::PiProcessCapacityState::released) {
        return true;
      }
    }
  }
  // Reached only when no turn was found, so a broken compaction lock goes unnoticed while a turn
  // already settles the answer.
  auto compacting = states.compaction.in_flight.lock();
  if (!compacting) return std::nullopt;
  // The set is keyed by the Journey first and the thread second. Both are strings, so swapping
  // them would still compile but look up the wrong pair.
  return (*compacting)->contains({std::string(journey), std::string(thread)});
}

// Drops the deleted thread's queued turns from the outbox under its lock, through the
// store's own load and save: an outbox it cannot take (unreadable, of another schema
// version) is left as it is and the failure answered; with no item of the thread in it, it
// is not written.
support::Result<void, std::string> discard_outbox_items(ManagedStates& states,
                                                        const fs::path& app_data_root,
                                                        std::string_view journey,
                                                        std::string_view thread) {
  auto removed = append_outbox::with_outbox_path(
      states.append_outbox, app_data_root, [&](const fs::path& path) {
        // An item goes only when both ids match; queued turns of the Journey's other threads stay.
        return append_outbox::remove_outbox_items(path, [&](const json& item) {
          return append_outbox::string_is(item, "journeyId", journey) &&
                 append_outbox::string_is(item, "threadId", thread);
        });
      });
  // What a successful removal returns is dropped, since the lifecycle asks only whether it failed.
  if (!removed) return std::unexpected(std::move(removed).error());
  return {};
}

}  // namespace

// The callbacks copy the folder path but refer to the managed states, so the states have to
// outlive the returned services.
conversations::DesktopConversationServices desktop_conversation_services(
    CommandContext& context, const fs::path& app_data_root, CommandLock lock) {
  ManagedStates& states = context.states;
  // The same host access serves the lifecycle and the finishing of a pending Journey deletion, so
  // both work with one configuration and one folder.
  const ostrel_host::HostAccess host{states.ostrel_host, command_host_config(context),
                                     app_data_root};
  return conversations::DesktopConversationServices{
      .host = host,
      .persistence = states.projection_persistence,
      .provisioning = states.journey_provisioning,
      .make_pi_session =
          [app_data_root](const journeys::ThreadPiSessionRequest& request) {
            return make_thread_pi_session(app_data_root, request);
          },
      .channel_name = [app_data_root] { return this_build_channel_name(app_data_root); },
      .journey_working =
          [&states](std::string_view journey) {
            return journey_working(states.pi_process, journey);
          },
      .thread_working =
          [&states](std::string_view journey, std::string_view thread) {
            return thread_working(states, journey, thread);
          },
      .discard_outbox_items =
          [&states, app_data_root](std::string_view journey, std::string_view thread) {
            return discard_outbox_items(states, app_data_root, journey, thread);
          },
      .with_commands_held =
          [&states, lock](const std::function<support::Result<void, std::string>()>& steps) {
            // A command that holds the lock runs the steps directly. Otherwise `held` has to be a
            // named local: it lives until the steps have returned, while an unnamed temporary
            // would be gone before they began.
            if (lock == CommandLock::held) return steps();
            auto held = take_desktop_command_lock(states);
            return steps();
          },
      .finish_pending_deletion =
          [&states, host, lock](std::string_view journey) {
            // The lock's state goes along as a flag, because this callback is reached both from
            // commands that hold the lock and from ones that do not.
            return finish_cut_short_journey_deletion(states, host, journey,
                                                     lock == CommandLock::held);
          },
      .reached = stop_here_for_tests,
      .now_nanos = {},
  };
}

CommandOutcome create_desktop_conversation_command(CommandContext& context,
                                                   const CommandArgs& args) {
  auto journey = args.required<std::string>("journeyId");
  if (!journey) return command_failure(std::move(journey).error());
  auto name = args.required<std::string>("journeyName");
  if (!name) return command_failure(std::move(name).error());
  auto title = args.required<std::string>("title");
  if (!title) return command_failure(std::move(title).error());
  // An optional argument comes back as a result around an optional. The test below asks whether
  // reading it failed; an argument left out passes that test and stays empty.
  auto source = args.optional<std::string>("sourceConversationId");
  if (!source) return command_failure(std::move(source).error());
  auto limit = args.optional<std::uint16_t>("sourceMessageLimit");
  if (!limit) return command_failure(std::move(limit).error());
  auto root = command_app_data_folder(context);
  if (!root) return command_failure(std::move(root).error());
  // The limit is widened from 16 to 64 bits by hand: 20 becomes an optional holding 20, and an
  // absent limit stays empty instead of turning into 0.
  auto entry = conversations::create_desktop_conversation(
      desktop_conversation_services(context, *root, CommandLock::not_held),
      {.journey_id = *journey,
       .journey_name = *name,
       .title = *title,
       .source_conversation_id = *source,
       .source_message_limit =
           *limit ? std::optional<std::uint64_t>(**limit) : std::optional<std::uint64_t>()});
  if (!entry) return command_failure(std::move(entry).error());
  return std::move(*entry);
}

CommandOutcome restart_desktop_conversation_command(CommandContext& context,
                                                    const CommandArgs& args) {
  // Only the ids are read here, without entering the conversation as deletion does; steps that
  // need the command lock take it through with_commands_held.
  auto target = read_conversation_target(args);
  if (!target) return command_failure(std::move(target).error());
  auto root = command_app_data_folder(context);
  if (!root) return command_failure(std::move(root).error());
  return command_outcome(conversations::restart_desktop_conversation(
      desktop_conversation_services(context, *root, CommandLock::not_held), target->journey_id,
      target->conversation_id));
}

CommandOutcome delete_desktop_conversation_command(CommandContext& context,
                                                   const CommandArgs& args) {
  // `call` keeps the command scope alive until the deletion has answered, and the services are
  // told the lock is held on the strength of that. Ending it sooner would let other commands in
  // between the deletion's steps.
  auto call = enter_conversation(context, args);
  if (!call) return command_failure(std::move(call).error());
  return command_outcome(conversations::delete_desktop_conversation(
      desktop_conversation_services(context, call->scope.app_data_root(), CommandLock::held),
      call->target.journey_id, call->target.conversation_id));
}

}  // namespace tesselin::desktop
