/*
 * Provisions or restarts a Journey's thread. Both commands go through run_lifecycle, which reads
 * the arguments, finds the data folder and calls the operation with a set of callbacks and the
 * shared provisioning state. The callbacks let the journeys code reach the host, the page and the
 * pending deletions without knowing the command context. No command scope is entered here.
 */
#include "desktop/journey_lifecycle_commands.h"

#include <csignal>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "desktop/command_scope.h"
#include "desktop/journey_admin_commands.h"
#include "desktop/record_channel.h"
#include "desktop/this_build_binding.h"
#include "journeys/journey_thread_lifecycle.h"
#include "journeys/journey_threads.h"
#include "ostrel_host/companion_conversations.h"
#include "platform/environment.h"
#include "platform/window_shell.h"

namespace tesselin::desktop {

namespace fs = std::filesystem;

// Only a build for the tests stops itself at a step, and only when the environment the test
// started it with names that step: the next call then meets what a crash there leaves.
void stop_here_for_tests([[maybe_unused]] std::string_view step) {
#ifdef TESSELIN_TEST_BUILD
  // An unset variable compares unequal to every step. SIGKILL cannot be caught, so no destructor
  // or buffered write runs after it.
  if (platform::env_var("TESSELIN_TEST_LIFECYCLE_KILL_AT") == step) std::raise(SIGKILL);
#endif
}

namespace {

// The callbacks keep their own copies of the data folder and the host access, but only references
// to the shell and the states, which must outlive the services.
journeys::JourneyLifecycleServices lifecycle_services(CommandContext& context,
                                                      const fs::path& app_data_root) {
  journeys::JourneyLifecycleServices services;
  services.app_data_root = app_data_root;
  services.make_pi_session = [app_data_root](const journeys::ThreadPiSessionRequest& request) {
    return make_thread_pi_session(app_data_root, request);
  };
  const ostrel_host::HostAccess host{context.states.ostrel_host, command_host_config(context),
                                     app_data_root};
  services.ensure_conversation = [host](std::string_view session_file, std::string_view journey_id,
                                        std::string_view title) {
    return ostrel_host::ensure_ostrel_conversation(host, session_file, journey_id, title);
  };
  services.announce = [&shell = context.shell](std::string_view event, std::string_view journey_id,
                                               std::string_view phase) {
    // Its two members sort into the order the page reads them in.
    const nlohmann::json plain{{"journeyId", journey_id}, {"phase", phase}};
    // Every event other than the restart one is sent under the provisioning name, so a third kind
    // of event would need its own branch here.
    if (event == journeys::kJourneyRestartEvent) {
      shell.emit(journeys::kJourneyRestartEvent, plain);
    } else {
      shell.emit(journeys::kJourneyProvisioningEvent, plain);
    }
  };
  services.check_channel = check_record_channel_of_this_build;
  // Provisioning and restart run without the command lock; finishing takes it.
  services.finish_pending_deletion = [&states = context.states, host](std::string_view journey) {
    return finish_cut_short_journey_deletion(states, host, journey, false);
  };
  services.channel_name = [app_data_root] { return this_build_channel_name(app_data_root); };
  services.reached = stop_here_for_tests;
  return services;
}

using LifecycleOperation = support::Result<nlohmann::json, std::string> (*)(
    const journeys::JourneyLifecycleServices&, journeys::JourneyProvisioningState&,
    std::string_view, std::string_view);

// The two commands differ only in the function passed in, so both need the Journey's id and its
// name, and fail in the same order: arguments, data folder, then the operation itself.
CommandOutcome run_lifecycle(CommandContext& context, const CommandArgs& args,
                             LifecycleOperation operation) {
  auto journey = args.required<std::string>("journeyId");
  if (!journey) return command_failure(std::move(journey).error());
  auto name = args.required<std::string>("journeyName");
  if (!name) return command_failure(std::move(name).error());
  auto root = command_app_data_folder(context);
  if (!root) return command_failure(std::move(root).error());
  // The services are a temporary that ends with this statement, so the operation may use the
  // callbacks only during the call unless it copies them.
  auto thread = operation(lifecycle_services(context, *root), context.states.journey_provisioning,
                          *journey, *name);
  if (!thread) return command_failure(std::move(thread).error());
  return std::move(*thread);
}

}  // namespace

CommandOutcome provision_journey_thread_command(CommandContext& context, const CommandArgs& args) {
  return run_lifecycle(context, args, &journeys::provision_journey_thread);
}

CommandOutcome restart_journey_thread_command(CommandContext& context, const CommandArgs& args) {
  return run_lifecycle(context, args, &journeys::restart_journey_thread);
}

}  // namespace tesselin::desktop
